#include "codex/probes.h"

#include <gtest/gtest.h>

#include "codex/models.h"
#include "platform/files.h"
#include "platform/system.h"
#include "support/programs.h"
#include "support/world.h"

namespace zcb::codex {
namespace {

TEST(ReadCodexLoginState, JudgesExitStatusAndWording) {
  struct row {
    std::string out, err;
    int exit;
    bool loggedIn;
    std::string method;
  };
  const row rows[] = {
      {"Logged in using ChatGPT", "", 0, true, "ChatGPT"},
      {"", "logged in with CHATGPT account", 0, true, "ChatGPT"},
      {"API key configured - ***", "", 0, true, "API Key"},
      {"Logged in via api key and ChatGPT", "", 0, true, "ChatGPT"},  // the ChatGPT test comes first
      {"Logged in", "", 0, true, "已登录"},
      {"Not logged in", "", 0, false, ""},
      {"", "NOT    LOGGED\tIN", 0, false, ""},
      {"login required", "", 0, false, ""},
      {"状态：未登录", "", 0, false, ""},
      {"Logged in using ChatGPT", "", 1, false, ""},
      {"", "Not logged in\n", 1, false, ""},  // the recorded real output
  };
  for (const auto& r : rows) {
    const auto state = readCodexLoginState({r.out, r.err, r.exit});
    EXPECT_EQ(state.LoggedIn, r.loggedIn) << r.out << r.err;
    EXPECT_EQ(state.AuthMethod, r.method) << r.out << r.err;
  }
}

TEST(ReadCodexCompatibility, NeedsEveryOptionAndTheFeatureLine) {
  const statusCommandOutput help{"--ask-for-approval --disable --enable", "", 0};
  const statusCommandOutput execHelp{
      "--color --skip-git-repo-check --ephemeral --ignore-user-config --sandbox --output-last-message --json", "--image",
      0};
  const auto features = [](std::string text) { return statusCommandOutput{std::move(text), "", 0}; };
  EXPECT_TRUE(readCodexCompatibility(help, execHelp, features("apply_patch  stable  true\nimage_generation  beta  true")));
  EXPECT_TRUE(readCodexCompatibility(help, execHelp, features("image_generation\tstable")));
  EXPECT_FALSE(readCodexCompatibility(help, execHelp, features("image_generation_v2  beta  true")));
  EXPECT_FALSE(readCodexCompatibility(help, execHelp, features("  image_generation  beta  true")));
  EXPECT_FALSE(readCodexCompatibility({"--disable --enable", "", 0}, execHelp, features("image_generation x")));
  EXPECT_FALSE(readCodexCompatibility(help, {execHelp.Stdout, execHelp.Stderr, 2}, features("image_generation x")));
}

TEST(CompleteRuntimeState, ExplainsTheFirstMissingPiece) {
  struct row {
    bool loggedIn;
    std::string method;
    bool compatible;
    bool ready;
    std::string issue;
  };
  const row rows[] = {
      {false, "", true, false, "Codex CLI 尚未登录或登录已失效。"},
      {false, "", false, false, "Codex CLI 尚未登录或登录已失效。"},
      {true, "ChatGPT", false, false, "Codex CLI 版本过旧或命令能力不完整，请重新运行连接器安装程序更新 Codex CLI。"},
      {true, "API Key", true, false, "Codex CLI 已登录，但内置生图需要使用 ChatGPT 账号登录。"},
      {true, "已登录", true, false, "Codex CLI 已登录，但内置生图需要使用 ChatGPT 账号登录。"},
      {true, "ChatGPT", true, true, ""},
  };
  for (const auto& r : rows) {
    const auto state = completeRuntimeState({r.loggedIn, r.method, r.compatible, false, "stale"});
    EXPECT_EQ(state.ImageGenerationReady, r.ready) << r.method;
    EXPECT_EQ(state.Issue, r.issue) << r.method;
  }
  // A CLI that cannot run here is told before anything else.
  const auto stopped = completeRuntimeState({true, "ChatGPT", true, true, "", false});
  EXPECT_FALSE(stopped.ImageGenerationReady);
  EXPECT_EQ(stopped.Issue, "Codex CLI 无法在本机启动，请重新安装 Codex CLI。");
  EXPECT_EQ(cannotStartState().Issue, stopped.Issue);
  EXPECT_FALSE(cannotStartState().LoggedIn);
}

TEST(ValidateCodexRuntimeState, MapsTheStateToPreflightErrors) {
  const auto code = [](const codexRuntimeState& state, bool image) {
    auto valid = validateCodexRuntimeState(completeRuntimeState(state), image);
    return valid ? std::string() : valid.error().bridge()->Code;
  };
  EXPECT_EQ(code({false, "", true, false, ""}, false), "codex_not_logged_in");
  EXPECT_EQ(code({true, "ChatGPT", false, false, ""}, false), "codex_cli_incompatible");
  EXPECT_EQ(code({true, "API Key", true, false, ""}, false), "");
  EXPECT_EQ(code({true, "API Key", true, false, ""}, true), "codex_image_generation_unavailable");
  EXPECT_EQ(code({true, "ChatGPT", true, false, ""}, true), "");
  EXPECT_EQ(code(cannotStartState(), false), "codex_cli_incompatible");

  auto cannotStart = validateCodexRuntimeState(cannotStartState(), true);
  ASSERT_FALSE(cannotStart.has_value());
  EXPECT_EQ(cannotStart.error().bridge()->Message, "Codex CLI 无法在本机启动，请重新安装 Codex CLI。");

  auto unavailable = validateCodexRuntimeState(completeRuntimeState({true, "API Key", true, false, ""}), true);
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().bridge()->Message, "Codex CLI 已登录，但内置生图需要使用 ChatGPT 账号登录。");
  EXPECT_EQ(validateCodexRuntimeState(completeRuntimeState({false, "", true, false, ""}), false).error().bridge()->Message,
            "Codex 尚未登录或登录已失效。请先运行 codex login。");
}

// The fake CLI run in this process, its invocations recorded.
class CodexProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDirectory::create("zarvelo-codex-probes-");
    ASSERT_TRUE(made.has_value());
    dir_.emplace(std::move(*made));
    // A copy of its own, so that changing it leaves the shared one alone.
    const auto built = platform::pathFromUTF8(testing::siblingProgram("fake_codex"));
    std::filesystem::copy(built.parent_path() / "codex-cli-0.177.3", dir_->path() / "codex-cli-0.177.3");
    fake_ = dir_->path() / built.filename();
    std::filesystem::copy_file(built, fake_);
    world_ = testing::worldWith({{"FAKE_CODEX_RECORD", platform::pathToUTF8(dir_->path() / "record.jsonl")},
                                 {"FAKE_CODEX_SCENARIO", platform::pathToUTF8(dir_->path() / "scenario.json")}});
    ASSERT_TRUE(platform::writeOwnerOnlyFile(
                    dir_->path() / "scenario.json",
                    R"({"commands":{"login status":{"fixture":"login_status_api_key"}}})")
                    .has_value());
  }
  [[nodiscard]] std::size_t runs() const {
    auto text = platform::readFile(dir_->path() / "record.jsonl");
    return text ? static_cast<std::size_t>(std::ranges::count(*text, '\n')) : 0;
  }

  std::optional<platform::TempDirectory> dir_;
  world world_;
  std::filesystem::path fake_;
};

