// The reply of an analyze operation, the same for every provider: a title and
// full Chinese and English generation prompts read from the tool's answer.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"

namespace zcb {

// Who answered, and what the reply says when the answer has no title.
struct analysisSource {
  std::string_view provider;
  std::string_view model;
  std::string_view defaultTitle;
};

// The result object of an answer that holds `title`, `zhPromptFull` and
// `enPromptFull` (keys matched without regard to case, each text or null)
// with both prompts non-blank; nothing for any other answer.
std::optional<json> analysisResult(const json& answer, const analysisSource& source);

}  // namespace zcb
