#include "core/host_client.h"

#include <gtest/gtest.h>

#include "platform/system.h"
#include "support/programs.h"

namespace zcb {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view progress = R"({"requestId":"setup-doctor","stage":"bridge-started","type":"progress"})";
constexpr std::string_view result = R"({"data":{"bridgeVersion":"1.5.0"},"requestId":"setup-doctor","type":"result"})";

const json statusRequest = {{"operation", "status"}, {"requestId", "setup-doctor"}};

hostLaunch testChild(std::vector<std::string> steps) {
  return {.program = testing::siblingProgram("test_child"), .arguments = std::move(steps),
          .environment = platform::environmentList()};
}

// Hosts that answer in every way the doctor must tell apart. A host that
// keeps running after its fault would hold the doctor until the limit, and
// show as stopped.
TEST(AskHost, TakesWhatABrowserTakesAndStopsTheRest) {
  struct row {
    std::string name;
    std::vector<std::string> steps;
    std::chrono::milliseconds limit;
    std::string firstType;
    bool answered;
    std::string fault;  // a part of it
    bool stopped;
  };
  const std::string p(progress);
  const std::string r(result);
  const std::vector<row> rows = {
      {"answers and ends", {"frame", p, "frame", r}, 60s, "progress", true, "", false},
      {"length of all ones", {"frame", p, "hex", "FFFFFFFF", "sleep", "60000"}, 60s, "progress", false,
       "declares 4294967295 bytes, where a browser takes 1 to 1048576 (1 MiB)", false},
      {"one byte above 1 MiB", {"hex", "01001000", "sleep", "60000"}, 60s, "", false, "declares 1048577 bytes", false},
      {"zero length", {"hex", "00000000", "sleep", "60000"}, 60s, "", false, "declares 0 bytes", false},
      {"not JSON", {"frame", "hello", "sleep", "60000"}, 60s, "", false, "not a JSON object", false},
      {"cut reply", {"hex", "0A000000", "out", "{}"}, 60s, "", false, "ended inside a reply", false},
      {"ends without an answer", {"frame", p}, 60s, "progress", false, "", false},
      {"hangs", {"sleep", "60000"}, 300ms, "", false, "", true},
      // Stopped by the watchdog while the doctor waits for its end: the limit
      // must outlast the start of a program under a sanitizer on a busy machine.
      {"answers, then hangs", {"frame", p, "frame", r, "sleep", "60000"}, 10s, "progress", true, "", true},
  };
  for (const auto& c : rows) {
    const auto answer = askHost(testChild(c.steps), statusRequest, c.limit);
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().text();
    EXPECT_EQ(answer->replies.empty() ? "" : stringMember(answer->replies.front(), "type"), c.firstType) << c.name;
    EXPECT_EQ(answer->terminal.is_object(), c.answered) << c.name;
    if (c.answered) {
      EXPECT_EQ(stringMember(answer->terminal, "type"), "result") << c.name;
    }
    if (c.fault.empty()) {
      EXPECT_EQ(answer->fault, "") << c.name;
    } else {
      EXPECT_NE(answer->fault.find(c.fault), std::string::npos) << c.name << ": " << answer->fault;
    }
    EXPECT_EQ(answer->stopped, c.stopped) << c.name;
  }
}

TEST(AskHost, AHostThatCannotStartIsAnError) {
  auto missing = testChild({});
  missing.program = testing::siblingProgram("no_such_host");
  EXPECT_FALSE(askHost(missing, statusRequest, 60s).has_value());
}

}  // namespace
}  // namespace zcb
