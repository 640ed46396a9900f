// Delivery of four 32 MiB result images through the host's frame writer on
// standard output to a reader on the other end of the pipe, as the browser
// reads them,
// against `base64 -w0` over the same 128 MiB in the same run; and the peak
// memory of the delivering process, which must never hold an image's Base64
// text whole.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/framing.h"
#include "core/host_client.h"
#include "core/images.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/search.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "result.h"

namespace {

using namespace zcb;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t imageCount = 4;
constexpr std::size_t imageBytes = 32u << 20;

// Resident memory figures in KiB from the kernel's account of this process.
long statusKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// Lets VmHWM start again from the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void die(const char* what) {
  std::fprintf(stderr, "delivery_bench: %s\n", what);
  std::exit(1);
}

// Random bytes: nothing for either encoder to take a short cut on. The same
// seed gives the writer and the baseline the same images.
std::vector<generatedImage> makeImages() {
  std::vector<generatedImage> images(imageCount);
  std::mt19937_64 random(20240601);
  for (auto& image : images) {
    image.MIME = "image/png";
    image.Data.resize(imageBytes);
    for (std::size_t i = 0; i < imageBytes; i += 8) {
      const std::uint64_t word = random();
      std::memcpy(image.Data.data() + i, &word, sizeof word);
    }
  }
  return images;
}

// The host's side: the images through the writer on standard output, set up
// as the host sets it up; then its peak memory growth on standard error.
int writeFrames() {
  const auto images = makeImages();
  const long resident = statusKiB("VmRSS:");
  resetPeak();
  nativeWriter writer(platform::standardOutput());
  sendImages(writer, "bench-request", images, "codex", "gpt-image-2");
  const std::string report = std::to_string(statusKiB("VmHWM:")) + " " + std::to_string(resident);
  return platform::standardError().write(report) ? 0 : 1;
}

platform::ProcessSpec childSpec(std::string program, std::vector<std::string> arguments) {
  return {
      .program = std::move(program),
      .arguments = std::move(arguments),
      .environment = platform::environmentList(),
      .workingDirectory = {},
      .standardInput = platform::InputSource::empty(),
      .standardOutput = platform::OutputSink::discard(),
      .standardError = platform::OutputSink::inherit(),
  };
}

struct deliveryRun {
  double seconds;
  long peakKiB;
  long residentKiB;
  std::size_t frames;
  std::size_t bodyBytes;
};

// Reads whole frames as the browser does, timed from the first frame to the
// end of the output.
deliveryRun deliver(const std::string& self) {
  auto writer = hostClient::start({.program = self,
                                   .arguments = {"--write"},
                                   .environment = platform::environmentList(),
                                   .standardError = platform::OutputSink::memory()});
  if (!writer) die("cannot start the writer");
  writer->closeInput();
  deliveryRun run{};
  clock_type::time_point start;
  while (true) {
    auto body = writer->nextFrame();
    if (!body) die(body.error().c_str());
    if (!*body) break;
    // Making the images before it is not counted.
    if (run.frames == 0) start = clock_type::now();
    ++run.frames;
    run.bodyBytes += (*body)->size();
  }
  run.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  auto outcome = writer->wait();
  if (!outcome || outcome->exitCode != 0) die("the writer failed");
  if (std::sscanf(writer->process().standardError().c_str(), "%ld %ld", &run.peakKiB, &run.residentKiB) != 2) {
    die("no memory report from the writer");
  }
  return run;
}

double encodeWithBase64Tool(const std::string& tool, const std::filesystem::path& file) {
  const auto start = clock_type::now();
  auto process = platform::Process::start(childSpec(tool, {"-w0", platform::pathToUTF8(file)}));
  if (!process) die("cannot start base64");
  auto outcome = process->wait();
  if (!outcome || outcome->exitCode != 0) die("base64 failed");
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepareStandardStreams();
  if (argc > 1 && std::strcmp(argv[1], "--write") == 0) return writeFrames();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  const auto self = platform::executablePath();
  if (!self) die("no executable path");
  const auto env = platform::environmentList();
  const auto tool = platform::findExecutable("base64", environmentValue(env, "PATH"), "");
  if (!tool) die("no base64 on the search path");
  auto dir = platform::TempDirectory::create("zarvelo-delivery-bench-");
  if (!dir) die("no temporary directory");

  const auto file = dir->path() / "images.bin";
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& image : makeImages()) out.write(image.Data.data(), static_cast<std::streamsize>(image.Data.size()));
    if (!out) die("cannot write the baseline's input");
  }
  (void)encodeWithBase64Tool(platform::pathToUTF8(*tool), file);  // the file into the page cache

  double best = 1e9, baseline = 1e9;
  deliveryRun worst{};
  for (int round = 0; round < rounds; ++round) {
    const auto run = deliver(*self);
    best = std::min(best, run.seconds);
    if (run.peakKiB > worst.peakKiB) worst = run;
    baseline = std::min(baseline, encodeWithBase64Tool(platform::pathToUTF8(*tool), file));
  }

  const double totalMiB = static_cast<double>(imageCount * imageBytes) / (1 << 20);
  const double limitMiB = 1.1 * totalMiB + 16;
  constexpr double ratioTarget = 1.0;
  const double peakMiB = static_cast<double>(worst.peakKiB) / 1024;
  std::printf("image delivery: %.1f ms for %.0f MiB (%.0f MB/s), base64 -w0 %.1f ms: ratio %.2f (target <= %.1f); "
              "peak memory %.1f MiB (target <= %.1f), growth %.1f MiB over %.1f MiB resident; reader got %zu frames, "
              "%zu body bytes; best of %d\n",
              best * 1e3, totalMiB, static_cast<double>(imageCount * imageBytes) / 1e6 / best, baseline * 1e3,
              best / baseline, ratioTarget, peakMiB, limitMiB,
              static_cast<double>(worst.peakKiB - worst.residentKiB) / 1024,
              static_cast<double>(worst.residentKiB) / 1024, worst.frames, worst.bodyBytes, rounds);
  bench::printResult("delivery", best / baseline, ratioTarget, bench::better::lower, "ratio");
  bench::printResult("delivery-memory", peakMiB, limitMiB, bench::better::lower, "MiB");
}
