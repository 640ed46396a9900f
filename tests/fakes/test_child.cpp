// A child process for the process tests, the same on every target. It runs
// its arguments as a list of steps:
//   echo               copy standard input to standard output
//   out TEXT / err TEXT write TEXT to standard output / error
//   env NAME           write the variable's value (or "<unset>") and a newline
//   cwd                write the working directory and a newline
//   self               write this program's own path and a newline
//   sleep MS           sleep
//   grandchild MS      start a copy of itself, in this process's group, that
//                      sleeps MS holding this process's output; go on
//   args ...           write the remaining arguments as a JSON array and end
//   exit N             exit at once with status N, leaving any grandchild
//   hold PATH          open PATH for reading and keep it open to the end (on
//                      Windows that blocks a rename over it), then write "held"
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "core/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace {

using namespace zcb;

void write(platform::OutputStream& stream, std::string_view text) { (void)stream.write(std::span(text.data(), text.size())); }

std::string variable(std::string_view name) {
  for (const auto& entry : platform::environmentList()) {
    const auto equals = entry.find('=', 1);
    if (equals != std::string::npos && std::string_view(entry).substr(0, equals) == name) return entry.substr(equals + 1);
  }
  return "<unset>";
}

}  // namespace

int main(int argc, char** argv) {
  auto& out = platform::standardOutput();
  auto& err = platform::standardError();
  const auto args = platform::commandLineArguments(argc, argv);
  std::vector<std::ifstream> held;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& step = args[i];
    if (step == "echo") {
      char buffer[65536];
      while (true) {
        auto got = platform::standardInput().read(buffer);
        if (!got || *got == 0) break;
        write(out, std::string_view(buffer, *got));
      }
      continue;
    }
    if (step == "self") {
      write(out, platform::executablePath().value_or("<unknown>") + "\n");
      continue;
    }
    if (step == "args") {
      write(out, toJSON(json(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()))));
      return 0;
    }
    const std::string value = i + 1 < args.size() ? args[++i] : "";
    if (step == "out") {
      write(out, value);
    } else if (step == "err") {
      write(err, value);
    } else if (step == "env") {
      write(out, variable(value) + "\n");
    } else if (step == "cwd") {
      write(out, platform::pathToUTF8(std::filesystem::current_path()) + "\n");
    } else if (step == "hold") {
      held.emplace_back(platform::pathFromUTF8(value));
      write(out, held.back() ? "held\n" : "not held\n");
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(value)));
    } else if (step == "grandchild") {
      auto self = platform::executablePath();
      if (!self) return 3;
      auto started = platform::Process::start({
          .program = *self,
          .arguments = {"sleep", value},
          .environment = platform::environmentList(),
          .workingDirectory = {},
          .standardInput = platform::InputSource::empty(),
          .standardOutput = platform::OutputSink::inherit(),
          .standardError = platform::OutputSink::inherit(),
          .outputGrace = {},
          .ownProcessGroup = false,
          .endsWithParent = false,
      });
      if (!started) return 3;
      write(out, std::to_string(started->pid()) + "\n");
      // Never destroyed: the grandchild must outlive this process.
      new platform::Process(std::move(*started));
    } else if (step == "exit") {
      std::_Exit(std::stoi(value));
    } else {
      write(err, "test_child: unknown step " + step + "\n");
      return 2;
    }
  }
  return 0;
}
