// "analyze" end to end against the fake Codex CLI.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <thread>

#include "codex_fixture.h"
#include "core/base64.h"
#include "core/config.h"

namespace zcb::testing {
namespace {

using namespace std::chrono_literals;

const std::string pngBytes("\x89PNG\r\n\x1a\n-tiny-image", 19);
const std::string pngURL = "data:image/png;base64," + base64Encode(pngBytes);
const std::string goodAnswer = R"({"title":" 猫 ","zhPromptFull":" 一只橘猫 ","enPromptFull":" An orange cat ","extra":1})";

class CodexAnalyze : public codexHostTest {
 protected:
  void SetUp() override {
    codexHostTest::SetUp();
    answer("login status", {{"fixture", "login_status_api_key"}});
  }
  void finish(json lastMessage) {
    answer("exec", {{"stdout", ""}, {"stderr", ""}, {"exit", 0}, {"lastMessage", std::move(lastMessage)}});
  }

  json analyze(json payload) { return terminal({{"requestId", "a"}, {"operation", "analyze"}, {"payload", payload}}); }

  // The one exec run the host made.
  json execCall() {
    for (auto& call : invocations()) {
      if (!call["args"].empty() && call["args"].back() == "-") return call;
    }
    ADD_FAILURE() << "no exec run";
    return {};
  }
};

TEST_F(CodexAnalyze, ReturnsTheAnswerAndRunsTheLockedDownCommandLine) {
  finish(goodAnswer);
  const auto reply = analyze({{"imageDataUrl", pngURL}, {"model", " gpt-5.5 "}, {"additionalInstruction", " 偏暖色 "}});
  ASSERT_EQ(reply["type"], "result") << reply.dump();
  const json expected = {
      {"structuredPrompt", nullptr},
      {"title", "猫"},
      {"analysis", json::object()},
      {"displayPrompts", {{"zhFull", "一只橘猫"}, {"enFull", "An orange cat"}}},
      {"prompt", "一只橘猫"},
      {"zhPromptFull", "一只橘猫"},
      {"enPromptFull", "An orange cat"},
      {"provider", "codex"},
      {"model", "gpt-5.5"},
  };
  EXPECT_EQ(reply["data"], expected);

  const auto call = execCall();
  const std::string dir = call["cwd"];
  const auto in = [&](std::string_view name) { return platform::pathToUTF8(platform::pathFromUTF8(dir) / name); };
  EXPECT_EQ(call["args"], (json{"--ask-for-approval", "never", "--disable", "shell_tool", "--config",
                                "model_reasoning_effort=\"medium\"", "exec", "--color", "never",
                                "--skip-git-repo-check", "--ephemeral", "--ignore-user-config", "--sandbox",
                                "read-only", "-C", dir, "--output-last-message", in("last-message.txt"), "--model",
                                "gpt-5.5", "--output-schema", in("analysis-schema.json"),
                                "--image=" + in("input-1.png"), "-"}));
  // Parsed as the real CLI parses it: one image, the prompt from standard input.
  EXPECT_EQ(call["images"], json{in("input-1.png")});
  const std::string prompt = call["stdin"];
  EXPECT_NE(prompt.find("<user_guidance>\n偏暖色\n</user_guidance>\n严格按输出 Schema 返回。"), std::string::npos);
  EXPECT_TRUE(platform::pathFromUTF8(dir).filename().string().starts_with("zarvelo-codex-analyze-"));
  EXPECT_FALSE(std::filesystem::exists(platform::pathFromUTF8(dir))) << "the work directory was left behind";
}

TEST_F(CodexAnalyze, DefaultsToCodexModelAndMediumEffort) {
  finish(R"({"title":"  ","zhPromptFull":"中","enPromptFull":"en"})");
  const auto reply = analyze({{"imageDataUrl", pngURL}, {"model", "codex-default"}, {"reasoningEffort", " HIGH "}});
  ASSERT_EQ(reply["type"], "result") << reply.dump();
  EXPECT_EQ(reply["data"]["title"], "Codex 识图");
  EXPECT_EQ(reply["data"]["model"], "codex-default");
  const auto args = execCall()["args"];
  EXPECT_EQ(std::ranges::find(args, "--model"), args.end());
  EXPECT_NE(std::ranges::find(args, "model_reasoning_effort=\"high\""), args.end());
  EXPECT_EQ(execCall()["stdin"].get<std::string>().find("<user_guidance>"), std::string::npos);
}

// A Codex behind a launcher of the user's own runs through the command
// interpreter, which passes no quote: the effort goes unquoted.
TEST_F(CodexAnalyze, ThroughALauncherOfTheUsersOwnTheEffortGoesUnquoted) {
  if (!platform::windowsBuild) GTEST_SKIP() << "launchers run through cmd on Windows only";
  const auto launcher = path("codex.cmd");
  ASSERT_TRUE(platform::writeOwnerOnlyFile(launcher, "@\"" + siblingProgram("fake_codex") + "\" %*\r\n").has_value());
  finish(goodAnswer);
  auto env = environment();
  env[0] = "ZARVELO_CODEX_BIN=" + launcher;
  const auto run = serveRequest({{"requestId", "a"}, {"operation", "analyze"}, {"payload", {{"imageDataUrl", pngURL}}}}, env);
  ASSERT_EQ(run.replies.back()["type"], "result") << run.replies.back().dump();
  const auto call = execCall();
  EXPECT_NE(std::ranges::find(call["args"], "model_reasoning_effort=medium"), call["args"].end()) << call["args"];
  EXPECT_NE(environmentValue(call["env"].get<std::vector<std::string>>(), "ZARVELO_CODEX_BATCH_COMMAND"), "");
}

TEST_F(CodexAnalyze, ChecksInputsInOrderBeforeStartingAnything) {
  const std::string longText(24001, 'x');
  const std::pair<json, std::string> rows[] = {
      {{{"model", "-bad"}, {"imageDataUrl", "not a data url"}}, "invalid_model"},
      {{{"imageDataUrl", "data:image/bmp;base64,AAAA"}}, "invalid_image_input"},
      {json::object(), "invalid_image_input"},
      {{{"imageDataUrl", pngURL}, {"additionalInstruction", longText}}, "prompt_too_long"},
  };
  for (const auto& [payload, code] : rows) {
    const auto reply = analyze(payload);
    EXPECT_EQ(reply["errorCode"], code) << payload.dump().substr(0, 80);
    EXPECT_EQ(reply["supportCode"], "");
  }
  EXPECT_TRUE(invocations().empty()) << "a Codex process was started for an invalid request";
}

TEST_F(CodexAnalyze, RefusesAnswersOfAnotherShape) {
  for (const auto* last : {"Here is the analysis: a cat.", "```json\n{\"title\":\"t\"}\n```",
                           R"({"title":"t","zhPromptFull":"中","enPromptFull":"  "})", R"({"zhPromptFull":7})"}) {
    finish(last);
    const auto reply = analyze({{"imageDataUrl", pngURL}});
    EXPECT_EQ(reply["errorCode"], "codex_bad_response") << last;
    EXPECT_EQ(reply["error"], "Codex 返回的识图结果格式不正确。");
  }
}

TEST_F(CodexAnalyze, ReportsRunFailuresAsTheyCame) {
  struct row {
    json exec;
    std::string code;
  };
  const row rows[] = {
      {{{"stdout", ""}, {"stderr", ""}, {"exit", 0}, {"removeLastMessage", true}}, "codex_empty_response"},
      {{{"stderr", "error: unexpected argument '--ephemeral' found\n"}, {"exit", 2}}, "codex_cli_incompatible"},
      {{{"fixture", "exec_text_not_logged_in"}}, "codex_not_logged_in"},
      // The recorded 401 run: only standard error counts here, and it tells of failed connections.
      {{{"fixture", "exec_json_http_401"}}, "codex_network_error"},
      {{{"stderr", "something odd"}, {"exit", 1}}, "codex_exec_failed"},
  };
  for (const auto& r : rows) {
    answer("exec", r.exec);
    const auto reply = analyze({{"imageDataUrl", pngURL}});
    EXPECT_EQ(reply["errorCode"], r.code) << r.exec.dump();
    EXPECT_EQ(reply["supportCode"], "") << "analysis errors carry no support code";
  }
}

TEST_F(CodexAnalyze, RefusesACLIThatIsNotLoggedIn) {
  answer("login status", {{"fixture", "login_status_not_logged_in"}});
  EXPECT_EQ(analyze({{"imageDataUrl", pngURL}})["errorCode"], "codex_not_logged_in");
  for (const auto& call : invocations()) EXPECT_NE(call["args"].back(), "-") << "an exec run was started";
}

// Without --json the CLI reports on standard error: the same signal ends
// the analysis at once.
TEST_F(CodexAnalyze, WaitingForTheNetworkEndsTheRunWithItsNetworkError) {
  answer("exec", hangingRun({{"stderr", "ERROR: Reconnecting... 5/5 (failed to lookup address information)\n"
                                        "ERROR: Reconnecting... waiting for network (error sending request)\n"}}));
  const auto reply = analyze({{"imageDataUrl", pngURL}});
  EXPECT_EQ(reply["errorCode"], "codex_network_error") << reply.dump();
  EXPECT_EQ(reply["errorSubtype"], "dns");
  EXPECT_FALSE(runStillAlive()) << "the CLI was left running";
  const std::string dir = execCall()["cwd"];
  EXPECT_FALSE(std::filesystem::exists(platform::pathFromUTF8(dir)));
}

TEST_F(CodexAnalyze, AStallThatRecoversIsNoFailure) {
  answer("exec", {{"stdout", ""},
                  {"stderr", "ERROR: Reconnecting... waiting for network (error sending request)\n"},
                  {"laterMs", 2000},
                  {"laterStderr", "codex\nLooking at the image.\n"},
                  {"exit", 0},
                  {"lastMessage", goodAnswer}});
  const auto reply = analyze({{"imageDataUrl", pngURL}});
  EXPECT_EQ(reply["type"], "result") << reply.dump();
}

#ifndef _WIN32
// Asked to end, the host cancels as for a closed input: the CLI's whole tree
// stopped, the work directory with the user's image removed, then exit.
TEST_F(CodexAnalyze, TermAndHangupEndTheRequestLikeAClosedInput) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    std::filesystem::remove(path("alive"));
    answer("exec", hangingRun());  // through a launcher: the hanging CLI is a grandchild
    hostRun host(environment());
    startRun(host, {{"requestId", "a"}, {"operation", "analyze"}, {"payload", {{"imageDataUrl", pngURL}}}});
    ASSERT_EQ(::kill(static_cast<pid_t>(host.pid()), signal), 0);
    const auto reply = host.readReply();
    ASSERT_TRUE(reply.has_value()) << signal;
    EXPECT_EQ((*reply)["errorCode"], "codex_cancelled") << signal;
    EXPECT_EQ(host.exitCode(), 0) << signal;
    EXPECT_FALSE(runStillAlive()) << signal;
    const std::string dir = invocations().back()["cwd"];
    EXPECT_FALSE(std::filesystem::exists(platform::pathFromUTF8(dir))) << signal;
  }
}

