/*
 * Runs the event-log reader on real files: a test writes log text into a temporary directory,
 * reads it back and compares the summary. The fixture owns the directory, and its read helper
 * joins the write and the read, with a window size a test can shrink. Expected values follow the
 * reader's limits, so a changed limit in the header means new numbers here.
 */
#include "codex/events.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "platform/files.h"

namespace zcb::codex {
namespace {

class EventSummary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDirectory::create("zarvelo-codex-events-");
    ASSERT_TRUE(made.has_value());
    dir_.emplace(std::move(*made));
  }
  // Each call replaces the same log file, so one test can read several logs in turn. A failed
  // write is reported with EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  codexEventSummary read(const std::string& log, std::size_t windowBytes = codexEventWindowBytes) {
    EXPECT_TRUE(platform::writeOwnerOnlyFile(dir_->path() / "codex-stdout.log", log).has_value());
    return readCodexEventSummary(dir_->path() / "codex-stdout.log", windowBytes);
  }
  std::optional<platform::TempDirectory> dir_;
};

// Names all four counters, zeros too: a summary starts with these keys at zero, and the map
// comparison would fail on a missing one.
std::map<std::string, int> items(int imageStarted, int imageCompleted, int toolStarted, int toolCompleted) {
  return {{"imageGenerationStarted", imageStarted}, {"imageGenerationCompleted", imageCompleted},
          {"toolStarted", toolStarted}, {"toolCompleted", toolCompleted}};
}

TEST_F(EventSummary, AMissingLogIsEmpty) {
  const auto summary = readCodexEventSummary(dir_->path() / "missing.log");
  EXPECT_EQ(summary.ThreadID, "");
  EXPECT_TRUE(summary.Errors.empty());
  EXPECT_TRUE(summary.EventCounts.empty());
  EXPECT_EQ(summary.ItemLifecycleCounts, items(0, 0, 0, 0));
}

// The three others are foo.bar, the empty object and null, which reads as an object without
// members. The agent message raises the item.completed count to 2 but no item counter, and the
// escaped quote and brace in its text must not end the value early.
TEST_F(EventSummary, CountsATurnThatMadeAnImage) {
  const auto summary = read(
      "{\"type\":\"thread.started\",\"thread_id\":\"thr_01\"}\n{\"type\":\"turn.started\"}\n"
      "{\"type\":\"item.started\",\"item\":{\"type\":\"image_generation_call\"}}\n"
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"image_generation_call\",\"result\":\"...\"}}\n"
      "{\"type\":\" turn.completed \"}{\"type\":\"foo.bar\"} {}\nnull\n"
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"hi {\\\"}\"}}\n"
      "{\"type\":\"item.started\",\"item\":{\"type\":\"mcp_tool_call\"}}\n");
  EXPECT_EQ(summary.ThreadID, "thr_01");
  EXPECT_TRUE(summary.Errors.empty());
  EXPECT_EQ(summary.EventCounts, (std::map<std::string, int>{{"thread.started", 1}, {"turn.started", 1},
                                                             {"item.started", 2}, {"item.completed", 2},
                                                             {"turn.completed", 1}, {"other", 3}}));
  EXPECT_EQ(summary.ItemLifecycleCounts, items(1, 1, 1, 0));
}

