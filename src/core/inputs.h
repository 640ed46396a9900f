// Request inputs read from the payload and checked, with one set of limits
// and messages for every operation; also the checks shared with what the
// tools report back (model names, reasoning efforts).
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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
inline constexpr int maxGenerationCount = 4;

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
  std::string_view defaultAlias = {};
  failureKind invalid = {};
  bool textOnly = false;  // a model of another JSON type is refused, not read as text
};
// Empty for the tool's default model: absent, empty or the default alias.
Result<std::string> normalizeModel(const json* value, const modelRules& rules);
std::string normalizeReasoningEffort(const json* value);

// A payload image, checked and decoded once, then written into each work
// directory that a tool reads it from.
struct imageInput {
  std::string bytes;
  std::string extension;  // from the declared type, with its dot
};
Result<imageInput> decodeImageInput(const json* value);
// Owner-only, as `directory/baseName` plus the image's extension.
Result<std::filesystem::path> writeImageInput(const imageInput& image, const std::filesystem::path& directory,
                                              std::string_view baseName);

// Checks and decodes an image data URL, then writes it owner-only as
// `directory/baseName.ext` (the extension from the declared type).
Result<std::filesystem::path> decodeNamedImageDataURL(const json* value, const std::filesystem::path& directory,
                                                      std::string_view baseName);
// The same with the base name "input-<n>".
Result<std::filesystem::path> decodeImageDataURL(const json* value, const std::filesystem::path& directory, int n);

// What an analysis request asks for, read once from its payload.
struct analyzeInput {
  std::string model;  // empty: the tool's default
  std::string effort;
  std::string guidance;
  imageInput image;
};

// Where the two providers read an analysis differently.
struct analyzeRules {
  modelRules model = {};
  std::string (*effort)(const json* value) = normalizeReasoningEffort;  // cannot fail
  // Codex looks at the image before the guidance, Doubao after it: a request
  // wrong in both gets the error of the check made first.
  bool imageBeforeGuidance = false;
};
Result<analyzeInput> readAnalyzeInput(const json& payload, const analyzeRules& rules);

// What a generation request asks for, read once from its payload.
struct generateInput {
  std::string prompt;
  std::string model;        // as the provider's check settled it; empty where the model is fixed
  std::string aspectRatio;  // trimmed; empty when absent or not text
  std::string resolution;   // trimmed; empty when absent or not text
  int count = 1;            // 1 to `maxGenerationCount`
  std::vector<imageInput> references;
};

// Where the two providers read a generation differently.
struct generateRules {
  std::size_t maxReferences = 0;
  bool nullMeansNoReferences = false;  // otherwise a `referenceImages` of null is refused
  failureKind badReferences = {};      // a list that is not one, or too long
  // The provider's own check of `model`, made after the prompt's; none where the model is fixed.
  Result<std::string> (*model)(const json* value) = nullptr;
};
Result<generateInput> readGenerateInput(const json& payload, const generateRules& rules);

}  // namespace zcb