#endif

// A host killed outright can stop nothing and remove nothing: the CLI it
// started ends with it, and the next host removes the work directory, with
// the user's image, that it left behind.
TEST_F(CodexAnalyze, AHostKilledOutrightLeavesNoCLIAndTheNextHostClearsUp) {
  answer("exec", hangingRun());  // through a launcher: the hanging CLI is a grandchild
  hostRun host(environment());
  startRun(host, {{"requestId", "a"}, {"operation", "analyze"}, {"payload", {{"imageDataUrl", pngURL}}}});
  host.killOutright();
  EXPECT_EQ(host.readReply(), std::nullopt);
  EXPECT_FALSE(runStillAlive());
  // Not checked here that it is left: a host of another test may already
  // have removed it.
  const auto left = platform::pathFromUTF8(execCall()["cwd"].get<std::string>());

  finish(goodAnswer);
  EXPECT_EQ(analyze({{"imageDataUrl", pngURL}})["type"], "result");
  EXPECT_FALSE(std::filesystem::exists(left)) << "the next host left the abandoned work directory";
}

// Its logs are bounded on disk: the run is stopped with its whole tree as
// soon as one passes its limit.
TEST_F(CodexAnalyze, ARunThatWritesWithoutEndIsStoppedAndLeavesNothing) {
  answer("exec", {{"flood", "stderr"}, {"grandchild", 600000}, {"aliveFile", path("alive")}});
  const auto started = std::chrono::steady_clock::now();
  const auto reply = analyze({{"imageDataUrl", pngURL}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(reply["errorCode"], "codex_bad_response") << reply.dump();
  EXPECT_FALSE(runStillAlive("alive.grandchild")) << "the CLI's helper is still running";
  const std::string dir = execCall()["cwd"];
  EXPECT_FALSE(std::filesystem::exists(platform::pathFromUTF8(dir)));
}

TEST_F(CodexAnalyze, CancelStopsTheRunAndRemovesTheWorkDirectory) {
  answer("exec", hangingRun());
  const auto reply = disconnectDuringRun({{"requestId", "a"}, {"operation", "analyze"}, {"payload", {{"imageDataUrl", pngURL}}}});
  EXPECT_EQ(reply["errorCode"], "codex_cancelled");
  const std::string dir = execCall()["cwd"];
  EXPECT_FALSE(std::filesystem::exists(platform::pathFromUTF8(dir)));
}

}  // namespace
}  // namespace zcb::testing
