/*
 * Tests the frame reader, the envelope decoder, the writer and the disconnect watcher on in-memory
 * streams, with no real pipe. Input is built as bytes, either whole by frameOf or by joining
 * header() to a body of another length, which is how damaged frames are made. Several reading
 * tests compare the stream's count of consumed bytes as well as the result, because a reader that
 * takes too much would rob the next frame. The writing tests look at raw bytes, the number of
 * writes or the decoded frames.
 */
#include "core/framing.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/memory_streams.h"

namespace zcb {
namespace {

using testing::frameOf;
using testing::memoryInput;
using testing::memoryOutput;

// Makes a bare length with no body, so a test can announce a size that differs from what follows.
std::string header(std::uint32_t n) {
  const auto bytes = frameHeader(n);
  return std::string(bytes.data(), bytes.size());
}

TEST(ReadNativeMessage, CleanEndBeforeTheFirstByteIsNoMessage) {
  memoryInput in("");
  auto message = readNativeMessage(in);
  ASSERT_TRUE(message.has_value());
  EXPECT_FALSE(message->has_value());
}

// Each row must end in the same error code with the message for its kind, and must leave the
// stream at a known place. A body refused as JSON has been read in full, so `[1,2]` counts 4 + 5 =
// 9, while a short body counts what was there: 4 + 9 = 13 of the 14 announced.
TEST(ReadNativeMessage, RejectsBadFrames) {
  struct row {
    std::string name;
    std::string input;
    std::string message;
    std::size_t consumed;  // bad sizes are refused without reading a body
  };
  const std::string incomplete = "本机桥接收到不完整消息。";
  const std::string badSize = "本机桥接请求大小不合法。";
  const std::string badJSON = "本机桥接请求不是有效 JSON。";
  const std::vector<row> rows = {
      {"two header bytes", std::string("\x02\x00", 2), incomplete, 2},
      {"three header bytes", std::string("\x05\x00\x00", 3), incomplete, 3},
      {"zero length", header(0) + "{}", badSize, 4},
      {"one above the bound", header(maxInboundFrameBytes + 1) + "{}", badSize, 4},
      {"largest 32-bit length", header(0xFFFFFFFF), badSize, 4},
      {"body cut short", header(10) + "123456789", incomplete, 13},
      {"array body", frameOf("[1,2]"), badJSON, 9},
      {"numeric requestId", frameOf(R"({"requestId":7})"), badJSON, 19},
      {"object operation", frameOf(R"({"operation":{}})"), badJSON, 20},
      {"plain text", frameOf("hello"), badJSON, 9},
      {"two values", frameOf("{} {}"), badJSON, 9},
      // The library's reader stops at a NUL byte as at the end of the text.
      {"a request, then NUL and more", frameOf(std::string(R"({"operation":"status"}\0{"x":1})", 30)), badJSON, 34},
      {"a request, then NUL", frameOf(std::string(R"({"operation":"status"})" "\0", 23)), badJSON, 27},
      {"NUL inside a string", frameOf(std::string(R"({"operation":"sta\0tus"})", 24)), badJSON, 28},
  };
  for (const auto& r : rows) {
    memoryInput in(r.input);
    auto message = readNativeMessage(in);
    ASSERT_FALSE(message.has_value()) << r.name;
    const auto* error = message.error().bridge();
    // Asserted, not expected, because the lines below read through the pointer.
    ASSERT_NE(error, nullptr) << r.name;
    EXPECT_EQ(error->Message, r.message) << r.name;
    EXPECT_EQ(error->Code, "invalid_native_message") << r.name;
    EXPECT_EQ(error->SupportCode, "") << r.name;
    EXPECT_EQ(error->Subtype, "") << r.name;
    EXPECT_EQ(in.consumed(), r.consumed) << r.name;
  }
}

TEST(ReadNativeMessage, DecodesTheEnvelope) {
  // Covers keys in other letter case, an unknown member that must be skipped, and a payload with
  // non-ASCII text.
  const std::string body = R"({"REQUESTID":"r1","Operation":" status ","payload":{"prompt":"猫","count":2},)"
                           R"("client":{"protocolVersion":2},"extra":[1]})";
  memoryInput in(frameOf(body) + frameOf("{}"));
  auto message = readNativeMessage(in);
  ASSERT_TRUE(message.has_value() && message->has_value());
  const auto& m = **message;
  EXPECT_EQ(m.RequestID, "r1");
  // The spaces stay: decoding does not trim, and watchForDisconnect trims for its own comparison.
  EXPECT_EQ(m.Operation, " status ");
  EXPECT_EQ(m.Payload, json::parse(R"({"prompt":"猫","count":2})"));
  EXPECT_EQ(m.Client, json::parse(R"({"protocolVersion":2})"));
  // Exactly one frame is consumed; the next stays for the watcher.
  EXPECT_EQ(in.consumed(), 4 + body.size());
}

TEST(ReadNativeMessage, NullBodyAndNullMembersAreEmpty) {
  // The first body leaves decodeNativeMessage early with a default envelope; the second passes
  // through the member loop. Both must look the same to a caller.
  for (const std::string body : {"null", R"({"requestId":null,"operation":null,"payload":null,"client":null})"}) {
    memoryInput in(frameOf(body));
    auto message = readNativeMessage(in);
    ASSERT_TRUE(message.has_value() && message->has_value()) << body;
    EXPECT_EQ((*message)->RequestID, "");
    EXPECT_EQ((*message)->Operation, "");
    EXPECT_TRUE((*message)->Payload.is_null());
    EXPECT_TRUE((*message)->Client.is_null());
  }
}

TEST(ReadNativeMessage, InvalidUTF8InStringsBecomesReplacementCharacters) {
  memoryInput in(frameOf("{\"requestId\":\"a\xFF\",\"operation\":\"status\"}"));
  auto message = readNativeMessage(in);
  ASSERT_TRUE(message.has_value() && message->has_value());
  // The bytes EF BF BD are U+FFFD in UTF-8; the `a` before the bad byte is kept.
  EXPECT_EQ((*message)->RequestID, "a\xEF\xBF\xBD");
}

TEST(ReadNativeMessage, AcceptsTheLargestFrame) {
  // An envelope whose payload string fills the frame to the last byte.
  const std::string head = R"({"operation":"x","payload":")";
  // `head` is 28 bytes and the closing quote and brace are 2, so the filler is 67,108,864 - 30 =
  // 67,108,834 characters.
  std::string body = head + std::string(maxInboundFrameBytes - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), maxInboundFrameBytes);
  memoryInput in(frameOf(body));
  auto message = readNativeMessage(in);
  ASSERT_TRUE(message.has_value()) << message.error().text();
  ASSERT_TRUE(message->has_value());
  EXPECT_EQ((*message)->Payload.get_ref<const std::string&>().size(), maxInboundFrameBytes - head.size() - 2);
}

