// "doubao-status", "doubao-analyze" and "doubao-generate" end to end against the fake Doubao
// CLI; on Windows also through a ".cmd" launcher, as npm installs it.
#include <gtest/gtest.h>

#include "doubao_fixture.h"
#include "core/base64.h"
#include "core/config.h"

namespace zcb::testing {
namespace {

using namespace std::chrono_literals;

// The fake itself, or on Windows also a launcher as npm writes one, which
// the host must run through the command interpreter.
class doubaoCliTest : public doubaoHostTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    throughLauncher_ = GetParam();
    doubaoHostTest::SetUp();
  }
};

using DoubaoStatus = doubaoCliTest;
using DoubaoAnalyze = doubaoCliTest;
using DoubaoGenerate = doubaoCliTest;

TEST_P(DoubaoStatus, ReportsAReadyCLIWithItsModels) {
  const auto reply = terminal({{"requestId", "s"}, {"operation", "doubao-status"}});
  ASSERT_EQ(reply["type"], "result") << reply.dump();
  const auto& data = reply["data"];
  EXPECT_EQ(data["bridgeVersion"], "1.5.0");
  EXPECT_EQ(data["platform"], platform::operatingSystem);
  EXPECT_EQ(data["capabilities"]["doubaoStatus"], true);
  EXPECT_EQ(data["platformSupported"], true);
  EXPECT_EQ(data["doubaoInstalled"], true);
  EXPECT_EQ(data["doubaoVersion"], "doubao-cli 1.4.2");
  EXPECT_EQ(data["loggedIn"], true);
  EXPECT_EQ(data["authMethod"], "Doubao");
  EXPECT_EQ(data["runtimeCompatible"], true);
  EXPECT_EQ(data["textSupported"], true);
  EXPECT_EQ(data["imageGenerationSupported"], true);
  EXPECT_EQ(data["message"], "豆包 CLI 已登录，基础连接检查通过。");
  EXPECT_FALSE(data.contains("errorCode"));
  ASSERT_EQ(data["models"].size(), 3u);
  EXPECT_EQ(data["models"][0]["id"], "doubao-seed-1.6");
  EXPECT_EQ(data["models"][0]["defaultReasoningEffort"], "medium");

  const auto calls = invocations();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["args"], json({"--version"}));
  EXPECT_EQ(calls[1]["args"], json({"auth", "status", "--verify"}));
  EXPECT_EQ(calls[2]["args"], json({"model", "list", "--json"}));
  for (const auto& call : calls) {
    const auto env = call["env"].get<std::vector<std::string>>();
    EXPECT_EQ(environmentValue(env, "NO_COLOR"), "1");
  }
}

TEST_P(DoubaoStatus, TellsWhatIsMissing) {
  struct row {
    const char* name;
    json commands;
    bool loggedIn;
    bool compatible;
    std::string version;
    std::size_t models;
    std::string message;
  };
  const std::string ready = "豆包 CLI 已登录，基础连接检查通过。";
  const std::string login = "豆包尚未登录或登录已失效。请先运行 doubao login。";
  const std::string incompatible = "豆包 CLI 版本或命令能力不兼容，请更新后重试。";
  const std::string cannotStart = "豆包 CLI 无法在本机启动，请重新安装豆包 CLI。";
  const row rows[] = {
      // As a program missing a system library: it ends at once, printing nothing.
      {"a CLI that cannot run here", {{"--version", {{"stdout", ""}, {"exit", 53}}}}, false, false, "", 0, cannotStart},
      {"not logged in, said in Chinese with status 0", {{"auth status", {{"stdout", "当前尚未登录\n"}}}}, false, true,
       "doubao-cli 1.4.2", 0, login},
      {"an unknown option", {{"auth status", {{"stderr", "error: unknown option '--verify'\n"}, {"exit", 1}}}}, false, false,
       "doubao-cli 1.4.2", 0, incompatible},
      {"a notice before the version", {{"--version", {{"stdout", "[cli-chat] 有新版本\n  doubao 2.0  \n"}}}}, true, true,
       "doubao 2.0", 3, ready},
      {"no version, still logged in", {{"--version", {{"stdout", ""}}}}, true, false, "", 3, incompatible},
      {"a model list that fails", {{"model list", {{"stdout", "oops"}, {"exit", 1}}}}, true, true, "doubao-cli 1.4.2", 0,
       ready},
  };
  for (const auto& r : rows) {
    scenario_["commands"] = r.commands;
    const auto reply = terminal({{"requestId", "s"}, {"operation", "doubao-status"}});
    const auto& data = reply["data"];
    EXPECT_EQ(data["loggedIn"], r.loggedIn) << r.name;
    EXPECT_EQ(data["authMethod"], r.loggedIn ? "Doubao" : "") << r.name;
    EXPECT_EQ(data["runtimeCompatible"], r.compatible) << r.name;
    EXPECT_EQ(data["textSupported"], r.loggedIn && r.compatible) << r.name;
    EXPECT_EQ(data["doubaoVersion"], r.version) << r.name;
    EXPECT_EQ(data["models"].size(), r.models) << r.name;
    EXPECT_EQ(data["message"], r.message) << r.name;
    EXPECT_EQ(data["doubaoInstalled"], true) << r.name;
    EXPECT_FALSE(data.contains("errorCode")) << r.name;
  }
}

