// Prompt runs of the Doubao CLI: the command line, the reading of its JSON
// lines, the classification of a failed run, and the removal of the session
// the run created.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/json.h"
#include "core/progress.h"
#include "core/world.h"

namespace zcb::doubao {

// 1 to 128 characters; the length is checked apart from the pattern, which
// RE2 would otherwise compile as 127 copies of its class.
inline constexpr std::string_view doubaoSessionIDPattern = "^[A-Za-z0-9][A-Za-z0-9._:-]*$";
inline constexpr std::size_t maxDoubaoSessionIDLength = 128;

struct doubaoOutput {
  std::optional<json> object;  // the last "result" line, else the last JSON line
  std::string sessionID;       // the last valid one seen
};

// Never fails: lines that are not one whole JSON object are passed over.
doubaoOutput parseDoubaoOutput(std::string_view standardOutput);

// The reply text of an output object: `result` as text, or its `content`.
std::string doubaoResultContent(const std::optional<json>& object);

bool isDoubaoSessionID(std::string_view text);

struct doubaoPromptRun {
  std::string text;       // the reply, possibly empty
  std::string sessionID;  // on every path, so that the session can be removed
  std::string detail;     // the text a failure was classified by
  std::optional<bridgeError> error;
};

struct doubaoPromptOptions {
  std::filesystem::path directory;  // the working directory, also passed with -C
  std::string model;
  std::string effort;  // empty: no --effort
  std::string prompt;
  std::chrono::milliseconds heartbeat = std::chrono::seconds(15);
};

// `ctx` carries the caller's time limit; heartbeats go through `progress`.
doubaoPromptRun runDoubaoPrompt(const ContextPtr& ctx, const world& world, const std::string& path,
                                const progressReporter& progress, const doubaoPromptOptions& options);

// Removes the session under a limit of its own, so that it also runs after
// a cancel; the outcome is ignored.
void cleanupDoubaoSession(const world& world, const std::string& path, std::string_view sessionID);

// An image error as it is; any other failure to prepare the files as the
// provider's own error.
Error doubaoFileError(const Error& error);

}  // namespace zcb::doubao
