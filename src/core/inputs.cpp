#include "core/inputs.h"

#include <re2/re2.h>

#include <algorithm>

namespace zcb {

bool isModelName(std::string_view text) {
  static const RE2 pattern(modelNamePattern);
  return RE2::PartialMatch(text, pattern);
}

bool isSupportedReasoningEffort(std::string_view effort) {
  return std::ranges::find(supportedReasoningEfforts, effort) != supportedReasoningEfforts.end();
}

}  // namespace zcb
