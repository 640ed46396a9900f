// The condensed event stream of one `codex exec --json` turn: its thread,
// the error texts it carried, and bounded counts of events and tool items.
// Never the model's own messages.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zcb::codex {

inline constexpr std::string_view codexThreadIDPattern = "^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$";
inline constexpr int maxEventCount = 9999;
inline constexpr std::size_t maxEventErrors = 20;
inline constexpr std::size_t maxEventErrorCodePoints = 500;
inline constexpr std::size_t codexEventWindowBytes = 1 << 20;

struct codexEventSummary {
  std::string ThreadID;
  std::vector<std::string> Errors;
  std::map<std::string, int> EventCounts;
  std::map<std::string, int> ItemLifecycleCounts = {
      {"imageGenerationStarted", 0}, {"imageGenerationCompleted", 0}, {"toolStarted", 0}, {"toolCompleted", 0}};
};

// A thread ID as Codex writes it; it also names a directory, so nothing that
// could step outside one is accepted.
bool isCodexThreadID(std::string_view text);

// Reads the log as a stream of JSON values, one event at a time; stops at the
// first value that is not an object. A missing file gives the empty summary.
// The file is read through a window of `windowBytes`; a small one puts many
// values across its edge at little cost, as the fuzzer wants.
codexEventSummary readCodexEventSummary(const std::filesystem::path& log,
                                        std::size_t windowBytes = codexEventWindowBytes);

}  // namespace zcb::codex