// Any reader of frames, with the limit it was given: what it takes, what it
// refuses and how much of the input it consumed.
TEST(ReadFrame, HoldsEachFrameToItsLimit) {
  using kind = frameFault::kind;
  // A row with a body expects success, and its `fault` and `length` go unchecked; the others
  // expect a refusal with those two values.
  struct row {
    std::string name;
    std::string input;
    std::uint32_t limit;
    std::optional<std::string> body;  // nullopt: refused, as `fault` says
    kind fault;
    // The length the fault reports: the announced one, or 0 when the header itself was cut short.
    std::uint32_t length;
    std::size_t consumed;
  };
  const std::string atLimit(maxOutboundFrameBytes, 'a');
  const std::vector<row> rows = {
      {"a frame and the next", frameOf("{}") + frameOf("[]"), maxOutboundFrameBytes, "{}", {}, 0, 6},
      {"exactly the limit", frameOf(atLimit), maxOutboundFrameBytes, atLimit, {}, 0, 4 + atLimit.size()},
      {"one above the limit", frameOf(atLimit + "a"), maxOutboundFrameBytes, std::nullopt, kind::badSize,
       maxOutboundFrameBytes + 1, 4},
      {"all bits set", std::string(4, '\xFF') + "{}", maxOutboundFrameBytes, std::nullopt, kind::badSize, 0xFFFFFFFF,
       4},
      {"zero length", header(0) + "{}", maxOutboundFrameBytes, std::nullopt, kind::badSize, 0, 4},
      {"a small limit", frameOf("{\"a\":1}"), 6, std::nullopt, kind::badSize, 7, 4},
      {"one header byte", std::string("\x02", 1), maxOutboundFrameBytes, std::nullopt, kind::incomplete, 0, 1},
      {"body cut short", header(10) + "123456789", maxOutboundFrameBytes, std::nullopt, kind::incomplete, 10, 13},
  };
  for (const auto& r : rows) {
    memoryInput in(r.input);
    const auto frame = readFrame(in, r.limit);
    EXPECT_EQ(in.consumed(), r.consumed) << r.name;
    if (r.body) {
      ASSERT_TRUE(frame.has_value() && frame->has_value()) << r.name;
      EXPECT_EQ(**frame, *r.body) << r.name;
      continue;
    }
    ASSERT_FALSE(frame.has_value()) << r.name;
    EXPECT_EQ(frame.error().what, r.fault) << r.name;
    EXPECT_EQ(frame.error().length, r.length) << r.name;
  }
  // Kept out of the table because a clean end is a third outcome: success that holds no body.
  memoryInput empty("");
  const auto none = readFrame(empty, maxOutboundFrameBytes);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(NativeWriter, WritesCompactFramesWithSortedKeys) {
  memoryOutput out;
  nativeWriter writer(out);
  ASSERT_TRUE(writer.send({{"type", "progress"}, {"stage", "bridge-started"}, {"requestId", "汉"}}).has_value());
  // The keys go in as type, stage, requestId and must come out in byte order with no spaces.
  const std::string body = R"({"requestId":"汉","stage":"bridge-started","type":"progress"})";
  EXPECT_EQ(out.bytes(), frameOf(body));
  EXPECT_EQ(out.writes(), 2);  // length, then body
}

TEST(NativeWriter, ReplacesInvalidUTF8InsteadOfFailing) {
  memoryOutput out;
  nativeWriter writer(out);
  ASSERT_TRUE(writer.send({{"error", std::string("bad \xFF byte")}}).has_value());
  EXPECT_EQ(out.bodies(), std::vector<std::string>{"{\"error\":\"bad \xEF\xBF\xBD byte\"}"});
}

TEST(NativeWriter, AFailedWriteIsReturnedNotThrown) {
  memoryOutput out;
  // Set before the first send, so the header write fails and the body must not follow it.
  out.failFromNowOn();
  nativeWriter writer(out);
  EXPECT_FALSE(writer.send({{"type", "result"}}).has_value());
  EXPECT_EQ(out.bytes(), "");
}

TEST(NativeWriter, ConcurrentSendsProduceWholeFrames) {
  memoryOutput out;
  nativeWriter writer(out);
  constexpr int threads = 8;
  constexpr int perThread = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      // Different sizes make an interleaving visible as a broken frame.
      const std::string filler(static_cast<std::size_t>(t) * 1000 + 1, static_cast<char>('a' + t));
      // The result is dropped here; a lost frame would show in the count checked after the join.
      for (int i = 0; i < perThread; ++i) (void)writer.send({{"t", t}, {"i", i}, {"f", filler}});
    });
  }
  // The output is read without the writer's lock, so the senders must have finished first.
  for (auto& s : senders) s.join();
  const auto messages = out.messages();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(threads * perThread));
  // Holds the next `i` due from each sender. Frames of different senders may mix in any order, but
  // one sender's must count up from 0 to 199.
  std::vector<int> next(threads, 0);
  for (const auto& m : messages) {
    ASSERT_FALSE(m.is_discarded());
    const int t = m["t"];
    EXPECT_EQ(m["i"], next[static_cast<std::size_t>(t)]++);  // each sender's frames stay in order
    EXPECT_EQ(m["f"].get<std::string>().size(), static_cast<std::size_t>(t) * 1000 + 1);
  }
}

