#include "codex/discovery.h"

#include <array>
#include <filesystem>
#include <functional>

#include "base/text.h"
#include "codex/errors.h"
#include "platform/files.h"
#include "platform/search.h"
#include "platform/system.h"

namespace zcb::codex {

namespace {

// `base` joined with the parts, or nothing when `base` is unset: a relative
// path would make the host look in its current directory.
std::string underVariable(const environmentEntries& env, std::string_view name,
                          std::initializer_list<std::string_view> parts) {
  const auto base = environmentValue(env, name);
  if (base.empty()) return {};
  auto path = platform::pathFromUTF8(base);
  for (const auto part : parts) path /= platform::pathFromUTF8(part);
  return platform::pathToUTF8(path);
}

bool anyValueSet(const environmentEntries& env, std::span<const std::string_view> names) {
  return std::ranges::any_of(names, [&](std::string_view name) { return !environmentValue(env, name).empty(); });
}

}  // namespace

Result<std::string> resolveCodexBinary() {
  const auto env = platform::environmentList();
  const auto config = loadBridgeConfig();
  // In order of preference; each is only worked out when the ones before it failed.
  const std::array<std::function<std::string()>, 5> candidates = {
      [&] { return environmentValue(env, "ZARVELO_CODEX_BIN"); },
      [&] { return config.CodexPath; },
      [&] {
        const auto found =
            platform::findExecutable("codex", environmentValue(env, "PATH"), environmentValue(env, "PATHEXT"));
        return found ? platform::pathToUTF8(*found) : std::string();
      },
      [&] { return underVariable(env, "LOCALAPPDATA", {"Programs", "OpenAI", "Codex", "bin", "codex.exe"}); },
      [&] { return underVariable(env, "USERPROFILE", {".local", "bin", "codex.exe"}); },
  };
  for (const auto& candidate : candidates) {
    const std::string text = candidate();
    const auto trimmed = trimSpace(text);
    if (trimmed.empty()) continue;
    const auto path = platform::pathFromUTF8(trimmed);
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) continue;
    const auto absolute = std::filesystem::absolute(path, error);
    return error ? std::string(trimmed) : platform::pathToUTF8(absolute);
  }
  return fail(errorFor(codexFailure::notInstalled));
}

std::string codexHome() {
  if (auto configured = std::string(trimSpace(loadBridgeConfig().CodexHome)); !configured.empty()) return configured;
  if (auto inherited = environmentValue(platform::environmentList(), "CODEX_HOME"); !inherited.empty()) return inherited;
  const auto home = platform::homeDirectory();
  return platform::pathToUTF8((home ? platform::pathFromUTF8(*home) : std::filesystem::path()) / ".codex");
}

environmentEntries codexEnvironment() {
  const auto config = loadBridgeConfig();
  auto env = removeEnvironmentValues(platform::environmentList(), codexCredentialEnvironmentKeys);
  env = withBridgeNetworkEnvironment(env, config);
  if (const auto home = trimSpace(config.CodexHome); !home.empty()) env = setEnvironmentValue(env, "CODEX_HOME", home);
  return setEnvironmentValue(env, "NO_COLOR", "1");
}

json codexEnvironmentSummary() {
  const auto config = loadBridgeConfig();
  const auto env = codexEnvironment();
  return {
      {"codexPathPinned", !trimSpace(config.CodexPath).empty()},
      {"codexHomePinned", !trimSpace(config.CodexHome).empty()},
      {"proxyConfigured", anyValueSet(env, proxyEnvironmentKeys)},
      {"certificateConfigured", anyValueSet(env, certificateEnvironmentKeys)},
  };
}

}  // namespace zcb::codex
