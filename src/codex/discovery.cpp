#include "codex/discovery.h"

#include <array>
#include <filesystem>

#include "base/text.h"
#include "codex/errors.h"
#include "core/executables.h"
#include "platform/files.h"
#include "platform/search.h"
#include "platform/system.h"

namespace zcb::codex {

namespace {

bool anyValueSet(const environmentEntries& env, std::span<const std::string_view> names) {
  return std::ranges::any_of(names, [&](std::string_view name) { return !environmentValue(env, name).empty(); });
}

}  // namespace

Result<std::string> resolveCodexBinary(const world& world) {
  const auto& env = world.environment;
  const auto file = [](std::string_view path) { return acceptFileCandidate(path, fileRule::notDirectory); };
  // In order of preference; each is only worked out when the ones before it failed.
  const std::array<findCandidate, 6> candidates = {
      [&] { return file(environmentValue(env, "ZARVELO_CODEX_BIN")); },
      [&] { return file(world.configuration.load().CodexPath); },
      [&] {
        const auto found =
            platform::findExecutable("codex", environmentValue(env, "PATH"), environmentValue(env, "PATHEXT"));
        return found ? file(platform::pathToUTF8(*found)) : std::nullopt;
      },
      [&] { return file(underVariable(env, "LOCALAPPDATA", {"Programs", "OpenAI", "Codex", "bin", "codex.exe"})); },
      [&] { return file(underVariable(env, "USERPROFILE", {".local", "bin", "codex.exe"})); },
      // Where npm puts it: found even when the browser's search path predates the install.
      [&] {
        return platform::windowsBuild ? file(underVariable(env, "APPDATA", {"npm", "codex.cmd"})) : std::nullopt;
      },
  };
  if (auto found = firstCandidate(candidates)) return std::move(*found);
  return fail(errorFor(codexFailure::notInstalled));
}

std::string codexHome(const world& world) {
  if (auto configured = std::string(trimSpace(world.configuration.load().CodexHome)); !configured.empty()) {
    return configured;
  }
  if (auto inherited = world.variable("CODEX_HOME"); !inherited.empty()) return inherited;
  return platform::pathToUTF8(platform::pathFromUTF8(world.home) / ".codex");
}

environmentEntries codexEnvironment(const world& world) {
  const auto config = world.configuration.load();
  auto env = removeEnvironmentValues(world.environment, codexCredentialEnvironmentKeys);
  env = withBridgeNetworkEnvironment(env, config);
  if (const auto home = trimSpace(config.CodexHome); !home.empty()) env = setEnvironmentValue(env, "CODEX_HOME", home);
  return setEnvironmentValue(env, "NO_COLOR", "1");
}

json codexEnvironmentSummary(const world& world) {
  const auto config = world.configuration.load();
  const auto env = codexEnvironment(world);
  return {
      {"codexPathPinned", !trimSpace(config.CodexPath).empty()},
      {"codexHomePinned", !trimSpace(config.CodexHome).empty()},
      {"proxyConfigured", anyValueSet(env, proxyEnvironmentKeys)},
      {"certificateConfigured", anyValueSet(env, certificateEnvironmentKeys)},
  };
}

}  // namespace zcb::codex