// A helper that a probe leaves behind ends with the probe: holding the
// probe's output, it is stopped when the grace runs out.
TEST_P(DoubaoStatus, NothingAProbeStartedOutlivesIt) {
  answer("--version", {{"grandchild", 600000}, {"aliveFile", path("alive")}});
  EXPECT_EQ(terminal({{"requestId", "s"}, {"operation", "doubao-status"}})["type"], "result");
  EXPECT_GT(fileSize(path("alive.grandchild")), 0u) << "the helper never ran";
  EXPECT_FALSE(runStillAlive("alive.grandchild")) << "the probe's helper is still running";

  answer("--version", json::object());
  answer("auth status", {{"flood", "stdout"}});
  EXPECT_EQ(terminal({{"requestId", "s"}, {"operation", "doubao-status"}})["errorCode"], "doubao_bad_response");
}

TEST_P(DoubaoStatus, ReportsAMissingCLIInItsFields) {
  const auto empty = path("empty-home");
  std::filesystem::create_directories(platform::pathFromUTF8(empty));
  writeScenario();
  const auto run = serveRequest({{"requestId", "s"}, {"operation", "doubao-status"}},
                                {"ZARVELO_DOUBAO_BIN=" + path("missing"), "PATH=" + empty, "HOME=" + empty,
                                 "APPDATA=", "LOCALAPPDATA=", "USERPROFILE=" + empty});
  ASSERT_EQ(run.replies.back()["type"], "result");
  const auto& data = run.replies.back()["data"];
  EXPECT_EQ(data["errorCode"], "doubao_cli_not_installed");
  EXPECT_EQ(data["message"], "未找到豆包 CLI（doubao）。请先运行 npm install -g @bytedance/doubao-cli 安装并完成 doubao login。");
  EXPECT_EQ(data["doubaoInstalled"], false);
  EXPECT_EQ(data["models"], json::array());
}

TEST_P(DoubaoAnalyze, ReturnsTheAnswerAndRunsThePromptInItsOwnDirectory) {
  const auto reply = analyze({{"imageDataUrl", pngURL}, {"additionalInstruction", " 偏暖 <b> "}});
  ASSERT_EQ(reply["type"], "result") << reply.dump();
  const json expected = {
      {"structuredPrompt", nullptr},
      {"title", "橘猫"},
      {"analysis", json::object()},
      {"displayPrompts", {{"zhFull", "一只橘猫"}, {"enFull", "An orange cat"}}},
      {"prompt", "一只橘猫"},
      {"zhPromptFull", "一只橘猫"},
      {"enPromptFull", "An orange cat"},
      {"provider", "doubao"},
      {"model", "doubao-auto"},
  };
  EXPECT_EQ(reply["data"], expected);

  const auto runs = promptRuns();
  ASSERT_EQ(runs.size(), 1u);
  const std::string dir = runs[0]["cwd"];
  EXPECT_EQ(runs[0]["args"], (json{"-C", dir, "--model", "9", "--effort", "medium", "--permission-mode", "always_allow",
                                   "-p", "-", "--output-format", "json"}));
  const std::string prompt = runs[0]["stdin"];
  EXPECT_TRUE(prompt.starts_with("仅使用 Read 工具读取当前目录的 input-0.png。")) << prompt;
  EXPECT_TRUE(prompt.ends_with("\n<user_guidance>\n偏暖 &lt;b&gt;\n</user_guidance>")) << prompt;
  EXPECT_TRUE(platform::pathFromUTF8(dir).filename().string().starts_with("zarvelo-doubao-analyze-"));
  EXPECT_FALSE(std::filesystem::exists(platform::pathFromUTF8(dir))) << "the work directory was left behind";
  const auto calls = invocations();
  EXPECT_EQ(calls.back()["args"], json({"delete", "sess-1", "--yes"}));
  EXPECT_FALSE(sessionsLeft());
}

