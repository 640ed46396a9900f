// One poll of the generated-images tree at 10,000 image files (100 thread
// directories of 100 files) against `find` listing the same files' sizes and
// times in the same run: find does the same system calls as the walk, so its
// time is what this machine's file system allows at best. The poll by
// difference, the one repeated while a turn runs, is stated against it; the
// other looks are printed beside it. Medians of several runs with warm
// file-system caches; the poll and find take turns so both see the same load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "codex/generated_images.h"
#include "core/config.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/search.h"
#include "platform/system.h"
#include "result.h"

namespace {

constexpr int threads = 100;
constexpr int filesPerThread = 100;
constexpr int runs = 15;
constexpr double ratioTarget = 1.0;

using clock_type = std::chrono::steady_clock;

double elapsedMs(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

struct timing {
  double milliseconds;
  double findMilliseconds;
  std::size_t found;
};

// Each run of the look is followed by a run of find.
timing againstFind(const std::function<std::size_t()>& look, const std::function<void()>& find) {
  std::vector<double> ours;
  std::vector<double> baseline;
  std::size_t found = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = clock_type::now();
    found = look();
    ours.push_back(elapsedMs(start));
    start = clock_type::now();
    find();
    baseline.push_back(elapsedMs(start));
  }
  return {median(ours), median(baseline), found};
}

void report(const char* what, const timing& t, const char* note = "") {
  std::printf("image discovery, %s: %.2f ms for %d files (%zu found), find %.2f ms, ratio %.2f%s\n", what,
              t.milliseconds, threads * filesPerThread, t.found, t.findMilliseconds,
              t.milliseconds / t.findMilliseconds, note);
}

}  // namespace

int main() {
  using namespace zcb;
  const auto env = platform::environmentList();
  const auto findProgram = platform::findExecutable("find", environmentValue(env, "PATH"), "");
  if (!findProgram) {
    std::fprintf(stderr, "discovery_bench: no find program on the PATH\n");
    return 1;
  }
  auto dir = platform::TempDirectory::create("zarvelo-codex-bench-");
  if (!dir) return 1;
  const auto root = dir->path() / "generated_images";
  const std::string data(64, 'x');
  for (int t = 0; t < threads; ++t) {
    const auto thread = root / ("thr_" + std::to_string(t));
    std::filesystem::create_directories(thread);
    for (int f = 0; f < filesPerThread; ++f) {
      std::ofstream(thread / ("ig_" + std::to_string(f) + ".png"), std::ios::binary) << data;
    }
  }
  const auto before = std::chrono::system_clock::now() - std::chrono::hours(1);

  const platform::ProcessSpec listing{
      .program = platform::pathToUTF8(*findProgram),
      .arguments = {platform::pathToUTF8(root), "-type", "f", "-printf", "%s %T@\\n"},
      .environment = env,
      .workingDirectory = {},
      .standardInput = platform::InputSource::empty(),
      .standardOutput = platform::OutputSink::discard(),
      .standardError = platform::OutputSink::discard(),
  };
  const auto find = [&] {
    auto process = platform::Process::start(listing);
    const auto outcome = process ? process->wait() : Result<platform::ProcessOutcome>(failSystem("not started"));
    if (!outcome || outcome->exitCode != 0) {
      std::fprintf(stderr, "discovery_bench: find did not run to its end\n");
      std::exit(1);
    }
  };

  codex::imageSnapshot snapshot;
  report("snapshot", againstFind(
                         [&] {
                           snapshot = codex::snapshotGeneratedImages(root);
                           return snapshot.size();
                         },
                         find));

  const auto difference =
      againstFind([&] { return codex::collectNewGeneratedImages(root, snapshot, before).size(); }, find);
  report("difference, nothing new", difference, " (target <= 1.0)");

  // The usual look: a turn's own thread directory, whatever the tree holds.
  report("by thread", againstFind(
                          [&] {
                            const auto thread = "thr_" + std::to_string(threads / 2);
                            return codex::collectThreadGeneratedImages(root, thread).size();
                          },
                          find));

  // One look of the poller when every file is new: the walk plus a second
  // metadata read of each candidate. A minimum of 0 returns after the first look.
  const auto ctx = Context::background();
  std::size_t listed = 0;
  const codex::imageCollector collect = [&] {
    auto paths = codex::collectNewGeneratedImages(root, {}, before);
    listed = paths.size();
    return paths;
  };
  report("poll, everything new", againstFind(
                                     [&] {
                                       codex::waitForGeneratedImages(ctx, collect, 0, std::chrono::seconds(1));
                                       return listed;
                                     },
                                     find));

  bench::printResult("discovery", difference.milliseconds / difference.findMilliseconds, ratioTarget,
                     bench::better::lower, "ratio");
}
