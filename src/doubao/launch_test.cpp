#include "doubao/launch.h"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "base/text.h"
#include "core/json.h"
#include "platform/files.h"
#include "support/world.h"
#include "support/memory_streams.h"
#include "support/programs.h"

namespace zcb::doubao {
namespace {

using namespace std::chrono_literals;

TEST(IsDoubaoPlatformSupported, SixtyFourBitOnlyAndArmOnMacOS) {
  EXPECT_TRUE(isDoubaoPlatformSupported());  // the build's own identity
  EXPECT_TRUE(isDoubaoPlatformSupported("windows", "amd64"));
  EXPECT_TRUE(isDoubaoPlatformSupported("linux", "amd64"));
  EXPECT_FALSE(isDoubaoPlatformSupported("windows", "386"));
  EXPECT_FALSE(isDoubaoPlatformSupported("linux", "arm64"));
  EXPECT_TRUE(isDoubaoPlatformSupported("darwin", "arm64"));
  EXPECT_FALSE(isDoubaoPlatformSupported("darwin", "amd64"));
}

TEST(NewDoubaoCommand, RunsLaunchersThroughTheInterpreterOnWindowsOnly) {
  const auto world = testing::worldWith({{"COMSPEC", "  "}, {"SystemRoot", R"(C:\Windows)"}, {"NO_COLOR", "0"}});
  struct row {
    const char* path;
    const char* system;
    bool batch;
  };
  const row rows[] = {
      {R"(C:\npm\doubao.cmd)", "windows", true},   {R"(C:\npm\DOUBAO.CMD)", "windows", true},
      {R"(C:\npm\doubao.bat)", "windows", true},   {R"(C:\npm\doubao.exe)", "windows", false},
      {R"(C:\npm\doubao)", "windows", false},      {R"(C:\x.cmd\doubao)", "windows", false},
      {"/home/u/x.cmd/doubao", "windows", false},  {"/usr/bin/doubao.cmd", "linux", false},
  };
  for (const auto& r : rows) {
    const auto command = newDoubaoCommand(world, r.path, {"model", "list", "--json"}, r.system);
    EXPECT_EQ(command.batch, r.batch) << r.path;
    EXPECT_EQ(environmentValue(command.process.environment, "NO_COLOR"), "1") << r.path;
    if (!r.batch) {
      EXPECT_EQ(command.process.program, r.path);
      EXPECT_EQ(command.process.arguments, (std::vector<std::string>{"model", "list", "--json"}));
      continue;
    }
    EXPECT_EQ(command.process.program, platform::pathToUTF8(platform::pathFromUTF8(R"(C:\Windows)") / "System32" / "cmd.exe"))
        << "a blank COMSPEC";
    EXPECT_EQ(command.process.arguments, (std::vector<std::string>{"/d", "/v:off", "/c", "%ZARVELO_DOUBAO_BATCH_COMMAND%"}));
    EXPECT_EQ(environmentValue(command.process.environment, "ZARVELO_DOUBAO_BATCH_COMMAND"),
              "\"" + std::string(r.path) + "\" \"model\" \"list\" \"--json\"");
    EXPECT_EQ(command.startError, "");
  }
}

// Windows would look for a bare "cmd.exe" in the current directory alone.
TEST(NewDoubaoCommand, AnInterpreterFoundNowhereIsAStartErrorNeverABareName) {
  auto empty = platform::TempDirectory::create("zarvelo-no-cmd-");
  ASSERT_TRUE(empty.has_value());
  const auto world =
      testing::worldWith({{"COMSPEC", ""}, {"SystemRoot", ""}, {"PATH", platform::pathToUTF8(empty->path())}});
  const auto command = newDoubaoCommand(world, R"(C:\npm\doubao.cmd)", {"--version"}, "windows");
  EXPECT_EQ(command.startError, "cmd.exe not found: SystemRoot is not set and it is not on the search path");
  const auto run = captureDoubaoCommand(Context::withCancel(Context::background()), command);
  ASSERT_TRUE(run.runError.has_value());
  EXPECT_EQ(run.runError->text(), command.startError);
}

TEST(NewDoubaoCommand, RefusesWhatWouldEndTheQuotingOnTheBatchPathOnly) {
  const auto world = testing::worldWith({{"COMSPEC", R"(C:\Windows\system32\cmd.exe)"}});
  const auto special = newDoubaoCommand(world, R"(C:\npm\doubao.cmd)", {"a & b | c ^ d %PATH%", "x y"}, "windows");
  EXPECT_EQ(special.process.program, R"(C:\Windows\system32\cmd.exe)");
  EXPECT_EQ(special.startError, "");
  EXPECT_EQ(environmentValue(special.process.environment, "ZARVELO_DOUBAO_BATCH_COMMAND"),
            R"("C:\npm\doubao.cmd" "a & b | c ^ d %PATH%" "x y")");
  const std::string refusedArguments[] = {"say \"hi\"", "line\nbreak", "cr\rhere", std::string("nul\0x", 5)};
  for (const auto& bad : refusedArguments) {
    const auto refused = newDoubaoCommand(world, R"(C:\npm\doubao.cmd)", {"ok", bad, "after"}, "windows");
    EXPECT_EQ(refused.argumentError, "invalid Windows batch argument");
    EXPECT_EQ(refused.startError, "");
    EXPECT_EQ(environmentValue(refused.process.environment, "ZARVELO_DOUBAO_BATCH_COMMAND"), R"("C:\npm\doubao.cmd" "ok")");
    const auto direct = newDoubaoCommand(world, R"(C:\npm\doubao.exe)", {bad}, "windows");
    EXPECT_EQ(direct.argumentError, "");
    EXPECT_EQ(direct.process.arguments, std::vector<std::string>{bad});
  }
}

class ResolveDoubaoBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDirectory::create("zarvelo-doubao-find-");
    ASSERT_TRUE(made.has_value());
    dir_.emplace(std::move(*made));
  }
  std::string file(std::string_view name) {
    const auto path = dir_->path() / platform::pathFromUTF8(name);
    std::filesystem::create_directories(path.parent_path());
    EXPECT_TRUE(platform::writeOwnerOnlyFile(path, "").has_value());
    return platform::pathToUTF8(path);
  }
  std::optional<platform::TempDirectory> dir_;
};

