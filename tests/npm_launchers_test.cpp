// The Codex and Doubao CLIs as npm and pnpm install them on Windows: a ".cmd"
// launcher in the profile's npm folder, written by the writers themselves
// (tests/launchers/write-launchers.mjs, run by CTest first), in front of the
// CLI's script, which node runs. The host must start node itself, never the
// launcher, for every profile name: the launcher's own lines break on "&",
// "^" and "%", and a command interpreter handed the host's command line
// would run a program named in the path.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "cli_fixture.h"
#include "support/fake_cli.h"
#include "core/base64.h"
#include "core/config.h"
#include "platform/system.h"

namespace zcb::testing {
namespace {

using namespace std::chrono_literals;

const std::string pngURL = "data:image/png;base64," + base64Encode(std::string("\x89PNG\r\n\x1a\n-tiny-image", 19));
const std::string goodAnswer = R"({"title":"猫","zhPromptFull":"一只橘猫","enPromptFull":"An orange cat"})";
const std::array<std::string, 4> writers = {"cmd-shim-4", "cmd-shim-8", "cmd-shim-9", "zkochan-cmd-shim-9"};
const std::string codexScript = R"(node_modules\@openai\codex\bin\codex.js)";
const std::string doubaoScript = R"(node_modules\@bytedance\doubao-cli\bin\doubao.js)";

// A profile named as the test says, its npm folder holding launchers of one
// writer in front of the fake CLIs, and the fake node that runs their scripts.
class npmLauncherTest : public fakeCliTest {
 protected:
  void SetUp() override {
    if (!platform::windowsBuild) GTEST_SKIP() << "on Linux npm links a script with a shebang: nothing to read";
    const auto launchers = variable("ZCB_NPM_LAUNCHERS");
    if (!launchers) {
      if (variable("CI")) FAIL() << "ZCB_NPM_LAUNCHERS is unset: CTest writes the launchers first";
      GTEST_SKIP() << "run through CTest, which writes the launchers";
    }
    launchers_ = *launchers;
    fakeCliTest::SetUp();
    answer("login status", {{"stdout", "Logged in using ChatGPT\n"}, {"stderr", ""}, {"exit", 0}});
    answer("exec", {{"stdout", ""}, {"stderr", ""}, {"exit", 0}, {"lastMessage", goodAnswer}});
    ASSERT_TRUE(platform::writeOwnerOnlyFile(path("doubao-scenario.json"), R"({"commands":{}})").has_value());
    // The program a command interpreter would run if it split a path at "&".
    std::filesystem::create_directories(platform::pathFromUTF8(path("bait")));
    std::filesystem::copy_file(platform::pathFromUTF8(siblingProgram("test_child")),
                               platform::pathFromUTF8(path(R"(bait\probe.exe)")));
  }

  void useProfile(const std::string& name) {
    profile_ = path("users\\" + name);
    for (const auto* folder : {R"(\AppData\Roaming\npm)", R"(\AppData\Local\Temp)", R"(\.codex)"}) {
      std::filesystem::create_directories(platform::pathFromUTF8(profile_ + folder));
    }
  }
  [[nodiscard]] std::string npm() const { return profile_ + R"(\AppData\Roaming\npm)"; }
  [[nodiscard]] std::string temp() const { return profile_ + R"(\AppData\Local\Temp)"; }

