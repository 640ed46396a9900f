// Stands in for node.exe in the tests of npm's and pnpm's launchers, the
// same on every target: `node [--option ...] SCRIPT [ARG ...]` reads SCRIPT,
// whose line "zcb-fake-tool: PATH" names the fake CLI the script stands for,
// and runs PATH with the ARGs in this process's group, with this process's
// input and outputs, as node runs a CLI's script; then exits with its status.
// Variables:
//   FAKE_NODE_RECORD  a file that gets one JSON line per invocation with the
//                     arguments (without the program name)
//   FAKE_NODE_ALIVE   a file that grows while this process lives
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "support/fake_cli.h"

namespace {

using namespace zcb;
using namespace zcb::testing;

constexpr std::string_view toolMarker = "zcb-fake-tool: ";

std::string toolOf(const std::string& script) {
  const auto text = platform::readFileUpTo(platform::pathFromUTF8(script), 64 * 1024);
  if (!text) return {};
  const auto at = text->find(toolMarker);
  if (at == std::string::npos) return {};
  const auto end = text->find_first_of("\r\n", at);
  return text->substr(at + toolMarker.size(), end == std::string::npos ? std::string::npos : end - at - toolMarker.size());
}

int run(const std::vector<std::string>& args) {
  recordInvocation("FAKE_NODE_RECORD", args, "");
  std::size_t script = 1;
  while (script < args.size() && args[script].starts_with("--")) ++script;
  if (script == args.size()) {
    write(platform::standardError(), "fake_node: no script\n");
    return 9;
  }
  const auto tool = toolOf(args[script]);
  if (tool.empty()) {
    write(platform::standardError(), "fake_node: cannot find module '" + args[script] + "'\n");
    return 1;
  }

  std::atomic<bool> done = false;
  std::thread alive([&] {
    const auto mark = variable("FAKE_NODE_ALIVE");
    while (mark && !done) {
      std::ofstream(platform::pathFromUTF8(*mark), std::ios::app | std::ios::binary) << '.';
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Node hands the script its own input; the fake CLI gets the same bytes.
  auto started = platform::Process::start({
      .program = tool,
      .arguments = std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(script) + 1, args.end()),
      .environment = platform::environmentList(),
      .standardInput = platform::InputSource::memory(readAllInput()),
      .standardOutput = platform::OutputSink::inherit(),
      .standardError = platform::OutputSink::inherit(),
      .outputGrace = {},
      .ownProcessGroup = false,
  });
  int status = 1;
  if (started) {
    auto outcome = started->wait();
    status = outcome && outcome->exitCode >= 0 ? outcome->exitCode : 1;
  }
  done = true;
  alive.join();
  return status;
}

}  // namespace

int main(int argc, char** argv) { return zcb::testing::fakeMain("fake_node", argc, argv, run); }
