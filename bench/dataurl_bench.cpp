// A request carrying a 24 MiB image as a data URL (32 MiB of Base64), from
// the frame's bytes to the image file, against `base64 -d` of the same text
// in the same run. The host should cost little more than the decoding itself.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/config.h"
#include "core/framing.h"
#include "core/inputs.h"
#include "core/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/search.h"
#include "platform/system.h"
#include "result.h"

namespace {

using namespace zcb;
using clock_type = std::chrono::steady_clock;

// The frame as the host would read it from its standard input.
class memoryInput final : public platform::InputStream {
 public:
  explicit memoryInput(std::string_view bytes) : rest_(bytes) {}
  // Each call copies from the front of the view and then shortens it, so successive calls walk
  // through the frame. A buffer larger than what is left is filled only in part, and once nothing
  // is left the result is 0, which stands for the end of the input.
  Result<std::size_t> read(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), rest_.size());
    std::memcpy(buffer.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  // A view and not a copy: the frame must outlive the reader, and making a reader inside the timed
  // part costs no copying of the text.
  std::string_view rest_;
};

// Takes its own copy, so sorting leaves the caller's list in order of rounds. Five values give
// index 2, the middle one; an even count gives the upper of the two middle values.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

double elapsedMs(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  auto dir = platform::TempDirectory::create("zarvelo-codex-bench-");
  if (!dir) return 1;
  const auto env = platform::environmentList();
  const auto base64Tool = platform::findExecutable("base64", environmentValue(env, "PATH"), "");
  if (!base64Tool) {
    std::fprintf(stderr, "no base64 program on the PATH\n");
    return 1;
  }

  // Bytes that do not repeat, so that nothing is cheaper than in real use.
  std::string image(maxDecodedImageBytes, '\0');
  // A linear congruential generator with a fixed start, so each run decodes the same image. The
  // unsigned arithmetic wraps modulo 2^64 by design.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (auto& byte : image) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The top byte is taken because the low bits of such a generator have short periods: its
    // lowest byte repeats after at most 256 steps.
    byte = static_cast<char>(state >> 56);
  }
  const std::string text = base64Encode(image);
  image = std::string();
  const auto textFile = dir->path() / "image.b64";
  if (!platform::writeOwnerOnlyFile(textFile, text)) return 1;
  // The frame is built once, ahead of the loop, so neither the JSON text nor the framing of the
  // request counts towards the host's time.
  const std::string frame =
      encodeFrame(toJSON({{"requestId", "bench"},
                          {"operation", "analyze-image"},
                          {"payload", {{"image", "data:image/png;base64," + text}, {"prompt", "describe"}}}}));

  std::vector<double> host;
  std::vector<double> tool;
  for (int i = 0; i < rounds; ++i) {
    auto start = clock_type::now();
    memoryInput in(frame);
    auto message = readNativeMessage(in);
    // The first test catches a read that failed, the second a read that succeeded without yielding
    // a message. Both must pass before the payload is reached through two dereferences below.
    if (!message || !*message) {
      std::fprintf(stderr, "the frame did not decode\n");
      return 1;
    }
    auto path = decodeImageDataURL(payloadValue((*message)->Payload, "image"), dir->path(), 1);
    if (!path) {
      std::fprintf(stderr, "the data URL did not decode: %s\n", path.error().text().c_str());
      return 1;
    }
    // Taken once the path is there, so the time covers reading the frame, parsing the message and
    // decoding the image.
    host.push_back(elapsedMs(start));

    // The tool's time includes starting the process and reading the text from its file; what it
    // decodes is discarded.
    start = clock_type::now();
    auto process = platform::Process::start({
        .program = platform::pathToUTF8(*base64Tool),
        .arguments = {"-d", platform::pathToUTF8(textFile)},
        .environment = env,
        .workingDirectory = {},
        .standardInput = platform::InputSource::empty(),
        .standardOutput = platform::OutputSink::discard(),
        .standardError = platform::OutputSink::discard(),
    });
    if (!process || !process->wait()) {
      std::fprintf(stderr, "cannot run base64\n");
      return 1;
    }
    tool.push_back(elapsedMs(start));
  }
  constexpr double target = 1.5;
  // The ratio of two medians, not the median of ratios per round: 60 ms against 50 ms gives 1.20,
  // within the target.
  const double ratio = median(host) / median(tool);
  std::printf("data URL: request %.1f ms, base64 -d %.1f ms (medians of %d), ratio %.2f (target <= %.1f)\n",
              median(host), median(tool), rounds, ratio, target);
  bench::printResult("data-url", ratio, target, bench::better::lower, "ratio");
}