  // The writer's launcher for `tool` in `folder`, the script it names
  // standing for `fake`, and node beside it unless told otherwise.
  void install(const std::string& writer, const std::string& tool, const std::string& script, const std::string& fake,
               const std::string& folder, bool nodeBeside = true) {
    std::filesystem::copy_file(platform::pathFromUTF8(launchers_ + "\\" + writer + "\\" + tool + ".cmd"),
                               platform::pathFromUTF8(folder + "\\" + tool + ".cmd"),
                               std::filesystem::copy_options::overwrite_existing);
    const auto target = platform::pathFromUTF8(folder + "\\" + script);
    std::filesystem::create_directories(target.parent_path());
    ASSERT_TRUE(platform::writeOwnerOnlyFile(target, "#!/usr/bin/env node\n// zcb-fake-tool: " + siblingProgram(fake) + "\n")
                    .has_value());
    if (nodeBeside) {
      std::filesystem::copy_file(platform::pathFromUTF8(siblingProgram("fake_node")),
                                 platform::pathFromUTF8(folder + R"(\node.exe)"),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }

  [[nodiscard]] std::vector<std::string> environment() const override {
    writeScenario();
    return {
        "USERPROFILE=" + profile_, "HOME=" + profile_, "APPDATA=" + profile_ + R"(\AppData\Roaming)",
        "LOCALAPPDATA=" + profile_ + R"(\AppData\Local)", "TEMP=" + temp(), "TMP=" + temp(),
        "CODEX_HOME=" + profile_ + R"(\.codex)",
        // The search path lacks npm's folder, as a browser started before the install has it.
        "PATH=" + path("bait") + ";" + searchPath_ + environmentValue(platform::environmentList(), "PATH"),
        "ZARVELO_CODEX_BIN=", "ZARVELO_DOUBAO_BIN=", "NODE_PATH=",
        "FAKE_CODEX_SCENARIO=" + path("scenario.json"), "FAKE_CODEX_RECORD=" + path("record.jsonl"),
        "FAKE_DOUBAO_SCENARIO=" + path("doubao-scenario.json"), "FAKE_DOUBAO_RECORD=" + path("doubao.jsonl"),
        "FAKE_DOUBAO_SESSIONS=" + path("sessions"), "FAKE_NODE_RECORD=" + path("node.jsonl"),
        "FAKE_NODE_ALIVE=" + path("node-alive"), "TEST_CHILD_RUN_RECORD=" + path("probe-ran"),
        "ZARVELO_CODEX_BRIDGE_DIAGNOSTIC_DIR=" + path("diagnostics"),
        "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=", "NO_PROXY=",
    };
  }

  // What node was asked to run for the CLI whose first argument is `first`.
  [[nodiscard]] std::vector<json> nodeRunsOf(const std::string& script) const {
    std::vector<json> runs;
    for (auto& run : jsonLines(path("node.jsonl"))) {
      if (!run["args"].empty() && run["args"][0] == script) runs.push_back(run);
    }
    return runs;
  }

  void expectNoProbeRan() const {
    EXPECT_FALSE(std::filesystem::exists(platform::pathFromUTF8(path("probe-ran"))))
        << "a command interpreter ran a program named in a path";
  }

  std::string launchers_;
  std::string profile_;
  std::string searchPath_;  // folders before the system's
};

class NpmLaunchersForEveryProfile : public npmLauncherTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(NpmLaunchersForEveryProfile, ServeCodexAndDoubao) {
  useProfile(GetParam());
  install("cmd-shim-9", "codex", codexScript, "fake_codex", npm());
  install("zkochan-cmd-shim-9", "doubao", doubaoScript, "fake_doubao", npm());
  std::filesystem::create_directories(platform::pathFromUTF8(path("sessions")));

  const auto status = terminal({{"requestId", "s"}, {"operation", "status"}});
  ASSERT_EQ(status["type"], "result") << status.dump();
  EXPECT_EQ(status["data"]["loggedIn"], true) << status.dump();
  EXPECT_EQ(status["data"]["runtimeCompatible"], true) << status.dump();
  const auto versionRun = nodeRunsOf(npm() + "\\" + codexScript);
  ASSERT_FALSE(versionRun.empty()) << "node never ran the Codex script";
  EXPECT_EQ(versionRun[0]["args"], json({npm() + "\\" + codexScript, "--version"}));
  for (const auto& call : invocations()) {
    EXPECT_EQ(environmentValue(call["env"].get<std::vector<std::string>>(), "ZARVELO_CODEX_BATCH_COMMAND"), "");
  }

  const auto doubaoStatus = terminal({{"requestId", "d"}, {"operation", "doubao-status"}});
  ASSERT_EQ(doubaoStatus["type"], "result") << doubaoStatus.dump();
  EXPECT_EQ(doubaoStatus["data"]["doubaoVersion"], "doubao-cli 1.4.2") << doubaoStatus.dump();
  EXPECT_FALSE(nodeRunsOf(npm() + "\\" + doubaoScript).empty());

  // The image reaches each CLI at the path the host wrote it to, byte for byte.
  const auto analysis = terminal({{"requestId", "a"}, {"operation", "analyze"}, {"payload", {{"imageDataUrl", pngURL}}}});
  ASSERT_EQ(analysis["type"], "result") << analysis.dump();
  const auto exec = invocations().back();
  ASSERT_EQ(exec["images"].size(), 1u) << exec.dump();
  EXPECT_TRUE(exec["images"][0].get<std::string>().starts_with(temp() + "\\zarvelo-codex-analyze-")) << exec["images"][0];
  EXPECT_EQ(exec["imagesFound"], json({true}));
  EXPECT_NE(std::ranges::find(exec["args"], "model_reasoning_effort=\"medium\""), exec["args"].end())
      << "node passes a quote as it stands";

  const auto doubaoAnalysis =
      terminal({{"requestId", "b"}, {"operation", "doubao-analyze"}, {"payload", {{"imageDataUrl", pngURL}}}});
  ASSERT_EQ(doubaoAnalysis["type"], "result") << doubaoAnalysis.dump();
  json prompt;
  for (auto& call : jsonLines(path("doubao.jsonl"))) {
    if (std::ranges::find(call["args"], "-p") != call["args"].end()) prompt = call;
  }
  ASSERT_FALSE(prompt.is_null()) << "no prompt run";
  const auto& args = prompt["args"];
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[0], "-C");
  EXPECT_TRUE(args[1].get<std::string>().starts_with(temp() + "\\zarvelo-doubao-analyze-")) << args[1];
  EXPECT_EQ(args[1], prompt["cwd"]);
  EXPECT_NE(std::ranges::find(prompt["files"], "input-0.png"), prompt["files"].end()) << prompt["files"];
  expectNoProbeRan();
}

// Wine makes C:\users\<name> from $USER; these names are what a command
// interpreter reads as commands, escapes, variables or other code pages.
INSTANTIATE_TEST_SUITE_P(Names, NpmLaunchersForEveryProfile,
                         ::testing::Values("Ann Lee", "R&D", "50%off", "a^b", "a!b", "张伟", "x&probe&y"),
                         [](const auto& param) { return "profile" + std::to_string(param.index); });

class NpmLaunchers : public npmLauncherTest {};

// Every writer's form, each found where a user has it: on the search path.
TEST_F(NpmLaunchers, EveryWritersLauncherIsReadNeverRun) {
  useProfile("x&probe&y");
  searchPath_ = npm() + ";";
  for (const auto& writer : writers) {
    install(writer, "codex", codexScript, "fake_codex", npm());
    install(writer, "doubao", doubaoScript, "fake_doubao", npm());
    std::filesystem::remove(platform::pathFromUTF8(path("node.jsonl")));
    const auto status = terminal({{"requestId", "s"}, {"operation", "status"}});
    EXPECT_EQ(status["data"]["loggedIn"], true) << writer << status.dump();
    EXPECT_FALSE(nodeRunsOf(npm() + "\\" + codexScript).empty()) << writer;
    const auto doubaoStatus = terminal({{"requestId", "d"}, {"operation", "doubao-status"}});
    EXPECT_EQ(doubaoStatus["data"]["doubaoVersion"], "doubao-cli 1.4.2") << writer << doubaoStatus.dump();
    EXPECT_FALSE(nodeRunsOf(npm() + "\\" + doubaoScript).empty()) << writer;
  }
  expectNoProbeRan();
}

// Without a node.exe beside the launcher, node is found on the search path,
// as the launcher finds it; without any, the CLI cannot start and says so.
// (Node's installer's folder comes last; Wine sets ProgramFiles for every
// process, so the unit tests try that one.)
TEST_F(NpmLaunchers, NodeIsFoundOnTheSearchPathOrTheCLICannotStart) {
  useProfile("R&D");
  install("cmd-shim-8", "codex", codexScript, "fake_codex", npm(), false);

  const auto missing = terminal({{"requestId", "s"}, {"operation", "status"}});
  ASSERT_EQ(missing["type"], "result") << missing.dump();
  EXPECT_EQ(missing["data"]["message"], "Codex CLI 无法在本机启动，请重新安装 Codex CLI。");
  EXPECT_EQ(missing["data"]["runtimeCompatible"], false);
  const auto refused = terminal({{"requestId", "a"}, {"operation", "analyze"}, {"payload", {{"imageDataUrl", pngURL}}}});
  EXPECT_EQ(refused["errorCode"], "codex_cli_incompatible") << refused.dump();
  EXPECT_EQ(refused["error"], "Codex CLI 无法在本机启动，请重新安装 Codex CLI。");

  std::filesystem::create_directories(platform::pathFromUTF8(path("nodejs")));
  std::filesystem::copy_file(platform::pathFromUTF8(siblingProgram("fake_node")),
                             platform::pathFromUTF8(path(R"(nodejs\node.exe)")));
  searchPath_ = path("nodejs") + ";";
  const auto found = terminal({{"requestId", "s"}, {"operation", "status"}});
  EXPECT_EQ(found["data"]["loggedIn"], true) << found.dump();
  EXPECT_FALSE(nodeRunsOf(npm() + "\\" + codexScript).empty());
  expectNoProbeRan();
}

TEST_F(NpmLaunchers, ACancelStopsNodeAndEverythingItStarted) {
  useProfile("a^b");
  install("cmd-shim-9", "codex", codexScript, "fake_codex", npm());
  answer("exec", {{"hang", true}, {"aliveFile", path("alive")}});
  hostRun host(environment());
  startRun(host, {{"requestId", "c"}, {"operation", "analyze"}, {"payload", {{"imageDataUrl", pngURL}}}});
  host.write(requestFrame({{"requestId", "c"}, {"operation", "cancel"}}));
  std::optional<json> reply;
  while ((reply = host.readReply()) && (*reply)["type"] == "progress") {
  }
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["errorCode"], "codex_cancelled") << reply->dump();
  EXPECT_EQ(host.exitCode(), 0);
  EXPECT_FALSE(runStillAlive()) << "the CLI is still running";
  EXPECT_FALSE(runStillAlive("node-alive")) << "node is still running";
}

}  // namespace
}  // namespace zcb::testing
