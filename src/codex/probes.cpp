#include "codex/probes.h"

#include <re2/re2.h>

#include <filesystem>

#include "base/text.h"
#include "codex/classify.h"
#include "codex/discovery.h"
#include "codex/errors.h"
#include "platform/files.h"

namespace zcb::codex {

namespace {

constexpr std::string_view chatGPT = "ChatGPT";

// Options the host passes (see the exec runner) and the feature it needs.
constexpr std::array<std::string_view, 3> requiredTopLevelOptions = {"--ask-for-approval", "--disable", "--enable"};
constexpr std::array<std::string_view, 8> requiredExecOptions = {
    "--color", "--skip-git-repo-check", "--ephemeral", "--ignore-user-config",
    "--sandbox", "--output-last-message", "--json", "--image"};

processCache<bool>& capabilityCache() {
  static processCache<bool> cache;
  return cache;
}

std::string joined(const statusCommandOutput& output) { return output.Stdout + "\n" + output.Stderr; }

}  // namespace

bridgeError codexCancelledError() { return errorFor(codexFailure::cancelled); }

childEndErrors codexEndErrors(codexFailure timedOut) {
  return {.cancelled = codexCancelledError(),
          .timedOut = errorFor(timedOut),
          .outputTooLarge = errorFor(codexFailure::badResponse)};
}

toolCommand newCodexCommand(const world& world, const toolLauncher& launcher, const std::vector<std::string>& arguments) {
  return newToolCommand(world.environment, launcher, arguments, codexEnvironment(world), codexBatchCommandVariable);
}

Result<statusCommandOutput> runStatusCommand(const ContextPtr& ctx, const world& world, const std::string& path,
                                             std::vector<std::string> arguments, std::chrono::milliseconds limit) {
  auto command = newCodexCommand(world, findToolLauncher(world.environment, path), arguments);
  if (!command.startError.empty() || !command.argumentError.empty()) {
    return statusCommandOutput{.StartFailure = command.startError.empty() ? command.argumentError : command.startError};
  }
  command.process.standardOutput = platform::OutputSink::memory();
  command.process.standardError = platform::OutputSink::memory();
  command.process.outputGrace = codexOutputGrace;
  auto run = runChild(ctx, {.process = std::move(command.process), .timeout = limit},
                      codexEndErrors(codexFailure::statusTimeout));
  if (run.failure && !run.result.started && run.failure->bridge() == nullptr) {
    return statusCommandOutput{.StartFailure = run.failure->text()};
  }
  if (run.failure) return fail(*run.failure);
  return statusCommandOutput{.Stdout = std::move(run.result.standardOutput),
                             .Stderr = std::move(run.result.standardError),
                             .ExitCode = run.result.exitCode};
}

bool cannotRunHere(const statusCommandOutput& probe) {
  return zcb::cannotRunHere(probe.StartFailure.empty(), probe.ExitCode, probe.Stdout, probe.Stderr);
}

Result<statusCommandOutput> ran(Result<statusCommandOutput> probe) {
  if (probe && !probe->StartFailure.empty()) return failSystem(probe->StartFailure);
  return probe;
}

std::string codexProcessCacheKey(const std::string& path) {
  const auto state = platform::readFileState(platform::pathFromUTF8(path));
  if (!state) return path;
  return path + ":" + std::to_string(state->modTime) + ":" + std::to_string(state->size);
}

codexRuntimeState readCodexLoginState(const statusCommandOutput& loginStatus) {
  const std::string text(trimSpace(joined(loginStatus)));
  codexRuntimeState state;
  state.LoggedIn = loginStatus.ExitCode == 0 && !codexNotLoggedIn.foundIn(text);
  if (!state.LoggedIn) return state;
  const auto lower = toLowerASCII(text);
  state.AuthMethod = containsAny(lower, {"chatgpt"}) ? std::string(chatGPT) : containsAny(lower, {"api"}) ? "API Key" : "已登录";
  return state;
}

bool readCodexCompatibility(const statusCommandOutput& help, const statusCommandOutput& execHelp,
                            const statusCommandOutput& features) {
  static const RE2 imageGenerationFeature(R"((?m)^image_generation\s+)");
  const auto containsAll = [](const std::string& text, std::span<const std::string_view> needles) {
    return std::ranges::all_of(needles, [&](std::string_view needle) { return text.find(needle) != std::string::npos; });
  };
  return help.ExitCode == 0 && execHelp.ExitCode == 0 && features.ExitCode == 0 &&
         containsAll(joined(help), requiredTopLevelOptions) && containsAll(joined(execHelp), requiredExecOptions) &&
         RE2::PartialMatch(joined(features), imageGenerationFeature);
}

codexRuntimeState cannotStartState() {
  codexRuntimeState state;
  state.Starts = false;
  return completeRuntimeState(std::move(state));
}

codexRuntimeState completeRuntimeState(codexRuntimeState state) {
  state.ImageGenerationReady = state.Starts && state.LoggedIn && state.AuthMethod == chatGPT && state.RuntimeCompatible;
  if (!state.Starts) {
    state.Issue = describe(codexFailure::cannotStartIssue).message;
  } else if (!state.LoggedIn) {
    state.Issue = describe(codexFailure::notLoggedInIssue).message;
  } else if (!state.RuntimeCompatible) {
    state.Issue = describe(codexFailure::runtimeIncompatibleIssue).message;
  } else if (state.AuthMethod != chatGPT) {
    state.Issue = describe(codexFailure::needsChatGPTIssue).message;
  } else {
    state.Issue.clear();
  }
  return state;
}

Result<codexRuntimeState> getCodexLoginState(const ContextPtr& ctx, const world& world, const std::string& path) {
  auto output = runStatusCommand(ctx, world, path, {"login", "status"});
  if (!output) return fail(output.error());
  // The first probe of a preflight: a CLI that cannot run here says so now.
  if (cannotRunHere(*output)) return cannotStartState();
  return readCodexLoginState(*output);
}

Result<bool> getCodexStaticCapabilities(const ContextPtr& ctx, const world& world, const std::string& path) {
  const auto key = codexProcessCacheKey(path);
  if (auto cached = capabilityCache().find(key)) return *cached;
  std::array<statusCommandOutput, 3> outputs;
  const std::array<std::vector<std::string>, 3> probes = {{{"--help"}, {"exec", "--help"}, {"features", "list"}}};
  for (std::size_t i = 0; i < probes.size(); ++i) {
    auto output = ran(runStatusCommand(ctx, world, path, probes[i]));
    if (!output) return fail(output.error());
    outputs[i] = std::move(*output);
  }
  const bool compatible = readCodexCompatibility(outputs[0], outputs[1], outputs[2]);
  capabilityCache().store(key, compatible);
  return compatible;
}

Result<codexRuntimeState> getCodexRuntimeState(const ContextPtr& ctx, const world& world, const std::string& path) {
  auto state = getCodexLoginState(ctx, world, path);
  if (!state || !state->Starts) return state;
  auto compatible = getCodexStaticCapabilities(ctx, world, path);
  if (!compatible) return fail(compatible.error());
  state->RuntimeCompatible = *compatible;
  return completeRuntimeState(std::move(*state));
}

Result<void> validateCodexRuntimeState(const codexRuntimeState& state, bool imageGenerationRequired) {
  if (!state.Starts) return fail(newBridgeError(state.Issue, codeOf(codexFailure::cliIncompatible)));
  if (!state.LoggedIn) return fail(errorFor(codexFailure::notLoggedIn));
  if (!state.RuntimeCompatible) return fail(newBridgeError(state.Issue, codeOf(codexFailure::cliIncompatible)));
  if (imageGenerationRequired && !state.ImageGenerationReady) {
    return fail(newBridgeError(state.Issue, codeOf(codexFailure::imageGenerationUnavailable)));
  }
  return {};
}

Result<codexExecutionPreflight> prepareCodexExecution(const ContextPtr& ctx, const world& world,
                                                      bool imageGenerationRequired) {
  auto path = resolveCodexBinary(world);
  if (!path) return fail(path.error());
  auto state = getCodexRuntimeState(ctx, world, *path);
  if (!state) return fail(state.error());
  if (auto valid = validateCodexRuntimeState(*state, imageGenerationRequired); !valid) return fail(valid.error());
  return codexExecutionPreflight{std::move(*path), std::move(*state)};
}

}  // namespace zcb::codex
