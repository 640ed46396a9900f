// The event summary over a 100 MiB event log against `wc -l` of the same
// file in the same run: both read every byte once and look for line ends,
// so wc's time is what reading the log costs on this machine. Runs alternate
// so both see the same load; medians are compared. Also how much the
// process's peak memory grew while reading (the log is never held whole).
//   events_bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "codex/events.h"
#include "core/config.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/search.h"
#include "platform/system.h"
#include "result.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Peak resident memory in KiB, from the kernel's account of this process.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

double elapsedMs(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zcb;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto env = platform::environmentList();
  const auto wc = platform::findExecutable("wc", environmentValue(env, "PATH"), "");
  if (!wc) {
    std::fprintf(stderr, "events_bench: no wc program on the PATH\n");
    return 1;
  }
  auto dir = platform::TempDirectory::create("zarvelo-codex-bench-");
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

  const platform::ProcessSpec countLines{
      .program = platform::pathToUTF8(*wc),
      .arguments = {"-l", platform::pathToUTF8(log)},
      .environment = env,
      .workingDirectory = {},
      .standardInput = platform::InputSource::empty(),
      .standardOutput = platform::OutputSink::discard(),
      .standardError = platform::OutputSink::discard(),
  };
  const long before = peakKiB();
  std::vector<double> ours;
  std::vector<double> baseline;
  codex::codexEventSummary summary;
  for (int i = 0; i < rounds; ++i) {
    auto start = clock_type::now();
    summary = codex::readCodexEventSummary(log);
    ours.push_back(elapsedMs(start));

    start = clock_type::now();
    auto process = platform::Process::start(countLines);
    const auto outcome = process ? process->wait() : Result<platform::ProcessOutcome>(failSystem("not started"));
    if (!outcome || outcome->exitCode != 0) {
      std::fprintf(stderr, "events_bench: wc -l failed\n");
      return 1;
    }
    baseline.push_back(elapsedMs(start));
  }
  const double growthMiB = static_cast<double>(peakKiB() - before) / 1024;
  constexpr double ratioTarget = 4;
  constexpr double memoryTarget = 16;
  const double ratio = median(ours) / median(baseline);
  const double logMiB = static_cast<double>(written) / (1 << 20);
  std::printf("event summary: %.1f ms over %.0f MiB (%.0f MB/s), wc -l %.1f ms (medians of %d), ratio %.2f "
              "(target <= %.0f); peak memory growth %.1f MiB (target <= %.0f); thread %s, %zu errors\n",
              median(ours), logMiB, static_cast<double>(written) / 1e3 / median(ours), median(baseline), rounds, ratio,
              ratioTarget, growthMiB, memoryTarget, summary.ThreadID.c_str(), summary.Errors.size());
  bench::printResult("event-summary", ratio, ratioTarget, bench::better::lower, "ratio");
  bench::printResult("event-summary-memory", growthMiB, memoryTarget, bench::better::lower, "MiB");
}
