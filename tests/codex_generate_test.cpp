// "generate" end to end: the fake Codex CLI writes its images under the Codex
// home as the real one does, and the host finds, reads and delivers them.
#include <gtest/gtest.h>

#include <thread>

#include "codex_fixture.h"
#include "core/base64.h"
#include "support/images.h"

namespace zcb::testing {
namespace {

using namespace std::chrono_literals;

const std::string pngURL = "data:image/png;base64," + base64Encode(imageBytes("png", 40, "reference"));

// One JSON event a line, as `codex exec --json` writes them.
std::string events(const std::vector<json>& list) {
  std::string text;
  for (const auto& event : list) text += toJSON(event) + "\n";
  return text;
}

json threadStarted(const std::string& id) { return {{"type", "thread.started"}, {"thread_id", id}}; }
json item(const std::string& phase, const std::string& kind) {
  return {{"type", "item." + phase}, {"item", {{"id", "item_1"}, {"type", kind}}}};
}
const json turnStarted = {{"type", "turn.started"}};
const json turnCompleted = {{"type", "turn.completed"}, {"usage", {{"input_tokens", 10}}}};

// A turn whose image tool ran and saved `name` in the thread's directory.
json imageTurn(const std::string& thread, const std::string& name, std::size_t size = 5000) {
  return {
      {"stdout", events({threadStarted(thread), turnStarted, item("started", "image_generation_call"),
                         item("completed", "image_generation_call"), turnCompleted})},
      {"stderr", ""},
      {"exit", 0},
      {"lastMessage", "已生成。"},
      {"images", {{{"dir", thread}, {"name", name}, {"format", "png"}, {"size", size}}}},
  };
}

// A turn that ended normally without calling any tool.
json textOnlyTurn(const std::string& thread) {
  return {
      {"stdout", events({threadStarted(thread), turnStarted, item("completed", "agent_message"), turnCompleted})},
      {"stderr", ""},
      {"exit", 0},
      {"lastMessage", "好的，这是一张猫的图片。"},
  };
}

class CodexGenerate : public codexHostTest {
 protected:
  void SetUp() override {
    codexHostTest::SetUp();
    answer("login status", {{"stdout", "Logged in using ChatGPT\n"}, {"stderr", ""}, {"exit", 0}});
  }

  [[nodiscard]] std::vector<std::string> environment(std::string discovery = "0.2", std::string late = "0.2") const {
    auto env = codexHostTest::environment();
    env.push_back("ZARVELO_CODEX_IMAGE_DISCOVERY_TIMEOUT_SECONDS=" + discovery);
    env.push_back("ZARVELO_CODEX_LATE_IMAGE_DISCOVERY_TIMEOUT_SECONDS=" + late);
    return env;
  }

  static json request(json payload) { return {{"requestId", "g"}, {"operation", "generate"}, {"payload", std::move(payload)}}; }

  hostTranscript generate(json payload) {
    auto run = serveRequest(request(std::move(payload)), environment());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(run.replies.empty());
    return run;
  }

  [[nodiscard]] std::string imagePath(const std::string& dir, const std::string& name) const {
    return path("codex-home/generated_images/" + dir + "/" + name);
  }

  [[nodiscard]] std::string fileBytes(const std::string& file) const {
    return platform::readFile(platform::pathFromUTF8(file)).value_or("<unreadable>");
  }

  // The exec runs, in order.
  std::vector<json> execCalls() {
    std::vector<json> calls;
    for (auto& call : invocations()) {
      if (!call["args"].empty() && call["args"].back() == "-") calls.push_back(call);
    }
    return calls;
  }

