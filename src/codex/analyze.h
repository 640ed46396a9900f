// "analyze": a short title and full Chinese and English generation prompts
// for one image, from Codex under a fixed instruction and output schema.
#pragma once

#include <filesystem>
#include <string>

#include "core/dispatch.h"

namespace zcb::codex {

inline constexpr std::chrono::milliseconds analysisTimeout = std::chrono::seconds(240);

Result<json> handleAnalyze(const request& r);

// Writes "analysis-schema.json" (owner-only) into `directory`.
Result<std::filesystem::path> writeAnalysisSchema(const std::filesystem::path& directory);

std::string buildAnalysisInstruction(std::string_view guidance);

}  // namespace zcb::codex
