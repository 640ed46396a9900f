// The Codex CLI never gives up while the network is down: it reports each
// reconnect attempt, then "Reconnecting... waiting for network", and waits
// for good. A network that comes back within moments lets the run go on, so
// the signal is given a grace: when the CLI writes nothing but more failure
// reports for that long, the run is stopped then rather than after its whole
// time limit, and answered with the network error that the texts seen so far
// classify to. Anything else it writes meanwhile shows that it goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zcb::codex {

// Often enough to answer within a second of the grace's end.
inline constexpr std::chrono::milliseconds offlineWatchPeriod{250};
// How long the CLI may wait for the network before the run is given up.
inline constexpr std::chrono::milliseconds offlineGrace{10000};

class offlineWatch {
 public:
  using clock = std::chrono::steady_clock;

  // `events`: the log holds the CLI's JSON events; otherwise plain lines.
  offlineWatch(std::filesystem::path log, bool events, std::chrono::milliseconds grace = offlineGrace)
      : log_(std::move(log)), events_(events), grace_(grace) {}

  // Reads what the CLI appended since the last call: the error to answer
  // once it has been waiting for the network for the whole grace, as of
  // `now`, else nothing.
  std::optional<bridgeError> verdict(clock::time_point now = clock::now());

 private:
  enum class lineKind { progress, report, waiting };
  lineKind take(std::string_view line);

  std::filesystem::path log_;
  bool events_;
  std::chrono::milliseconds grace_;
  std::uint64_t offset_ = 0;
  std::string partial_;
  bool skipping_ = false;  // inside a line too long to be an error report
  std::vector<std::string> texts_;
  std::optional<clock::time_point> waitingSince_;
};

}  // namespace zcb::codex
