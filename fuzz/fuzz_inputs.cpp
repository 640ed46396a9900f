// The request normalisers of core/inputs.h. The input is a payload as JSON
// text, read the way the host reads requests; each normaliser runs on the
// value and, for an object, on each member, and its answer is checked
// against rules written out here: numbers read back as the same double,
// prompts are trimmed, NUL-free and bounded, models match their pattern,
// efforts come from the list.
#include <algorithm>
#include <cstdlib>

#include "base/text.h"
#include "core/inputs.h"
#include "fuzz_check.h"

namespace zcb::fuzz {
namespace {

const modelRules rules{.defaultAlias = "codex-default", .invalid = {"invalid_model", "", "模型名称不合法。"}};

bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[A-Za-z0-9][A-Za-z0-9._:/-]*$ and at most 100 bytes.
bool modelNameByHand(std::string_view text) {
  if (text.empty() || text.size() > 100 || !isAlnum(text.front())) return false;
  return std::ranges::all_of(text, [](char c) { return isAlnum(c) || std::string_view("._:/-").find(c) != std::string_view::npos; });
}

void checkNumberText(const json& value, const std::string& text) {
  const double number = value.get<double>();
  char* end = nullptr;
  const double back = std::strtod(text.c_str(), &end);
  require(end == text.c_str() + text.size() && back == number, "a number's text reads back as the same double");
  // Exponent form exactly below 1e-4 and from 1e+06 (zero has none).
  const double magnitude = number < 0 ? -number : number;
  const bool exponent = text.find('e') != std::string::npos;
  // The shortest digits read back as the number itself, so they never round
  // across either bound.
  require(exponent == (magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e6)),
          "exponent form exactly outside [1e-4, 1e+06)");
  require(text.find_first_not_of("0123456789.e+-") == std::string::npos, "a number's text is digits only");
}

void checkValue(const json* value) {
  const std::string text = payloadText(value);
  if (value == nullptr || value->is_null()) require(text == "<nil>", "null reads as <nil>");
  if (value != nullptr && value->is_string()) require(text == value->get_ref<const std::string&>(), "text is itself");
  if (value != nullptr && value->is_boolean()) require(text == (value->get<bool>() ? "true" : "false"), "booleans");
  if (value != nullptr && value->is_number()) checkNumberText(*value, text);

  // The prompt: without NUL bytes, trimmed, at most 24000 code points.
  std::string prompt;
  if (value != nullptr && !value->is_null()) {
    prompt = text;
    std::erase(prompt, '\0');
    prompt = std::string(trimSpace(prompt));
  }
  for (const bool required : {false, true}) {
    const auto got = normalizePrompt(value, required);
    if (required && prompt.empty()) {
      require(failedWith(got, "empty_prompt"), "a blank prompt is refused when required");
    } else if (codePoints(prompt) > maxPromptCodePoints) {
      require(failedWith(got, "prompt_too_long"), "a long prompt is refused");
    } else {
      require(got.has_value() && *got == prompt, "a prompt is its text, NUL-free and trimmed");
      require(got->find('\0') == std::string::npos && isTrimmed(*got), "a prompt has no NUL and no outer space");
    }
  }

  const auto model = normalizeModel(value, rules);
  const std::string modelText(value == nullptr || value->is_null() ? "" : trimSpace(text));
  if (modelText.empty() || modelText == rules.defaultAlias) {
    require(model.has_value() && model->empty(), "absent, blank and the default alias are the default model");
  } else if (modelNameByHand(modelText)) {
    require(model.has_value() && *model == modelText, "a valid model name is taken as it is");
  } else {
    require(failedWith(model, "invalid_model"), "any other model name is refused");
  }

  const std::string effort = normalizeReasoningEffort(value);
  const std::string lowered = toLowerASCII(trimSpace(text));
  const bool listed = std::ranges::find(supportedReasoningEfforts, lowered) != supportedReasoningEfforts.end();
  require(effort == (listed ? lowered : std::string(defaultReasoningEffort)), "an effort from the list, else medium");
}

}  // namespace
}  // namespace zcb::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zcb;
  const json payload = parseJSON(fuzz::bytesOf(data, size));
  if (payload.is_discarded()) return 0;
  fuzz::checkValue(nullptr);
  fuzz::checkValue(&payload);
  if (payload.is_object()) {
    for (const auto& [key, member] : payload.items()) {
      fuzz::require(payloadValue(payload, key) == &member, "payloadValue finds each member");
      fuzz::checkValue(&member);
    }
  }
  return 0;
}
