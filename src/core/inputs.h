// Request inputs read from the payload and checked, with one set of limits
// and messages for every operation; also the checks shared with what the
// tools report back (model names, reasoning efforts).
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/json.h"

namespace zcb {

// A model id: 1 to 100 characters, starting with a letter or digit. RE2
// compiles a counted repetition as that many copies of its class, which costs
// a millisecond at every start of the host: the length is checked apart.
inline constexpr std::string_view modelNamePattern = "^[A-Za-z0-9][A-Za-z0-9._:/-]*$";
inline constexpr std::size_t maxModelNameLength = 100;

inline constexpr std::array<std::string_view, 6> supportedReasoningEfforts = {"low", "medium", "high",
                                                                             "xhigh", "max", "ultra"};
inline constexpr std::string_view defaultReasoningEffort = "medium";

// Width to height, such as "3:4"; the groups capture the two numbers.
inline constexpr std::string_view aspectRatioPattern = R"(^(\d{1,2}):(\d{1,2})$)";

inline constexpr std::size_t maxPromptCodePoints = 24000;
// A tool's version as reported: its first line that is not blank, cut to this.
inline constexpr std::size_t maxVersionCodePoints = 160;
inline constexpr std::size_t maxDecodedImageBytes = 24u << 20;

bool isModelName(std::string_view text);
bool isSupportedReasoningEffort(std::string_view effort);

// A payload value as text: strings as they are, "<nil>" for absent (nullptr)
// or null, numbers in their shortest form (exponent form below 1e-4 and from
// 1e+06), arrays as "[a b]", objects as "map[k:v]".
std::string payloadText(const json* value);

// The member `key` of the payload, or nullptr.
const json* payloadValue(const json& payload, std::string_view key);

Result<std::string> normalizePrompt(const json* value, bool required);

// How a provider names its default model and reports a bad model name.
struct modelRules {
  std::string_view defaultAlias;
  failureKind invalid;
};
// Empty for the tool's default model: absent, empty or the default alias.
Result<std::string> normalizeModel(const json* value, const modelRules& rules);
std::string normalizeReasoningEffort(const json* value);

// Checks and decodes an image data URL, then writes it owner-only as
// `directory/baseName.ext` (the extension from the declared type).
Result<std::filesystem::path> decodeNamedImageDataURL(const json* value, const std::filesystem::path& directory,
                                                      std::string_view baseName);
// The same with the base name "input-<n>".
Result<std::filesystem::path> decodeImageDataURL(const json* value, const std::filesystem::path& directory, int n);

}  // namespace zcb
