#include "codex/offline.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.h"
#include "support/programs.h"

namespace zcb::codex {
namespace {

namespace fs = std::filesystem;

std::string recordedOfflineEvents() {
  const auto dir = platform::pathFromUTF8(testing::siblingProgram("fake_codex")).parent_path() / "codex-cli-0.177.3";
  return platform::readFile(dir / "exec_json_offline.stdout").value_or("");
}

class OfflineWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDirectory::create("zarvelo-offline-test-");
    ASSERT_TRUE(made);
    dir_.emplace(std::move(*made));
  }
  [[nodiscard]] fs::path log() const { return dir_->path() / "log"; }
  void append(std::string_view text) const {
    std::ofstream out(log(), std::ios::binary | std::ios::app);
    out << text;
  }

 private:
  std::optional<platform::TempDirectory> dir_;
};

TEST_F(OfflineWatch, TheRecordedOfflineRunEndsAtWaitingForNetworkAsADNSError) {
  const auto events = recordedOfflineEvents();
  const auto waiting = events.find("Reconnecting... waiting for network");
  ASSERT_NE(waiting, std::string::npos);
  offlineWatch watch(log(), true);
  // Every reconnect attempt before the signal is left alone.
  const auto before = events.rfind('\n', waiting) + 1;
  append(std::string_view(events).substr(0, before));
  EXPECT_EQ(watch.verdict(), std::nullopt);
  // The signal's line arrives in two writes; only the whole line counts.
  append(std::string_view(events).substr(before, 30));
  EXPECT_EQ(watch.verdict(), std::nullopt);
  append(std::string_view(events).substr(before + 30));
  const auto signalled = offlineWatch::clock::now();
  EXPECT_EQ(watch.verdict(signalled), std::nullopt) << "the network may come back within the grace";
  EXPECT_EQ(watch.verdict(signalled + offlineGrace - std::chrono::milliseconds(1)), std::nullopt);
  const auto error = watch.verdict(signalled + offlineGrace);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Code, "codex_network_error");
  EXPECT_EQ(error->Subtype, "dns");
}

TEST_F(OfflineWatch, OnlyTheExplicitSignalCounts) {
  struct row {
    std::string name;
    bool events;
    std::string text;
    std::optional<std::string> subtype;  // nothing: no verdict
  };
  const std::vector<row> rows = {
      {"reconnect attempts only", true,
       R"j({"type":"error","message":"Reconnecting... 5/5 (failed to lookup address information)"})j" "\n",
       std::nullopt},
      {"the words inside an agent message", true,
       R"j({"type":"item.completed","item":{"type":"agent_message","text":"Reconnecting... waiting for network"}})j" "\n",
       std::nullopt},
      {"an error item", true,
       R"j({"type":"item.completed","item":{"type":"error","message":"Reconnecting... waiting for network (proxy error)"}})j"
       "\n",
       "proxy"},
      {"no classified cause", true,
       R"j({"type":"error","message":"Reconnecting... waiting for network (something)"})j" "\n", "connection"},
      {"odd types are no error", true,
       R"j({"type":7,"message":"Reconnecting... waiting for network"})j" "\n" R"j({"type":"error","message":[]})j" "\n",
       std::nullopt},
      {"plain output", false,
       "ERROR: stream error: operation timed out\nERROR: Reconnecting... waiting for network (retrying)\n", "timeout"},
      {"plain output, no line end yet", false, "ERROR: Reconnecting... waiting for network", std::nullopt},
  };
  for (const auto& r : rows) {
    std::filesystem::remove(log());
    append(r.text);
    offlineWatch watch(log(), r.events);
    const auto now = offlineWatch::clock::now();
    EXPECT_EQ(watch.verdict(now), std::nullopt) << r.name;
    const auto error = watch.verdict(now + offlineGrace);
    if (!r.subtype) {
      EXPECT_EQ(error, std::nullopt) << r.name;
      continue;
    }
    ASSERT_TRUE(error.has_value()) << r.name;
    EXPECT_EQ(error->Code, "codex_network_error") << r.name;
    EXPECT_EQ(error->Subtype, *r.subtype) << r.name;
  }
}

// An image event is megabytes on one line: it is skipped, not kept whole,
// and the lines after it are still read.
TEST_F(OfflineWatch, ALongLineIsSkippedAndTheNextOnesStillCount) {
  offlineWatch watch(log(), true);
  append(R"({"type":"item.completed","item":{"type":"image","data":")" + std::string(300000, 'A'));
  EXPECT_EQ(watch.verdict(), std::nullopt);
  append("\"}}\n" R"j({"type":"error","message":"Reconnecting... waiting for network (dns error)"})j" "\n");
  const auto now = offlineWatch::clock::now();
  EXPECT_EQ(watch.verdict(now), std::nullopt);
  const auto error = watch.verdict(now + offlineGrace);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Subtype, "dns");
}

// A network that comes back within the grace: the CLI goes on, and so does
// the run. More failure reports are no sign of that, and a later signal
// starts a grace of its own.
TEST_F(OfflineWatch, AnythingButFailureReportsWithinTheGraceLetsTheRunGoOn) {
  const std::string waiting = R"j({"type":"error","message":"Reconnecting... waiting for network (dns error)"})j" "\n";
  const std::string reconnect = R"j({"type":"error","message":"Reconnecting... 1/5 (dns error)"})j" "\n";
  const std::string progress = R"j({"type":"item.started","item":{"type":"image_generation_call"}})j" "\n";
  const auto t0 = offlineWatch::clock::now();
  const auto second = std::chrono::seconds(1);

  offlineWatch events(log(), true);
  append(waiting);
  EXPECT_EQ(events.verdict(t0), std::nullopt);
  append(reconnect + waiting);
  EXPECT_EQ(events.verdict(t0 + 5 * second), std::nullopt);
  append(progress);
  EXPECT_EQ(events.verdict(t0 + 8 * second), std::nullopt);
  EXPECT_EQ(events.verdict(t0 + 60 * second), std::nullopt) << "the run went on";
  append(waiting);
  EXPECT_EQ(events.verdict(t0 + 61 * second), std::nullopt);
  EXPECT_EQ(events.verdict(t0 + 71 * second)->Code, "codex_network_error");

  // Without --json: the CLI's own log lines go on while it waits.
  std::filesystem::remove(log());
  offlineWatch plain(log(), false);
  append("ERROR: Reconnecting... waiting for network (error sending request)\n");
  EXPECT_EQ(plain.verdict(t0), std::nullopt);
  append("2026-12-16T05:18:05Z ERROR codex_models_manager::manager: failed to refresh available models\n"
         "WARNING: This thread is configured to ask a human for approval.\n\n");
  EXPECT_EQ(plain.verdict(t0 + 10 * second)->Code, "codex_network_error");
  std::filesystem::remove(log());
  offlineWatch recovered(log(), false);
  append("ERROR: Reconnecting... waiting for network (error sending request)\n");
  EXPECT_EQ(recovered.verdict(t0), std::nullopt);
  append("codex\nLooking at the image.\n");
  EXPECT_EQ(recovered.verdict(t0 + 10 * second), std::nullopt);
}

}  // namespace
}  // namespace zcb::codex
