#include "core/npm_launcher.h"

#include <array>
#include <span>

namespace zcb {

namespace {

// npm's cmd-shim, up to 4.0: the subroutine after the run line.
constexpr std::array<std::string_view, 11> npmEarlyHead = {
    "@ECHO off",
    "SETLOCAL",
    "CALL :find_dp0",
    "",
    R"(IF EXIST "%dp0%\node.exe" ()",
    R"(  SET "_prog=%dp0%\node.exe")",
    ") ELSE (",
    R"(  SET "_prog=node")",
    "  SET PATHEXT=%PATHEXT:;.JS;=;%",
    ")",
    "",
};
constexpr std::string_view npmEarlyRun = R"("%_prog%" )";
constexpr std::array<std::string_view, 5> npmEarlyTail = {
    "ENDLOCAL", "EXIT /b %errorlevel%", ":find_dp0", "SET dp0=%~dp0", "EXIT /b",
};

// From 4.1 on: the subroutine first, and a run line that leaves the
// interpreter without its "Terminate batch job?" question. 9.x moved the
// PATHEXT change onto that line.
constexpr std::array<std::string_view, 15> npmHead = {
    "@ECHO off",
    "GOTO start",
    ":find_dp0",
    "SET dp0=%~dp0",
    "EXIT /b",
    ":start",
    "SETLOCAL",
    "CALL :find_dp0",
    "",
    R"(IF EXIST "%dp0%\node.exe" ()",
    R"(  SET "_prog=%dp0%\node.exe")",
    ") ELSE (",
    R"(  SET "_prog=node")",
    "  SET PATHEXT=%PATHEXT:;.JS;=;%",
    ")",
};
constexpr std::size_t npmPathExtLine = 13;
constexpr std::string_view npmRun = R"(endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & "%_prog%" )";
constexpr std::string_view npm9Run =
    R"(endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & set PATHEXT=%PATHEXT:;.JS;=;% & "%_prog%" )";
constexpr std::string_view npmFolder = R"(%dp0%\)";

// pnpm's @zkochan/cmd-shim.
constexpr std::string_view pnpmStart = "@SETLOCAL";
constexpr std::string_view pnpmNodePathStart = "@IF NOT DEFINED NODE_PATH (";
constexpr std::string_view pnpmNodePathSet = R"(  @SET "NODE_PATH=)";
constexpr std::string_view pnpmBesideStart = R"(@IF EXIST "%~dp0\node.exe" ()";
constexpr std::string_view pnpmBesideRun = R"(  "%~dp0\node.exe" )";
constexpr std::string_view pnpmElse = ") ELSE (";
constexpr std::string_view pnpmPathExt = "  @SET PATHEXT=%PATHEXT:;.JS;=;%";
constexpr std::string_view pnpmSearchRun = "  node ";
constexpr std::string_view pnpmEnd = ")";
constexpr std::string_view pnpmFolder = R"(%~dp0\)";

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool matches(std::span<const std::string_view> lines, std::span<const std::string_view> expected) {
  return lines.size() >= expected.size() && std::equal(expected.begin(), expected.end(), lines.begin());
}

// An option written into a launcher as a bare word: nothing that the
// interpreter would read as anything but itself.
bool plainWord(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("-_=.,:/+@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "a b " as {"a", "b"}; nothing for a list that is not words each followed by one space.
std::optional<std::vector<std::string>> wordsBeforeSpaces(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos || !plainWord(text.substr(0, space))) return std::nullopt;
    words.emplace_back(text.substr(0, space));
    text.remove_prefix(space + 1);
  }
  return words;
}

bool absoluteWindowsPath(std::string_view path) {
  const bool drive = path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' &&
                     path[2] == '\\';
  return drive || path.starts_with(R"(\\)");
}

struct runLine {
  std::vector<std::string> nodeOptions;
  std::string target;  // as written between the quotes
  std::vector<std::string> scriptOptions;
};

// What follows the program on a run line: `<options> "<target>" <script options>%*`,
// the writers putting one space after each part, so that no options leave a
// space of their own.
std::optional<runLine> readRunLine(std::string_view rest) {
  const auto open = rest.find('"');
  if (open == std::string_view::npos || open == 0) return std::nullopt;
  auto options = wordsBeforeSpaces(rest.substr(0, open == 1 ? 0 : open));
  if (open == 1 ? rest[0] != ' ' : !options) return std::nullopt;
  const auto close = rest.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  auto tail = rest.substr(close + 1);
  if (!tail.starts_with(' ') || !tail.ends_with("%*")) return std::nullopt;
  auto scriptOptions = wordsBeforeSpaces(tail.substr(1, tail.size() - 3));
  if (!scriptOptions) return std::nullopt;
  return runLine{open == 1 ? std::vector<std::string>() : std::move(*options),
                 std::string(rest.substr(open + 1, close - open - 1)), std::move(*scriptOptions)};
}

std::string joinFolder(std::string_view folder, std::string_view relative) {
  std::string path(folder);
  if (!path.empty() && !path.ends_with('\\') && !path.ends_with('/')) path += '\\';
  return path + std::string(relative);
}

// The target relative to the launcher's folder token, or for pnpm an absolute one.
std::optional<std::string> scriptOf(std::string_view target, std::string_view folderToken, bool absoluteAllowed,
                                    std::string_view folder) {
  if (target.starts_with(folderToken)) {
    const auto relative = target.substr(folderToken.size());
    if (relative.empty() || relative.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    return joinFolder(folder, relative);
  }
  if (absoluteAllowed && absoluteWindowsPath(target)) return std::string(target);
  return std::nullopt;
}

std::optional<npmLauncher> readNpm(std::span<const std::string_view> lines, std::string_view folder) {
  std::optional<runLine> run;
  if (matches(lines, npmEarlyHead)) {
    const auto rest = lines.subspan(npmEarlyHead.size());
    if (rest.size() != 1 + npmEarlyTail.size() || !rest[0].starts_with(npmEarlyRun) ||
        !matches(rest.subspan(1), npmEarlyTail)) {
      return std::nullopt;
    }
    run = readRunLine(rest[0].substr(npmEarlyRun.size()));
  } else {
    const auto head = std::span(npmHead);
    if (matches(lines, head) && lines.size() == head.size() + 2 && lines[head.size()].empty() &&
        lines.back().starts_with(npmRun)) {
      run = readRunLine(lines.back().substr(npmRun.size()));
    } else {
      // 9.x: the head without its PATHEXT line.
      if (!matches(lines, head.first(npmPathExtLine)) || lines.size() != head.size() + 1 ||
          !matches(lines.subspan(npmPathExtLine), head.subspan(npmPathExtLine + 1)) ||
          !lines[head.size() - 1].empty() || !lines.back().starts_with(npm9Run)) {
        return std::nullopt;
      }
      run = readRunLine(lines.back().substr(npm9Run.size()));
    }
  }
  if (!run || !run->scriptOptions.empty()) return std::nullopt;
  auto script = scriptOf(run->target, npmFolder, false, folder);
  if (!script) return std::nullopt;
  return npmLauncher{std::move(*script), std::move(run->nodeOptions), {}, std::nullopt};
}

std::optional<npmLauncher> readPnpm(std::span<const std::string_view> lines, std::string_view folder) {
  if (lines.empty() || lines[0] != pnpmStart) return std::nullopt;
  lines = lines.subspan(1);
  std::optional<std::string> nodePath;
  if (!lines.empty() && lines[0] == pnpmNodePathStart) {
    if (lines.size() < 5 || !lines[1].starts_with(pnpmNodePathSet) || !lines[1].ends_with('"') ||
        lines[2] != pnpmElse || lines[4] != pnpmEnd) {
      return std::nullopt;
    }
    const auto value = lines[1].substr(pnpmNodePathSet.size(), lines[1].size() - pnpmNodePathSet.size() - 1);
    if (value.find('"') != std::string_view::npos ||
        lines[3] != std::string(pnpmNodePathSet) + std::string(value) + ";%NODE_PATH%\"") {
      return std::nullopt;
    }
    nodePath = std::string(value);
    lines = lines.subspan(5);
  }
  if (lines.size() != 6 || lines[0] != pnpmBesideStart || !lines[1].starts_with(pnpmBesideRun) || lines[2] != pnpmElse ||
      lines[3] != pnpmPathExt || !lines[4].starts_with(pnpmSearchRun) || lines[5] != pnpmEnd) {
    return std::nullopt;
  }
  // Both branches start the same script the same way.
  const auto rest = lines[1].substr(pnpmBesideRun.size());
  if (rest != lines[4].substr(pnpmSearchRun.size())) return std::nullopt;
  auto run = readRunLine(rest);
  if (!run) return std::nullopt;
  auto script = scriptOf(run->target, pnpmFolder, true, folder);
  if (!script) return std::nullopt;
  return npmLauncher{std::move(*script), std::move(run->nodeOptions), std::move(run->scriptOptions), std::move(nodePath)};
}

}  // namespace

std::optional<npmLauncher> readNpmLauncher(std::string_view text, std::string_view folder) {
  const auto lines = linesOf(text);
  if (auto npm = readNpm(lines, folder)) return npm;
  return readPnpm(lines, folder);
}

std::string launcherNodePath(std::string_view nodePath, std::string_view inherited) {
  if (inherited.empty()) return std::string(nodePath);
  return std::string(nodePath) + ";" + std::string(inherited);
}

}  // namespace zcb
