/*
 * Runs a small helper program through runChild and checks each way a run can end: by itself, by
 * its time limit, by too much output, by a cancel, or before it starts. The helper's arguments
 * script what it does, and the error codes in endErrors tell which ending was reported. The last
 * test reads file tails directly, with no child.
 */
#include "core/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/files.h"
#include "platform/system.h"
#include "support/memory_streams.h"
#include "support/programs.h"

namespace zcb {
namespace {

// Each ending has a code of its own, so comparing codes is enough to tell them apart.
const childEndErrors endErrors{.cancelled = newBridgeError("取消。", "x_cancelled"),
                               .timedOut = newBridgeError("超时。", "x_timeout"),
                               .outputTooLarge = newBridgeError("太多。", "x_too_much")};

// The 20 s limit keeps a stuck child from hanging the tests; the time limit test overwrites it
// with a short one.
childRunSpec child(std::vector<std::string> steps) {
  return {.process = {.program = testing::siblingProgram("test_child"),
                      .arguments = std::move(steps),
                      .environment = platform::environmentList(),
                      .standardOutput = platform::OutputSink::memory(),
                      .standardError = platform::OutputSink::memory()},
          .timeout = 20s};
}

// Empty both for a run without a failure and for a failure that carries no bridge error.
std::string codeOf(const childRunOutcome& run) {
  return run.failure && run.failure->bridge() != nullptr ? run.failure->bridge()->Code : "";
}

TEST(RunChild, ReturnsOutputsExitStatusAndTheStderrTail) {
  auto spec = child({"echo", "err", "0123456789", "exit", "3"});
  spec.process.standardInput = platform::InputSource::memory("input");
  // Exit code 3 is no failure, which is why the tail is filled at all: the last 4 bytes of
  // 0123456789 are 6789.
  spec.stderrTailBytes = 4;
  const auto run = runChild(Context::withCancel(Context::background()), std::move(spec), endErrors);
  ASSERT_FALSE(run.failure.has_value()) << run.failure->text();
  EXPECT_EQ(run.result.exitCode, 3);
  EXPECT_EQ(run.result.standardOutput, "input");
  EXPECT_EQ(run.result.standardError, "0123456789");
  EXPECT_EQ(run.result.stderrTail, "6789");
}

TEST(RunChild, SendsHeartbeatsUnderTheCallersStage) {
  testing::memoryOutput out;
  nativeWriter writer(out);
  auto spec = child({"sleep", "900"});
  spec.heartbeat = childHeartbeat{.progress = progressReporter(writer, "r"), .stage = "tool-running", .period = 300ms};
  ASSERT_FALSE(runChild(Context::withCancel(Context::background()), std::move(spec), endErrors).failure.has_value());
  const auto beats = out.messages();
  // One beat is enough, since how many fit into the run depends on the machine's timing.
  ASSERT_GE(beats.size(), 1u);
  for (const auto& beat : beats) {
    EXPECT_EQ(beat["stage"], "tool-running");
    EXPECT_EQ(beat["requestId"], "r");
    EXPECT_TRUE(beat.contains("elapsedSeconds"));
  }
}

TEST(RunChild, ACancelOrTheTimeLimitEndsTheRunInTheCallersWords) {
  auto timed = child({"sleep", "20000"});
  timed.timeout = 200ms;
  EXPECT_EQ(codeOf(runChild(Context::withCancel(Context::background()), std::move(timed), endErrors)), "x_timeout");

  auto flooding = child({"flood"});
  flooding.process.standardOutput = platform::OutputSink::memory(100000);
  EXPECT_EQ(codeOf(runChild(Context::withCancel(Context::background()), std::move(flooding), endErrors)), "x_too_much");

  // The stop action gets the child's ID, once, and only when the run is stopped.
  std::atomic<std::int64_t> stoppedPid = 0;
  std::atomic<int> stops = 0;
  // Counts through references, so the action given to both specs below shares these two variables;
  // the zero after the quick run has to be checked before the cancelled run adds its one.
  const auto action = [&](std::int64_t pid) {
    stoppedPid = pid;
    ++stops;
  };
  auto quick = child({"exit", "0"});
  quick.process.stopAction = action;
  ASSERT_FALSE(runChild(Context::withCancel(Context::background()), std::move(quick), endErrors).failure.has_value());
  EXPECT_EQ(stops, 0);

  const auto ctx = Context::withCancel(Context::background());
  // runChild blocks this thread, so the cancel comes from another. The delay gives the child time
  // to start; cancelled any earlier, the run could end with no process to stop.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx->cancel();
  });
  auto cancelled = child({"sleep", "20000"});
  cancelled.process.stopAction = action;
  const auto started = std::chrono::steady_clock::now();
  const auto run = runChild(ctx, std::move(cancelled), endErrors);
  canceller.join();
  EXPECT_EQ(codeOf(run), "x_cancelled");
  // Well below the 20 s limit the spec still carries, so a run that ignored the cancel and ended
  // by its limit fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the child's own tree is stopped too";
  EXPECT_EQ(stops, 1);
  EXPECT_GT(stoppedPid, 0);
}

TEST(RunChild, StartsNothingForARequestAlreadyOver) {
  const auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  const auto run = runChild(ctx, child({"out", "ran"}), endErrors);
  EXPECT_EQ(codeOf(run), "x_cancelled");
  EXPECT_FALSE(run.result.started);
  EXPECT_EQ(run.result.standardOutput, "");

  // The same steps under an open context do write "ran", which shows that the empty output above
  // comes from the cancel.
  const auto ran = runChild(Context::withCancel(Context::background()), child({"out", "ran"}), endErrors);
  EXPECT_TRUE(ran.result.started);
  EXPECT_EQ(ran.result.standardOutput, "ran");
}

TEST(ReadTextTail, KeepsTheLastBytes) {
  auto dir = platform::TempDirectory::create("zarvelo-runner-tail-");
  ASSERT_TRUE(dir.has_value());
  std::string big;
  // The numbers 0 to 9999 take 38890 digits and 10000 commas, 48890 bytes in all, so a tail of
  // 24576 bytes starts at offset 24314, well inside the file.
  for (int i = 0; i < 10000; ++i) big += std::to_string(i) + ",";
  ASSERT_TRUE(platform::writeOwnerOnlyFile(dir->path() / "big", big).has_value());
  ASSERT_TRUE(platform::writeOwnerOnlyFile(dir->path() / "small", "short").has_value());
  EXPECT_EQ(readTextTail(dir->path() / "big", 24576), big.substr(big.size() - 24576));
  EXPECT_EQ(readTextTail(dir->path() / "small", 24576), "short");
  EXPECT_EQ(readTextTail(dir->path() / "missing", 24576), "");
}

}  // namespace
}  // namespace zcb