// Six texts are kept before the numbered ones, so the limit of 20 leaves room for 14, more 0 to
// more 13. The item type with a leading space adds no error, as it is compared untrimmed there,
// and a text of NUL and blanks is empty once cleaned.
TEST_F(EventSummary, CollectsErrorTextsWithinTheirBounds) {
  std::string log =
      "{\"type\":\"turn.failed\",\"error\":{\"message\":\" usage limit \"}}\n"
      "{\"type\":\"error\",\"message\":\"Reconnecting... 1/5\"}\n"
      "{\"type\":\"error\",\"error\":\"plain text\"}\n"
      "{\"type\":\"error\",\"error\":{\"code\":1}}\n"
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"error\",\"message\":\"item failed\"}}\n"
      "{\"type\":\"item.completed\",\"item\":{\"type\":\" error\",\"message\":\"not an error item\"}}\n"
      "{\"type\":\"error\",\"message\":\" \\u0000 \\t\"}\n"
      "{\"type\":\"error\",\"message\":\"" + std::string(600, 'x') + "\"}\n";
  for (int i = 0; i < 20; ++i) log += "{\"type\":\"error\",\"message\":\"more " + std::to_string(i) + "\"}\n";
  const auto summary = read(log);
  ASSERT_EQ(summary.Errors.size(), 20u);
  EXPECT_EQ(std::vector<std::string>(summary.Errors.begin(), summary.Errors.begin() + 7),
            (std::vector<std::string>{"usage limit", "Reconnecting... 1/5", "plain text", "<nil>", "item failed",
                                      std::string(500, 'x'), "more 0"}));
  EXPECT_EQ(summary.Errors.back(), "more 13");
  // Events are counted even when their text is dropped: 5 of type error before the loop and 20
  // from it.
  EXPECT_EQ(summary.EventCounts.at("error"), 25);
}

// An ID that fails the pattern leaves the earlier one in place. The three bad ones break different
// rules: 129 characters is one over the maximum, a slash is not in the permitted set, and a dash
// may not come first.
TEST_F(EventSummary, KeepsTheLastValidThreadID) {
  const auto summary = read("{\"type\":\"thread.started\",\"thread_id\":\"first.one\"}\n"
                            "{\"type\":\"thread.started\",\"thread_id\":\"" + std::string(129, 'a') + "\"}\n"
                            "{\"type\":\"thread.started\",\"thread_id\":\"a/b\"}\n"
                            "{\"type\":\"thread.started\",\"thread_id\":\"-lead\"}\n");
  EXPECT_EQ(summary.ThreadID, "first.one");
}

TEST_F(EventSummary, StopsAtTheFirstBrokenValue) {
  // These cover values that do not open with a brace, an object still open at the end of the file,
  // and one whose braces match but which does not parse. The event before the break stays counted,
  // the one after it does not.
  for (const std::string broken : {"not json\n", "[1]\n", "{\"type\":\"error\",\n", "{\"type\":}\n", "\"text\"\n"}) {
    const auto summary = read("{\"type\":\"turn.started\"}\n" + broken + "{\"type\":\"turn.completed\"}\n");
    EXPECT_EQ(summary.EventCounts, (std::map<std::string, int>{{"turn.started", 1}})) << broken;
  }
}

// Long texts are kept from the parser unless the summary reads them: those it
// reads must arrive whole, escapes decoded, wherever they sit.
TEST_F(EventSummary, ReadsLongTextsWhereverTheSummaryLooksForThem) {
  // At 700 characters this is past the 128 where the parser may skip a string and past the 500 an
  // error text keeps.
  const std::string longText(700, 'e');
  // JSON text with an escaped backslash, quote and line feed, and what it says.
  const std::string escaped = std::string(200, 'q') + R"(\\\"{[\n)" + std::string(200, 'r');
  // With 405 characters this stays under the limit of 500, so its tail is compared too.
  const std::string decoded = std::string(200, 'q') + "\\\"{[\n" + std::string(200, 'r');
  // Unread texts with brackets and quotes inside, one the lexer must see (\u).
  const std::string noise = "\"" + std::string(300, 'n') + R"( \" } ] { [ \\ ")";
  const std::string lexed = "\"" + std::string(300, 'n') + R"( \" } ] { [ \u00e9")";
  const auto summary = read(
      R"({"type":"error","message":")" + longText + R"(","text":)" + noise + "}\n" +
      R"({"type":"turn.failed","error":{"message":")" + escaped + R"(","detail":)" + lexed + "}}\n" +
      R"({"type":"error","error":[")" + longText + R"(",{"x":")" + longText + "\"}]}\n" +
      R"({"type":"item.completed","item":{"type":"error","message":[")" + longText + R"("],"text":)" + noise +
      "}}\n" + R"({"type":[")" + longText + R"("],"text":)" + noise + "}\n" +
      R"({"type":"item.started","item":{"type":")" + longText + R"(","text":)" + noise + "}}\n" +
      R"({"type":"thread.started","thread_id":"t)" + std::string(126, '1') + R"(","x":)" + noise + "}\n" +
      R"({"type":"turn.completed","usage":{"note":)" + lexed + "}}\n");
  EXPECT_EQ(summary.ThreadID, "t" + std::string(126, '1'));
  // An array is written out as text, so its error keeps the opening bracket and 499 letters. As an
  // event type such a text matches no known name, which gives the one other below.
  EXPECT_EQ(summary.Errors, (std::vector<std::string>{std::string(500, 'e'), decoded, "[" + std::string(499, 'e'),
                                                      "[" + std::string(499, 'e')}));
  EXPECT_EQ(summary.EventCounts, (std::map<std::string, int>{{"error", 2}, {"turn.failed", 1}, {"item.completed", 1},
                                                             {"other", 1}, {"item.started", 1},
                                                             {"thread.started", 1}, {"turn.completed", 1}}));
  EXPECT_EQ(summary.ItemLifecycleCounts, items(0, 0, 0, 0));
}

