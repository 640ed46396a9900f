// Throughput of the event summary over a 100 MiB event log, and how much the
// process's peak memory grew while reading it (the log is never held whole).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "codex/events.h"
#include "platform/files.h"

namespace {

// Peak resident memory in KiB, from the kernel's account of this process.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main() {
  auto dir = zcb::platform::TempDirectory::create("zarvelo-codex-bench-");
  if (!dir) return 1;
  const auto log = dir->path() / "codex-stdout.log";
  constexpr std::size_t target = 100u << 20;
  std::size_t written = 0;
  {
    // Written piece by piece so that the log itself never sits in memory.
    std::ofstream out(log, std::ios::binary);
    out << R"({"type":"thread.started","thread_id":"thr_bench"})" << '\n' << R"({"type":"turn.started"})" << '\n';
    const std::string text(2000, 'w');
    for (int i = 0; written < target; ++i) {
      std::string event = i % 50 == 0 ? R"({"type":"error","message":"Reconnecting... )" + std::to_string(i) + R"("})"
                                      : R"({"type":"item.completed","item":{"id":"item_)" + std::to_string(i) +
                                            R"(","type":"agent_message","text":")" + text + R"("}})";
      out << event << '\n';
      written += event.size() + 1;
    }
    out << R"({"type":"turn.completed"})" << '\n';
  }
  const long before = peakKiB();
  const auto start = std::chrono::steady_clock::now();
  const auto summary = zcb::codex::readCodexEventSummary(log);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long growth = peakKiB() - before;
  std::printf("event summary: %.0f MB/s over %.0f MiB (target >= 200), peak memory growth %.1f MiB (target < 16); "
              "thread %s, %zu errors\n",
              static_cast<double>(written) / 1e6 / seconds, static_cast<double>(written) / (1 << 20),
              static_cast<double>(growth) / 1024, summary.ThreadID.c_str(), summary.Errors.size());
}