TEST_F(ResolveDoubaoBinary, TakesThePinnedFileThenSearches) {
  const auto pinned = file("pinned/doubao");
  const auto home = platform::pathToUTF8(dir_->path() / "home");
  {
    EXPECT_EQ(resolveDoubaoBinary(testing::worldWith({{"ZARVELO_DOUBAO_BIN", "  " + pinned + "  "}, {"PATH", ""}})),
              pinned);
  }
  {
    // A directory is passed over, and so is everything else here: nothing is found.
    const auto world = testing::worldWith({{"ZARVELO_DOUBAO_BIN", platform::pathToUTF8(dir_->path())},
                                           {"PATH", ""},
                                           {"HOME", home},
                                           {"APPDATA", ""},
                                           {"LOCALAPPDATA", ""},
                                           {"USERPROFILE", home}});
    const auto missing = resolveDoubaoBinary(world);
    if (std::filesystem::exists("/usr/local/bin/doubao") || std::filesystem::exists("/opt/homebrew/bin/doubao")) {
      GTEST_SKIP() << "this machine has a Doubao CLI installed";
    }
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().bridge()->Code, "doubao_cli_not_installed");
  }
  {
    // The well-known place under the user's home.
    const auto known = platform::operatingSystem == "windows" ? file("home/.local/bin/doubao.cmd")
                                                              : file("home/.local/bin/doubao");
    const auto found = resolveDoubaoBinary(testing::worldWith(
        {{"ZARVELO_DOUBAO_BIN", ""}, {"PATH", ""}, {"HOME", home}, {"APPDATA", ""}, {"LOCALAPPDATA", ""}, {"USERPROFILE", home}}));
    ASSERT_TRUE(found.has_value());
    // The same file, whichever separators the two spellings use.
    EXPECT_TRUE(std::filesystem::equivalent(platform::pathFromUTF8(*found), platform::pathFromUTF8(known))) << *found;
  }
}

doubaoCommand child(std::vector<std::string> steps) {
  return newDoubaoCommand(testing::worldWith(), testing::siblingProgram("test_child"), std::move(steps));
}

TEST(CaptureDoubaoCommand, KeepsBothOutputsAndReportsANonZeroExit) {
  const auto ctx = Context::withCancel(Context::background());
  const auto failed = captureDoubaoCommand(ctx, child({"out", "o", "err", "e", "exit", "3"}));
  EXPECT_EQ(failed.standardOutput, "o");
  EXPECT_EQ(failed.standardError, "e");
  ASSERT_TRUE(failed.runError.has_value());
  EXPECT_EQ(failed.runError->text(), "exit status 3");

  const auto passed = captureDoubaoCommand(ctx, child({"env", "NO_COLOR"}));
  EXPECT_FALSE(passed.runError.has_value());
  EXPECT_EQ(passed.standardOutput, "1\n");

  auto refused = child({"exit", "0"});
  refused.argumentError = "invalid Windows batch argument";
  const auto notStarted = captureDoubaoCommand(ctx, std::move(refused));
  ASSERT_TRUE(notStarted.runError.has_value());
  EXPECT_EQ(notStarted.runError->text(), "invalid Windows batch argument");
  EXPECT_FALSE(cannotRunHere(notStarted)) << "a refused argument says nothing of the CLI";
}

