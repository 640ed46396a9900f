// One child run for every provider: the program started with its arguments
// and environment, standard input from memory, bounded outputs, a time limit
// under the request's cancellation, heartbeats while it runs, the provider's
// stop action and output grace, and the tail of its standard error. What a run means is
// the provider's business; how it ended is reported in the provider's words.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/progress.h"
#include "platform/process.h"

namespace zcb {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds heartbeatPeriod = 15s;

// "progress" frames with `stage` and the whole seconds since the start, one
// each `period` while the child runs; none for a shorter run.
struct childHeartbeat {
  progressReporter progress;
  std::string_view stage;
  std::chrono::milliseconds period = heartbeatPeriod;
};

// Asked every `period` while the child runs; a failure it returns stops the
// child's tree at once and ends the run with that failure.
struct childWatch {
  std::chrono::milliseconds period;
  std::function<std::optional<Error>()> verdict;
};

// One child run: the process as the platform starts it (its input from
// memory, its outputs bounded), and what only the runner adds. Every member
// has its default, so that a caller names only what it sets.
struct childRunSpec {
  platform::ProcessSpec process = {};
  // A limit of the run's own; without one, only `ctx` and its deadline end it.
  std::optional<std::chrono::milliseconds> timeout = {};
  std::optional<childHeartbeat> heartbeat = {};
  std::optional<childWatch> watch = {};
  // How much of the end of standard error the result keeps, from memory or its file.
  std::size_t stderrTailBytes = 0;
};

// How the provider words a run that did not end on its own.
struct childEndErrors {
  bridgeError cancelled;     // the request was cancelled
  bridgeError timedOut;      // the run's own time limit passed
  bridgeError outputTooLarge;  // it wrote past an output's limit: no output of it can be trusted
};

struct childRunResult {
  int exitCode = -1;
  std::string standardOutput;  // of a memory sink
  std::string standardError;   // of a memory sink
  std::string stderrTail;      // the last stderrTailBytes of standard error
  bool outputAbandoned = false;  // the grace ran out with output still open
  bool outputLimitExceeded = false;  // stopped for writing past an output's limit
  bool started = false;          // a process was started: a context ended before it starts none
};

// The result stands beside the failure: what a stopped child wrote is kept.
struct childRunOutcome {
  childRunResult result;
  // The context ended first (in the caller's words; cancellation wins over
  // the time limit), an output passed its limit, the watch's verdict, or the
  // child could not start (a system error). A non-zero exit is no failure here.
  std::optional<Error> failure;
};

childRunOutcome runChild(const ContextPtr& ctx, childRunSpec spec, const childEndErrors& ended);

// The last `limit` bytes of a file, or empty when it cannot be read.
std::string readTextTail(const std::filesystem::path& path, std::size_t limit);

}  // namespace zcb
