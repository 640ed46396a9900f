#include "codex/exec.h"

#include "base/text.h"
#include "codex/classify.h"
#include "codex/discovery.h"
#include "codex/errors.h"
#include "codex/offline.h"
#include "platform/files.h"
#include "platform/process.h"

namespace zcb::codex {

namespace {

constexpr std::string_view runningStage = "codex-running";
constexpr std::string_view lastMessageFile = "last-message.txt";
constexpr std::string_view stdoutLogFile = "codex-stdout.log";
constexpr std::string_view stderrLogFile = "codex-stderr.log";
constexpr unsigned logFileMode = 0666;
// Far above what a turn writes (an event log with images is megabytes, the
// standard error kilobytes), low enough that a runaway CLI cannot fill the
// temporary folder's disk.
constexpr std::uint64_t eventLogLimit = std::uint64_t{256} << 20;
constexpr std::uint64_t stderrLogLimit = std::uint64_t{64} << 20;

codexExecOutcome failed(Error error, codexExecResult result = {}) { return {std::move(result), std::move(error)}; }

}  // namespace

std::vector<std::string> codexExecArguments(const codexExecOptions& options, bool quotesPass) {
  const auto dir = platform::pathToUTF8(options.WorkDir);
  std::vector<std::string> args = {"--ask-for-approval", "never", "--disable", "shell_tool"};
  if (options.ImageGeneration) args.insert(args.end(), {"--enable", "image_generation"});
  if (!options.ReasoningEffort.empty()) {
    const auto effort = quotesPass ? "\"" + options.ReasoningEffort + "\"" : options.ReasoningEffort;
    args.insert(args.end(), {"--config", "model_reasoning_effort=" + effort});
  }
  args.insert(args.end(), {"exec", "--color", "never", "--skip-git-repo-check", "--ephemeral", "--ignore-user-config",
                           "--sandbox", options.Sandbox, "-C", dir, "--output-last-message",
                           platform::pathToUTF8(options.WorkDir / lastMessageFile)});
  if (options.JSONEvents) args.emplace_back("--json");
  if (!options.Model.empty()) args.insert(args.end(), {"--model", options.Model});
  if (!options.OutputSchema.empty()) args.insert(args.end(), {"--output-schema", platform::pathToUTF8(options.OutputSchema)});
  // The CLI's --image takes several values: in the spaced form the final
  // "-" would be read as one more image. The "=" form takes exactly one.
  for (const auto& image : options.Images) args.push_back("--image=" + platform::pathToUTF8(image));
  args.emplace_back("-");
  return args;
}

codexExecOutcome runCodexExec(const ContextPtr& ctx, const world& world, const progressReporter& progress,
                              const codexExecutionPreflight& preflight, const codexExecOptions& options) {
  codexExecResult result;
  result.EventLog = options.WorkDir / stdoutLogFile;
  // With --json the CLI reports in events; otherwise on standard error.
  offlineWatch offline(options.JSONEvents ? result.EventLog : options.WorkDir / stderrLogFile, options.JSONEvents);
  const auto launcher = findToolLauncher(world.environment, preflight.Codex);
  auto command = newCodexCommand(world, launcher, codexExecArguments(options, !launcher.throughInterpreter));
  if (!command.startError.empty() || !command.argumentError.empty()) {
    return failed(Error::system(command.startError.empty() ? command.argumentError : command.startError), std::move(result));
  }
  command.process.workingDirectory = options.WorkDir;
  command.process.standardInput = platform::InputSource::memory(options.Prompt);
  command.process.standardOutput = platform::OutputSink::file(result.EventLog, logFileMode, eventLogLimit);
  command.process.standardError = platform::OutputSink::file(options.WorkDir / stderrLogFile, logFileMode, stderrLogLimit);
  command.process.outputGrace = codexOutputGrace;
  auto run = runChild(ctx,
                      {
                          .process = std::move(command.process),
                          .timeout = options.Timeout,
                          .heartbeat = childHeartbeat{.progress = progress, .stage = runningStage, .period = options.Heartbeat},
                          .watch = childWatch{.period = offlineWatchPeriod,
                                              .verdict = [&]() -> std::optional<Error> {
                                                auto error = offline.verdict();
                                                if (!error) return std::nullopt;
                                                result.WaitingForNetwork = true;
                                                return Error(std::move(*error));
                                              }},
                          .stderrTailBytes = stderrTailBytes,
                      },
                      codexEndErrors(codexFailure::timeout));
  result.Started = run.result.started;
  if (run.failure) return failed(*run.failure, std::move(result));

  result.StderrTail = std::move(run.result.stderrTail);
  if (run.result.exitCode != 0) {
    result.ExitCode = run.result.exitCode;
    auto error = mapCodexProcessError(result.StderrTail);  // before the result is moved away
    return failed(std::move(error), std::move(result));
  }
  const auto lastMessage = options.WorkDir / lastMessageFile;
  std::error_code error;
  if (!std::filesystem::exists(lastMessage, error) && !error) {
    return failed(errorFor(codexFailure::emptyResponse), std::move(result));
  }
  auto text = platform::readFile(lastMessage);
  if (!text) return failed(text.error(), std::move(result));
  result.LastMessage = std::string(trimSpace(*text));
  return {std::move(result), std::nullopt};
}

}  // namespace zcb::codex
