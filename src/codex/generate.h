// "generate": one `codex exec` turn per image, the image found by the turn's
// thread directory or by difference, at most one safe recovery turn when the
// event stream proves that no tool was started, and a diagnostic line for
// every failure that ends the request.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "codex/events.h"
#include "core/dispatch.h"
#include "core/images.h"

namespace zcb::codex {

inline constexpr std::chrono::milliseconds generationTimeout = std::chrono::seconds(720);
inline constexpr std::size_t maxGeneratedImageBytes = 33554432;

// What the reply says made the images.
inline constexpr std::string_view generationProvider = "codex";
inline constexpr std::string_view generationModel = "gpt-image-2";

Result<imageReply> handleGenerate(const request& r);

// The trimmed `aspectRatio` when it reads like "16:9", else "1:1".
std::string generationAspectRatio(std::string_view ratio);

std::string buildGenerationInstruction(std::string_view prompt, std::string_view aspectRatio, int imageIndex,
                                       int totalCount, bool recovery);

Error buildCodexImageGenerationError(std::string_view lastMessage, std::string_view stderrTail, int imageIndex,
                                     bool recovery, const codexEventSummary& summary);

// The image tool reported a failure that waiting cannot cure.
bool hasTerminalImageGenerationToolError(std::string_view text);

// A network error struck a turn that has its own thread directory to watch.
bool shouldWaitForLateNetworkResult(const Error& error, const codexEventSummary& summary, std::string_view stderrTail);

// The turn ended normally and its events prove that no tool was started, so
// one more turn cannot bill a second image.
bool shouldRetryGenerationWithoutTool(int attempt, const Error& error, const codexEventSummary& summary);

}  // namespace zcb::codex