TEST_P(DoubaoAnalyze, SettlesModelAndEffortBeforeRunning) {
  struct row {
    json payload;
    std::string cliModel;  // empty: refused before any run
    std::string effort;
    std::string reported;
  };
  const row rows[] = {
      {{{"model", " seed-x "}, {"reasoningEffort", " HIGH "}}, "seed-x", "high", "seed-x"},
      {{{"model", " doubao-auto "}, {"reasoningEffort", "ultra"}}, "9", "medium", "doubao-auto"},
      {{{"model", ""}, {"reasoningEffort", 3}}, "9", "medium", "doubao-auto"},
      {{{"model", 123}}, "", "", ""},
      {{{"model", "-bad"}}, "", "", ""},
  };
  for (const auto& r : rows) {
    std::filesystem::remove(platform::pathFromUTF8(path("record.jsonl")));
    auto payload = r.payload;
    payload["imageDataUrl"] = pngURL;
    const auto reply = analyze(payload);
    if (r.cliModel.empty()) {
      EXPECT_EQ(reply["errorCode"], "invalid_model") << payload.dump().substr(0, 60);
      EXPECT_EQ(reply["error"], "豆包模型名称不合法。");
      EXPECT_TRUE(promptRuns().empty());
      continue;
    }
    EXPECT_EQ(reply["data"]["model"], r.reported);
    const auto args = promptRuns().at(0)["args"];
    EXPECT_EQ(args[3], r.cliModel);
    EXPECT_EQ(args[5], r.effort);
  }
}

TEST_P(DoubaoAnalyze, RetriesOnceWithoutAnEffortTheCLIRefuses) {
  answer("prompt", json::array({{{"stderr", "error: unsupported value for --effort\n"}, {"exit", 1}, {"session", "s-a"}},
                                {{"session", "s-b"}}}));
  const auto reply = analyze({{"imageDataUrl", pngURL}, {"reasoningEffort", "max"}});
  ASSERT_EQ(reply["type"], "result") << reply.dump();
  const auto runs = promptRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(std::ranges::find(runs[0]["args"], "--effort"), runs[0]["args"].end());
  EXPECT_EQ(std::ranges::find(runs[1]["args"], "--effort"), runs[1]["args"].end());
  EXPECT_FALSE(sessionsLeft()) << "each attempt removes its own session";

  // A complaint about the effort without a word of refusal is the failure itself.
  std::filesystem::remove(platform::pathFromUTF8(path("record.jsonl")));
  scenario_["commands"].clear();
  answer("prompt", {{"stderr", "reasoning effort took too long: connection reset\n"}, {"exit", 1}});
  EXPECT_EQ(analyze({{"imageDataUrl", pngURL}})["errorSubtype"], "connection");
  EXPECT_EQ(promptRuns().size(), 1u);
}

