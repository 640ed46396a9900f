#include "doubao/output.h"

#include <gtest/gtest.h>

#include "doubao/errors.h"
#include "platform/files.h"
#include "support/world.h"
#include "support/memory_streams.h"
#include "support/programs.h"

namespace zcb::doubao {
namespace {

TEST(ParseDoubaoOutput, TakesTheLastResultLineAndTheLastValidSession) {
  struct row {
    const char* name;
    std::string output;
    std::string text;
    std::string session;
  };
  const std::string longID = "s" + std::string(128, 'x');
  const row rows[] = {
      {"a banner, then the result", "doubao v1\n{\"type\":\"result\",\"result\":\"猫\",\"session_id\":\"s-1\"}\n", "猫", "s-1"},
      {"a later line keeps the result but gives its session",
       "{\"type\":\"result\",\"result\":\"a\",\"session_id\":\"s-1\"}\n{\"type\":\"status\",\"session_id\":\"s-2\"}", "a", "s-2"},
      {"the top-level session wins over the one in result",
       R"({"type":"result","result":{"content":"c","session_id":"inner"},"session_id":"outer"})", "c", "outer"},
      {"the one in result when the top level has none", R"({"type":"result","result":{"content":"c","session_id":"inner"}})",
       "c", "inner"},
      {"carriage returns and blanks around lines", "\r\n  {\"type\":\"result\",\"result\":\"t\"}  \r\n", "t", ""},
      {"text after the object makes the line no object", "{\"type\":\"result\",\"result\":\"t\"} trailing", "", ""},
      {"a truncated line", "{\"type\":\"result\",\"result\":\"t", "", ""},
      {"no result line: the last object", "{\"result\":\"first\"}\n{\"result\":\"second\"}", "second", ""},
      {"not JSON at all", "plain text\nmore", "", ""},
      {"a session of 128 characters", "{\"result\":\"t\",\"session_id\":\"" + longID.substr(1) + "\"}", "t",
       longID.substr(1)},
      {"a session of 129 characters", "{\"type\":\"result\",\"result\":\"t\",\"session_id\":\"" + longID + "\"}", "t", ""},
      {"a session with a space", R"({"result":"t","session_id":"a b"})", "t", ""},
      {"a session starting with a dash", R"({"result":"t","session_id":"-ab"})", "t", ""},
      {"a session starting with an underscore", R"({"result":"t","session_id":"_ab"})", "t", ""},
      {"a numeric session", R"({"result":"t","session_id":42})", "t", ""},
      {"an invalid session keeps the earlier valid one", "{\"session_id\":\"ok.1:x\"}\n{\"result\":\"t\",\"session_id\":\"bad id\"}",
       "t", "ok.1:x"},
      {"a result of another type", R"({"type":"result","result":7})", "", ""},
      {"a result nested deeper than the stack",
       R"({"type":"result","result":"deep","session_id":"s1","x":)" + std::string(300000, '[') +
           std::string(300000, ']') + "}",
       "deep", "s1"},
  };
  for (const auto& r : rows) {
    const auto output = parseDoubaoOutput(r.output);
    EXPECT_EQ(doubaoResultContent(output.object), r.text) << r.name;
    EXPECT_EQ(output.sessionID, r.session) << r.name;
  }
}

TEST(DoubaoFileError, KeepsImageErrorsAndNamesTheRest) {
  const Error image = bridgeError{"图片数据无法解码。", "invalid_image_input", "", ""};
  EXPECT_EQ(doubaoFileError(image).bridge()->Code, "invalid_image_input");
  const auto other = doubaoFileError(Error::system("disk full"));
  ASSERT_NE(other.bridge(), nullptr);
  EXPECT_EQ(other.bridge()->Code, "doubao_exec_failed");
  EXPECT_EQ(other.bridge()->Message, "无法准备本机豆包的临时图片文件，请重试。");
}

// The request's limit is short here, but long enough for the fake to start and
// name its session under Wine on a busy machine; the product's is 240 seconds.
TEST(RunDoubaoPrompt, ATimeLimitEndsTheRunButKeepsItsSession) {
  auto dir = platform::TempDirectory::create("zarvelo-doubao-prompt-");
  ASSERT_TRUE(dir.has_value());
  const auto scenario = dir->path() / "scenario.json";
  ASSERT_TRUE(
      platform::writeOwnerOnlyFile(scenario, R"({"commands":{"prompt":{"hang":true,"session":"s-t"}}})").has_value());
  const auto world = testing::worldWith({{"FAKE_DOUBAO_SCENARIO", platform::pathToUTF8(scenario)},
                                        {"FAKE_DOUBAO_SESSIONS", platform::pathToUTF8(dir->path())}});
  testing::memoryOutput out;
  nativeWriter writer(out);
  const auto started = std::chrono::steady_clock::now();
  const auto run = runDoubaoPrompt(Context::withTimeout(Context::background(), std::chrono::milliseconds(1000)), world,
                                   testing::siblingProgram("fake_doubao"), progressReporter(writer, "r"),
                                   {.directory = dir->path(), .model = "9", .effort = "", .prompt = "p"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_TRUE(run.error.has_value());
  EXPECT_EQ(run.error->Code, "doubao_timeout");
  EXPECT_EQ(run.sessionID, "s-t");
  EXPECT_EQ(run.detail, "");
}

}  // namespace
}  // namespace zcb::doubao
