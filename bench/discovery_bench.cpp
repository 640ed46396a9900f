// One poll of the generated-images tree at 10,000 image files (100 thread
// directories of 100 files), against the 20 ms that a 200 ms poll interval
// can afford. Median of several runs, warm file-system caches. `find`
// printing every file's size and time does the same system calls as the walk
// and shows what this machine's file system allows at best.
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

namespace {

constexpr int threads = 100;
constexpr int filesPerThread = 100;
constexpr int runs = 15;
constexpr double targetMilliseconds = 20;

double medianMilliseconds(const std::function<std::size_t()>& poll, std::size_t& found) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    found = poll();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

void report(const char* what, double milliseconds, std::size_t found) {
  std::printf("image discovery, %s: %.2f ms for %d files (%zu found), %.2fx the %.0f ms target\n", what, milliseconds,
              threads * filesPerThread, found, milliseconds / targetMilliseconds, targetMilliseconds);
}

}  // namespace

int main() {
  using namespace zcb;
  auto dir = platform::TempDirectory::create("zarvelo-codex-bench-");
  if (!dir) return 1;
  platform::setEnvironmentVariable("CODEX_HOME", platform::pathToUTF8(dir->path()));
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

  std::size_t found = 0;
  codex::imageSnapshot snapshot;
  const double snapshotTime = medianMilliseconds(
      [&] {
        snapshot = codex::snapshotGeneratedImages();
        return snapshot.size();
      },
      found);
  report("snapshot", snapshotTime, found);

  const double unchangedTime =
      medianMilliseconds([&] { return codex::collectNewGeneratedImages(snapshot, before).size(); }, found);
  report("difference, nothing new", unchangedTime, found);

  const auto env = platform::environmentList();
  if (const auto find = platform::findExecutable("find", environmentValue(env, "PATH"), "")) {
    bool ran = true;
    const double findTime = medianMilliseconds(
        [&] {
          auto process = platform::Process::start({
              .program = platform::pathToUTF8(*find),
              .arguments = {platform::pathToUTF8(root), "-type", "f", "-printf", "%s %T@\\n"},
              .environment = env,
              .workingDirectory = {},
              .standardInput = platform::InputSource::empty(),
              .standardOutput = platform::OutputSink::discard(),
              .standardError = platform::OutputSink::discard(),
          });
          if (!process) {
            ran = false;
          } else {
            const auto outcome = process->wait();
            ran = ran && outcome && outcome->exitCode == 0;
          }
          return std::size_t{threads * filesPerThread};
        },
        found);
    if (ran) {
      std::printf("image discovery, find listing every size and time: %.2f ms; the poll by difference is %.2fx that\n",
                  findTime, unchangedTime / findTime);
    } else {
      std::fprintf(stderr, "find did not run to its end; no floor to compare with\n");
    }
  } else {
    std::fprintf(stderr, "no find program on the PATH; no floor to compare with\n");
  }

  // The usual look: a turn's own thread directory, whatever the tree holds.
  const double threadTime = medianMilliseconds(
      [&] { return codex::collectThreadGeneratedImages("thr_" + std::to_string(threads / 2)).size(); }, found);
  report("by thread", threadTime, found);

  // One look of the poller when every file is new: the walk plus a second
  // metadata read of each candidate. A minimum of 0 returns after the first look.
  const auto ctx = Context::background();
  std::size_t listed = 0;
  const codex::imageCollector collect = [&] {
    auto paths = codex::collectNewGeneratedImages({}, before);
    listed = paths.size();
    return paths;
  };
  const double pollTime = medianMilliseconds(
      [&] {
        codex::waitForGeneratedImages(ctx, collect, 0, std::chrono::seconds(1));
        return listed;
      },
      found);
  report("poll, everything new", pollTime, found);
}
