// The Codex CLI never gives up while the network is down: it reports each
// reconnect attempt, then "Reconnecting... waiting for network", and waits
// for good. That explicit signal makes the failure certain, so the run is
// stopped then rather than after its whole time limit, and answered with the
// network error that the texts seen so far classify to.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zcb::codex {

// Often enough to answer within a second of the signal.
inline constexpr std::chrono::milliseconds offlineWatchPeriod{250};

class offlineWatch {
 public:
  // `events`: the log holds the CLI's JSON events; otherwise plain lines.
  offlineWatch(std::filesystem::path log, bool events) : log_(std::move(log)), events_(events) {}

  // Reads what the CLI appended since the last call: the error to answer
  // once it has said it waits for the network, else nothing.
  std::optional<bridgeError> verdict();

 private:
  bool take(std::string_view line);  // true at the signal

  std::filesystem::path log_;
  bool events_;
  std::uint64_t offset_ = 0;
  std::string partial_;
  bool skipping_ = false;  // inside a line too long to be an error report
  std::vector<std::string> texts_;
};

}  // namespace zcb::codex
