// Checks shared by the request inputs and what the tools report back.
#pragma once

#include <array>
#include <string_view>

namespace zcb {

// A model id: 1 to 100 characters, starting with a letter or digit.
inline constexpr std::string_view modelNamePattern = "^[A-Za-z0-9][A-Za-z0-9._:/-]{0,99}$";

inline constexpr std::array<std::string_view, 6> supportedReasoningEfforts = {"low", "medium", "high",
                                                                             "xhigh", "max", "ultra"};

bool isModelName(std::string_view text);
bool isSupportedReasoningEffort(std::string_view effort);

}  // namespace zcb