  std::vector<json> diagnostics() {
    std::vector<json> lines;
    auto text = platform::readFile(platform::pathFromUTF8(path("diagnostics/codex-bridge-diagnostics.jsonl")));
    if (!text) return lines;
    for (std::string_view rest = *text; !rest.empty();) {
      const auto end = rest.find('\n');
      lines.push_back(json::parse(rest.substr(0, end)));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return lines;
  }
};

TEST_F(CodexGenerate, DeliversEachImageOfItsOwnTurnByteForByte) {
  answer("exec", json::array({imageTurn("thr_a", "one.png", 393217), imageTurn("thr_b", "two.png", 1000)}));
  const auto run = generate({{"prompt", " 一只橘猫 "}, {"count", 2}, {"aspectRatio", " 16:9 "}, {"referenceImages", {pngURL}}});
  ASSERT_EQ(run.replies.back()["type"], "result") << run.replies.back().dump();
  EXPECT_EQ(run.replies.back()["data"],
            (json{{"images", {{{"index", 0}, {"mimeType", "image/png"}}, {{"index", 1}, {"mimeType", "image/png"}}}},
                  {"provider", "codex"},
                  {"model", "gpt-image-2"}}));
  const auto images = reassembleImages(run.replies, "g");
  ASSERT_EQ(images.size(), 2u);
  EXPECT_TRUE(images[0] == fileBytes(imagePath("thr_a", "one.png")));
  EXPECT_TRUE(images[1] == fileBytes(imagePath("thr_b", "two.png")));
  EXPECT_TRUE(diagnostics().empty()) << "a success leaves no diagnostic line";

  const auto calls = execCalls();
  ASSERT_EQ(calls.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const std::string stdinText = calls[i]["stdin"];
    EXPECT_TRUE(stdinText.starts_with("$imagegen\n")) << stdinText;
    EXPECT_NE(stdinText.find("画幅比例：16:9\n"), std::string::npos);
    EXPECT_NE(stdinText.find("这是本批次第 " + std::to_string(i + 1) + "/2 张。"), std::string::npos);
    EXPECT_NE(stdinText.find("<zarvelo_prompt>\n一只橘猫\n</zarvelo_prompt>\n"), std::string::npos);
    EXPECT_EQ(calls[i]["images"].size(), 1u) << "the reference image, once";
    const auto& args = calls[i]["args"];
    for (const char* option : {"--json", "workspace-write", "image_generation"}) {
      EXPECT_NE(std::find(args.begin(), args.end(), option), args.end()) << option;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(platform::pathFromUTF8(imagePath("thr_a", "one.png")))) << "never moved";
  const std::string workDir = calls[0]["cwd"];
  EXPECT_FALSE(std::filesystem::exists(platform::pathFromUTF8(workDir)));
}

TEST_F(CodexGenerate, WithoutAThreadTakesTheNewestNewFile) {
  // There before the turn, unchanged: never a result.
  const auto old = platform::pathFromUTF8(imagePath("older", "before.png"));
  std::filesystem::create_directories(old.parent_path());
  ASSERT_TRUE(platform::writeOwnerOnlyFile(old, imageBytes("png", 100, "before")).has_value());
  answer("exec", {{"stdout", events({turnStarted, item("started", "image_generation_call"), turnCompleted})},
                  {"stderr", ""},
                  {"exit", 0},
                  {"lastMessage", "done"},
                  {"images", {{{"dir", "x"}, {"name", "first.jpg"}, {"format", "jpeg"}, {"size", 300}, {"ageMs", 1000}},
                              {{"dir", "y"}, {"name", "second.webp"}, {"format", "webp"}, {"size", 200}}}}});
  const auto run = generate({{"prompt", "猫"}});
  ASSERT_EQ(run.replies.back()["type"], "result") << run.replies.back().dump();
  EXPECT_EQ(run.replies.back()["data"]["images"], (json{{{"index", 0}, {"mimeType", "image/webp"}}}));
  const auto images = reassembleImages(run.replies, "g");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_TRUE(images[0] == fileBytes(imagePath("y", "second.webp")));
}

TEST_F(CodexGenerate, RefusesBadPayloadsBeforeStartingAnything) {
  struct row {
    json payload;
    std::string code;
  };
  const row rows[] = {
      {json::object(), "empty_prompt"},
      {{{"prompt", "  "}}, "empty_prompt"},
      {{{"prompt", "猫"}, {"referenceImages", "data:image/png;base64,AAAA"}}, "invalid_image_input"},
      {{{"prompt", "猫"}, {"referenceImages", {pngURL, pngURL, pngURL, pngURL, pngURL}}}, "invalid_image_input"},
      {{{"prompt", "猫"}, {"referenceImages", {"data:image/gif;base64,R0lGOD=="}}}, "invalid_image_input"},
  };
  for (const auto& r : rows) {
    const auto run = generate(r.payload);
    EXPECT_EQ(run.replies.back()["errorCode"], r.code) << r.payload.dump();
  }
  EXPECT_TRUE(execCalls().empty());
}

TEST_F(CodexGenerate, AWorkDirectoryThatCannotBeMadeIsTheGenericErrorAndNothingElse) {
  auto env = environment();
  for (const auto* name : {"TMPDIR", "TMP", "TEMP"}) env.push_back(std::string(name) + "=" + path("missing/tmp"));
  hostRun host(env);
  host.write(requestFrame(request({{"prompt", "猫"}})));
  std::vector<json> replies;
  while (auto reply = host.readReply()) replies.push_back(*reply);
  std::string errors;
  EXPECT_EQ(host.exitCode(errors), 0);
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back()["errorCode"], "codex_bridge_error");
  EXPECT_EQ(replies.back()["error"], "Zarvelo Codex 桥接发生意外错误。");
  EXPECT_EQ(errors, "") << "the host writes nothing to standard error";
  EXPECT_TRUE(execCalls().empty());
}

TEST_F(CodexGenerate, NeedsAChatGPTLogin) {
  answer("login status", {{"fixture", "login_status_api_key"}});
  const auto run = generate({{"prompt", "猫"}});
  EXPECT_EQ(run.replies.back()["type"], "error");
  EXPECT_TRUE(execCalls().empty());
}

TEST_F(CodexGenerate, ATurnProvedToolFreeGetsOneRecoveryTurn) {
  answer("exec", json::array({textOnlyTurn("thr_1"), imageTurn("thr_2", "r.png")}));
  const auto run = generate({{"prompt", "猫"}});
  ASSERT_EQ(run.replies.back()["type"], "result") << run.replies.back().dump();
  const auto calls = execCalls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string first = calls[0]["stdin"];
  const std::string second = calls[1]["stdin"];
  const std::string callTool = "请立即调用一次内置 image_generation 工具，不要只回复文字。\n";
  EXPECT_NE(first.find("\n" + callTool), std::string::npos);
  EXPECT_EQ(first.find("安全恢复回合"), std::string::npos);
  EXPECT_NE(second.find("\n这是一次安全恢复回合：上一次 Codex 回合已经正常结束，但事件流证明它没有发起任何图片工具调用。" + callTool),
            std::string::npos);
  const auto images = reassembleImages(run.replies, "g");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_TRUE(images[0] == fileBytes(imagePath("thr_2", "r.png")));
  EXPECT_TRUE(diagnostics().empty());
}

TEST_F(CodexGenerate, ASecondToolFreeTurnFailsWithTheRecoverySentence) {
  answer("exec", textOnlyTurn("thr_1"));
  const auto run = generate({{"prompt", "猫"}});
  const auto& reply = run.replies.back();
  ASSERT_EQ(reply["errorCode"], "codex_image_not_generated") << reply.dump();
  const std::string code = reply["supportCode"];
  EXPECT_EQ(reply["error"], "Codex 本轮没有完成第 1 张图片生成。连接器只在确认第一次没有发起图片工具时安全补发了一次；第二次仍"
                            "未生成图片，不会继续重试。若问题持续，请向客服提供支持编号 " + code + "。");
  const auto stages = std::count_if(run.replies.begin(), run.replies.end(),
                                    [](const json& r) { return r.value("stage", "") == "codex-image-tool-recovery"; });
  EXPECT_EQ(stages, 1);
  EXPECT_EQ(execCalls().size(), 2u);
  const auto lines = diagnostics();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["attemptCount"], 2);
  EXPECT_EQ(lines[0]["noToolRecoveryUsed"], true);
  EXPECT_EQ(lines[0]["result"], "no_image");
  EXPECT_EQ(lines[0]["supportCode"], code);
}

TEST_F(CodexGenerate, NoRecoveryWhenTheTurnMayHaveStartedATool) {
  struct row {
    std::string why;
    std::vector<json> events;
  };
  const row rows[] = {
      {"a tool started", {threadStarted("t"), turnStarted, item("started", "tool_call"), turnCompleted}},
      {"an image item started", {threadStarted("t"), turnStarted, item("started", "image_generation"), turnCompleted}},
      {"the turn failed", {threadStarted("t"), turnStarted, {{"type", "turn.failed"}, {"error", nullptr}}}},
      {"an error event", {threadStarted("t"), turnStarted, {{"type", "error"}, {"message", "odd"}}, turnCompleted}},
  };
  for (const auto& r : rows) {
    std::filesystem::remove_all(platform::pathFromUTF8(path("record.jsonl")));
    answer("exec", {{"stdout", events(r.events)}, {"stderr", ""}, {"exit", 0}, {"lastMessage", "嗯"}});
    const auto reply = generate({{"prompt", "猫"}}).replies.back();
    EXPECT_EQ(reply["errorCode"], "codex_image_not_generated") << r.why;
    EXPECT_NE(reply["error"].get<std::string>().find("本次未自动重试，以免重复计费；请稍后重试一次。"), std::string::npos);
    EXPECT_EQ(execCalls().size(), 1u) << r.why;
  }
}

TEST_F(CodexGenerate, AFailedRunIsReportedWithoutRecovery) {
  answer("exec", {{"stdout", events({threadStarted("t"), turnStarted})}, {"stderr", "something odd\n"}, {"exit", 1}});
  const auto reply = generate({{"prompt", "猫"}}).replies.back();
  EXPECT_EQ(reply["errorCode"], "codex_exec_failed");
  EXPECT_NE(reply["supportCode"], "");
  EXPECT_EQ(execCalls().size(), 1u);
  const auto lines = diagnostics();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"], "exec_failed");
  EXPECT_EQ(lines[0]["attemptCount"], 1);
  EXPECT_EQ(lines[0]["threadIdPresent"], true);
  EXPECT_EQ(lines[0]["stderrPresent"], true);
}

TEST_F(CodexGenerate, ANetworkErrorWaitsForTheLateImageUntilItIsComplete) {
  answer("exec", {{"stdout", events({threadStarted("thr_late"), turnStarted, item("started", "image_generation_call")})},
                  {"stderr", "stream error: failed to connect to the service\n"},
                  {"exit", 1}});
  hostRun host(environment("0.2", "10"));
  host.write(requestFrame(request({{"prompt", "猫"}})));
  std::vector<json> replies;
  const auto late = platform::pathFromUTF8(imagePath("thr_late", "late.png"));
  const std::string bytes = imageBytes("png", 200000, "late");
  while (auto reply = host.readReply()) {
    replies.push_back(*reply);
    if (reply->value("stage", "") == "codex-image-late-result") {
      // The service delivers after the turn; the file grows before it is
      // whole, faster than the host looks twice.
      std::filesystem::create_directories(late.parent_path());
      ASSERT_TRUE(platform::writeOwnerOnlyFile(late, std::string_view(bytes).substr(0, 1000)).has_value());
      std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(platform::writeOwnerOnlyFile(late, bytes).has_value());
    }
    const std::string type = reply->value("type", "");
    if (type == "result" || type == "error") break;
  }
  host.closeInput();
  ASSERT_EQ(replies.back()["type"], "result") << replies.back().dump();
  const auto images = reassembleImages(replies, "g");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_TRUE(images[0] == bytes) << "the partly written file was taken";
  EXPECT_TRUE(diagnostics().empty());
}

TEST_F(CodexGenerate, ATerminalToolErrorTakesOneLookAndNeverWaitsLate) {
  // The zero-byte file is there at once, and is never delivered.
  answer("exec", {{"stdout", events({threadStarted("thr_t"), turnStarted, turnCompleted})},
                  {"stderr", "image generation failed: failed to connect: rate limit reached\n"},
                  {"exit", 0},
                  {"lastMessage", ""},
                  {"images", {{{"dir", "thr_t"}, {"name", "empty.png"}, {"format", "none"}, {"size", 0}}}}});
  auto run = serveRequest(request({{"prompt", "猫"}}), environment("30", "90"));
  EXPECT_EQ(run.replies.back()["errorCode"], "codex_image_invalid") << run.replies.back().dump();
  for (const auto& reply : run.replies) EXPECT_NE(reply.value("stage", ""), "codex-image-late-result");

  answer("exec", {{"stdout", events({threadStarted("thr_u"), turnStarted, turnCompleted})},
                  {"stderr", "image generation failed: rate limit reached\n"},
                  {"exit", 0},
                  {"lastMessage", ""}});
  const auto started = std::chrono::steady_clock::now();
  run = serveRequest(request({{"prompt", "猫"}}), environment("30", "90"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "discovery waited";
  EXPECT_EQ(run.replies.back()["errorCode"], "codex_usage_limit");
}

TEST_F(CodexGenerate, TheSizeLimitIsThirtyTwoMebibytes) {
  constexpr std::size_t limit = 33554432;
  answer("exec", json::array({imageTurn("thr_max", "max.png", limit), imageTurn("thr_over", "over.png", limit + 1)}));
  auto run = generate({{"prompt", "猫"}});
  ASSERT_EQ(run.replies.back()["type"], "result");
  const auto images = reassembleImages(run.replies, "g");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].size(), limit);
  EXPECT_TRUE(images[0] == fileBytes(imagePath("thr_max", "max.png")));

  run = generate({{"prompt", "猫"}});
  EXPECT_EQ(run.replies.back()["errorCode"], "codex_image_too_large");
  EXPECT_TRUE(diagnostics().empty()) << "reading the results writes no line";
}

TEST_F(CodexGenerate, AFailureOnTheThirdImageDeliversNothing) {
  answer("exec", json::array({imageTurn("t1", "1.png"), imageTurn("t2", "2.png"),
                              {{"stdout", ""}, {"stderr", "Error: Not logged in\n"}, {"exit", 1}}}));
  const auto run = generate({{"prompt", "猫"}, {"count", 3}});
  EXPECT_EQ(run.replies.back()["errorCode"], "codex_not_logged_in");
  for (const auto& reply : run.replies) EXPECT_NE(reply.value("type", ""), "image-start");
  const auto lines = diagnostics();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["imageIndex"], 2);
  EXPECT_EQ(lines[0]["totalCount"], 3);
}

TEST_F(CodexGenerate, CancellingDuringDiscoveryAnswersAtOnceWithoutADiagnostic) {
  answer("exec", textOnlyTurn("thr_wait"));
  hostRun host(environment("30", "90"));
  host.write(requestFrame(request({{"prompt", "猫"}})));
  ASSERT_EQ((*host.readReply())["stage"], "bridge-started");
  // The turn ends at once; the host is then waiting in the thread directory.
  for (int i = 0; i < 250 && execCalls().empty(); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(800ms);
  const auto cancelled = std::chrono::steady_clock::now();
  host.write(frame(R"({"operation":"cancel","requestId":"g"})"));
  const auto reply = host.readReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
  EXPECT_EQ((*reply)["errorCode"], "codex_cancelled");
  EXPECT_EQ((*reply)["supportCode"], "");
  host.closeInput();
  EXPECT_EQ(host.exitCode(), 0);
  EXPECT_TRUE(diagnostics().empty());
}

// The recorded run of an offline machine: reconnect attempts, then "waiting
// for network", then nothing for ever. The host answers once the network has
// not come back for the grace, not after the run's twelve minutes, nor after
// a wait for a late image that cannot come.
TEST_F(CodexGenerate, WaitingForTheNetworkEndsTheRunWithItsNetworkError) {
  answer("exec", hangingRun({{"fixture", "exec_json_offline"}}));
  const auto started = std::chrono::steady_clock::now();
  const auto run = serveRequest(request({{"prompt", "猫"}}), environment("30", "90"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s + 5s);
  for (const auto& progress : run.replies) EXPECT_NE(progress.value("stage", ""), "codex-image-late-result");
  const auto reply = run.replies.back();
  EXPECT_EQ(reply["errorCode"], "codex_network_error") << reply.dump();
  EXPECT_EQ(reply["errorSubtype"], "dns");
  EXPECT_NE(reply["supportCode"], "");
  EXPECT_FALSE(runStillAlive()) << "the CLI was left running";
  EXPECT_EQ(execCalls().size(), 1u);
  const auto lines = diagnostics();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["errorCode"], "codex_network_error");
}

const json waitingForNetwork = {{"type", "error"},
                                {"message", "Reconnecting... waiting for network (Connection failed: error sending request)"}};

// A network that comes back: the CLI goes on after its signal, saves the
// image and ends well, and so does the request.
TEST_F(CodexGenerate, AStallThatRecoversIsNoFailure) {
  auto turn = imageTurn("thr_back", "back.png");
  turn["stdout"] = events({threadStarted("thr_back"), turnStarted, waitingForNetwork});
  turn["laterMs"] = 2000;
  turn["laterStdout"] = events({item("started", "image_generation_call"), item("completed", "image_generation_call"),
                                turnCompleted});
  answer("exec", turn);
  const auto run = serveRequest(request({{"prompt", "猫"}}), environment("5", "10"));
  ASSERT_EQ(run.replies.back()["type"], "result") << run.replies.back().dump();
  EXPECT_EQ(reassembleImages(run.replies, "g").size(), 1u);
  EXPECT_TRUE(diagnostics().empty());
}

// The image tool had completed when the network went: the image is in the
// thread's directory, and the user gets it rather than a network error.
TEST_F(CodexGenerate, AnImageMadeBeforeTheNetworkWentIsDelivered) {
  auto turn = hangingRun(imageTurn("thr_made", "made.png"));
  turn["stdout"] = events({threadStarted("thr_made"), turnStarted, item("started", "image_generation_call"),
                           item("completed", "image_generation_call"), waitingForNetwork});
  answer("exec", turn);
  const auto run = serveRequest(request({{"prompt", "猫"}}), environment("5", "10"));
  ASSERT_EQ(run.replies.back()["type"], "result") << run.replies.back().dump();
  EXPECT_EQ(reassembleImages(run.replies, "g").size(), 1u);
  EXPECT_NE(std::ranges::find_if(run.replies, [](const json& r) { return r.value("stage", "") == "codex-image-late-result"; }),
            run.replies.end());
  EXPECT_FALSE(runStillAlive()) << "the CLI was left running";
}

TEST_F(CodexGenerate, CancellingDuringTheRunStopsItAndKeepsItsDiagnostic) {
  answer("exec", hangingRun({{"stdout", events({threadStarted("thr_c"), turnStarted})}}));
  const auto reply = disconnectDuringRun(request({{"prompt", "猫"}}));
  EXPECT_EQ(reply["errorCode"], "codex_cancelled");
  const std::string workDir = execCalls().at(0)["cwd"];
  EXPECT_FALSE(std::filesystem::exists(platform::pathFromUTF8(workDir)));
  // A run that ended by cancellation is a failed run: its line says how far it got.
  const auto lines = diagnostics();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"], "exec_failed");
  EXPECT_EQ(lines[0]["errorCode"], "codex_cancelled");
}

}  // namespace
}  // namespace zcb::testing
