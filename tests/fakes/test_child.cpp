// A child process for the process tests, the same on every target. It runs
// its arguments as a list of steps:
//   echo               copy standard input to standard output
//   out TEXT / err TEXT write TEXT to standard output / error
//   frame TEXT         write TEXT to standard output as one native-messaging frame
//   hex DIGITS         write the bytes the hexadecimal DIGITS spell to standard output
//   env NAME           write the variable's value (or "<unset>") and a newline
//   cwd                write the working directory and a newline
//   self               write this program's own path and a newline
//   sleep MS           sleep
//   grandchild MS      start a copy of itself, in this process's group, that
//                      sleeps MS holding this process's output; go on
//   marker PATH MS     the same with a copy that runs "mark PATH MS" and
//                      holds no output of this process's
//   mark PATH MS       for MS, append a byte to PATH every 20 ms
//   await PATH         wait until PATH exists (at most 20 s)
//   flood              write to standard output without end, until a write fails
//   args ...           write the remaining arguments as a JSON array and end
//   exit N             exit at once with status N, leaving any grandchild
//   errormode          write the system's error mode (Windows) and a newline
//   scan DIR MS        as a virus scanner does: open each file in DIR, and
//                      each that appears there later, once, for reading without
//                      sharing its deletion (on Windows a rename or replace of it
//                      fails meanwhile), and keep it open for MS; write "held
//                      NAME" for each and "watching" once DIR was first read;
//                      never ends
// Started without arguments, it runs the steps appended to its own file
// (support/programs.h), if any: a copy with steps is a payload for updates.
// With TEST_CHILD_RUN_RECORD set it first appends a line to that file: a copy
// under the name of a program that must never run tells that it ran.
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "core/framing.h"
#include "core/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/programs.h"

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

// Appends to `path` every 20 ms for `length`: a test tells a live process
// from a stopped one by the file's growth.
void mark(const std::string& path, std::chrono::milliseconds length) {
  const auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until) {
    std::ofstream(platform::pathFromUTF8(path), std::ios::app | std::ios::binary) << '.';
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The last `limit` bytes of this program's file, or nothing. On Windows the
// file is read sharing its deletion: an update runs it while holding it so.
std::string ownTail(std::size_t limit) {
  const auto self = platform::executablePath();
  if (!self) return {};
  const auto path = platform::pathFromUTF8(*self);
#ifdef _WIN32
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  LARGE_INTEGER size{};
  std::string tail;
  if (::GetFileSizeEx(file, &size)) {
    const auto start = std::max<LONGLONG>(0, size.QuadPart - static_cast<LONGLONG>(limit));
    tail.resize(static_cast<std::size_t>(size.QuadPart - start));
    LARGE_INTEGER at{};
    at.QuadPart = start;
    DWORD got = 0;
    if (!::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) ||
        !::ReadFile(file, tail.data(), static_cast<DWORD>(tail.size()), &got, nullptr)) {
      got = 0;
    }
    tail.resize(got);
  }
  ::CloseHandle(file);
  return tail;
#else
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const auto size = static_cast<std::streamoff>(in.tellg());
  const std::streamoff start = std::max<std::streamoff>(0, size - static_cast<std::streamoff>(limit));
  in.seekg(start);
  std::string tail(static_cast<std::size_t>(size - start), '\0');
  if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) return {};
  return tail;
#endif
}

