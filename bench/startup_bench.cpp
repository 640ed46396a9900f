// Time from starting the host with a request it answers at once (an
// unsupported operation) to its exit, against starting a trivial program.
// Runs alternate so both see the same machine load; medians are compared.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/framing.h"
#include "core/json.h"
#include "platform/process.h"
#include "platform/system.h"
#include "result.h"

namespace {

using namespace zcb;
using clock_type = std::chrono::steady_clock;

// Returns microseconds from before the process is created until it has been waited for. Building
// the environment list falls inside that span, but the host and the baseline both pay for it.
double runOnce(const std::string& program, const std::string& input) {
  const auto start = clock_type::now();
  auto process = platform::Process::start({
      .program = program,
      .arguments = {},
      .environment = platform::environmentList(),
      .workingDirectory = {},
      .standardInput = platform::InputSource::memory(input),
      .standardOutput = platform::OutputSink::memory(),
      .standardError = platform::OutputSink::discard(),
  });
  // Ends the whole benchmark, as a program that cannot be run has no time to compare.
  if (!process || !process->wait()) {
    std::fprintf(stderr, "cannot run %s\n", program.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

// For an even count this is the upper of the two middle values: 300 rounds give index 150 of the
// sorted copy.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string baseline = argc > 1 ? argv[1] : "/bin/true";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 300;
  const std::string body = toJSON({{"requestId", "bench"}, {"operation", "no-such-operation"}, {"payload", json::object()}});
  // Encoded once before the rounds, so making the request is no part of the host's time.
  const std::string frame = encodeFrame(body);
  std::vector<double> host;
  std::vector<double> plain;
  for (int i = 0; i < rounds; ++i) {
    host.push_back(runOnce(ZCB_HOST, frame));
    // The baseline goes through the same function with empty input, so the cost of starting and
    // waiting is measured alike on both sides.
    plain.push_back(runOnce(baseline, ""));
  }
  // Both medians are in microseconds, so the unit cancels out: 1800 against 1000 gives 1.80,
  // within the target of 2.
  const double hostMedian = median(host);
  const double plainMedian = median(plain);
  std::printf("startup: host %.0f us, %s %.0f us (medians of %d), ratio %.2f (target <= 2)\n", hostMedian,
              baseline.c_str(), plainMedian, rounds, hostMedian / plainMedian);
  bench::printResult("startup", hostMedian / plainMedian, 2, bench::better::lower, "ratio");
}
