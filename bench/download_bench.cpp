// A 32 MiB image from the local HTTPS test server through the host's
// download code, against curl fetching the same address in the same run and
// throwing the bytes away (and, for information, keeping them in a file);
// and the peak memory of the download. Run by bench/run inside
// tests/https/run-in-namespace, where the image host leads to the server.
//   download_bench ROUNDS
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "doubao/download.h"
#include "platform/process.h"
#include "platform/files.h"
#include "platform/search.h"
#include "platform/system.h"
#include "result.h"

namespace {

using namespace zcb;
using clock_type = std::chrono::steady_clock;

// Taken from the download code's own constant, so the address, the length check and the memory
// limit all follow when it changes.
constexpr std::size_t imageBytes = doubao::maxDoubaoImageBytes;
// The last path segment is the size in bytes, and each round expects a body of exactly that
// length.
const std::string url = "https://img.doubaocdn.com/png/" + std::to_string(imageBytes);

// The field is passed with its colon. std::stol skips the blanks after it and stops before the
// unit, so "VmRSS:    5120 kB" gives 5120. Without a matching line the result is -1.
long statusKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// Lets VmHWM start again from the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double milliseconds(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Returns the wall time of one whole curl run, its process start included. A failed run ends the
// benchmark, so a broken transfer never enters the medians.
double runCurl(const std::string& curl, const std::string& output) {
  const auto start = clock_type::now();
  // With -sS curl shows no progress but still reports errors, and these reach the user through the
  // inherited standard error.
  auto process = platform::Process::start({
      .program = curl,
      .arguments = {"-sS", "-o", output, url},
      .environment = platform::environmentList(),
      .workingDirectory = {},
      .standardInput = platform::InputSource::empty(),
      .standardOutput = platform::OutputSink::discard(),
      .standardError = platform::OutputSink::inherit(),
  });
  // A process that did not start is turned into a failed result, so the one check below covers
  // both that case and a failed wait.
  const auto outcome = process ? process->wait() : Result<platform::ProcessOutcome>(failSystem("not started"));
  if (!outcome || outcome->exitCode != 0) {
    std::fprintf(stderr, "download_bench: curl failed\n");
    std::exit(1);
  }
  return milliseconds(clock_type::now() - start);
}

// Works on a copy, as sorting would otherwise reorder the caller's rounds. Seven rounds give index
// 3, the middle value.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  // getenv returns null when the variable is unset, and a string must not be made from null, so an
  // empty search path takes its place.
  const char* searchPath = std::getenv("PATH");
  const auto curl = platform::findExecutable("curl", searchPath != nullptr ? searchPath : "", "");
  if (!curl) {
    std::fprintf(stderr, "download_bench: curl is not installed\n");
    return 1;
  }
  const auto curlPath = platform::pathToUTF8(*curl);
  auto dir = platform::TempDirectory::create("zarvelo-download-bench-");
  if (!dir) return 1;
  std::vector<double> host;
  std::vector<double> baseline;
  std::vector<double> discarding;
  long worstPeakKiB = 0;
  long residentKiB = 0;
  for (int i = 0; i < rounds; ++i) {
    // Read anew in each round, so the figure printed at the end belongs to the last round, while
    // the peak is the worst of all rounds.
    residentKiB = statusKiB("VmRSS:");
    // Must come before the download: otherwise the peak of an earlier round would still stand and
    // hide what this one needs.
    resetPeak();
    auto start = clock_type::now();
    {
      // The image lives only in this block. It is released before curl runs and before the next
      // round reads the resident size, which would otherwise include it.
      const auto image = doubao::downloadDoubaoImage(Context::background(), url);
      if (!image || image->Data.size() != imageBytes) {
        std::fprintf(stderr, "download_bench: the download failed: %s\n",
                     image ? "short body" : image.error().text().c_str());
        return 1;
      }
      // Taken while the image is still held, so releasing its memory is not counted.
      host.push_back(milliseconds(clock_type::now() - start));
      worstPeakKiB = std::max(worstPeakKiB, statusKiB("VmHWM:"));
    }

    // Each round writes to the same name, so the directory holds one image however many rounds are
    // run.
    baseline.push_back(runCurl(curlPath, platform::pathToUTF8(dir->path() / "image.png")));
    discarding.push_back(runCurl(curlPath, "/dev/null"));
  }
  const double imageMiB = static_cast<double>(imageBytes) / (1 << 20);
  // The limit applies to the whole peak, not to the growth over the resident size. For 32 MiB it
  // is 1.2 * 32 + 16 = 54.4 MiB.
  const double limitMiB = 1.2 * imageMiB + 16;
  constexpr double ratioTarget = 1.2;
  const double ratio = median(host) / median(discarding);
  const double peakMiB = static_cast<double>(worstPeakKiB) / 1024;
  std::printf("doubao download: host %.1f ms, curl to /dev/null %.1f ms for %.0f MiB (medians of %d), ratio %.2f "
              "(target <= %.1f); curl to a file %.1f ms, ratio %.2f; peak memory %.1f MiB (target <= %.1f), %.1f MiB "
              "resident before\n",
              median(host), median(discarding), imageMiB, rounds, ratio, ratioTarget, median(baseline),
              median(host) / median(baseline), peakMiB, limitMiB, static_cast<double>(residentKiB) / 1024);
  bench::printResult("doubao-download", ratio, ratioTarget, bench::better::lower, "ratio");
  bench::printResult("doubao-download-memory", peakMiB, limitMiB, bench::better::lower, "MiB");
}
