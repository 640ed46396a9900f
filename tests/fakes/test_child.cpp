// A child process for the process tests, portable to every target. It runs
// its arguments as a list of steps:
//   echo               copy standard input to standard output
//   out TEXT / err TEXT write TEXT to standard output / error
//   bytes N            write N bytes of 'x' to standard output
//   env NAME           write the variable's value and a newline
//   cwd                write the working directory and a newline
//   sleep MS           sleep
//   grandchild MS      start a copy of itself that sleeps MS while holding
//                      this process's standard output; write its pid and go on
//   exit N             exit at once with status N, leaving any grandchild
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  using namespace zcb;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (step == "echo") {
      char buffer[65536];
      auto& in = platform::standardInput();
      while (true) {
        auto got = in.read(buffer);
        if (!got || *got == 0) break;
        std::fwrite(buffer, 1, *got, stdout);
      }
      continue;
    }
    ++i;
    if (step == "out") {
      std::fputs(value.c_str(), stdout);
    } else if (step == "err") {
      std::fputs(value.c_str(), stderr);
    } else if (step == "bytes") {
      const std::string block(std::stoul(value), 'x');
      std::fwrite(block.data(), 1, block.size(), stdout);
    } else if (step == "env") {
      const char* found = std::getenv(value.c_str());
      std::printf("%s\n", found != nullptr ? found : "<unset>");
    } else if (step == "cwd") {
      std::printf("%s\n", std::filesystem::current_path().string().c_str());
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
      });
      if (!started) return 3;
      std::printf("%lld\n", static_cast<long long>(started->pid()));
      // Never destroyed: the grandchild must outlive this process.
      new platform::Process(std::move(*started));
    } else if (step == "exit") {
      std::fflush(nullptr);
      std::_Exit(std::stoi(value));
    } else {
      std::fprintf(stderr, "test_child: unknown step %s\n", step.c_str());
      return 2;
    }
  }
  return 0;
}
