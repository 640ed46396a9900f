#include "core/dispatch.h"

#include <gtest/gtest.h>

#include "support/memory_streams.h"

namespace zcb {
namespace {

TEST(EnsureClientCompatibility, DecidesByProtocolVersions) {
  const std::string malformed = "扩展发送的本机连接协议版本不正确。";
  const std::string incompatible = "当前绘影通版本与本机连接器协议不兼容，请更新连接器或扩展。";
  struct row {
    std::string client;  // empty: absent
    std::string message; // empty: compatible
  };
  const row rows[] = {
      {"", ""},
      {"null", ""},
      {"{}", ""},
      {R"({"protocolVersion":0,"minimumCompatibleProtocolVersion":0})", ""},
      {R"({"protocolVersion":2,"minimumCompatibleProtocolVersion":2})", ""},
      {R"({"PROTOCOLVERSION":9,"minimumcompatibleprotocolversion":1,"other":"x"})", ""},
      {R"({"protocolVersion":null})", ""},
      {R"({"minimumCompatibleProtocolVersion":3})", incompatible},
      {R"({"protocolVersion":-1})", incompatible},
      {R"({"protocolVersion":"2"})", malformed},
      {R"({"protocolVersion":2.5})", malformed},
      {R"({"protocolVersion":2e0})", malformed},
      {R"({"protocolVersion":2.0})", malformed},
      {R"({"protocolVersion":9223372036854775808})", malformed},
      {R"({"protocolVersion":true})", malformed},
      {"[]", malformed},
      {R"("text")", malformed},
  };
  for (const auto& r : rows) {
    const json client = r.client.empty() ? json() : json::parse(r.client);
    auto result = ensureClientCompatibility(client);
    if (r.message.empty()) {
      EXPECT_TRUE(result.has_value()) << r.client;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << r.client;
    ASSERT_NE(result.error().bridge(), nullptr);
    EXPECT_EQ(result.error().bridge()->Message, r.message) << r.client;
    EXPECT_EQ(result.error().bridge()->Code, "codex_protocol_incompatible");
  }
}

struct dispatched {
  std::vector<json> messages;
};

// "echo" answers with its payload; "later" is a row whose handler is not built yet.
const std::vector<operation> testOperations = {
    {"echo", [](const request& r) -> Result<handlerReply> { return json(r.payload); }},
    {"later", {}},
};

dispatched dispatch(std::string_view requestID, std::string_view operation, const json& payload = {},
                    const json& client = {}) {
  testing::memoryOutput out;
  nativeWriter writer(out);
  const auto ctx = Context::withCancel(Context::background());
  const world none;
  workerMain(ctx, writer, none, requestID, operation, payload, client, testOperations);
  return {out.messages()};
}

json errorMessage(std::string_view id, std::string_view message, std::string_view code) {
  return {{"type", "error"},    {"requestId", id},      {"error", message},
          {"errorCode", code},  {"errorSubtype", ""},   {"supportCode", ""}};
}

TEST(WorkerMain, AnswersUnknownOperationsAfterBridgeStarted) {
  const json started = {{"type", "progress"}, {"requestId", "r"}, {"stage", "bridge-started"}};
  const json unsupported = errorMessage("r", "不支持的本机桥接操作。", "unsupported_operation");
  for (const auto* operation : {"", "Echo", "ECHO", "cancel", "nope", "echo-x", "later"}) {
    EXPECT_EQ(dispatch("r", operation).messages, (std::vector<json>{started, unsupported})) << operation;
  }
}

TEST(WorkerMain, ServesTheTrimmedOperationWithAnObjectPayload) {
  const json started = {{"type", "progress"}, {"requestId", "r"}, {"stage", "bridge-started"}};
  const auto result = [](const json& data) { return json{{"type", "result"}, {"requestId", "r"}, {"data", data}}; };
  EXPECT_EQ(dispatch("r", " echo\t", json{{"a", 1}}).messages, (std::vector<json>{started, result({{"a", 1}})}));
  EXPECT_EQ(dispatch("r", "echo", json::array({1})).messages, (std::vector<json>{started, result(json::object())}));
}

TEST(WorkerMain, ChecksTheClientBeforeLookingUpTheOperation) {
  const auto result = dispatch("r", "no-such-operation", json::array(), json::parse(R"({"protocolVersion":-1})"));
  ASSERT_EQ(result.messages.size(), 2u);
  EXPECT_EQ(result.messages[0]["stage"], "bridge-started");
  EXPECT_EQ(result.messages[1]["errorCode"], "codex_protocol_incompatible");
}

TEST(WorkerMain, TruncatesTheRequestIDInEveryReply) {
  std::string id128;
  for (int i = 0; i < 128; ++i) id128 += "请";
  for (const auto& [given, expected] : {std::pair{id128, id128}, std::pair{id128 + "求", id128}}) {
    for (const auto& message : dispatch(given, "x").messages) EXPECT_EQ(message["requestId"], expected);
  }
}

TEST(SendError, SystemErrorsGoOutAsTheGenericError) {
  testing::memoryOutput out;
  nativeWriter writer(out);
  sendError(writer, "id", Error::system("open /secret/path: permission denied"));
  sendError(writer, "", bridgeError{"消息。", "some_code", "QXT-0123456789", "dns"});
  const std::vector<json> expected = {
      errorMessage("id", "Zarvelo Codex 桥接发生意外错误。", "codex_bridge_error"),
      {{"type", "error"}, {"requestId", ""}, {"error", "消息。"}, {"errorCode", "some_code"},
       {"errorSubtype", "dns"}, {"supportCode", "QXT-0123456789"}},
  };
  EXPECT_EQ(out.messages(), expected);
}

}  // namespace
}  // namespace zcb
