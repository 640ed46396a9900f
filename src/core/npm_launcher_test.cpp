#include "core/npm_launcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zcb {
namespace {

// The launchers as the writers produce them for a script with a plain
// "#!/usr/bin/env node" line (the Windows build's tests run launchers
// written by the packages themselves).
const std::string npmEarly =  // cmd-shim up to 4.0
    "@ECHO off\r\nSETLOCAL\r\nCALL :find_dp0\r\n\r\n"
    "IF EXIST \"%dp0%\\node.exe\" (\r\n  SET \"_prog=%dp0%\\node.exe\"\r\n) ELSE (\r\n  SET \"_prog=node\"\r\n"
    "  SET PATHEXT=%PATHEXT:;.JS;=;%\r\n)\r\n\r\n"
    "\"%_prog%\"  \"%dp0%\\node_modules\\@openai\\codex\\bin\\codex.js\" %*\r\n"
    "ENDLOCAL\r\nEXIT /b %errorlevel%\r\n:find_dp0\r\nSET dp0=%~dp0\r\nEXIT /b\r\n";
const std::string npmHead =
    "@ECHO off\r\nGOTO start\r\n:find_dp0\r\nSET dp0=%~dp0\r\nEXIT /b\r\n:start\r\nSETLOCAL\r\nCALL :find_dp0\r\n\r\n"
    "IF EXIST \"%dp0%\\node.exe\" (\r\n  SET \"_prog=%dp0%\\node.exe\"\r\n) ELSE (\r\n  SET \"_prog=node\"\r\n";
const std::string npm8 =  // 4.1 to 8.x
    npmHead + "  SET PATHEXT=%PATHEXT:;.JS;=;%\r\n)\r\n\r\n" +
    "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & \"%_prog%\"  "
    "\"%dp0%\\node_modules\\@openai\\codex\\bin\\codex.js\" %*\r\n";
const std::string npm9 =
    npmHead + ")\r\n\r\n" +
    "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & set PATHEXT=%PATHEXT:;.JS;=;% & \"%_prog%\"  "
    "\"%dp0%\\node_modules\\@openai\\codex\\bin\\codex.js\" %*\r\n";
const std::string pnpmRun = " \"%~dp0\\global\\5\\node_modules\\@bytedance\\doubao-cli\\bin\\doubao.js\" %*\r\n";
const std::string pnpm = "@SETLOCAL\r\n@IF EXIST \"%~dp0\\node.exe\" (\r\n  \"%~dp0\\node.exe\" " + pnpmRun +
                         ") ELSE (\r\n  @SET PATHEXT=%PATHEXT:;.JS;=;%\r\n  node " + pnpmRun + ")\r\n";
const std::string pnpmNodePath =
    "@SETLOCAL\r\n@IF NOT DEFINED NODE_PATH (\r\n  @SET \"NODE_PATH=C:\\p\\node_modules;C:\\q\"\r\n) ELSE (\r\n"
    "  @SET \"NODE_PATH=C:\\p\\node_modules;C:\\q;%NODE_PATH%\"\r\n)\r\n" +
    pnpm.substr(std::string("@SETLOCAL\r\n").size());

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(ReadNpmLauncher, ReadsTheScriptFromEveryWritersForm) {
  const std::string folder = R"(C:\Users\R&D\AppData\Roaming\npm)";
  const std::string codex = folder + R"(\node_modules\@openai\codex\bin\codex.js)";
  const std::string doubao = folder + R"(\global\5\node_modules\@bytedance\doubao-cli\bin\doubao.js)";
  struct row {
    const char* name;
    std::string text;
    std::string script;
    std::vector<std::string> nodeOptions;
    std::vector<std::string> scriptOptions;
    std::optional<std::string> nodePath;
  };
  const row rows[] = {
      {"npm up to 4.0", npmEarly, codex, {}, {}, {}},
      {"npm 4.1 to 8", npm8, codex, {}, {}, {}},
      {"npm 9", npm9, codex, {}, {}, {}},
      {"npm, line feeds only", replacedAll(npm9, "\r\n", "\n"), codex, {}, {}, {}},
      {"npm with node options", replaced(npm9, "\"%_prog%\"  ", "\"%_prog%\" --max-old-space-size=4096 --no-warnings "),
       codex, {"--max-old-space-size=4096", "--no-warnings"}, {}, {}},
      {"pnpm", pnpm, doubao, {}, {}, {}},
      {"pnpm with NODE_PATH", pnpmNodePath, doubao, {}, {}, R"(C:\p\node_modules;C:\q)"},
      {"pnpm with node options",
       replaced(replaced(pnpm, "node.exe\"  \"", "node.exe\" --x \""), "node  \"", "node --x \""), doubao, {"--x"}, {}, {}},
      {"pnpm with an absolute target", replacedAll(pnpm, "\"%~dp0\\global", "\"D:\\store"),
       R"(D:\store\5\node_modules\@bytedance\doubao-cli\bin\doubao.js)", {}, {}, {}},
  };
  for (const auto& r : rows) {
    const auto launcher = readNpmLauncher(r.text, folder);
    ASSERT_TRUE(launcher.has_value()) << r.name;
    EXPECT_EQ(launcher->script, r.script) << r.name;
    EXPECT_EQ(launcher->nodeOptions, r.nodeOptions) << r.name;
    EXPECT_EQ(launcher->scriptOptions, r.scriptOptions) << r.name;
    EXPECT_EQ(launcher->nodePath, r.nodePath) << r.name;
  }
  // pnpm's fixed options for the script come after it.
  const auto withOptions = readNpmLauncher(replacedAll(pnpm, "doubao.js\" %*", "doubao.js\" --a b %*"), folder);
  ASSERT_TRUE(withOptions.has_value());
  EXPECT_EQ(withOptions->scriptOptions, (std::vector<std::string>{"--a", "b"}));
}

// Anything but the writers' own lines is a launcher of the user's, which the
// interpreter runs as it stands.
TEST(ReadNpmLauncher, TakesNothingButTheWritersOwnLines) {
  const std::string folder = R"(C:\npm)";
  const std::pair<const char*, std::string> refused[] = {
      {"the user's own", "@\"C:\\tools\\codex.exe\" %*\r\n"},
      {"empty", ""},
      {"a command after the run", replaced(npm9, "codex.js\" %*", "codex.js\" %* & calc")},
      {"a line more", npm9 + "calc\r\n"},
      {"a line less", replaced(npm8, "SETLOCAL\r\n", "")},
      {"another program", replaced(npm9, "SET \"_prog=node\"", "SET \"_prog=python\"")},
      {"a variable set first", replaced(npm9, "CALL :find_dp0\r\n", "CALL :find_dp0\r\n@SET \"FOO=1\"\r\n")},
      {"an option the interpreter would expand", replaced(npm9, "\"%_prog%\"  ", "\"%_prog%\" --x=%TEMP% ")},
      {"an option with a caret", replaced(npm9, "\"%_prog%\"  ", "\"%_prog%\" a^b ")},
      {"no arguments passed on", replaced(npm9, "codex.js\" %*", "codex.js\"")},
      {"a target outside the launcher's folder", replaced(npm9, "\"%dp0%\\node_modules", "\"C:\\x\\node_modules")},
      {"an empty target", replaced(npm9, "\\node_modules\\@openai\\codex\\bin\\codex.js", "")},
      {"pnpm's two branches apart", replaced(pnpm, "node  \"%~dp0\\global", "node  \"%~dp0\\other")},
      {"pnpm's PATH line", replaced(pnpm, "@SETLOCAL\r\n", "@SETLOCAL\r\n@SET \"PATH=C:\\x:%PATH%\"\r\n")},
      {"pnpm's two NODE_PATH values apart", replaced(pnpmNodePath, "C:\\q;%NODE_PATH%", "C:\\r;%NODE_PATH%")},
      {"pnpm with a pinned node", "@SETLOCAL\r\n@\"C:\\node\\node.exe\"  \"%~dp0\\x.js\" %*\r\n"},
  };
  for (const auto& [name, text] : refused) EXPECT_FALSE(readNpmLauncher(text, folder).has_value()) << name;
}

TEST(LauncherNodePath, GoesBeforeAnInheritedOne) {
  EXPECT_EQ(launcherNodePath(R"(C:\p)", ""), R"(C:\p)");
  EXPECT_EQ(launcherNodePath(R"(C:\p)", R"(D:\mine)"), R"(C:\p;D:\mine)");
}

}  // namespace
}  // namespace zcb