TEST(CaptureDoubaoCommand, TellsACLIThatCannotRunHere) {
  const auto ctx = Context::withCancel(Context::background());
  struct row {
    std::vector<std::string> steps;
    bool cannotRun;
  };
  const row rows[] = {
      {{"exit", "53"}, true},
      {{"err", "unknown option", "exit", "1"}, false},
      {{"exit", "0"}, false},
  };
  for (const auto& r : rows) EXPECT_EQ(cannotRunHere(captureDoubaoCommand(ctx, child(r.steps))), r.cannotRun) << r.steps[1];
  auto dir = platform::TempDirectory::create("zarvelo-doubao-missing-");
  ASSERT_TRUE(dir.has_value());
  const auto missing = newDoubaoCommand(testing::worldWith(), platform::pathToUTF8(dir->path() / "doubao"), {"--version"});
  EXPECT_TRUE(cannotRunHere(captureDoubaoCommand(ctx, missing)));
  // A probe stopped by its time limit is no sign of a broken CLI.
  EXPECT_FALSE(cannotRunHere(captureDoubaoCommand(Context::withTimeout(ctx, std::chrono::milliseconds(200)),
                                                  child({"sleep", "5000"}))));
}

TEST(CaptureDoubaoCommand, HeartbeatsAndStopsTheWholeTreeOnCancel) {
  testing::memoryOutput out;
  nativeWriter writer(out);
  const progressReporter progress(writer, "r");
  const auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(700ms);
    ctx->cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  // The grandchild holds the output open: the grace bounds the wait.
  const auto run = captureDoubaoCommand(ctx, child({"grandchild", "20000", "sleep", "20000"}), &progress, 300ms);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(doubaoContextError(*ctx)->Code, "doubao_cancelled");
  const auto beats = out.messages();
  ASSERT_GE(beats.size(), 1u);
  EXPECT_EQ(beats[0]["stage"], "doubao-running");
  EXPECT_TRUE(beats[0].contains("elapsedSeconds"));
}

// The batch path for real: cmd runs a launcher that starts the argument
// printer, so what arrives is what a CLI behind an npm launcher would see.
TEST(CaptureDoubaoCommand, ALauncherPassesSpecialCharactersThrough) {
  if (platform::operatingSystem != "windows") GTEST_SKIP() << "launchers run through cmd on Windows only";
  auto dir = platform::TempDirectory::create("zarvelo-doubao-batch-");
  ASSERT_TRUE(dir.has_value());
  const auto launcher = platform::pathToUTF8(dir->path() / "printer.cmd");
  ASSERT_TRUE(platform::writeOwnerOnlyFile(launcher, "@\"" + testing::siblingProgram("test_child") + "\" %*\r\n").has_value());
  const std::vector<std::string> passed = {"a & b", "c|d", "e^f", "<g>", "h i", "汉字"};
  auto arguments = passed;
  arguments.insert(arguments.begin(), "args");
  arguments.push_back("%PATH%");
  const auto command = newDoubaoCommand(testing::worldWith(), launcher, arguments);
  ASSERT_TRUE(command.batch);
  const auto run = captureDoubaoCommand(Context::withCancel(Context::background()), command);
  ASSERT_FALSE(run.runError.has_value()) << run.runError->text() << run.standardError;
  const auto seen = json::parse(run.standardOutput, nullptr, false);
  ASSERT_TRUE(seen.is_array()) << run.standardOutput;
  ASSERT_EQ(seen.size(), passed.size() + 1) << run.standardOutput;
  for (std::size_t i = 0; i < passed.size(); ++i) EXPECT_EQ(seen[i], passed[i]);
  // Windows's cmd leaves "%PATH%" inside quotes alone; Wine's expands it
  // (seen under Wine 8). Either way the argument stays one argument.
  const std::string percent = seen.back();
  EXPECT_TRUE(percent == "%PATH%" || percent == environmentValue(platform::environmentList(), "PATH")) << percent;
  std::cout << "[ batch ] %PATH% arrived " << (percent == "%PATH%" ? "unchanged (Windows)" : "expanded (Wine)") << "\n";
}

TEST(DoubaoContextError, NamesWhyTheContextEnded) {
  const auto live = Context::withCancel(Context::background());
  EXPECT_FALSE(doubaoContextError(*live).has_value());
  const auto expired = Context::withTimeout(live, 0ms);
  EXPECT_EQ(doubaoContextError(*expired)->Code, "doubao_timeout");
  EXPECT_EQ(doubaoContextError(*expired)->Message, "豆包请求处理超时，请重试。");
  live->cancel();
  EXPECT_EQ(doubaoContextError(*live)->Code, "doubao_cancelled");
  EXPECT_EQ(doubaoContextError(*live)->Message, "豆包请求已取消。");
}

}  // namespace
}  // namespace zcb::doubao
