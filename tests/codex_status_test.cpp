// "status" end to end: the built host driving the fake Codex CLI, which
// answers with the recorded outputs of the real one unless told otherwise.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "codex_fixture.h"
#include "core/base64.h"
#include "platform/files.h"
#include "platform/system.h"
#include "support/programs.h"

namespace zcb::testing {
namespace {

using namespace std::chrono_literals;

const std::string notLoggedInIssue = "Codex CLI 尚未登录或登录已失效。";
const std::string incompatibleIssue = "Codex CLI 版本过旧或命令能力不完整，请重新运行连接器安装程序更新 Codex CLI。";
const std::string needsChatGPTIssue = "Codex CLI 已登录，但内置生图需要使用 ChatGPT 账号登录。";

class CodexStatus : public codexHostTest {
 protected:
  json request(const std::string& program = {}) { return terminal({{"requestId", "s"}, {"operation", "status"}}, program); }

  json report(const std::string& program = {}) {
    auto reply = request(program);
    EXPECT_EQ(reply["type"], "result") << reply.dump();
    return reply["data"];
  }
};

// The ids the recorded catalogue marks for listing, in its order.
std::vector<std::string> listedFixtureModels() {
  auto text = platform::readFile(platform::pathFromUTF8(siblingProgram("fake_codex")).parent_path() /
                                 "codex-cli-0.177.3" / "debug_models.stdout");
  EXPECT_TRUE(text.has_value());
  std::vector<std::string> ids;
  const auto document = json::parse(*text);
  for (const auto& model : document["models"]) {
    if (model["visibility"] == "list") ids.push_back(model["slug"]);
  }
  return ids;
}

std::vector<std::string> ids(const json& models) {
  std::vector<std::string> out;
  for (const auto& model : models) out.push_back(model["id"]);
  return out;
}

TEST_F(CodexStatus, ReportsTheRecordedNotLoggedInCLI) {
  const auto data = report();
  const json expected = {
      {"bridgeVersion", "1.5.0"},
      {"platform", platform::operatingSystem},
      {"protocolVersion", 2},
      {"minimumCompatibleProtocolVersion", 1},
      {"minimumExtensionVersion", "2.1.3"},
      {"capabilities",
       {{"status", true}, {"analyzeImage", true}, {"generateImage", true}, {"cancel", true}, {"modelCatalog", true},
        {"imageChunks", true}, {"runtimePreflight", true}, {"requestScopedPreflight", true}, {"selfUpdate", true},
        {"doubao", true}, {"doubaoStatus", true}, {"doubaoAnalyzeImage", true}, {"doubaoGenerateImage", true}}},
      {"codexVersion", "codex-cli 0.177.3"},
      {"loggedIn", false},
      {"authMethod", ""},
      {"runtimeCompatible", true},
      {"textSupported", false},
      {"imageGenerationSupported", false},
      {"generationVerified", false},
      {"generationReadiness", "unavailable"},
      {"environment",
       {{"codexPathPinned", false}, {"codexHomePinned", false}, {"proxyConfigured", false},
        {"certificateConfigured", false}}},
      {"models", json::array()},
      {"message", notLoggedInIssue},
  };
  EXPECT_EQ(data, expected);
}

TEST_F(CodexStatus, APIKeyLoginListsModelsButCannotGenerate) {
  answer("login status", {{"fixture", "login_status_api_key"}});
  const auto data = report();
  EXPECT_EQ(data["loggedIn"], true);
  EXPECT_EQ(data["authMethod"], "API Key");
  EXPECT_EQ(data["textSupported"], true);
  EXPECT_EQ(data["imageGenerationSupported"], false);
  EXPECT_EQ(data["generationReadiness"], "unavailable");
  EXPECT_EQ(data["message"], needsChatGPTIssue);
  const auto listed = listedFixtureModels();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(ids(data["models"]), listed);
  for (const auto& model : data["models"]) {
    for (const auto& effort : model["reasoningEfforts"]) EXPECT_NE(effort, "persistent") << model.dump();
  }
}

TEST_F(CodexStatus, ChatGPTLoginIsReadyButNeverVerified) {
  answer("login status", {{"stdout", "Logged in using ChatGPT\n"}, {"stderr", ""}, {"exit", 0}});
  const auto data = report();
  EXPECT_EQ(data["authMethod"], "ChatGPT");
  EXPECT_EQ(data["imageGenerationSupported"], true);
  EXPECT_EQ(data["generationVerified"], false);
  EXPECT_EQ(data["generationReadiness"], "configured_not_verified");
  EXPECT_EQ(data["message"], "Codex CLI 已登录（ChatGPT），命令与生图能力检查通过；尚未执行真实生图验证。");
}

TEST_F(CodexStatus, AMissingOptionOrFeatureMakesTheCLIIncompatible) {
  const std::pair<std::string, json> variants[] = {
      {"exec --help", {{"stdout", "Usage: codex exec --color --skip-git-repo-check --ephemeral --sandbox "
                                  "--output-last-message --json --image\n"}}},
      {"features list", {{"stdout", "image_generation_v2   beta   false\nshell_tool   stable   true\n"}}},
      {"--help", {{"exit", 1}}},
  };
  for (const auto& [command, reply] : variants) {
    scenario_["commands"] = {{"login status", {{"fixture", "login_status_api_key"}}}, {command, reply}};
    const auto data = report();
    EXPECT_EQ(data["runtimeCompatible"], false) << command;
    EXPECT_EQ(data["textSupported"], false) << command;
    EXPECT_EQ(data["models"], json::array()) << command;
    EXPECT_EQ(data["message"], incompatibleIssue) << command;
  }
}

TEST_F(CodexStatus, ABrokenModelListGivesNoModels) {
  for (const json& reply : {json{{"exit", 1}}, json{{"stdout", "warning: slow disk\n{\"models\":[]}"}},
                            json{{"stdout", "{\"models\":[{\"slug\":7}]}"}}}) {
    scenario_["commands"] = {{"login status", {{"fixture", "login_status_api_key"}}}, {"debug models", reply}};
    EXPECT_EQ(report()["models"], json::array()) << reply.dump();
  }
}

TEST_F(CodexStatus, ProbesGetTheCodexEnvironmentWithoutCredentials) {
  (void)report();
  const auto calls = invocations();
  std::vector<json> commands;
  for (const auto& call : calls) commands.push_back(call["args"]);
  // Capabilities are probed once; no models for a CLI that is not logged in.
  EXPECT_EQ(commands, (std::vector<json>{{"--version"}, {"login", "status"}, {"--help"}, {"exec", "--help"},
                                         {"features", "list"}}));
  for (const auto& call : calls) {
    std::vector<std::string> env = call["env"];
    for (const auto& entry : env) {
      EXPECT_FALSE(entry.starts_with("OPENAI_API_KEY=") || entry.starts_with("openai_base_url=")) << entry;
      EXPECT_FALSE(entry.starts_with("no_color=")) << entry;
    }
    // The system may reorder the block a child sees; the order is checked where it is built.
    EXPECT_EQ(std::ranges::count(env, "NO_COLOR=1"), 1);
    EXPECT_NE(std::ranges::find(env, "CODEX_HOME=" + path("codex-home")), env.end());
  }
}

TEST_F(CodexStatus, ConfigurationPinsTheHomeAndFillsTheNetwork) {
  const auto home = path("pinned-home");
  const auto host = copyHostWithConfig({{"codexHome", home + " "},
                                        {"networkEnvironment", {{"HTTPS_PROXY", "http://127.0.0.1:3128"},
                                                                {"NODE_EXTRA_CA_CERTS", "  "}}}});
  const auto data = report(host.program);
  EXPECT_EQ(data["environment"], (json{{"codexPathPinned", false}, {"codexHomePinned", true},
                                       {"proxyConfigured", true}, {"certificateConfigured", false}}));
  for (const auto& call : invocations()) {
    std::vector<std::string> env = call["env"];
    EXPECT_EQ(std::ranges::count(env, "CODEX_HOME=" + home), 1);
    EXPECT_EQ(std::ranges::count(env, "CODEX_HOME=" + path("codex-home")), 0);
    EXPECT_EQ(std::ranges::count(env, "HTTPS_PROXY=http://127.0.0.1:3128"), 1);
  }
}

TEST_F(CodexStatus, ConfiguredPathIsUsedWhenTheVariableMisses) {
  const auto host = copyHostWithConfig({{"codexPath", "  " + siblingProgram("fake_codex") + "  "}});
  auto env = environment();
  env[0] = "ZARVELO_CODEX_BIN=" + path("no-such-codex");
  const auto run = serveRequest({{"requestId", "s"}, {"operation", "status"}}, env, host.program);
  ASSERT_EQ(run.replies.size(), 2u);
  EXPECT_EQ(run.replies[1]["data"]["codexVersion"], "codex-cli 0.177.3");
  EXPECT_EQ(run.replies[1]["data"]["environment"]["codexPathPinned"], true);
}

TEST_F(CodexStatus, ReportsANotInstalledCLI) {
  auto env = environment();
  env[0] = "ZARVELO_CODEX_BIN=" + path("");  // a directory
  env.insert(env.end(), {"PATH=" + path("empty-bin"), "LOCALAPPDATA=", "USERPROFILE=" + path("profile")});
  const auto run = serveRequest({{"requestId", "s"}, {"operation", "status"}}, env);
  ASSERT_EQ(run.replies.size(), 2u);
  EXPECT_EQ(run.replies[1]["errorCode"], "codex_not_installed");
  EXPECT_EQ(run.replies[1]["error"], "没有找到 Codex CLI。请先安装 Codex，再重新安装 Zarvelo Codex 桥接。");
}

// A CLI that the system refuses to start, or that ends at once printing
// nothing (a program missing a system library: 0xC0000135 on Windows, 53
// under Wine), is told as such, never as a CLI that is not logged in.
TEST_F(CodexStatus, ACLIThatCannotRunHereSaysSo) {
  const std::string cannotStart = "Codex CLI 无法在本机启动，请重新安装 Codex CLI。";
  const auto notAProgram = path(platform::windowsBuild ? "codex.exe" : "codex");
  ASSERT_TRUE(platform::writeOwnerOnlyFile(platform::pathFromUTF8(notAProgram), "not a program\n").has_value());
  struct row {
    const char* name;
    std::string program;  // empty: the fake
    json version;
  };
  std::vector<row> rows = {
      {"it ends at once, printing nothing", "", {{"stdout", ""}, {"stderr", ""}, {"exit", 53}}},
      {"the system refuses to start it", notAProgram, json::object()},
  };
  if constexpr (platform::windowsBuild) rows.push_back({"it misses a library", siblingProgram("needs_missing_library"), {}});
  for (const auto& r : rows) {
    std::filesystem::remove(platform::pathFromUTF8(path("record.jsonl")));
    answer("--version", r.version);
    auto env = environment();
    if (!r.program.empty()) env[0] = "ZARVELO_CODEX_BIN=" + r.program;
    const auto run = serveRequest({{"requestId", "s"}, {"operation", "status"}}, env);
    ASSERT_EQ(run.replies.size(), 2u) << r.name;
    const auto& data = run.replies[1]["data"];
    EXPECT_EQ(data["message"], cannotStart) << r.name << run.replies[1].dump();
    EXPECT_EQ(data["loggedIn"], false) << r.name;
    EXPECT_EQ(data["runtimeCompatible"], false) << r.name;
    EXPECT_EQ(data["models"], json::array()) << r.name;
    // Every other probe would fail the same way: none is run.
    if (r.program.empty()) {
      EXPECT_EQ(invocations().size(), 1u) << r.name;
    }
  }

  // A preflight's first probe tells the same.
  answer("--version", json::object());
  answer("login status", {{"stdout", ""}, {"stderr", ""}, {"exit", 53}});
  const auto refused = terminal(
      {{"requestId", "a"}, {"operation", "analyze"}, {"payload", {{"imageDataUrl", "data:image/png;base64," + base64Encode(std::string("\x89PNG\r\n\x1a\n-tiny", 13))}}}});
  EXPECT_EQ(refused["errorCode"], "codex_cli_incompatible") << refused.dump();
  EXPECT_EQ(refused["error"], cannotStart);
}

TEST_F(CodexStatus, CancelStopsAHangingProbeAndEverythingItStarted) {
  // As the real command: a launcher whose child does the work.
  answer("--version", {{"hang", true}, {"launcher", true}, {"aliveFile", path("alive")}});
  hostRun host(environment());
  host.write(requestFrame({{"requestId", "s"}, {"operation", "status"}}));
  ASSERT_EQ((*host.readReply())["stage"], "bridge-started");
  for (int i = 0; i < 200 && fileSize(path("alive")) == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GT(fileSize(path("alive")), 0u) << "the fake never started";

  const auto cancelled = std::chrono::steady_clock::now();
  host.write(requestFrame({{"requestId", "s"}, {"operation", "cancel"}}));
  const auto reply = host.readReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
  EXPECT_EQ((*reply)["errorCode"], "codex_cancelled");
  EXPECT_EQ((*reply)["error"], "Codex 请求已取消。");
  EXPECT_EQ(host.readReply(), std::nullopt);
  EXPECT_EQ(host.exitCode(), 0);

  const auto settled = fileSize(path("alive"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fileSize(path("alive")), settled) << "a process of the probe is still running";
}

// A helper that a probe leaves behind ends with the probe: holding the
// probe's output, it is stopped when the grace runs out.
TEST_F(CodexStatus, NothingAProbeStartedOutlivesIt) {
  answer("--version", {{"fixture", "version"}, {"grandchild", 600000}, {"aliveFile", path("alive")}});
  EXPECT_EQ(request()["type"], "result");
  EXPECT_GT(fileSize(path("alive.grandchild")), 0u) << "the helper never ran";
  EXPECT_FALSE(runStillAlive("alive.grandchild")) << "the probe's helper is still running";
}

TEST_F(CodexStatus, AProbeThatWritesWithoutEndIsStoppedAtOnce) {
  answer("login status", {{"flood", "stdout"}, {"grandchild", 600000}, {"aliveFile", path("alive")}});
  const auto started = std::chrono::steady_clock::now();
  const auto reply = request();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(reply["errorCode"], "codex_bad_response") << reply.dump();
  EXPECT_FALSE(runStillAlive("alive.grandchild")) << "the probe's helper is still running";
}

TEST_F(CodexStatus, AProbeThatNeverEndsIsStoppedAtItsLimit) {
  answer("login status", {{"hang", true}, {"launcher", true}, {"aliveFile", path("alive")}});
  const auto started = std::chrono::steady_clock::now();
  const auto reply = request();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply["errorCode"], "codex_status_timeout");
  EXPECT_EQ(reply["error"], "Codex CLI 状态检查超时。");
  EXPECT_GE(took, 12s);
  EXPECT_LT(took, 20s);
  const auto settled = fileSize(path("alive"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fileSize(path("alive")), settled) << "a process of the probe is still running";
}

}  // namespace
}  // namespace zcb::testing
