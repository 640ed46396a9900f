// Delivery of four 32 MiB result images through the host's frame writer to a
// reader process on the other end of a pipe, as the browser reads them,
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
#include "core/images.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/search.h"
#include "platform/stdio.h"
#include "platform/system.h"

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

// The reader's side: reads whole frames from standard input as the browser
// does and reports how many frames and body bytes came.
int readFrames() {
  auto& in = platform::standardInput();
  std::string body;
  std::size_t frames = 0, bytes = 0;
  while (true) {
    std::array<char, 4> header{};
    auto got = platform::readFull(in, header);
    if (!got || *got == 0) break;
    if (*got < header.size()) return 1;
    const std::uint32_t length = frameLength(header);
    body.resize(length);
    got = platform::readFull(in, body);
    if (!got || *got < length) return 1;
    ++frames;
    bytes += length;
  }
  const std::string report = std::to_string(frames) + " " + std::to_string(bytes);
  return platform::standardOutput().write(report) ? 0 : 1;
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
  std::string readerReport;
};

deliveryRun deliver(const std::string& self, const std::vector<generatedImage>& images) {
  auto spec = childSpec(self, {"--read"});
  spec.standardInput = platform::InputSource::stream();
  spec.standardOutput = platform::OutputSink::memory();
  auto reader = platform::Process::start(std::move(spec));
  if (!reader) die("cannot start the reader");
  resetPeak();
  const auto start = clock_type::now();
  nativeWriter writer(reader->input());
  sendImages(writer, "bench-request", images);
  reader->closeInput();
  auto outcome = reader->wait();
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  if (!outcome || outcome->exitCode != 0) die("the reader failed");
  return {seconds, statusKiB("VmHWM:"), reader->standardOutput()};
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
  if (argc > 1 && std::strcmp(argv[1], "--read") == 0) return readFrames();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  const auto self = platform::executablePath();
  if (!self) die("no executable path");
  const auto env = platform::environmentList();
  const auto tool = platform::findExecutable("base64", environmentValue(env, "PATH"), "");
  if (!tool) die("no base64 on the search path");
  auto dir = platform::TempDirectory::create("zarvelo-delivery-bench-");
  if (!dir) die("no temporary directory");

  // Random bytes: nothing for either encoder to take a short cut on.
  std::vector<generatedImage> images(imageCount);
  std::mt19937_64 random(20240601);
  const auto file = dir->path() / "images.bin";
  {
    std::ofstream out(file, std::ios::binary);
    for (auto& image : images) {
      image.MIME = "image/png";
      image.Data.resize(imageBytes);
      for (std::size_t i = 0; i < imageBytes; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(image.Data.data() + i, &word, sizeof word);
      }
      out.write(image.Data.data(), static_cast<std::streamsize>(image.Data.size()));
    }
    if (!out) die("cannot write the baseline's input");
  }
  (void)encodeWithBase64Tool(platform::pathToUTF8(*tool), file);  // the file into the page cache

  const long residentBefore = statusKiB("VmRSS:");
  double best = 1e9, baseline = 1e9;
  long peak = 0;
  std::string report;
  for (int round = 0; round < rounds; ++round) {
    const auto run = deliver(*self, images);
    best = std::min(best, run.seconds);
    peak = std::max(peak, run.peakKiB);
    report = run.readerReport;
    baseline = std::min(baseline, encodeWithBase64Tool(platform::pathToUTF8(*tool), file));
  }

  const double totalMiB = static_cast<double>(imageCount * imageBytes) / (1 << 20);
  const double limitMiB = 1.1 * totalMiB + 16;
  std::printf("image delivery: %.1f ms for %.0f MiB (%.0f MB/s), base64 -w0 %.1f ms: ratio %.2f (target <= 1.0); "
              "peak memory %.1f MiB (target <= %.1f), growth %.1f MiB over %.1f MiB resident; reader got %s "
              "(frames, body bytes); best of %d\n",
              best * 1e3, totalMiB, static_cast<double>(imageCount * imageBytes) / 1e6 / best, baseline * 1e3,
              best / baseline, static_cast<double>(peak) / 1024, limitMiB,
              static_cast<double>(peak - residentBefore) / 1024, static_cast<double>(residentBefore) / 1024,
              report.c_str(), rounds);
}