TEST_F(CodexProbes, CapabilitiesAreProbedOncePerUnchangedExecutable) {
  const auto ctx = Context::withCancel(Context::background());
  const auto path = platform::pathToUTF8(fake_);
  EXPECT_EQ(getCodexStaticCapabilities(ctx, world_, path), true);
  EXPECT_EQ(runs(), 3u);
  EXPECT_EQ(getCodexStaticCapabilities(ctx, world_, path), true);
  EXPECT_EQ(runs(), 3u);

  // A replaced or updated executable has another size or time: probe again.
  std::filesystem::last_write_time(fake_, std::filesystem::last_write_time(fake_) + std::chrono::seconds(5));
  EXPECT_EQ(getCodexStaticCapabilities(ctx, world_, path), true);
  EXPECT_EQ(runs(), 6u);
}

TEST_F(CodexProbes, ModelCatalogIsCachedAndEveryCallerGetsItsOwnCopy) {
  const auto ctx = Context::withCancel(Context::background());
  const auto path = platform::pathToUTF8(fake_);
  auto first = getModelCatalog(ctx, world_, path);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(runs(), 1u);
  const auto original = first;
  first[0]["id"] = "changed";
  first[0]["reasoningEfforts"].push_back("changed");
  EXPECT_EQ(getModelCatalog(ctx, world_, path), original);
  EXPECT_EQ(runs(), 1u);
}

// A program missing a system library exits at once, printing nothing
// (0xC0000135 on Windows); a CLI that answers, even with a failure, runs.
TEST_F(CodexProbes, TellsACLIThatCannotRunHere) {
  const auto ctx = Context::withCancel(Context::background());
  auto missing = runStatusCommand(ctx, world_, platform::pathToUTF8(dir_->path() / "missing"), {"--version"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->StartFailure.empty());
  EXPECT_TRUE(cannotRunHere(*missing));
  // Where a probe must run, a start failure is the system error it always was.
  const auto failed = ran(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().bridge(), nullptr);

  struct row {
    const char* answer;
    bool cannotRun;
  };
  const row rows[] = {
      {R"({"exit": 53, "stdout": "", "stderr": ""})", true},
      {R"({"exit": 1, "stdout": "", "stderr": "Not logged in\n"})", false},
      {R"({"exit": 0, "stdout": "", "stderr": ""})", false},
      {R"({"exit": 2, "stdout": "usage", "stderr": ""})", false},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(platform::writeOwnerOnlyFile(dir_->path() / "scenario.json",
                                             std::string(R"({"commands":{"--version":)") + r.answer + "}}")
                    .has_value());
    const auto probe = ran(runStatusCommand(ctx, world_, platform::pathToUTF8(fake_), {"--version"}));
    ASSERT_TRUE(probe.has_value()) << r.answer;
    EXPECT_EQ(cannotRunHere(*probe), r.cannotRun) << r.answer;
  }
}

TEST_F(CodexProbes, CancellationWinsOverTheTimeLimit) {
  const auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  auto output = runStatusCommand(ctx, world_, platform::pathToUTF8(fake_), {"--version"}, std::chrono::milliseconds(0));
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().bridge()->Code, "codex_cancelled");
}

}  // namespace
}  // namespace zcb::codex
