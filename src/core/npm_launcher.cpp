#include "core/npm_launcher.h"

#include <array>
#include <optional>
#include <span>

namespace zcb {

namespace {

// npm's cmd-shim up to 4.0 calls a subroutine written after the run line;
// from 4.1 on it comes first, and the run line leaves the interpreter
// without its "Terminate batch job?" question. 9.x moved the PATHEXT change
// onto that line.
constexpr std::array<std::string_view, 3> npmEarlyStart = {"@ECHO off", "SETLOCAL", "CALL :find_dp0"};
constexpr std::array<std::string_view, 8> npmStart = {
    "@ECHO off", "GOTO start", ":find_dp0", "SET dp0=%~dp0", "EXIT /b", ":start", "SETLOCAL", "CALL :find_dp0",
};
constexpr std::array<std::string_view, 4> npmChooseNode = {
    R"(IF EXIST "%dp0%\node.exe" ()",
    R"(  SET "_prog=%dp0%\node.exe")",
    ") ELSE (",
    R"(  SET "_prog=node")",
};
constexpr std::string_view npmPathExt = "  SET PATHEXT=%PATHEXT:;.JS;=;%";
constexpr std::string_view npmEarlyRun = R"("%_prog%" )";
constexpr std::string_view npmRun = R"(endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & "%_prog%" )";
constexpr std::string_view npm9Run =
    R"(endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & set PATHEXT=%PATHEXT:;.JS;=;% & "%_prog%" )";
constexpr std::array<std::string_view, 5> npmEarlyTail = {
    "ENDLOCAL", "EXIT /b %errorlevel%", ":find_dp0", "SET dp0=%~dp0", "EXIT /b",
};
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
constexpr std::string_view blockEnd = ")";
constexpr std::string_view pnpmFolder = R"(%~dp0\)";

// The launcher's lines read in order, each taken only when it is the one expected.
class lineReader {
 public:
  explicit lineReader(std::span<const std::string_view> lines) : lines_(lines) {}

  bool take(std::string_view line) {
    if (at_ == lines_.size() || lines_[at_] != line) return false;
    ++at_;
    return true;
  }
  bool take(std::span<const std::string_view> block) {
    const auto from = at_;
    for (const auto line : block) {
      if (!take(line)) {
        at_ = from;
        return false;
      }
    }
    return true;
  }
  // The rest of the next line after `prefix`.
  std::optional<std::string_view> takeAfter(std::string_view prefix) {
    if (at_ == lines_.size() || !lines_[at_].starts_with(prefix)) return std::nullopt;
    return lines_[at_++].substr(prefix.size());
  }
  [[nodiscard]] bool done() const { return at_ == lines_.size(); }

 private:
  std::span<const std::string_view> lines_;
  std::size_t at_ = 0;
};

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
  lineReader reader(lines);
  const bool early = reader.take(npmEarlyStart);
  if (!early && !reader.take(npmStart)) return std::nullopt;
  if (!reader.take("") || !reader.take(npmChooseNode)) return std::nullopt;
  const bool pathExtInBranch = reader.take(npmPathExt);
  if ((early && !pathExtInBranch) || !reader.take(blockEnd) || !reader.take("")) return std::nullopt;
  const auto rest = reader.takeAfter(early ? npmEarlyRun : pathExtInBranch ? npmRun : npm9Run);
  if (!rest || (early && !reader.take(npmEarlyTail)) || !reader.done()) return std::nullopt;
  auto run = readRunLine(*rest);
  if (!run || !run->scriptOptions.empty()) return std::nullopt;
  auto script = scriptOf(run->target, npmFolder, false, folder);
  if (!script) return std::nullopt;
  return npmLauncher{std::move(*script), std::move(run->nodeOptions), {}, std::nullopt};
}

std::optional<npmLauncher> readPnpm(std::span<const std::string_view> lines, std::string_view folder) {
  lineReader reader(lines);
  if (!reader.take(pnpmStart)) return std::nullopt;
  std::optional<std::string> nodePath;
  if (reader.take(pnpmNodePathStart)) {
    const auto first = reader.takeAfter(pnpmNodePathSet);
    if (!first || !first->ends_with('"') || first->substr(0, first->size() - 1).find('"') != std::string_view::npos) {
      return std::nullopt;
    }
    nodePath = std::string(first->substr(0, first->size() - 1));
    if (!reader.take(pnpmElse) || !reader.take(std::string(pnpmNodePathSet) + *nodePath + ";%NODE_PATH%\"") ||
        !reader.take(blockEnd)) {
      return std::nullopt;
    }
  }
  if (!reader.take(pnpmBesideStart)) return std::nullopt;
  const auto beside = reader.takeAfter(pnpmBesideRun);
  if (!beside || !reader.take(pnpmElse) || !reader.take(pnpmPathExt)) return std::nullopt;
  // Both branches start the same script the same way.
  const auto searched = reader.takeAfter(pnpmSearchRun);
  if (!searched || *searched != *beside || !reader.take(blockEnd) || !reader.done()) return std::nullopt;
  auto run = readRunLine(*beside);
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
