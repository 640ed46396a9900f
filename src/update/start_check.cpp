#include "update/start_check.h"

#include "core/runner.h"
#include "platform/files.h"
#include "update/errors.h"

namespace zcb::update {

namespace {

// Room to tell that something was written, not to keep it.
constexpr std::size_t outputKept = 4096;

}  // namespace

Result<void> checkBuildStarts(const ContextPtr& ctx, const std::filesystem::path& executable,
                              const environmentEntries& environment, std::chrono::milliseconds limit) {
  const auto run = runChild(ctx,
                            {.process = {.program = platform::pathToUTF8(executable),
                                         .environment = environment,
                                         .workingDirectory = executable.parent_path(),
                                         .standardInput = platform::InputSource::empty(),
                                         .standardOutput = platform::OutputSink::memory(outputKept),
                                         .standardError = platform::OutputSink::memory(outputKept)},
                             .timeout = limit},
                            {.cancelled = errorFor(updateFailure::cancelled),
                             .timedOut = errorFor(updateFailure::doesNotStart),
                             .outputTooLarge = errorFor(updateFailure::doesNotStart)});
  const auto& r = run.result;
  if (!run.failure && r.exitCode == 0 && r.standardOutput.empty() && r.standardError.empty() && !r.outputAbandoned) {
    return {};
  }
  // A run cut short by the cancel says nothing about the build.
  if (ctx->reason() == EndReason::cancelled) return fail(errorFor(updateFailure::cancelled));
  return fail(errorFor(updateFailure::doesNotStart));
}

}  // namespace zcb::update
