// A fake Codex CLI for the end-to-end tests, the same on every target. Each
// command answers with the recorded output of the real CLI found in
// codex-cli-0.177.3 beside this program. Variables change that:
//   FAKE_CODEX_SCENARIO  a JSON file {"commands": {"<command>": {...}}} whose
//                        entries may set "fixture", "stdout", "stderr",
//                        "exit", "sleepMs", "hang", "launcher", "aliveFile",
//                        "grandchild" (ms: a helper left holding the outputs,
//                        marking aliveFile + ".grandchild"), "flood"
//                        ("stdout" or "stderr": writes without end),
//                        "laterMs" with "laterStdout" and "laterStderr"
//                        (written that long after the first output, as a
//                        CLI whose network came back goes on)
//   FAKE_CODEX_RECORD    a file that gets one JSON line per invocation with
//                        the arguments, environment, directory and input
//   FAKE_CODEX_NATIVE    set by the launcher form for the child it starts
// A command's entry may be an array: the n-th run of the command takes the
// n-th element, and the last one repeats. An exec entry's "images" list
// writes generated images as the real CLI does, under
// $CODEX_HOME/generated_images/<dir>/<name>: each {"dir", "name", "format"
// ("png", "jpeg", "webp", "gif" or "none"), "size", "ageMs"}, where "ageMs"
// dates the file back. The content is `imageBytes` of tests/support.
// `exec` parses its options as the real CLI does (`--image` takes several
// values, so a "-" after `--image FILE` is one more image), creates the
// --output-last-message file empty at its start, and may then write
// "lastMessage" into it or, with "removeLastMessage", leave none.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "core/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "support/fake_cli.h"
#include "support/images.h"

namespace {

using namespace zcb;
using namespace zcb::testing;

// The real CLI's global options that take a value; the value must not be
// mistaken for the subcommand.
const std::set<std::string, std::less<>> optionsWithValue = {
    "-c", "--config", "--enable", "--disable", "--remote", "--remote-auth-token-env", "--env", "-m", "--model",
    "--local-provider", "-p", "--profile", "-s", "--sandbox", "-C", "--cd", "--add-dir", "-a", "--ask-for-approval",
};

// "exec" for `-a never exec --json -`, "login status", "--version",
// "exec --help": the words that name the command, without its options.
std::string commandKey(const std::vector<std::string>& args) {
  std::size_t i = 1;
  while (i + 1 < args.size() && args[i].starts_with("-")) i += optionsWithValue.contains(args[i]) ? 2 : 1;
  std::string key;
  for (; i < args.size() && !args[i].starts_with("-"); ++i) key += (key.empty() ? "" : " ") + args[i];
  // A lone final long option is a command of its own.
  if (i + 1 == args.size() && args[i].starts_with("--")) key += (key.empty() ? "" : " ") + args[i];
  return key;
}

const std::map<std::string, std::string, std::less<>> defaultFixtures = {
    {"--version", "version"},
    {"--help", "help"},
    {"exec --help", "exec_help"},
    {"features list", "features_list"},
    {"login status", "login_status_not_logged_in"},
    {"debug models", "debug_models"},
    {"exec", "exec_json_not_logged_in"},
};

struct execOptions {
  std::vector<std::string> images;
  std::string lastMessagePath;
};

execOptions parseExec(const std::vector<std::string>& args) {
  static const std::set<std::string, std::less<>> withValue = {
      "--color", "--sandbox", "-s", "-C", "--cd", "--output-last-message", "-o", "--model", "-m",
      "--output-schema", "-c", "--config", "-p", "--profile", "--add-dir", "--enable", "--disable"};
  execOptions options;
  auto it = std::find(args.begin(), args.end(), "exec");
  if (it == args.end()) return options;
  for (++it; it != args.end(); ++it) {
    const std::string& arg = *it;
    if (arg.starts_with("--image=")) {
      options.images.push_back(arg.substr(8));
    } else if (arg == "--image" || arg == "-i") {
      // Every following value belongs to the option; a lone "-" is a value too.
      while (it + 1 != args.end() && (!(it + 1)->starts_with("-") || *(it + 1) == "-")) options.images.push_back(*++it);
    } else if (arg == "--output-last-message" || arg == "-o") {
      if (it + 1 != args.end()) options.lastMessagePath = *++it;
    } else if (withValue.contains(arg)) {
      if (it + 1 != args.end()) ++it;
    }
  }
  return options;
}

std::filesystem::path codexHomeDirectory() {
  if (auto home = variable("CODEX_HOME"); home && !home->empty()) return platform::pathFromUTF8(*home);
  return platform::pathFromUTF8(platform::homeDirectory().value_or(".")) / ".codex";
}

void writeGeneratedImages(const json& images) {
  for (const auto& image : images) {
    const auto dir = codexHomeDirectory() / "generated_images" / platform::pathFromUTF8(image.value("dir", ""));
    std::filesystem::create_directories(dir);
    const auto path = dir / platform::pathFromUTF8(image.at("name").get<std::string>());
    const auto bytes = testing::imageBytes(image.value("format", "png"), image.value("size", 64),
                                           image.at("name").get<std::string>());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (const auto age = image.value("ageMs", 0); age != 0) {
      std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::milliseconds(age));
    }
  }
}

