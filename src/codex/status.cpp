#include "codex/status.h"

#include "base/text.h"
#include "codex/discovery.h"
#include "codex/models.h"
#include "codex/probes.h"
#include "core/inputs.h"

namespace zcb::codex {

namespace {

constexpr std::string_view readyMessage = "Codex CLI 已登录（%s），命令与生图能力检查通过；尚未执行真实生图验证。";

}  // namespace

Result<json> getStatus(const ContextPtr& ctx, const world& world) {
  auto path = resolveCodexBinary(world);
  if (!path) return fail(path.error());
  auto version = runStatusCommand(ctx, world, *path, {"--version"});
  if (!version) return fail(version.error());
  // A CLI that cannot run here would fail every other probe the same way.
  auto state = cannotRunHere(*version) ? Result<codexRuntimeState>(cannotStartState())
                                       : getCodexRuntimeState(ctx, world, *path);
  if (!state) return fail(state.error());

  const bool textSupported = state->LoggedIn && state->RuntimeCompatible;
  json models = textSupported ? getModelCatalog(ctx, world, *path) : json::array();
  std::string message = state->Issue;
  if (state->ImageGenerationReady) {
    message = readyMessage;
    message.replace(message.find("%s"), 2, state->AuthMethod);
  }
  return json{
      {"codexVersion", firstNonemptyLine(version->Stdout + "\n" + version->Stderr, maxVersionCodePoints)},
      {"loggedIn", state->LoggedIn},
      {"authMethod", state->AuthMethod},
      {"runtimeCompatible", state->RuntimeCompatible},
      {"textSupported", textSupported},
      {"imageGenerationSupported", state->ImageGenerationReady},
      {"generationVerified", false},
      {"generationReadiness", state->ImageGenerationReady ? "configured_not_verified" : "unavailable"},
      {"environment", codexEnvironmentSummary(world)},
      {"models", std::move(models)},
      {"message", std::move(message)},
  };
}

}  // namespace zcb::codex
