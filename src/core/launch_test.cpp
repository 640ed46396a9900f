#include "core/launch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "support/world.h"

namespace zcb {
namespace {

// npm 9's launcher for the Codex CLI's script.
const std::string npmLauncherText =
    "@ECHO off\r\nGOTO start\r\n:find_dp0\r\nSET dp0=%~dp0\r\nEXIT /b\r\n:start\r\nSETLOCAL\r\nCALL :find_dp0\r\n\r\n"
    "IF EXIST \"%dp0%\\node.exe\" (\r\n  SET \"_prog=%dp0%\\node.exe\"\r\n) ELSE (\r\n  SET \"_prog=node\"\r\n)\r\n\r\n"
    "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & set PATHEXT=%PATHEXT:;.JS;=;% & \"%_prog%\"  "
    "\"%dp0%\\node_modules\\@openai\\codex\\bin\\codex.js\" %*\r\n";

// Folders of files in a scratch directory, for the Windows rules on either build.
class FindToolLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDirectory::create("zarvelo-launch-");
    ASSERT_TRUE(made.has_value());
    dir_.emplace(std::move(*made));
  }
  std::string file(std::string_view name, std::string_view text = "") {
    auto path = dir_->path() / platform::pathFromUTF8(name);
    path.make_preferred();
    std::filesystem::create_directories(path.parent_path());
    EXPECT_TRUE(platform::writeOwnerOnlyFile(path, text).has_value());
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return platform::pathToUTF8(path);
  }
  std::string folder(std::string_view name) {
    return platform::pathToUTF8((dir_->path() / platform::pathFromUTF8(name)).make_preferred());
  }
  // The script as the launcher names it: its folder and relative target as written.
  std::string script(std::string_view launcherFolder) {
    return folder(launcherFolder) + R"(\node_modules\@openai\codex\bin\codex.js)";
  }
  static environmentEntries env(testing::variableChanges changes) {
    return testing::environmentWith(changes, {"COMSPEC=C:\\Windows\\system32\\cmd.exe"});
  }

  std::optional<platform::TempDirectory> dir_;
};

TEST_F(FindToolLauncher, StartsNodeWithTheScriptOfAnNpmLauncher) {
  const auto launcher = file("npm/codex.cmd", npmLauncherText);
  const auto beside = file("npm/node.exe");
  // What the PATH search takes for node differs by build: extensions on Windows only.
  const auto onPath = file(platform::windowsBuild ? "nodejs/node.exe" : "nodejs/node");
  const auto installed = file("Program Files/nodejs/node.exe");
  const auto path = env({{"PATH", folder("nodejs")}, {"ProgramFiles", folder("Program Files")}});

  const auto found = findToolLauncher(path, launcher, "windows");
  EXPECT_EQ(found.program, beside) << "the node beside the launcher first";
  EXPECT_EQ(found.leadingArguments, std::vector<std::string>{script("npm")});
  EXPECT_FALSE(found.throughInterpreter);
  EXPECT_EQ(found.startError, "");

  std::filesystem::remove(platform::pathFromUTF8(beside));
  EXPECT_EQ(findToolLauncher(path, launcher, "windows").program, onPath);
  EXPECT_EQ(findToolLauncher(env({{"PATH", ""}, {"ProgramFiles", folder("Program Files")}}), launcher, "windows").program,
            installed);
  const auto none = findToolLauncher(env({{"PATH", ""}, {"ProgramFiles", ""}}), launcher, "windows");
  EXPECT_EQ(none.program, "");
  EXPECT_EQ(none.startError, "node.exe not found for the launcher " + launcher);

  // On Linux npm links a script with a shebang: the file is the program.
  EXPECT_EQ(findToolLauncher(path, launcher, "linux").program, launcher);
}

// The launcher takes ".JS" out of PATHEXT before it looks for node, so that a
// node.js file is never taken for node itself.
TEST_F(FindToolLauncher, NodeOnTheSearchPathIsNeverAScript) {
  if (!platform::windowsBuild) GTEST_SKIP() << "extensions are searched on Windows only";
  const auto launcher = file("npm/codex.cmd", npmLauncherText);
  file("scripts/node.js");
  const auto node = file("nodejs/node.exe");
  const auto search = env({{"PATH", folder("scripts") + ";" + folder("nodejs")}, {"PATHEXT", ".JS;.EXE;.CMD"}});
  const auto found = findToolLauncher(search, launcher, "windows").program;
  EXPECT_TRUE(std::filesystem::equivalent(platform::pathFromUTF8(found), platform::pathFromUTF8(node))) << found;
}

