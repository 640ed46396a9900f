#include "update/start_check.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/files.h"
#include "platform/system.h"
#include "support/programs.h"

namespace zcb::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class StartCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDirectory::create("zarvelo-start-check-test-");
    ASSERT_TRUE(made);
    dir_.emplace(std::move(*made));
  }

  // A build in the install directory, as the update places it.
  fs::path place(const std::string& bytes) {
    const auto path = dir_->path() / (platform::windowsBuild ? "build.exe" : "build");
    fs::remove(path);
    EXPECT_TRUE(platform::writeOwnerOnlyFile(path, bytes));
    EXPECT_TRUE(platform::makeExecutable(path));
    return path;
  }

  std::string marks() const { return platform::pathToUTF8(dir_->path() / "marks"); }
  std::size_t marked() const { return platform::readFile(platform::pathFromUTF8(marks())).value_or("").size(); }

  std::optional<platform::TempDirectory> dir_;
};

std::string codeOf(const Result<void>& checked) {
  return checked ? "" : checked.error().bridge() != nullptr ? checked.error().bridge()->Code : checked.error().text();
}

TEST_F(StartCheck, OnlyAQuietExitPasses) {
  const std::string signature = platform::windowsBuild ? "MZ" : "\x7F" "ELF";
  struct row {
    const char* name;
    std::string bytes;
    bool passes;
  };
  const row rows[] = {
      {"a quiet exit", testing::testChildWithSteps({}), true},
      {"reading its input to the end: it is empty", testing::testChildWithSteps({"echo"}), true},
      {"an exit status of 1", testing::testChildWithSteps({"exit", "1"}), false},
      {"a word on standard output", testing::testChildWithSteps({"out", "x"}), false},
      {"a word on standard error", testing::testChildWithSteps({"err", "x"}), false},
      {"output without end", testing::testChildWithSteps({"flood"}), false},
      {"the right signature on bytes that cannot run", signature + std::string(4096, '\x01'), false},
  };
  for (const auto& r : rows) {
    const auto checked = checkBuildStarts(Context::withCancel(Context::background()), place(r.bytes),
                                          platform::environmentList());
    EXPECT_EQ(codeOf(checked), r.passes ? "" : "codex_self_update_install_failed") << r.name;
    if (!checked && checked.error().bridge() != nullptr) {
      EXPECT_EQ(checked.error().bridge()->Message, "新版连接器无法在本机启动，已保留当前版本。") << r.name;
    }
  }
}

// A build that does not end within the limit is stopped with everything it
// started (its helper marks a file while it lives); so is one still running
// when the request is cancelled, which is told as a cancel.
TEST_F(StartCheck, AHangIsStoppedWithItsTreeAtTheLimitOrTheCancel) {
  const auto hanging = place(testing::testChildWithSteps({"marker", marks(), "60000", "sleep", "60000"}));
  struct row {
    const char* name;
    bool cancel;
    std::string code;
    std::string message;
  };
  const row rows[] = {
      {"the limit", false, "codex_self_update_install_failed", "新版连接器无法在本机启动，已保留当前版本。"},
      {"a cancel", true, "codex_self_update_download_failed", "连接器更新下载失败。"},
  };
  for (const auto& r : rows) {
    fs::remove(platform::pathFromUTF8(marks()));
    const auto ctx = Context::withCancel(Context::background());
    std::thread canceller;
    if (r.cancel) {
      canceller = std::thread([&] {
        while (marked() == 0) std::this_thread::sleep_for(10ms);
        ctx->cancel();
      });
    }
    const auto started = std::chrono::steady_clock::now();
    const auto checked = checkBuildStarts(ctx, hanging, platform::environmentList(), r.cancel ? 20s : 3s);
    const auto took = std::chrono::steady_clock::now() - started;
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(codeOf(checked), r.code) << r.name;
    if (!checked && checked.error().bridge() != nullptr) {
      EXPECT_EQ(checked.error().bridge()->Message, r.message) << r.name;
    }
    EXPECT_LT(took, 8s) << r.name;
    std::this_thread::sleep_for(100ms);
    const auto settled = marked();
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(settled, 0u) << r.name << ": the helper never ran";
    EXPECT_EQ(marked(), settled) << r.name << ": the helper outlived the check";
  }
}

}  // namespace
}  // namespace zcb::update