// The steps between the last two markers when this program's file ends with
// one; none otherwise.
std::vector<std::string> appendedSteps() {
  using zcb::testing::appendedStepsMarker;
  std::string tail = ownTail(65536);
  if (!tail.ends_with(appendedStepsMarker)) return {};
  tail.resize(tail.size() - appendedStepsMarker.size());
  const auto opening = tail.rfind(appendedStepsMarker);
  if (opening == std::string::npos) return {};
  std::vector<std::string> steps;
  std::string_view rest = std::string_view(tail).substr(opening + appendedStepsMarker.size());
  for (auto end = rest.find('\0'); end != std::string_view::npos; end = rest.find('\0')) {
    steps.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return steps;
}

// Opens files as a virus scanner looks at them; see "scan" above. The C++
// streams of the Windows build share reading and writing, not deletion.
[[noreturn]] void scan(const std::string& directory, std::chrono::milliseconds length) {
  using clock = std::chrono::steady_clock;
  std::set<std::string> seen;
  std::vector<std::pair<std::ifstream, clock::time_point>> open;
  const auto none = [](const std::filesystem::path&) { return false; };
  for (bool first = true;; first = false) {
    for (const auto& entry : platform::listDirectory(platform::pathFromUTF8(directory), none)) {
      const auto name = platform::pathToUTF8(entry.name);
      if (entry.isDirectory || seen.contains(name)) continue;
      std::ifstream file(platform::pathFromUTF8(directory) / entry.name, std::ios::binary);
      if (!file) continue;  // its writer lets in only those that share its deletion: next time
      seen.insert(name);
      open.emplace_back(std::move(file), clock::now() + length);
      write(platform::standardOutput(), "held " + name + "\n");
    }
    if (first) write(platform::standardOutput(), "watching\n");
    std::erase_if(open, [](const auto& held) { return clock::now() >= held.second; });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A copy of this program in this process's group, as a tool's helper; its
// ID goes to standard output. Never destroyed: it must outlive this process.
bool startCopy(std::vector<std::string> steps, platform::OutputSink output) {
  auto self = platform::executablePath();
  if (!self) return false;
  auto started = platform::Process::start({
      .program = *self,
      .arguments = std::move(steps),
      .environment = platform::environmentList(),
      .workingDirectory = {},
      .standardInput = platform::InputSource::empty(),
      .standardOutput = output,
      .standardError = output,
      .outputGrace = {},
      .ownProcessGroup = false,
      .endsWithParent = false,
  });
  if (!started) return false;
  write(platform::standardOutput(), std::to_string(started->pid()) + "\n");
  new platform::Process(std::move(*started));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto& out = platform::standardOutput();
  auto& err = platform::standardError();
  auto args = platform::commandLineArguments(argc, argv);
  if (const auto record = variable("TEST_CHILD_RUN_RECORD"); record != "<unset>") {
    std::ofstream(platform::pathFromUTF8(record), std::ios::app | std::ios::binary)
        << platform::executablePath().value_or("?") << '\n';
  }
  if (args.size() == 1) std::ranges::move(appendedSteps(), std::back_inserter(args));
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
    if (step == "errormode") {
#ifdef _WIN32
      write(out, std::to_string(::GetErrorMode()) + "\n");
#endif
      continue;
    }
    if (step == "self") {
      write(out, platform::executablePath().value_or("<unknown>") + "\n");
      continue;
    }
    if (step == "flood") {
      const std::string block(65536, 'x');
      while (out.write(std::span(block.data(), block.size()))) {
      }
      return 0;
    }
    if (step == "mark" || step == "marker") {
      if (i + 2 >= args.size()) return 2;
      const std::string path = args[++i];
      const int length = std::stoi(args[++i]);
      if (step == "mark") {
        mark(path, std::chrono::milliseconds(length));
      } else if (!startCopy({"mark", path, std::to_string(length)}, platform::OutputSink::discard())) {
        return 3;
      }
      continue;
    }
    if (step == "scan") {
      if (i + 2 >= args.size()) return 2;
      const std::string directory = args[++i];
      scan(directory, std::chrono::milliseconds(std::stoi(args[++i])));
    }
    if (step == "args") {
      write(out, toJSON(json(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()))));
      return 0;
    }
    const std::string value = i + 1 < args.size() ? args[++i] : "";
    if (step == "out") {
      write(out, value);
    } else if (step == "frame") {
      write(out, encodeFrame(value));
    } else if (step == "hex") {
      std::string bytes;
      for (std::size_t at = 0; at + 1 < value.size(); at += 2) {
        bytes.push_back(static_cast<char>(std::stoi(value.substr(at, 2), nullptr, 16)));
      }
      write(out, bytes);
    } else if (step == "err") {
      write(err, value);
    } else if (step == "env") {
      write(out, variable(value) + "\n");
    } else if (step == "cwd") {
      write(out, platform::pathToUTF8(std::filesystem::current_path()) + "\n");
    } else if (step == "await") {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      std::error_code error;
      while (!std::filesystem::exists(platform::pathFromUTF8(value), error) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(value)));
    } else if (step == "grandchild") {
      if (!startCopy({"sleep", value}, platform::OutputSink::inherit())) return 3;
    } else if (step == "exit") {
      std::_Exit(std::stoi(value));
    } else {
      write(err, "test_child: unknown step " + step + "\n");
      return 2;
    }
  }
  return 0;
}