TEST_F(FindToolLauncher, RunsEveryOtherBatchFileThroughTheInterpreter) {
  const auto own = file("tools/codex.cmd", "@\"C:\\tools\\codex.exe\" %*\r\n");
  const auto bat = file("tools/codex.bat", npmLauncherText);  // npm writes no ".bat"
  for (const auto& path : {own, bat}) {
    const auto found = findToolLauncher(env({}), path, "windows");
    EXPECT_EQ(found.program, path);
    EXPECT_TRUE(found.throughInterpreter) << path;
    EXPECT_TRUE(found.leadingArguments.empty());
  }
  // A launcher the host cannot read is run, not read.
  EXPECT_TRUE(findToolLauncher(env({}), folder("tools/missing.cmd"), "windows").throughInterpreter);
  const auto program = findToolLauncher(env({}), R"(C:\tools\codex.exe)", "windows");
  EXPECT_EQ(program.program, R"(C:\tools\codex.exe)");
  EXPECT_FALSE(program.throughInterpreter);
}

TEST(NewToolCommand, PutsTheLaunchersArgumentsFirstAndItsNodePathBeforeTheInheritedOne) {
  const toolLauncher launcher{.program = R"(C:\node\node.exe)",
                              .leadingArguments = {"--x", R"(C:\npm\tool.js)", "--fixed"},
                              .nodePath = R"(C:\p)"};
  const auto command = newToolCommand({}, launcher, {"exec", "-"}, {"NODE_PATH=D:\\mine", "A=1"}, "ZARVELO_TEST_BATCH");
  EXPECT_EQ(command.process.program, R"(C:\node\node.exe)");
  EXPECT_EQ(command.process.arguments, (std::vector<std::string>{"--x", R"(C:\npm\tool.js)", "--fixed", "exec", "-"}));
  EXPECT_EQ(environmentValue(command.process.environment, "NODE_PATH"), R"(C:\p;D:\mine)");
  EXPECT_EQ(environmentValue(command.process.environment, "A"), "1");
  EXPECT_FALSE(command.batchCommand.has_value());
  EXPECT_FALSE(static_cast<bool>(command.process.stopAction));
}

TEST(NewToolCommand, QuotesEachElementInTheVariableAndRefusesWhatWouldEndTheQuoting) {
  const environmentEntries host = {R"(COMSPEC=C:\Windows\system32\cmd.exe)"};
  const toolLauncher launcher{.program = R"(C:\Users\R&D\tools\codex.cmd)", .throughInterpreter = true};
  const auto command = newToolCommand(host, launcher, {"a & b | c ^ d %PATH%", "x y", "50%off"}, {}, "ZARVELO_TEST_BATCH");
  EXPECT_EQ(command.process.program, R"(C:\Windows\system32\cmd.exe)");
  EXPECT_EQ(command.process.arguments, (std::vector<std::string>{"/d", "/v:off", "/c", "%ZARVELO_TEST_BATCH%"}));
  const std::string line = R"("C:\Users\R&D\tools\codex.cmd" "a & b | c ^ d %PATH%" "x y" "50%off")";
  EXPECT_EQ(environmentValue(command.process.environment, "ZARVELO_TEST_BATCH"), line);
  EXPECT_EQ(command.batchCommand, line);
  EXPECT_TRUE(static_cast<bool>(command.process.stopAction)) << "the interpreter's whole tree is stopped";
  EXPECT_EQ(command.argumentError, "");

  const auto refused = newToolCommand(host, launcher, {"model_reasoning_effort=\"high\""}, {}, "ZARVELO_TEST_BATCH");
  EXPECT_EQ(refused.argumentError, "invalid Windows batch argument");
  EXPECT_EQ(refused.startError, "");
}

TEST(CannotRunHere, OnlyAStartFailureOrASilentFailure) {
  struct row {
    bool started;
    int exit;
    const char* out;
    const char* err;
    bool cannotRun;
  };
  const row rows[] = {
      {false, -1, "", "", true},
      {true, 53, "", "", true},  // Wine's status for a missing library
      {true, static_cast<int>(0xC0000135), "", "", true},
      {true, -1, "", "", true},  // ended by a signal before it wrote anything
      {true, 1, "Not logged in\n", "", false},
      {true, 2, "", "error: unexpected argument\n", false},
      {true, 0, "", "", false},
  };
  for (const auto& r : rows) EXPECT_EQ(cannotRunHere(r.started, r.exit, r.out, r.err), r.cannotRun) << r.exit;
}

}  // namespace
}  // namespace zcb
