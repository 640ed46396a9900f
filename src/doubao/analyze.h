// "doubao-analyze": a short title and full Chinese and English generation
// prompts for one image, from one Doubao prompt run that reads the image
// file, retried once without the effort when the CLI refuses it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/dispatch.h"

namespace zcb::doubao {

inline constexpr std::chrono::milliseconds analysisTimeout = std::chrono::seconds(240);

Result<json> handleDoubaoAnalyze(const request& r);

// The prompt of one run, for the image file `imageName` of the working directory.
std::string buildDoubaoAnalysisPrompt(std::string_view imageName, std::string_view guidance);

// The first JSON object of the reply that holds both prompts, as the result.
Result<json> parseDoubaoAnalysis(std::string_view reply, std::string_view model);

}  // namespace zcb::doubao
