/*
 * Runs one child process and reports how it ended. runChild derives a context from the request's,
 * starts the process, then waits in a loop that wakes for the child's end, the context's end, the
 * next heartbeat or the next look by the watch. The way the run ended becomes at most one failure,
 * set beside the outputs gathered.
 */
#include "core/runner.h"

#include <algorithm>
#include <fstream>

namespace zcb {

namespace {

std::string tailOf(std::string_view text, std::size_t limit) {
  return std::string(text.substr(text.size() > limit ? text.size() - limit : 0));
}

}  // namespace

childRunOutcome runChild(const ContextPtr& ctx, childRunSpec spec, const childEndErrors& ended) {
  const auto child = spec.timeout ? Context::withTimeout(ctx, *spec.timeout) : Context::withCancel(ctx);
  // The request's context is asked first, so a cancel is worded as one even when the time limit
  // has passed too. Empty when neither is the reason, which lets callers fall back to the system's
  // error.
  const auto endError = [&]() -> std::optional<Error> {
    if (ctx->reason() == EndReason::cancelled) return ended.cancelled;
    if (child->reason() == EndReason::deadlineExceeded) return ended.timedOut;
    return std::nullopt;
  };
  // No CLI is started for a request that is already over.
  if (child->done()) return {{}, endError()};
  // Copied now because spec.process is moved from on the next line, and the tail at the end still
  // needs the sink's kind and path.
  const platform::OutputSink errorSink = spec.process.standardError;
  auto process = platform::Process::start(std::move(spec.process));
  if (!process) return {{}, endError().value_or(process.error())};

  const auto started = Context::clock::now();
  std::optional<Context::clock::time_point> nextBeat;
  std::optional<Context::clock::time_point> nextLook;
  if (spec.heartbeat) nextBeat = started + spec.heartbeat->period;
  if (spec.watch) nextLook = started + spec.watch->period;
  const auto earliest = [](auto a, auto b) { return !a ? b : !b ? a : std::min(*a, *b); };
  platform::ProcessOutcome outcome;
  std::optional<Error> verdict;
  // The context's end wins over the limit: a stopped child may pass it on its way out.
  const auto failureOf = [&](const platform::ProcessOutcome& how, const std::optional<Error>& watched) {
    if (watched) return watched;
    if (how.contextEnded) return endError();
    if (how.outputLimitExceeded) return std::optional<Error>(ended.outputTooLarge);
    return std::optional<Error>();
  };
  while (true) {
    auto waited = process->wait(*child, earliest(nextBeat, nextLook));
    if (!waited) {
      childRunOutcome failed{.result = {}, .failure = endError().value_or(waited.error())};
      failed.result.started = true;
      return failed;
    }
    if (*waited) {
      outcome = **waited;
      break;
    }
    const auto now = Context::clock::now();
    // The next beat is set from the due time, not from now, so beats keep to multiples of the
    // period and a late loop sends missed ones back to back. The watch below counts from now
    // instead.
    if (nextBeat && now >= *nextBeat) {
      spec.heartbeat->progress.heartbeat(spec.heartbeat->stage,
                                         std::chrono::duration_cast<std::chrono::seconds>(now - started));
      *nextBeat += spec.heartbeat->period;
    }
    if (nextLook && now >= *nextLook) {
      verdict = spec.watch->verdict();
      if (verdict) {
        process->stop();
        // Waits without the context, only to collect how the stopped child ended; if that fails,
        // outcome keeps its defaults and the verdict still stands.
        if (auto stopped = process->wait(); stopped) outcome = *stopped;
        break;
      }
      *nextLook = now + spec.watch->period;
    }
  }
  childRunOutcome run{.result = {
                          .exitCode = outcome.exitCode,
                          .standardOutput = process->takeStandardOutput(),
                          .standardError = process->standardError(),
                          .stderrTail = {},
                          .outputAbandoned = outcome.outputAbandoned,
                          .outputLimitExceeded = outcome.outputLimitExceeded,
                          .started = true,
                      },
                      .failure = failureOf(outcome, verdict)};
  // A non-zero exit sets no failure, so such a run still gets its tail.
  if (spec.stderrTailBytes > 0 && !run.failure) {
    run.result.stderrTail = errorSink.kind == platform::OutputSink::Kind::file
                                ? readTextTail(errorSink.path, spec.stderrTailBytes)
                                : tailOf(run.result.standardError, spec.stderrTailBytes);
  }
  return run;
}

std::string readTextTail(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  // tellg reports a failed seek as -1, raised to 0 before the cast to unsigned; the stream stays
  // failed, so the check below returns empty.
  const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
  const std::size_t start = size > limit ? size - limit : 0;
  in.seekg(static_cast<std::streamoff>(start));
  if (!in) return {};
  std::string tail(size - start, '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  // Drops what could not be read, as when the file shrank after its size was taken.
  tail.resize(static_cast<std::size_t>(in.gcount()));
  return tail;
}

}  // namespace zcb