TEST_P(DoubaoAnalyze, GivesEachBadOutcomeItsError) {
  struct row {
    const char* name;
    json prompt;
    std::string code;
    std::string subtype;
  };
  const row rows[] = {
      {"a resolver failure", {{"stderr", "Error: getaddrinfo ENOTFOUND api.example\n"}, {"exit", 1}},
       "doubao_network_error", "dns"},
      {"is_error with status 0",
       {{"stdout", R"({"type":"result","result":"quota exceeded","is_error":true})" "\n"}, {"session", ""}},
       "doubao_usage_limit", ""},
      {"an error line and no result", {{"stdout", "{\"type\":\"error\",\"message\":\"boom\"}\n"}, {"session", ""}}, "doubao_exec_failed", ""},
      {"not JSON", {{"stdout", "I looked at the picture.\n"}, {"session", ""}}, "doubao_bad_response", ""},
      {"a truncated line", {{"stdout", R"({"type":"result","result":"{\"title\":\"t\",\"zhPromptFull)"}, {"session", ""}},
       "doubao_bad_response", ""},
      {"an empty answer", {{"stdout", R"({"type":"result","result":""})" "\n"}, {"session", ""}},
       "doubao_bad_response", ""},
      {"prose without the JSON", {{"reply", "这是一只猫。"}}, "doubao_bad_response", ""},
      {"a CLI that cannot run here", {{"stdout", ""}, {"exit", 53}, {"session", ""}}, "doubao_cli_incompatible", ""},
  };
  for (const auto& r : rows) {
    answer("prompt", r.prompt);
    const auto reply = analyze({{"imageDataUrl", pngURL}});
    EXPECT_EQ(reply["type"], "error") << r.name;
    EXPECT_EQ(reply["errorCode"], r.code) << r.name;
    EXPECT_EQ(reply["errorSubtype"], r.subtype) << r.name;
    EXPECT_EQ(reply["supportCode"], "") << r.name;
    if (r.code == "doubao_cli_incompatible") {
      EXPECT_EQ(reply["error"], "豆包 CLI 无法在本机启动，请重新安装豆包 CLI。");
    }
  }
  EXPECT_FALSE(sessionsLeft());
}

TEST_P(DoubaoAnalyze, ACLIThatWritesWithoutEndIsStoppedAtOnce) {
  for (const std::string stream : {"stdout", "stderr"}) {
    std::filesystem::remove(platform::pathFromUTF8(path("record.jsonl")));
    answer("prompt", {{"flood", stream}, {"grandchild", 600000}, {"aliveFile", path("alive")}, {"session", ""}});
    const auto started = std::chrono::steady_clock::now();
    const auto reply = analyze({{"imageDataUrl", pngURL}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << stream;
    EXPECT_EQ(reply["errorCode"], "doubao_bad_response") << stream << ": " << reply.dump();
    EXPECT_FALSE(runStillAlive("alive.grandchild")) << stream << ": the CLI's helper is still running";
    const std::string dir = promptRuns().at(0)["cwd"];
    EXPECT_FALSE(std::filesystem::exists(platform::pathFromUTF8(dir))) << stream;
  }
}

TEST_P(DoubaoAnalyze, ADisconnectStopsTheRunAndLeavesNothingBehind) {
  answer("prompt", {{"hang", true}, {"grandchild", 600000}, {"aliveFile", path("alive")}, {"session", "s-hang"}});
  const auto reply =
      disconnectDuringRun({{"requestId", "d"}, {"operation", "doubao-analyze"}, {"payload", {{"imageDataUrl", pngURL}}}});
  EXPECT_EQ(reply["errorCode"], "doubao_cancelled");
  const auto settled = fileSize(path("alive.grandchild"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fileSize(path("alive.grandchild")), settled) << "the CLI's grandchild is still running";
  const std::string dir = promptRuns().at(0)["cwd"];
  EXPECT_FALSE(std::filesystem::exists(platform::pathFromUTF8(dir)));
  EXPECT_FALSE(sessionsLeft()) << "the session of a cancelled run is removed too";
}

// Downloads need the test HTTPS server: tests/https. These cover what comes
// before a download and needs no network.
TEST_P(DoubaoGenerate, RefusesBadInputsBeforeAnyRun) {
  struct row {
    const char* name;
    json payload;
    std::string code;
  };
  const json eleven = json(std::vector<std::string>(11, pngURL));
  const row rows[] = {
      {"no prompt", {{"prompt", "  "}}, "empty_prompt"},
      {"a capital S", {{"prompt", "p"}, {"model", "Seedream_5.5"}}, "invalid_model"},
      {"a model without its suffix", {{"prompt", "p"}, {"model", "seedream_5.0"}}, "invalid_model"},
      {"a model that is a number", {{"prompt", "p"}, {"model", 5.5}}, "invalid_model"},
      {"null references", {{"prompt", "p"}, {"referenceImages", nullptr}}, "invalid_image_input"},
      {"references that are text", {{"prompt", "p"}, {"referenceImages", pngURL}}, "invalid_image_input"},
      {"eleven references", {{"prompt", "p"}, {"referenceImages", eleven}}, "invalid_image_input"},
  };
  for (const auto& r : rows) {
    const auto reply = terminal({{"requestId", "g"}, {"operation", "doubao-generate"}, {"payload", r.payload}});
    EXPECT_EQ(reply["errorCode"], r.code) << r.name;
  }
  EXPECT_TRUE(promptRuns().empty());
}

TEST_P(DoubaoGenerate, ThePromptNamesTheModelTheSizeAndTheReferences) {
  answer("prompt", {{"reply", "图片已生成"}, {"session", ""}});
  const auto reply = terminal({{"requestId", "g"},
                               {"operation", "doubao-generate"},
                               {"payload",
                                {{"prompt", "a <b>cat</b>"},
                                 {"model", " seedream_4.5 "},
                                 {"aspectRatio", "9:16"},
                                 {"resolution", "4K"},
                                 {"referenceImages", {pngURL, pngURL, pngURL}}}}});
  EXPECT_EQ(reply["errorCode"], "doubao_image_not_generated");
  const auto runs = promptRuns();
  ASSERT_EQ(runs.size(), 1u);
  const auto args = runs[0]["args"].get<std::vector<std::string>>();
  EXPECT_EQ(args[std::ranges::find(args, "--model") - args.begin() + 1], "9");
  EXPECT_EQ(args[std::ranges::find(args, "--effort") - args.begin() + 1], "low");
  const std::string prompt = runs[0]["stdin"];
  EXPECT_NE(prompt.find("参考图 ref-1.png、ref-2.png、ref-3.png 使用 Read"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find(R"(model_version="seedream_4.5"、width=1440、height=2560)"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("a &lt;b&gt;cat&lt;/b&gt;"), std::string::npos) << prompt;
  const std::string dir = runs[0]["cwd"];
  EXPECT_TRUE(platform::pathFromUTF8(dir).filename().string().starts_with("zarvelo-doubao-generate-")) << dir;
}

TEST_P(DoubaoGenerate, WithoutALinkAsksTheExportOnlyWhenThereIsASession) {
  struct row {
    const char* name;
    std::string session;
    bool exported;
  };
  const row rows[] = {{"a session", "s-9", true}, {"no session", "", false}};
  for (const auto& r : rows) {
    std::filesystem::remove(platform::pathFromUTF8(path("record.jsonl")));
    answer("prompt", {{"reply", "见 http://aka.doubaocdn.com/s/plain 或 https://127.0.0.1/s/ip"}, {"session", r.session}});
    answer("--export", {{"reply", "https://evil.example.com/s/x"}});
    const auto reply = terminal({{"requestId", "g"}, {"operation", "doubao-generate"}, {"payload", {{"prompt", "p"}}}});
    EXPECT_EQ(reply["errorCode"], "doubao_image_not_generated") << r.name;
    EXPECT_TRUE(reply["supportCode"].get<std::string>().starts_with("QXT-")) << r.name;
    EXPECT_NE(reply["error"].get<std::string>().find("豆包没有返回可下载的原图链接，请重试。"), std::string::npos);

    std::vector<std::vector<std::string>> commands;
    for (const auto& call : invocations()) commands.push_back(call["args"]);
    const bool exported = std::ranges::find(commands, std::vector<std::string>{"--export", r.session}) != commands.end();
    EXPECT_EQ(exported, r.exported) << r.name;
    const std::string dir = promptRuns().at(0)["cwd"];
    EXPECT_FALSE(std::filesystem::exists(platform::pathFromUTF8(dir))) << r.name;
    EXPECT_FALSE(sessionsLeft()) << r.name;
  }
}

TEST_P(DoubaoGenerate, ACLIFailureEndsTheRequestWithItsError) {
  answer("prompt", {{"stderr", "Error: quota exceeded for today\n"}, {"exit", 1}, {"session", "s-1"}});
  const auto reply = terminal({{"requestId", "g"}, {"operation", "doubao-generate"}, {"payload", {{"prompt", "p"}, {"count", 3}}}});
  EXPECT_EQ(reply["errorCode"], "doubao_usage_limit");
  EXPECT_EQ(promptRuns().size(), 1u) << "the first failed image ends the request";
  EXPECT_FALSE(sessionsLeft());
}

// Launchers run through the command interpreter on Windows only.
std::vector<bool> launchModes() {
  return platform::operatingSystem == "windows" ? std::vector<bool>{false, true} : std::vector<bool>{false};
}
std::string launchModeName(const ::testing::TestParamInfo<bool>& mode) { return mode.param ? "Launcher" : "Direct"; }

INSTANTIATE_TEST_SUITE_P(Cli, DoubaoStatus, ::testing::ValuesIn(launchModes()), launchModeName);
INSTANTIATE_TEST_SUITE_P(Cli, DoubaoAnalyze, ::testing::ValuesIn(launchModes()), launchModeName);
INSTANTIATE_TEST_SUITE_P(Cli, DoubaoGenerate, ::testing::ValuesIn(launchModes()), launchModeName);

}  // namespace
}  // namespace zcb::testing