// Starts this program again as the native child, as the npm launcher does,
// and passes its exit status on.
int runAsLauncher(const std::vector<std::string>& args, std::optional<std::string> input) {
  auto environment = platform::environmentList();
  std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("FAKE_CODEX_NATIVE="); });
  environment.push_back("FAKE_CODEX_NATIVE=1");
  // The input was already read here; the child gets the same bytes.
  auto started = startSelf(std::vector<std::string>(args.begin() + 1, args.end()), std::move(environment),
                           input ? platform::InputSource::memory(std::move(*input)) : platform::InputSource::empty());
  if (!started) return 3;
  auto outcome = started->wait();
  if (!outcome || outcome->exitCode < 0) return 1;
  return outcome->exitCode;
}

int run(const std::vector<std::string>& args) {
  auto& err = platform::standardError();
  if (runAsGrandchild(args)) return 0;
  const std::string key = commandKey(args);
  const bool native = variable("FAKE_CODEX_NATIVE") == "1";

  // The exec form reads its prompt from standard input before it answers.
  std::optional<std::string> input;
  if (args.size() > 1 && args.back() == "-") input = readAllInput();

  const auto exec = key == "exec" ? parseExec(args) : execOptions{};
  std::vector<bool> imagesFound;
  for (const auto& image : exec.images) imagesFound.push_back(std::filesystem::is_regular_file(platform::pathFromUTF8(image)));
  if (!native) {
    recordInvocation("FAKE_CODEX_RECORD", args, input.value_or(""), {{"images", exec.images}, {"imagesFound", imagesFound}});
  }
  const json entry = scenarioEntry("FAKE_CODEX_SCENARIO", key, native);

  const auto known = defaultFixtures.find(key);
  if (known == defaultFixtures.end() && entry.empty()) {
    write(err, "error: unrecognized subcommand '" + key + "'\n");
    return 2;
  }
  if (entry.value("launcher", false) && !native) return runAsLauncher(args, std::move(input));

  std::string stdoutText, stderrText;
  int exitCode = 0;
  const std::string fixture = entry.value("fixture", known != defaultFixtures.end() ? known->second : "");
  if (!fixture.empty()) {
    const auto directory = platform::pathFromUTF8(platform::executablePath().value_or("")).parent_path() / "codex-cli-0.177.3";
    auto out = platform::readFile(directory / (fixture + ".stdout"));
    auto errText = platform::readFile(directory / (fixture + ".stderr"));
    auto rc = platform::readFile(directory / (fixture + ".rc"));
    if (!out || !errText || !rc) {
      write(err, "fake_codex: no recorded fixture " + fixture + " in " + platform::pathToUTF8(directory) + "\n");
      return 3;
    }
    stdoutText = std::move(*out);
    stderrText = std::move(*errText);
    exitCode = std::stoi(std::string(trimSpace(*rc)));
  }
  stdoutText = entry.value("stdout", stdoutText);
  stderrText = entry.value("stderr", stderrText);
  exitCode = entry.value("exit", exitCode);
  const std::string aliveFile = entry.value("aliveFile", "");
  if (const int grandchild = entry.value("grandchild", 0); grandchild > 0) startGrandchild(grandchild, aliveFile);

  const auto lastMessage = platform::pathFromUTF8(exec.lastMessagePath);
  if (!exec.lastMessagePath.empty()) (void)platform::writeOwnerOnlyFile(lastMessage, "");
  pause(std::chrono::milliseconds(entry.value("sleepMs", 0)), aliveFile);
  write(platform::standardOutput(), stdoutText);
  write(err, stderrText);
  if (entry.contains("laterMs")) {
    pause(std::chrono::milliseconds(entry["laterMs"].get<int>()), aliveFile);
    write(platform::standardOutput(), entry.value("laterStdout", ""));
    write(err, entry.value("laterStderr", ""));
  }
  if (const std::string stream = entry.value("flood", ""); !stream.empty()) {
    flood(stream == "stderr" ? err : platform::standardOutput());
  }
  if (entry.contains("images")) writeGeneratedImages(entry["images"]);
  if (!exec.lastMessagePath.empty()) {
    if (entry.contains("lastMessage")) (void)platform::writeOwnerOnlyFile(lastMessage, entry["lastMessage"].get<std::string>());
    if (entry.value("removeLastMessage", false)) std::filesystem::remove(lastMessage);
  }
  if (entry.value("hang", false)) pause(std::chrono::minutes(10), aliveFile);
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) { return zcb::testing::fakeMain("fake_codex", argc, argv, run); }