// The log is outside input: nesting deeper than the stack must not end the host.
TEST_F(EventSummary, ReadsEventsNestedDeeperThanTheStack) {
  constexpr std::size_t depth = 300000;
  const auto summary = read(R"({"type":"error","message":)" + std::string(depth, '[') + std::string(depth, ']') +
                            "}\n{\"type\":\"turn.completed\"}\n");
  ASSERT_EQ(summary.Errors.size(), 1u);
  // The array written out is cut to 500 characters, which are all opening brackets.
  EXPECT_EQ(summary.Errors[0], std::string(500, '['));
  EXPECT_EQ(summary.EventCounts, (std::map<std::string, int>{{"error", 1}, {"turn.completed", 1}}));
}

// Whatever the window cuts (a "null", a multi-byte character, an escape, a
// long text the parser skips), the values are put together again.
TEST_F(EventSummary, ValuesCutByTheWindowsEdgeArePutTogether) {
  // The second null touches the next object, so its end must be found without a separator. The two
  // nulls are the 2 others.
  const std::string log = std::string("{\"type\":\"thread.started\",\"thread_id\":\"t-1\"}\n") + "null\n" +
                          R"({"type":"error","message":"中文 é \" \\ \u00e9","text":")" + std::string(300, 'x') +
                          "\"}\n  null" + R"({"type":"item.started","item":{"type":"tool_call"}})" + "\r\n" +
                          R"({"type":"turn.failed","error":{"message":"quota"}})" + "\n";
  // This short log fits in one read at the default window, which makes it the reference for the
  // cut reads below.
  const auto whole = read(log);
  ASSERT_EQ(whole.Errors, (std::vector<std::string>{"中文 é \" \\ é", "quota"}));
  ASSERT_EQ(whole.ThreadID, "t-1");
  ASSERT_EQ(whole.EventCounts, (std::map<std::string, int>{{"thread.started", 1}, {"other", 2}, {"error", 1},
                                                           {"item.started", 1}, {"turn.failed", 1}}));
  ASSERT_EQ(whole.ItemLifecycleCounts, items(0, 0, 1, 0));
  for (const std::size_t window : {1, 2, 3, 5, 7, 64, 4096}) {
    const auto cut = read(log, window);
    EXPECT_EQ(cut.ThreadID, whole.ThreadID) << window;
    EXPECT_EQ(cut.Errors, whole.Errors) << window;
    EXPECT_EQ(cut.EventCounts, whole.EventCounts) << window;
    EXPECT_EQ(cut.ItemLifecycleCounts, whole.ItemLifecycleCounts) << window;
  }
}

TEST_F(EventSummary, CountsStopAt9999AcrossReadChunks) {
  std::string log;
  // Long events make the log span several reads of the file.
  const std::string filler(300, 'f');
  // One event more than the ceiling. A line is 333 bytes, so the log is about 3.3 MB and takes
  // four reads of the 1 MiB window.
  for (int i = 0; i < 10000; ++i) log += "{\"type\":\"turn.started\",\"pad\":\"" + filler + "\"}\n";
  const auto summary = read(log);
  EXPECT_EQ(summary.EventCounts, (std::map<std::string, int>{{"turn.started", 9999}}));
}

}  // namespace
}  // namespace zcb::codex
