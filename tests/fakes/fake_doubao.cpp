// A fake Doubao CLI for the end-to-end tests, the same on every target. It
// knows the commands the host runs: "--version", "auth status", "model list",
// "prompt" (any run with -p), "delete" and "--export", and answers each with
// a plausible default. Variables change that:
//   FAKE_DOUBAO_SCENARIO  a JSON file {"commands": {"<command>": {...}}}
//                         whose entries may set "stdout", "stderr", "exit",
//                         "sleepMs", "lines", "lineDelayMs", "hang",
//                         "aliveFile", "grandchild", "session", "reply",
//                         "flood" ("stdout" or "stderr": writes without end)
//   FAKE_DOUBAO_RECORD    a file that gets one JSON line per invocation with
//                         the arguments, environment, directory and input
//   FAKE_DOUBAO_SESSIONS  a directory holding an empty file per session that
//                         a prompt created and no delete has removed yet
// A command's entry may be an array: the n-th run of the command takes the
// n-th element, and the last one repeats. An unknown command fails unless
// the scenario has an entry for its arguments joined by spaces.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "support/fake_cli.h"

namespace {

using namespace zcb;
using namespace zcb::testing;

// The commands the host runs besides a prompt, by their leading words.
const std::vector<std::string> knownCommands = {"--version", "auth status", "model list", "delete", "--export"};

// "prompt" for any run with -p, else the known command the arguments start
// with; an unknown one is named by all of its arguments.
std::string commandKey(const std::vector<std::string>& args) {
  if (std::find(args.begin() + 1, args.end(), "-p") != args.end()) return "prompt";
  std::string line;
  for (auto arg = args.begin() + 1; arg != args.end(); ++arg) line += (line.empty() ? "" : " ") + *arg;
  for (const auto& known : knownCommands) {
    if (line == known || line.starts_with(known + " ")) return known;
  }
  return line;
}

// The session a prompt creates unless its entry names another.
const std::string defaultSession = "sess-1";

std::string promptResult(const std::string& reply, const std::string& session) {
  std::string line = R"({"type":"result","result":)" + toJSON(reply);
  if (!session.empty()) line += R"(,"session_id":)" + toJSON(session);
  return line + R"(,"is_error":false})" + "\n";
}

const std::string defaultReply =
    "好的，结果如下：\n```json\n"
    R"({"title":"橘猫","zhPromptFull":"一只橘猫","enPromptFull":"An orange cat"})"
    "\n```";

const std::string defaultModels =
    R"({"type":"result","result":{"models":[)"
    R"({"id":"doubao-seed-1.6","name":"Doubao Seed 1.6","description":"Balanced model for everyday tasks",)"
    R"("efforts":["low","medium","high"],"default_effort":"medium"},)"
    R"({"id":"doubao-seed-1.6-thinking","name":"Doubao Seed 1.6 Thinking","description":"Deeper reasoning",)"
    R"("efforts":["low","medium","high"],"default_effort":"high"},)"
    R"({"id":"doubao-seed-1.6-flash","name":"Doubao Seed 1.6 Flash","description":"Fast answers",)"
    R"("efforts":["low"],"default_effort":"low"}]}})"
    "\n";

// The file standing for a session, or nothing when no directory is set.
std::optional<std::filesystem::path> sessionFile(const std::string& session) {
  const auto directory = variable("FAKE_DOUBAO_SESSIONS");
  if (!directory || session.empty()) return std::nullopt;
  return platform::pathFromUTF8(*directory) / platform::pathFromUTF8(session);
}

std::string defaultOutput(const std::string& key, const std::vector<std::string>& args, const json& entry) {
  if (key == "--version") return "doubao-cli 1.4.2\n";
  if (key == "auth status") return R"({"type":"result","result":{"logged_in":true,"user":"tester"}})" "\n";
  if (key == "model list") return defaultModels;
  if (key == "prompt") return promptResult(entry.value("reply", defaultReply), entry.value("session", defaultSession));
  if (key == "--export") {
    const std::string link = "https://images.example.com/" + (args.size() > 2 ? args[2] : "") + "/1.png";
    return R"({"type":"result","result":{"content":)" + toJSON(entry.value("reply", link)) + "}}\n";
  }
  return "";
}

int run(const std::vector<std::string>& args) {
  auto& out = platform::standardOutput();
  auto& err = platform::standardError();
  if (runAsGrandchild(args)) return 0;

  const std::string key = commandKey(args);
  // A prompt is read whole before anything is answered.
  const std::string input = key == "prompt" ? readAllInput() : "";
  // What the prompt's image file names can be read as: the working directory's files.
  std::vector<std::string> files;
  std::error_code error;
  if (key == "prompt") {
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::current_path(), error)) {
      files.push_back(platform::pathToUTF8(entry.path().filename()));
    }
  }
  std::ranges::sort(files);
  recordInvocation("FAKE_DOUBAO_RECORD", args, input, {{"files", files}});
  const json entry = scenarioEntry("FAKE_DOUBAO_SCENARIO", key);

  const bool known = key == "prompt" || std::ranges::find(knownCommands, key) != knownCommands.end();
  if (!known && entry.empty()) {
    write(err, "error: unknown command '" + key + "'\n");
    return 2;
  }
  const std::string aliveFile = entry.value("aliveFile", "");
  if (const int grandchild = entry.value("grandchild", 0); grandchild > 0) startGrandchild(grandchild, aliveFile);
  pause(std::chrono::milliseconds(entry.value("sleepMs", 0)), aliveFile);

  if (key == "prompt") {
    if (auto file = sessionFile(entry.value("session", defaultSession))) {
      std::filesystem::create_directories(file->parent_path());
      (void)platform::writeOwnerOnlyFile(*file, "");
    }
  } else if (key == "delete" && args.size() > 2) {
    if (auto file = sessionFile(args[2])) std::filesystem::remove(*file);
  }

  for (const auto& line : entry.value("lines", std::vector<std::string>{})) {
    write(out, line + "\n");
    pause(std::chrono::milliseconds(entry.value("lineDelayMs", 0)), aliveFile);
  }
  write(out, entry.value("stdout", defaultOutput(key, args, entry)));
  write(err, entry.value("stderr", ""));
  if (const std::string stream = entry.value("flood", ""); !stream.empty()) flood(stream == "stderr" ? err : out);
  if (entry.value("hang", false)) pause(std::chrono::minutes(10), aliveFile);
  return entry.value("exit", 0);
}

}  // namespace

int main(int argc, char** argv) { return zcb::testing::fakeMain("fake_doubao", argc, argv, run); }
