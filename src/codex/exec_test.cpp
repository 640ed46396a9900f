#include "codex/exec.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/system.h"
#include "support/memory_streams.h"
#include "support/programs.h"
#include "support/world.h"

namespace zcb::codex {
namespace {

using namespace std::chrono_literals;

TEST(CodexExecArguments, FollowTheFixedOrder) {
  codexExecOptions options;
  options.WorkDir = platform::pathFromUTF8("/w");
  options.Images = {platform::pathFromUTF8("/w/a b.png"), platform::pathFromUTF8("/w/c.png")};
  options.Model = "gpt-5.5";
  options.ReasoningEffort = "high";
  options.OutputSchema = platform::pathFromUTF8("/w/schema.json");
  options.Sandbox = "workspace-write";
  options.JSONEvents = true;
  options.ImageGeneration = true;
  const auto dir = platform::pathToUTF8(options.WorkDir);
  const auto last = platform::pathToUTF8(options.WorkDir / "last-message.txt");
  EXPECT_EQ(codexExecArguments(options),
            (std::vector<std::string>{"--ask-for-approval", "never", "--disable", "shell_tool", "--enable",
                                      "image_generation", "--config", "model_reasoning_effort=\"high\"", "exec",
                                      "--color", "never", "--skip-git-repo-check", "--ephemeral",
                                      "--ignore-user-config", "--sandbox", "workspace-write", "-C", dir,
                                      "--output-last-message", last, "--json", "--model", "gpt-5.5",
                                      "--output-schema", platform::pathToUTF8(options.OutputSchema),
                                      "--image=" + platform::pathToUTF8(options.Images[0]),
                                      "--image=" + platform::pathToUTF8(options.Images[1]), "-"}));

  // The interpreter's path passes no quote: the same string, unquoted.
  const auto unquoted = codexExecArguments(options, false);
  EXPECT_EQ(unquoted[7], "model_reasoning_effort=high");
  EXPECT_TRUE(std::ranges::none_of(unquoted, [](const std::string& a) { return a.find('"') != std::string::npos; }));

  codexExecOptions plain;
  plain.WorkDir = options.WorkDir;
  plain.Sandbox = "read-only";
  const auto args = codexExecArguments(plain);
  EXPECT_EQ(std::ranges::find(args, "--config"), args.end());
  EXPECT_EQ(std::ranges::find(args, "--enable"), args.end());
  EXPECT_EQ(args.back(), "-");
}

// The runner against the fake CLI, with a preflight that found it ready.
class CodexExec : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDirectory::create("zarvelo-codex-exec-");
    ASSERT_TRUE(made.has_value());
    dir_.emplace(std::move(*made));
    world_ = testing::worldWith({{"FAKE_CODEX_SCENARIO", platform::pathToUTF8(dir_->path() / "scenario.json")}});
  }

  void execAnswers(const json& reply) {
    ASSERT_TRUE(
        platform::writeOwnerOnlyFile(dir_->path() / "scenario.json", toJSON({{"commands", {{"exec", reply}}}})).has_value());
  }

  codexExecOutcome run(std::chrono::milliseconds timeout = 10s, std::chrono::milliseconds heartbeat = 15s,
                       const ContextPtr& ctx = Context::withCancel(Context::background())) {
    codexExecOptions options;
    options.Prompt = "prompt";
    options.WorkDir = dir_->path();
    options.Sandbox = "read-only";
    options.Timeout = timeout;
    options.Heartbeat = heartbeat;
    const codexExecutionPreflight ready{testing::siblingProgram("fake_codex"), {true, "ChatGPT", true, true, ""}};
    return runCodexExec(ctx, world_, progressReporter(writer_, "r"), ready, options);
  }

  std::optional<platform::TempDirectory> dir_;
  world world_;
  testing::memoryOutput out_;
  nativeWriter writer_{out_};
};

TEST_F(CodexExec, ReturnsTheTrimmedLastMessage) {
  execAnswers({{"stdout", ""}, {"stderr", ""}, {"exit", 0}, {"lastMessage", "  done \n"}});
  const auto outcome = run();
  EXPECT_FALSE(outcome.Failure.has_value());
  EXPECT_EQ(outcome.Result.LastMessage, "done");
  EXPECT_TRUE(std::filesystem::exists(dir_->path() / "codex-stdout.log"));
  EXPECT_TRUE(out_.bytes().empty()) << "no heartbeat for a quick run";
}

TEST_F(CodexExec, ClassifiesAFailedRunByItsStandardError) {
  const std::string noise(30000, 'n');
  execAnswers({{"stderr", noise + "\nerror: unexpected argument '--ephemeral' found\n"}, {"exit", 2}});
  const auto outcome = run();
  ASSERT_TRUE(outcome.Failure.has_value());
  EXPECT_EQ(outcome.Failure->bridge()->Code, "codex_cli_incompatible");
  EXPECT_EQ(outcome.Result.ExitCode, 2);
  EXPECT_EQ(outcome.Result.StderrTail.size(), stderrTailBytes);
  EXPECT_TRUE(outcome.Result.StderrTail.ends_with("found\n"));
}

TEST_F(CodexExec, SendsHeartbeatsWhileTheChildRuns) {
  execAnswers({{"stdout", ""}, {"stderr", ""}, {"exit", 0}, {"sleepMs", 1300}, {"lastMessage", "x"}});
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = run(10s, 500ms);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(outcome.Failure.has_value());
  const auto beats = out_.messages();
  // One beat a period while the child runs; a slow machine makes the run, and so the count, longer.
  ASSERT_GE(beats.size(), 2u);
  EXPECT_LE(beats.size(), static_cast<std::size_t>(took / 500ms));
  EXPECT_EQ(beats[0], (json{{"type", "progress"}, {"requestId", "r"}, {"stage", "codex-running"}, {"elapsedSeconds", 0}}));
  for (std::size_t k = 1; k < beats.size(); ++k) {
    EXPECT_GE(beats[k]["elapsedSeconds"], beats[k - 1]["elapsedSeconds"]);
    EXPECT_GE(beats[k]["elapsedSeconds"].get<int>(), static_cast<int>((k + 1) / 2));
  }
}

TEST_F(CodexExec, StopsAtTheTimeLimitAndOnCancel) {
  execAnswers({{"hang", true}});
  auto timedOut = run(200ms);
  ASSERT_TRUE(timedOut.Failure.has_value());
  EXPECT_EQ(timedOut.Failure->bridge()->Code, "codex_timeout");
  EXPECT_EQ(timedOut.Failure->bridge()->Message, "Codex 处理超时，请稍后重试。");
  EXPECT_EQ(timedOut.Result.StderrTail, "");

  const auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx->cancel();
  });
  auto cancelled = run(10s, 15s, ctx);
  canceller.join();
  ASSERT_TRUE(cancelled.Failure.has_value());
  EXPECT_EQ(cancelled.Failure->bridge()->Code, "codex_cancelled");
  EXPECT_TRUE(std::filesystem::exists(dir_->path() / "codex-stderr.log")) << "the logs stay for the caller";
}

}  // namespace
}  // namespace zcb::codex
