#include "codex/exec.h"

#include <fstream>

#include "codex/classify.h"
#include "codex/discovery.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/process.h"

namespace zcb::codex {

namespace {

constexpr std::string_view timeoutMessage = "Codex 处理超时，请稍后重试。";
constexpr std::string_view emptyResponseMessage = "Codex 没有返回结果。";
constexpr std::string_view lastMessageFile = "last-message.txt";
constexpr std::string_view stdoutLogFile = "codex-stdout.log";
constexpr std::string_view stderrLogFile = "codex-stderr.log";
constexpr unsigned logFileMode = 0666;

codexExecOutcome failed(Error error, codexExecResult result = {}) { return {std::move(result), std::move(error)}; }

}  // namespace

std::vector<std::string> codexExecArguments(const codexExecOptions& options) {
  const auto dir = platform::pathToUTF8(options.WorkDir);
  std::vector<std::string> args = {"--ask-for-approval", "never", "--disable", "shell_tool"};
  if (options.ImageGeneration) args.insert(args.end(), {"--enable", "image_generation"});
  if (!options.ReasoningEffort.empty()) {
    args.insert(args.end(), {"--config", "model_reasoning_effort=\"" + options.ReasoningEffort + "\""});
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

std::string readTextTail(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
  const std::size_t start = size > limit ? size - limit : 0;
  in.seekg(static_cast<std::streamoff>(start));
  if (!in) return {};
  std::string tail(size - start, '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  tail.resize(static_cast<std::size_t>(in.gcount()));
  return tail;
}

codexExecOutcome runCodexExec(const ContextPtr& ctx, nativeWriter& writer, const std::string& requestID,
                              const codexExecOptions& options) {
  codexExecutionPreflight preflight;
  if (options.Preflight) {
    if (auto valid = validateCodexRuntimeState(options.Preflight->Runtime, options.ImageGeneration); !valid) {
      return failed(valid.error());
    }
    preflight = *options.Preflight;
  } else {
    auto prepared = prepareCodexExecution(ctx, options.ImageGeneration);
    if (!prepared) return failed(prepared.error());
    preflight = std::move(*prepared);
  }

  const auto child = Context::withTimeout(ctx, options.Timeout);
  auto process = platform::Process::start({
      .program = preflight.Codex,
      .arguments = codexExecArguments(options),
      .environment = codexEnvironment(),
      .workingDirectory = options.WorkDir,
      .standardInput = platform::InputSource::memory(options.Prompt),
      .standardOutput = platform::OutputSink::file(options.WorkDir / stdoutLogFile, logFileMode),
      .standardError = platform::OutputSink::file(options.WorkDir / stderrLogFile, logFileMode),
  });
  if (!process) return failed(process.error());

  const auto started = Context::clock::now();
  auto nextBeat = started + options.Heartbeat;
  platform::ProcessOutcome outcome;
  while (true) {
    auto waited = process->wait(*child, nextBeat);
    if (!waited) return failed(waited.error());
    if (*waited) {
      outcome = **waited;
      break;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Context::clock::now() - started);
    (void)writer.send({{"type", "progress"},
                       {"requestId", requestID},
                       {"stage", "codex-running"},
                       {"elapsedSeconds", elapsed.count()}});
    nextBeat += options.Heartbeat;
  }
  if (outcome.contextEnded) {
    if (ctx->reason() == EndReason::cancelled) {
      return failed(codexCancelledError());
    }
    return failed(newBridgeError(std::string(timeoutMessage), "codex_timeout"));
  }

  codexExecResult result;
  result.StderrTail = readTextTail(options.WorkDir / stderrLogFile, stderrTailBytes);
  if (outcome.exitCode != 0) {
    result.ExitCode = outcome.exitCode;
    auto error = mapCodexProcessError(result.StderrTail);  // before the result is moved away
    return failed(std::move(error), std::move(result));
  }
  const auto lastMessage = options.WorkDir / lastMessageFile;
  std::error_code error;
  if (!std::filesystem::exists(lastMessage, error) && !error) {
    return failed(newBridgeError(std::string(emptyResponseMessage), "codex_empty_response"), std::move(result));
  }
  auto text = platform::readFile(lastMessage);
  if (!text) return failed(text.error(), std::move(result));
  result.LastMessage = std::string(trimSpace(*text));
  return {std::move(result), std::nullopt};
}

}  // namespace zcb::codex
