#include "doubao/launch.h"

#include <array>

#include "base/text.h"
#include "core/executables.h"
#include "core/launch.h"
#include "core/runner.h"
#include "doubao/errors.h"
#include "platform/files.h"
#include "platform/search.h"

namespace zcb::doubao {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds outputGrace = 1s;

}  // namespace

bool isDoubaoPlatformSupported(std::string_view system, std::string_view architecture) {
  return system == "darwin" ? architecture == "arm64" : architecture == "amd64";
}

Result<std::string> resolveDoubaoBinary(const world& world) {
  const auto& env = world.environment;
  const auto file = [](std::string_view path) { return acceptFileCandidate(path, fileRule::regularFile); };
  const auto onPath = [&]() -> std::optional<std::string> {
    const std::vector<std::string_view> names = platform::windowsBuild
                                                    ? std::vector<std::string_view>{"doubao", "doubao.cmd", "doubao.exe"}
                                                    : std::vector<std::string_view>{"doubao"};
    for (const auto name : names) {
      if (auto found = platform::findExecutable(name, environmentValue(env, "PATH"), environmentValue(env, "PATHEXT"))) {
        return platform::pathToUTF8(*found);
      }
    }
    return std::nullopt;
  };
  const auto wellKnown = [&]() -> std::optional<std::string> {
    std::vector<std::string> places;
    if (platform::windowsBuild) {
      places = {
          underVariable(env, "APPDATA", {"npm", "doubao.cmd"}),
          underVariable(env, "APPDATA", {"npm", "doubao.exe"}),
          underVariable(env, "LOCALAPPDATA", {"Programs", "doubao", "doubao.exe"}),
          underVariable(env, "LOCALAPPDATA", {"pnpm", "doubao.cmd"}),
          underVariable(env, "LOCALAPPDATA", {"Volta", "bin", "doubao.cmd"}),
          underVariable(env, "USERPROFILE", {".npm-global", "doubao.cmd"}),
          underVariable(env, "USERPROFILE", {".local", "bin", "doubao.exe"}),
          underVariable(env, "USERPROFILE", {".local", "bin", "doubao.cmd"}),
      };
    } else {
      places = {"/opt/homebrew/bin/doubao", "/usr/local/bin/doubao"};
      if (!trimSpace(world.home).empty()) {
        const auto base = platform::pathFromUTF8(world.home);
        places.push_back(platform::pathToUTF8(base / ".npm-global" / "bin" / "doubao"));
        places.push_back(platform::pathToUTF8(base / ".local" / "bin" / "doubao"));
      }
    }
    for (const auto& place : places) {
      if (auto found = file(place)) return found;
    }
    return std::nullopt;
  };
  const std::array<findCandidate, 4> candidates = {
      [&] { return file(environmentValue(env, "ZARVELO_DOUBAO_BIN")); },
      [&] { return file(world.configuration.load().DoubaoPath); },
      onPath,
      wellKnown,
  };
  if (auto found = firstCandidate(candidates)) return std::move(*found);
  return fail(errorFor(doubaoFailure::notInstalled));
}

Result<std::string> prepareDoubaoExecution(const world& world) {
  if (!isDoubaoPlatformSupported()) return fail(errorFor(doubaoFailure::platformUnsupported));
  return resolveDoubaoBinary(world);
}

environmentEntries doubaoEnvironment(const world& world) {
  auto env = withBridgeNetworkEnvironment(world.environment, world.configuration.load());
  return setEnvironmentValue(env, "NO_COLOR", "1");
}

doubaoCommand newDoubaoCommand(const world& world, const std::string& path, std::vector<std::string> arguments,
                               std::string_view system) {
  const auto launcher = findToolLauncher(world.environment, path, system);
  auto command = newToolCommand(world.environment, launcher, arguments, doubaoEnvironment(world), batchCommandVariable);
  command.process.standardOutput = platform::OutputSink::memory();
  command.process.standardError = platform::OutputSink::memory();
  command.process.outputGrace = outputGrace;
  return {.process = std::move(command.process),
          .batch = command.batchCommand.has_value(),
          .startError = std::move(command.startError),
          .argumentError = std::move(command.argumentError)};
}

doubaoCapture captureDoubaoCommand(const ContextPtr& ctx, doubaoCommand command, const progressReporter* progress,
                                   std::chrono::milliseconds heartbeat) {
  if (!command.argumentError.empty()) return {.runError = Error::system(command.argumentError)};
  if (!command.startError.empty()) return {.runError = Error::system(command.startError), .startFailed = true};
  auto run = runChild(ctx,
                      {.process = std::move(command.process),
                       .heartbeat = progress == nullptr ? std::optional<childHeartbeat>()
                                                        : childHeartbeat{*progress, runningStage, heartbeat}},
                      {errorFor(doubaoFailure::cancelled), errorFor(doubaoFailure::timeout),
                       errorFor(doubaoFailure::badResponse)});
  doubaoCapture capture{.standardOutput = std::move(run.result.standardOutput),
                        .standardError = std::move(run.result.standardError),
                        .runError = std::move(run.failure),
                        .outputTooLarge = run.result.outputLimitExceeded,
                        .started = run.result.started,
                        .startFailed = !run.result.started && !ctx->done(),
                        .contextEnded = ctx->done(),
                        .exitCode = run.result.exitCode};
  if (!capture.runError && run.result.exitCode != 0) {
    capture.runError = Error::system("exit status " + std::to_string(run.result.exitCode));
  } else if (!capture.runError && run.result.outputAbandoned) {
    // A process the CLI started kept its output open past the grace: what it
    // would have written is lost, so the run cannot count as a success.
    capture.runError = Error::system("output still open after the command ended");
  }
  return capture;
}

bool cannotRunHere(const doubaoCapture& capture) {
  if (capture.contextEnded || capture.outputTooLarge || (!capture.started && !capture.startFailed)) return false;
  return zcb::cannotRunHere(capture.started, capture.exitCode, capture.standardOutput, capture.standardError);
}

std::optional<bridgeError> doubaoContextError(const Context& ctx) {
  switch (ctx.reason()) {
    case EndReason::cancelled: return errorFor(doubaoFailure::cancelled);
    case EndReason::deadlineExceeded: return errorFor(doubaoFailure::timeout);
    case EndReason::none: break;
  }
  return std::nullopt;
}

}  // namespace zcb::doubao
