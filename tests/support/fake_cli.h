// Pieces shared by the fake command-line tools that the end-to-end tests
// drive: output, the environment, input, scenario files, the invocation
// record and copies of the running program.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "platform/system.h"

namespace zcb::testing {

inline void write(platform::OutputStream& stream, std::string_view text) {
  (void)stream.write(std::span(text.data(), text.size()));
}

inline std::optional<std::string> variable(std::string_view name) {
  for (const auto& entry : platform::environmentList()) {
    const auto equals = entry.find('=', 1);
    if (equals != std::string::npos && std::string_view(entry).substr(0, equals) == name) return entry.substr(equals + 1);
  }
  return std::nullopt;
}

inline std::string readAllInput() {
  std::string text;
  char buffer[65536];
  while (true) {
    auto got = platform::standardInput().read(buffer);
    if (!got || *got == 0) return text;
    text.append(buffer, *got);
  }
}

// Sleeps, leaving a trace in `aliveFile` so that a test can tell a live
// process from one that was stopped.
inline void pause(std::chrono::milliseconds length, const std::string& aliveFile) {
  const auto until = std::chrono::steady_clock::now() + length;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    if (!aliveFile.empty()) std::ofstream(platform::pathFromUTF8(aliveFile), std::ios::app | std::ios::binary) << '.';
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20), until - now));
  }
}

// Which run of `key` this is, from 0, counted in a file beside the scenario.
// A `native` child started by a launcher takes its launcher's run.
inline std::size_t nextRun(const std::string& scenarioPath, const std::string& key, bool native) {
  std::string name;
  for (char c : key) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  const auto counter = platform::pathFromUTF8(scenarioPath + "." + name + ".runs");
  const std::size_t runs = platform::readFile(counter).value_or("").size();
  if (native) return runs == 0 ? 0 : runs - 1;
  std::ofstream(counter, std::ios::app | std::ios::binary) << '.';
  return runs;
}

// The entry for `key` in the scenario file that `scenarioVariable` names,
// {"commands": {"<key>": entry}}; an empty object when there is none. An
// array entry gives its n-th element to the n-th run, and the last repeats.
// A broken file throws: the fake reports it rather than answer by default.
inline json scenarioEntry(std::string_view scenarioVariable, const std::string& key, bool native = false) {
  const auto scenarioPath = variable(scenarioVariable);
  if (!scenarioPath) return json::object();
  const auto text = platform::readFile(platform::pathFromUTF8(*scenarioPath));
  if (!text) return json::object();
  const json scenario = json::parse(*text);
  json entry = json::object();
  if (scenario.contains("commands") && scenario["commands"].contains(key)) entry = scenario["commands"][key];
  if (entry.is_array() && !entry.empty()) {
    entry = entry.at(std::min(nextRun(*scenarioPath, key, native), entry.size() - 1));
  }
  return entry;
}

// Appends a JSON line for this invocation to the file that `recordVariable`
// names, when it is set: the arguments without the program name, the
// environment, the working directory, the input read and `extra` members.
inline void recordInvocation(std::string_view recordVariable, const std::vector<std::string>& args,
                             const std::string& input, const json& extra = json::object()) {
  const auto record = variable(recordVariable);
  if (!record) return;
  json line = {
      {"args", std::vector<std::string>(args.begin() + 1, args.end())},
      {"env", platform::environmentList()},
      {"cwd", platform::pathToUTF8(std::filesystem::current_path())},
      {"stdin", input},
  };
  line.update(extra);
  std::ofstream(platform::pathFromUTF8(*record), std::ios::app | std::ios::binary) << toJSON(line) << '\n';
}

// Starts this program again in this process's group, writing to this
// process's own outputs, as a tool's helper processes do.
inline Result<platform::Process> startSelf(std::vector<std::string> arguments, std::vector<std::string> environment,
                                           platform::InputSource input) {
  auto self = platform::executablePath();
  if (!self) return fail(self.error());
  return platform::Process::start({
      .program = *self,
      .arguments = std::move(arguments),
      .environment = std::move(environment),
      .workingDirectory = {},
      .standardInput = std::move(input),
      .standardOutput = platform::OutputSink::inherit(),
      .standardError = platform::OutputSink::inherit(),
      .outputGrace = {},
      .ownProcessGroup = false,
      .endsWithParent = false,
  });
}

// Started by a fake's "grandchild": sleeps holding its parent's outputs open.
inline constexpr std::string_view sleepCommand = "--fake-sleep";

// Starts a copy of this program in our group that keeps our outputs open for
// `length` ms, as a tool's leftover helper would, marking `aliveFile` +
// ".grandchild" while it lives. It must outlive us, so the handle is never
// destroyed.
inline void startGrandchild(int length, const std::string& aliveFile) {
  std::vector<std::string> arguments = {std::string(sleepCommand), std::to_string(length)};
  if (!aliveFile.empty()) arguments.push_back(aliveFile + ".grandchild");
  auto started = startSelf(std::move(arguments), platform::environmentList(), platform::InputSource::empty());
  if (started) new platform::Process(std::move(*started));
}

// The grandchild's whole life; true when `args` ask for it.
inline bool runAsGrandchild(const std::vector<std::string>& args) {
  if (args.size() < 3 || args[1] != sleepCommand) return false;
  pause(std::chrono::milliseconds(std::stoi(args[2])), args.size() > 3 ? args[3] : "");
  return true;
}

// Writes without end, as a runaway tool would, until the reader goes away.
inline void flood(platform::OutputStream& stream) {
  const std::string block(64 * 1024, 'x');
  while (stream.write(std::span(block.data(), block.size()))) {
  }
}

// A fake's main: like the real CLIs, a reader that goes away makes a write
// fail, not the process end; a broken scenario file is reported, not an abort.
template <class Run>
int fakeMain(std::string_view name, int argc, char** argv, const Run& run) {
  platform::prepareStandardStreams();
  try {
    return run(platform::commandLineArguments(argc, argv));
  } catch (const std::exception& error) {
    write(platform::standardError(), std::string(name) + ": " + error.what() + "\n");
    return 3;
  }
}

}  // namespace zcb::testing
