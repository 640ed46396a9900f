#include "doubao/launch.h"

#include <array>

#include "base/text.h"
#include "core/executables.h"
#include "core/runner.h"
#include "doubao/errors.h"
#include "platform/files.h"
#include "platform/search.h"

namespace zcb::doubao {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds outputGrace = 1s;
constexpr std::chrono::milliseconds treeKillLimit = 2s;

// A program of the system's own: in the system's folder, else on the search
// path. Never the bare name, which Windows would look for in the current
// directory alone.
Result<std::string> systemProgram(const environmentEntries& env, std::string_view name) {
  if (const auto root = environmentValue(env, "SystemRoot"); !root.empty()) {
    return platform::pathToUTF8(platform::pathFromUTF8(root) / "System32" / platform::pathFromUTF8(name));
  }
  const auto found = platform::findExecutable(name, environmentValue(env, "PATH"), environmentValue(env, "PATHEXT"));
  if (!found) return failSystem(std::string(name) + " not found: SystemRoot is not set and it is not on the search path");
  return platform::pathToUTF8(*found);
}

// The interpreter reads the command line from the variable, so the path and
// the arguments never reach its own command line; each is quoted whole, and
// a quote or line break, which would end the quoting, is refused. After a
// refused element the line holds only the elements before it.
doubaoLaunch throughInterpreter(const environmentEntries& env, const std::string& path,
                                const std::vector<std::string>& arguments) {
  doubaoLaunch launch{.program = {},
                      .arguments = {"/d", "/v:off", "/c", "%" + std::string(batchCommandVariable) + "%"},
                      .batchCommand = std::string(),
                      .startError = {}};
  std::vector<std::string> elements = {path};
  elements.insert(elements.end(), arguments.begin(), arguments.end());
  for (const auto& element : elements) {
    if (element.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string::npos) {
      launch.startError = "invalid Windows batch argument";
      break;
    }
    launch.batchCommand->append(launch.batchCommand->empty() ? "" : " ").append("\"").append(element).append("\"");
  }
  auto interpreter = Result<std::string>(environmentValue(env, "COMSPEC"));
  if (interpreter->empty()) interpreter = systemProgram(env, "cmd.exe");
  if (!interpreter && launch.startError.empty()) launch.startError = interpreter.error().text();
  launch.program = interpreter.value_or("");
  return launch;
}

// Ends the interpreter's whole tree; the child itself is stopped after it in
// any case.
void killTree(const environmentEntries& env, std::int64_t pid) {
  const auto program = systemProgram(env, "taskkill.exe");
  if (!program) return;
  // A fresh context: the request's has already ended.
  (void)runChild(Context::background(),
                 {.process = {.program = *program,
                              .arguments = {"/pid", std::to_string(pid), "/t", "/f"},
                              .environment = env,
                              .outputGrace = outputGrace},
                  .timeout = treeKillLimit},
                 {});
}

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

doubaoLaunch decideDoubaoLaunch(const environmentEntries& env, const std::string& path,
                                std::vector<std::string> arguments, std::string_view system) {
  const auto extension = toLowerASCII(fileExtension(path));
  if (system == "windows" && (extension == ".cmd" || extension == ".bat")) {
    return throughInterpreter(env, path, arguments);
  }
  return {.program = path, .arguments = std::move(arguments), .batchCommand = std::nullopt, .startError = {}};
}

doubaoCommand newDoubaoCommand(const world& world, const std::string& path, std::vector<std::string> arguments,
                               std::string_view system) {
  auto launch = decideDoubaoLaunch(world.environment, path, std::move(arguments), system);
  auto environment = doubaoEnvironment(world);
  if (launch.batchCommand) environment = setEnvironmentValue(environment, batchCommandVariable, *launch.batchCommand);
  const bool batch = launch.batchCommand.has_value();
  return {.process = {.program = std::move(launch.program),
                      .arguments = std::move(launch.arguments),
                      .environment = std::move(environment),
                      .standardOutput = platform::OutputSink::memory(),
                      .standardError = platform::OutputSink::memory(),
                      .outputGrace = outputGrace,
                      .stopAction = batch ? [env = world.environment](std::int64_t pid) { killTree(env, pid); }
                                          : std::function<void(std::int64_t)>()},
          .batch = batch,
          .startError = std::move(launch.startError)};
}

doubaoCapture captureDoubaoCommand(const ContextPtr& ctx, doubaoCommand command, const progressReporter* progress,
                                   std::chrono::milliseconds heartbeat) {
  if (!command.startError.empty()) return {{}, {}, Error::system(command.startError)};
  auto run = runChild(ctx,
                      {.process = std::move(command.process),
                       .heartbeat = progress == nullptr ? std::optional<childHeartbeat>()
                                                        : childHeartbeat{*progress, runningStage, heartbeat}},
                      {errorFor(doubaoFailure::cancelled), errorFor(doubaoFailure::timeout),
                       errorFor(doubaoFailure::badResponse)});
  doubaoCapture capture{std::move(run.result.standardOutput), std::move(run.result.standardError), std::move(run.failure),
                        run.result.outputLimitExceeded};
  if (!capture.runError && run.result.exitCode != 0) {
    capture.runError = Error::system("exit status " + std::to_string(run.result.exitCode));
  } else if (!capture.runError && run.result.outputAbandoned) {
    // A process the CLI started kept its output open past the grace: what it
    // would have written is lost, so the run cannot count as a success.
    capture.runError = Error::system("output still open after the command ended");
  }
  return capture;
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