TEST(WatchForDisconnect, CancelsOnCancelBadFrameOrEnd) {
  const auto op = [](std::string_view operation) {
    return frameOf(toJSON({{"requestId", "r"}, {"operation", operation}}));
  };
  struct row {
    std::string name;
    std::string input;
    // Bytes read when the watcher stops, which shows that the frames behind the stopping one stay
    // unread.
    std::size_t consumedBeforeCancel;
  };
  // Both must be passed over: the comparison with `cancel` is case-sensitive, and `status` is
  // another operation.
  const std::string ignored = op("Cancel") + op("status");
  const std::vector<row> rows = {
      {"end of input", "", 0},
      {"trimmed cancel", op(" cancel\n") + op("status"), op(" cancel\n").size()},
      {"cancel after ignored frames", ignored + op("cancel") + op("x"), ignored.size() + op("cancel").size()},
      {"bad length", header(0) + op("x"), 4},
      {"truncated body", header(50) + "{}", 6},
      {"invalid JSON", frameOf("[]") + op("x"), 6},
      {"ignored frame then end", op("status"), op("status").size()},
  };
  for (const auto& r : rows) {
    memoryInput in(r.input);
    int cancels = 0;
    // Counts calls instead of setting a flag, so a second call would fail the test.
    watchForDisconnect(in, [&] { ++cancels; });
    EXPECT_EQ(cancels, 1) << r.name;
    EXPECT_EQ(in.consumed(), r.consumedBeforeCancel) << r.name;
  }
}

}  // namespace
}  // namespace zcb
