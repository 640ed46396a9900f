// One JSON line per failed generation in a small local file, so that a
// support code a user quotes can be matched to what happened. Never the
// prompt, messages, error texts, paths or image data. Best effort: it never
// fails outward.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "codex/events.h"
#include "core/world.h"

namespace zcb::codex {

struct generationDiagnosticContext {
  codexEventSummary Summary;
  int ReferenceCount = 0;
  std::int64_t ReferenceBytes = 0;
  std::int64_t GeneratedBeforeCount = 0;
  int AttemptCount = 1;
  bool NoToolRecoveryUsed = false;
  std::string Result;  // "no_image" or "exec_failed"
};

std::string referenceBytesBucket(std::int64_t bytes);

// Into the world's diagnostic log, its folder made owner-only when missing.
void persistGenerationDiagnostic(const world& world, const Error& error, std::string_view lastMessage,
                                 std::string_view stderrTail, int exitCode, int imageIndex, int totalCount,
                                 const generationDiagnosticContext& context);

}  // namespace zcb::codex
