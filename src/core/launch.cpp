#include "core/launch.h"

#include <filesystem>

#include "base/text.h"
#include "core/executables.h"
#include "core/npm_launcher.h"
#include "core/runner.h"
#include "platform/files.h"
#include "platform/search.h"

namespace zcb {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds treeKillLimit = 2s;
constexpr std::chrono::milliseconds treeKillGrace = 1s;
// npm's and pnpm's launchers are a few hundred bytes; a larger ".cmd" is the user's own.
constexpr std::size_t launcherReadLimit = 64 * 1024;

bool isBatchFile(std::string_view path) {
  const auto extension = toLowerASCII(fileExtension(path));
  return extension == ".cmd" || extension == ".bat";
}

// The folder part of a path written with either separator.
std::string_view folderOf(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool isFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// PATHEXT without ".JS", as the launcher leaves it before it looks for node:
// a script named node.js must not be taken for node itself.
std::string withoutScriptExtension(std::string_view pathExt) {
  std::string kept;
  while (!pathExt.empty()) {
    const auto end = pathExt.find(';');
    const auto entry = pathExt.substr(0, end);
    if (!entry.empty() && !equalFoldASCII(trimSpace(entry), ".js")) kept.append(kept.empty() ? "" : ";").append(entry);
    if (end == std::string_view::npos) break;
    pathExt.remove_prefix(end + 1);
  }
  return kept;
}

// Node as the launcher would find it: beside the launcher, on the search
// path, then where node's installer puts it.
std::optional<std::string> findNode(const environmentEntries& env, std::string_view launcherFolder) {
  if (const auto beside = platform::pathFromUTF8(launcherFolder) / "node.exe"; isFile(beside)) {
    return platform::pathToUTF8(beside);
  }
  const auto pathExt = withoutScriptExtension(environmentValue(env, "PATHEXT"));
  if (auto found = platform::findExecutable("node", environmentValue(env, "PATH"),
                                            pathExt.empty() ? ".com;.exe;.bat;.cmd" : pathExt)) {
    return platform::pathToUTF8(*found);
  }
  if (const auto installed = underVariable(env, "ProgramFiles", {"nodejs", "node.exe"});
      !installed.empty() && isFile(platform::pathFromUTF8(installed))) {
    return installed;
  }
  return std::nullopt;
}

// A program of the system's own: in the system's folder, else on the search
// path. Never the bare name, which Windows would look for in the current
// directory alone.
Result<std::string> systemProgram(const environmentEntries& env, std::string_view name) {
  if (const auto root = environmentValue(env, "SystemRoot"); !root.empty()) {
    return platform::pathToUTF8(platform::pathFromUTF8(root) / "System32" / platform::pathFromUTF8(name));
  }
  const auto found = platform::findExecutable(name, environmentValue(env, "PATH"), environmentValue(env, "PATHEXT"));
  if (!found) return failSystem(std::string(name) + " not found: SystemRoot is not set and it is not on the search path");
  return platform::pathToUTF8(*found);
}

}  // namespace

toolLauncher findToolLauncher(const environmentEntries& env, const std::string& executable, std::string_view system) {
  if (system != "windows" || !isBatchFile(executable)) return {.program = executable};
  const auto folder = folderOf(executable);
  const auto text = toLowerASCII(fileExtension(executable)) == ".cmd"
                        ? platform::readFileUpTo(platform::pathFromUTF8(executable), launcherReadLimit)
                        : Result<std::string>(std::string());
  const auto npm = text ? readNpmLauncher(*text, folder) : std::nullopt;
  if (!npm) return {.program = executable, .throughInterpreter = true};

  toolLauncher launcher{.program = {}, .leadingArguments = npm->nodeOptions, .nodePath = npm->nodePath};
  launcher.leadingArguments.push_back(npm->script);
  launcher.leadingArguments.insert(launcher.leadingArguments.end(), npm->scriptOptions.begin(), npm->scriptOptions.end());
  if (auto node = findNode(env, folder)) {
    launcher.program = std::move(*node);
    launcher.throughInterpreter = isBatchFile(launcher.program);
  } else {
    launcher.startError = "node.exe not found for the launcher " + executable;
  }
  return launcher;
}

toolCommand newToolCommand(const environmentEntries& host, const toolLauncher& launcher,
                           const std::vector<std::string>& arguments, environmentEntries environment,
                           std::string_view batchVariable) {
  std::vector<std::string> elements = launcher.leadingArguments;
  elements.insert(elements.end(), arguments.begin(), arguments.end());
  if (launcher.nodePath) {
    environment = setEnvironmentValue(environment, "NODE_PATH",
                                      launcherNodePath(*launcher.nodePath, environmentValue(environment, "NODE_PATH")));
  }
  toolCommand command{.process = {}, .batchCommand = std::nullopt, .startError = launcher.startError, .argumentError = {}};
  if (!launcher.throughInterpreter) {
    command.process.program = launcher.program;
    command.process.arguments = std::move(elements);
    command.process.environment = std::move(environment);
    return command;
  }

  // The interpreter reads the command line from the variable, so the path
  // and the arguments never reach its own command line. After a refused
  // element the line holds only the elements before it; nothing starts.
  elements.insert(elements.begin(), launcher.program);
  std::string line;
  for (const auto& element : elements) {
    if (element.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string::npos) {
      command.argumentError = "invalid Windows batch argument";
      break;
    }
    line.append(line.empty() ? "" : " ").append("\"").append(element).append("\"");
  }
  auto interpreter = Result<std::string>(environmentValue(host, "COMSPEC"));
  if (interpreter->empty()) interpreter = systemProgram(host, "cmd.exe");
  if (!interpreter && command.startError.empty()) command.startError = interpreter.error().text();
  command.process.program = interpreter.value_or("");
  command.process.arguments = {"/d", "/v:off", "/c", "%" + std::string(batchVariable) + "%"};
  command.process.environment = setEnvironmentValue(environment, batchVariable, line);
  command.process.stopAction = [host](std::int64_t pid) { killProcessTree(host, pid); };
  command.batchCommand = std::move(line);
  return command;
}

bool cannotRunHere(bool started, int exitCode, std::string_view standardOutput, std::string_view standardError) {
  return !started || (exitCode != 0 && standardOutput.empty() && standardError.empty());
}

void killProcessTree(const environmentEntries& host, std::int64_t pid) {
  const auto program = systemProgram(host, "taskkill.exe");
  if (!program) return;
  // A fresh context: the request's has already ended.
  (void)runChild(Context::background(),
                 {.process = {.program = *program,
                              .arguments = {"/pid", std::to_string(pid), "/t", "/f"},
                              .environment = host,
                              .outputGrace = treeKillGrace},
                  .timeout = treeKillLimit},
                 {});
}

}  // namespace zcb
