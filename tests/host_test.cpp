// The built host over real pipes, as the browser drives it.
#include <gtest/gtest.h>

#include "core/framing.h"
#include "host_fixture.h"

namespace zcb::testing {
namespace {

json started(std::string_view id) { return {{"type", "progress"}, {"requestId", id}, {"stage", "bridge-started"}}; }

json errorReply(std::string_view id, std::string_view message, std::string_view code) {
  return {{"type", "error"},   {"requestId", id},    {"error", message},
          {"errorCode", code}, {"errorSubtype", ""}, {"supportCode", ""}};
}

json unsupported(std::string_view id) { return errorReply(id, "不支持的本机桥接操作。", "unsupported_operation"); }

json request(std::string_view id, std::string_view operation) {
  return {{"requestId", id}, {"operation", operation}, {"payload", json::object()}};
}

TEST(Host, EmptyInputWritesNothingAndExitsZero) {
  const auto run = runHost("");
  EXPECT_TRUE(run.replies.empty());
  EXPECT_EQ(run.exitCode, 0);
}

TEST(Host, UnreadableFirstFrameIsAnsweredWithStatusOne) {
  const std::string incomplete = "本机桥接收到不完整消息。";
  const std::string badJSON = "本机桥接请求不是有效 JSON。";
  const std::pair<std::string, std::string> rows[] = {
      {std::string("\x02\x00", 2), incomplete},
      {frameHeader(10) + "123456789", incomplete},
      {frame("[1]"), badJSON},
      {frame(R"({"requestId":12})"), badJSON},
      {frame("plain text"), badJSON},
  };
  for (const auto& [input, message] : rows) {
    const auto run = runHost(input);
    EXPECT_EQ(run.replies, std::vector<json>{errorReply("", message, "invalid_native_message")}) << message;
    EXPECT_EQ(run.exitCode, 1);
  }
}

TEST(Host, BadSizeIsAnsweredAtOnceWhileTheInputStaysOpen) {
  for (const std::uint32_t length : {0u, maxInboundFrameBytes + 1}) {
    hostRun host;
    host.write(frameHeader(length));
    // No body and no end of input: the reply must not wait for either.
    auto reply = host.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, errorReply("", "本机桥接请求大小不合法。", "invalid_native_message"));
    EXPECT_EQ(host.readReply(), std::nullopt);
    EXPECT_EQ(host.exitCode(), 1);
  }
}

TEST(Host, NullBodyIsServedWithAnEmptyRequestID) {
  const auto run = runHost(frame("null"));
  EXPECT_EQ(run.replies, (std::vector<json>{started(""), unsupported("")}));
  EXPECT_EQ(run.exitCode, 0);
}

TEST(Host, MatchesOperationsTrimmedAndCaseSensitive) {
  // Without a Codex CLI anywhere, a dispatched "status" ends in its own error.
  const std::vector<std::string> noCodex = {"ZARVELO_CODEX_BIN=", "PATH=", "LOCALAPPDATA=", "USERPROFILE="};
  const auto notInstalled = errorReply("r-1", "没有找到 Codex CLI。请先安装 Codex，再重新安装 Zarvelo Codex 桥接。",
                                       "codex_not_installed");
  const std::pair<const char*, json> rows[] = {
      {" status\t", notInstalled}, {"\nstatus ", notInstalled},   {"Status", unsupported("r-1")},
      {"", unsupported("r-1")},     {"cancel", unsupported("r-1")}, {"no-such-thing", unsupported("r-1")},
  };
  for (const auto& [operation, terminal] : rows) {
    const auto run = serveRequest(request("r-1", operation), noCodex);
    EXPECT_EQ(run.replies, (std::vector<json>{started("r-1"), terminal})) << operation;
    EXPECT_EQ(run.exitCode, 0);
  }
}

// Text and numbers that the grammar allows and another client may write:
// the request is served, never refused whole.
TEST(Host, ServesALoneSurrogateAndANumberBeyondADouble) {
  const std::vector<std::string> noCodex = {"ZARVELO_CODEX_BIN=", "PATH=", "LOCALAPPDATA=", "USERPROFILE=", "APPDATA="};
  const auto run = runHost(
      frame(R"({"requestId":"r\ud83d","operation":"generate","payload":{"prompt":"\udc00猫","count":1e400}})"), noCodex);
  const std::string id = "r\xEF\xBF\xBD";
  EXPECT_EQ(run.replies, (std::vector<json>{started(id), errorReply(id, "没有找到 Codex CLI。请先安装 Codex，再重新安装 Zarvelo Codex 桥接。",
                                                                    "codex_not_installed")}));
  EXPECT_EQ(run.exitCode, 0);
}

TEST(Host, TruncatesRequestIDsTo128CodePoints) {
  std::string id128;
  for (int i = 0; i < 128; ++i) id128 += "码";
  for (const auto& id : {id128, id128 + "溢"}) {
    const auto run = runHost(requestFrame(request(id, "no-such-thing")));
    EXPECT_EQ(run.replies, (std::vector<json>{started(id128), unsupported(id128)}));
  }
}

TEST(Host, ReportsAnIncompatibleClientBeforeTheOperation) {
  const std::string malformed = "扩展发送的本机连接协议版本不正确。";
  const std::string incompatible = "当前绘影通版本与本机连接器协议不兼容，请更新连接器或扩展。";
  const std::pair<json, std::string> rows[] = {
      {json::parse(R"({"protocolVersion":2,"minimumCompatibleProtocolVersion":3})"), incompatible},
      {json::parse(R"({"protocolVersion":-1})"), incompatible},
      {json::parse(R"({"protocolVersion":"2"})"), malformed},
  };
  for (const auto& [client, message] : rows) {
    auto body = request("c", "no-such-thing");
    body["client"] = client;
    const auto run = runHost(requestFrame(body));
    EXPECT_EQ(run.replies, (std::vector<json>{started("c"), errorReply("c", message, "codex_protocol_incompatible")}));
  }
  for (const auto* compatible : {"null", "{}", R"({"protocolVersion":0,"minimumCompatibleProtocolVersion":0})"}) {
    auto body = request("c", "no-such-thing");
    body["client"] = json::parse(compatible);
    EXPECT_EQ(runHost(requestFrame(body)).replies, (std::vector<json>{started("c"), unsupported("c")})) << compatible;
  }
}

TEST(Host, LaterFramesGetNoReplyOfTheirOwn) {
  // Ignored frames, a trimmed cancel and a broken frame after the request:
  // the request still ends with its one terminal reply and status 0.
  const std::string later[] = {
      requestFrame(request("x", "no-such-thing")) + requestFrame(request("x", "Cancel")) +
          requestFrame(request("x", " cancel\n")),
      frameHeader(0),
      frameHeader(40) + "{",
      frame("not json"),
  };
  for (const auto& tail : later) {
    const auto run = runHost(requestFrame(request("r", "no-such-thing")) + tail);
    EXPECT_EQ(run.replies, (std::vector<json>{started("r"), unsupported("r")}));
    EXPECT_EQ(run.exitCode, 0);
  }
}

TEST(Host, ServesAFrameOfExactly64MiB) {
  const std::string head = R"({"operation":"no-such-thing","requestId":"big","payload":{"data":")";
  const std::string tail = R"("}})";
  const std::string body = head + std::string(maxInboundFrameBytes - head.size() - tail.size(), 'A') + tail;
  ASSERT_EQ(body.size(), maxInboundFrameBytes);
  const auto run = runHost(frame(body));
  EXPECT_EQ(run.replies, (std::vector<json>{started("big"), unsupported("big")}));
  EXPECT_EQ(run.exitCode, 0);
}

TEST(Host, ExitsNormallyWhenTheBrowserClosesItsOutput) {
  hostRun host;
  host.closeOutput();
  host.write(requestFrame(request("r", "no-such-thing")));
  host.closeInput();
  EXPECT_EQ(host.exitCode(), 0);
}

TEST(Client, PrintsEveryReplyAsOneLine) {
  const auto run = runClient({"--operation", "no-such-thing", "--request-id", "cli", "--client", R"({"protocolVersion":2})"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.lines, (std::vector<std::string>{toJSON(started("cli")), toJSON(unsupported("cli"))}));
}

}  // namespace
}  // namespace zcb::testing
