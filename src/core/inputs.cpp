/*
 * Turns the JSON payload of a request into checked inputs, stopping at the first check that fails
 * and returning its error. The two request readers look members up with payloadValue and pass the
 * pointer on, nullptr standing for an absent key, so the normalizers decide what absence means.
 * Prompts and model names go through payloadText, which lets a number serve as text unless the
 * rules refuse it. Images are decoded in memory first and written by a separate step, so a refused
 * image leaves no file behind. Calls share no state beyond constant tables and the compiled
 * patterns.
 */
#include "core/inputs.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "core/base64.h"
#include "core/errors.h"
#include "core/images.h"
#include "platform/files.h"

namespace zcb {

namespace {

// The data URL `(?is)^data:(image/(?:png|jpe?g|webp|gif));base64,([A-Za-z0-9+/=\s]+)$`,
// matched as its header and then a scan of the Base64 part: the same
// language, without a regular-expression pass over tens of megabytes.
constexpr std::string_view dataURLHeaderPattern = "(?i)^data:(image/(?:png|jpe?g|webp|gif));base64,";

// The bytes of the Base64 part by class, so that one pass over tens of
// megabytes both checks the alphabet and finds any white space.
constexpr std::uint8_t base64Letter = 1;
// Each class is its own bit, so or-ing keeps them apart: 1 | 2 = 3 is Base64 text with white
// space, and a result with bit 4 set holds at least one byte that is neither.
constexpr std::uint8_t base64Space = 2;
constexpr std::uint8_t base64Foreign = 4;
constexpr std::array<std::uint8_t, 256> base64TextClasses = [] {
  std::array<std::uint8_t, 256> table{};
  // Foreign is the default: NUL, "\v" and the bytes from 0x80 up keep it because no later line
  // names them.
  table.fill(base64Foreign);
  for (const unsigned char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")) {
    table[c] = base64Letter;
  }
  // The five characters that `\s` stands for in RE2. The copy_if in decodeImageInput must drop
  // exactly these, or a byte passed here would reach the decoder.
  for (const unsigned char c : std::string_view(" \t\n\f\r")) table[c] = base64Space;
  return table;
}();

// The classes found in `text`, or-ed together.
std::uint8_t base64TextClassesOf(std::string_view text) {
  std::uint8_t seen = 0;
  // Where char is signed, a byte such as 0xC3 is negative and would index before the table without
  // the cast.
  for (const char c : text) seen |= base64TextClasses[static_cast<unsigned char>(c)];
  return seen;
}

std::string formatNumber(double value) {
  // The shortest digits that read back as the same double, in scientific
  // form first to learn the decimal exponent.
  char scientific[64];
  const auto end = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
  const std::string_view text(scientific, static_cast<std::size_t>(end - scientific));
  int exponent = 0;
  const auto e = text.find('e');
  // from_chars takes a minus sign but no plus, so "e+06" is read from its digits and "e-05" from
  // its sign, giving 6 and -5.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  // 123456 has exponent 5 and goes on to fixed form; 1234567 has exponent 6 and returns as
  // "1.234567e+06".
  if (exponent < -4 || exponent >= 6) return std::string(text);
  // Ample, as the exponent is now within -4 to 5: at most 17 significant digits plus a sign, a
  // point and a few leading zeros.
  char fixed[64];
  const auto fixedEnd = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed).ptr;
  return std::string(fixed, static_cast<std::size_t>(fixedEnd - fixed));
}

}  // namespace

bool isModelName(std::string_view text) {
  static const RE2 pattern(modelNamePattern);
  // The size test comes first, so the pattern runs on 100 bytes at most. The anchors in the
  // pattern make the partial match cover the whole text.
  return text.size() <= maxModelNameLength && RE2::PartialMatch(text, pattern);
}

bool isSupportedReasoningEffort(std::string_view effort) {
  // Compares exactly, so the caller has to trim and lower the text beforehand, as
  // normalizeReasoningEffort does.
  return std::ranges::find(supportedReasoningEfforts, effort) != supportedReasoningEfforts.end();
}

namespace {

std::string scalarText(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Integers go through double too, so a large one loses digits: 12345678901234567890 reads
      // "1.2345678901234567e+19".
      return formatNumber(value.get<double>());
    // Null ends here. Arrays and objects do not, since payloadText opens them itself.
    default:
      return "<nil>";
  }
}

}  // namespace

// Iterative: a request may nest values far deeper than the stack allows.
std::string payloadText(const json* value) {
  if (value == nullptr) return "<nil>";
  struct openValue {
    const json* container;
    json::const_iterator next;
  };
  std::vector<openValue> open;
  std::string text;
  // `current` is the value to write next, or nullptr just after a container closed. {"k":[1,2]}
  // grows as "map[", "k:", "[", "1", " 2", "]", "]".
  for (const json* current = value;;) {
    if (current != nullptr && (current->is_array() || current->is_object())) {
      text += current->is_object() ? "map[" : "[";
      open.push_back({current, current->cbegin()});
    } else if (current != nullptr) {
      text += scalarText(*current);
    }
    // Nothing is open after a lone scalar or once the outermost container has closed.
    if (open.empty()) return text;
    auto& top = open.back();
    if (top.next == top.container->cend()) {
      text += ']';
      open.pop_back();
      current = nullptr;
      continue;
    }
    if (top.next != top.container->cbegin()) text += ' ';
    if (top.container->is_object()) text.append(top.next.key()).append(":");
    current = &*top.next;
    // Advance before the next turn: that turn may push and invalidate `top`, and on return to this
    // container `next` must already be at the sibling.
    ++top.next;
  }
}

const json* payloadValue(const json& payload, std::string_view key) {
  // A payload that is not an object reads as one without members. The pointer returned otherwise
  // aims into the payload and lasts only as long as it does.
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(key);
  return found == payload.end() ? nullptr : &*found;
}

Result<std::string> normalizePrompt(const json* value, bool required) {
  std::string text;
  if (value != nullptr && !value->is_null()) {
    text = payloadText(value);
    // NULs go before the trim, so that white space next to one is at the end of the text when
    // trimming starts.
    std::erase(text, '\0');
    text = std::string(trimSpace(text));
  }
  if (required && text.empty()) return fail(errorFor(coreFailure::emptyPrompt));
  // A cut that shortens the text proves it was over the limit, counted in code points rather than
  // bytes.
  if (truncate(text, maxPromptCodePoints).size() != text.size()) return fail(errorFor(coreFailure::promptTooLong));
  return text;
}

Result<std::string> normalizeModel(const json* value, const modelRules& rules) {
  if (value == nullptr || value->is_null()) return std::string();
  // Null has already returned as the default, so text-only rules refuse numbers, booleans, arrays
  // and objects but not null.
  if (rules.textOnly && !value->is_string()) return fail(newBridgeError(rules.invalid));
  const std::string text(trimSpace(payloadText(value)));
  if (text.empty() || text == rules.defaultAlias) return std::string();
  if (isModelName(text)) return text;
  return fail(newBridgeError(rules.invalid));
}

std::string normalizeReasoningEffort(const json* value) {
  const std::string text = toLowerASCII(trimSpace(payloadText(value)));
  // An absent value becomes "<nil>", which is no supported effort, and so takes the default like
  // any other unknown text.
  return isSupportedReasoningEffort(text) ? text : std::string(defaultReasoningEffort);
}

Result<imageInput> decodeImageInput(const json* value) {
  static const RE2 header(dataURLHeaderPattern);
  // A string is its own text: read in place rather than copying tens of megabytes.
  const bool isString = value != nullptr && value->is_string();
  // `trimmed` and the views cut from it point into this string or into the JSON value, so both
  // must outlive the decoding. Null leaves it empty, which then fails the header match.
  const std::string owned = value == nullptr || value->is_null() || isString ? std::string() : payloadText(value);
  const std::string_view trimmed = trimSpace(isString ? std::string_view(value->get_ref<const std::string&>()) : owned);
  re2::StringPiece rest(trimmed.data(), trimmed.size());
  re2::StringPiece declared;
  // On a match `rest` moves past the header and `declared` views the media type; otherwise `rest`
  // stays whole.
  const bool headerMatched = RE2::Consume(&rest, header, &declared);
  const std::string_view text(rest.data(), rest.size());
  // Text that decodes as it stands holds only the alphabet and "=": the
  // usual case skips the separate check of its bytes.
  auto direct = headerMatched && !text.empty() ? base64Decode(text) : std::nullopt;
  const std::uint8_t classes = direct ? base64Letter : base64TextClassesOf(text);
  // A foreign byte is a format error, as in "AA-A"; "AAA" has the right alphabet and fails later
  // as undecodable data.
  if (!headerMatched || text.empty() || (classes & base64Foreign) != 0) {
    return fail(errorFor(coreFailure::badImageFormat));
  }
  std::string mime = toLowerASCII(std::string_view(declared.data(), declared.size()));
  if (mime == "image/jpg") mime = "image/jpeg";

  // Text without white space, the usual case, decodes in place.
  const bool spaced = (classes & base64Space) != 0;
  std::string compact;
  if (spaced) {
    compact.reserve(text.size());
    std::ranges::copy_if(text, std::back_inserter(compact),
                         [](char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r'; });
  }
  auto bytes = direct ? std::move(direct) : base64Decode(spaced ? std::string_view(compact) : text);
  if (!bytes || bytes->empty()) return fail(errorFor(coreFailure::badImageData));
  // The limit is on decoded bytes: 25165824 pass, one more is refused.
  if (bytes->size() > maxDecodedImageBytes) {
    return fail(errorFor(coreFailure::imageTooLarge));
  }
  return imageInput{.bytes = std::move(*bytes), .extension = std::string(imageExtensionFor(mime))};
}

Result<std::filesystem::path> writeImageInput(const imageInput& image, const std::filesystem::path& directory,
                                              std::string_view baseName) {
  auto path = directory / platform::pathFromUTF8(std::string(baseName).append(image.extension));
  if (auto written = platform::writeOwnerOnlyFile(path, image.bytes); !written) return fail(written.error());
  return path;
}

Result<std::filesystem::path> decodeNamedImageDataURL(const json* value, const std::filesystem::path& directory,
                                                      std::string_view baseName) {
  // Decoding comes first, so a failure returns before the directory is touched.
  auto image = decodeImageInput(value);
  if (!image) return fail(image.error());
  return writeImageInput(*image, directory, baseName);
}

Result<std::filesystem::path> decodeImageDataURL(const json* value, const std::filesystem::path& directory, int n) {
  return decodeNamedImageDataURL(value, directory, "input-" + std::to_string(n));
}

Result<analyzeInput> readAnalyzeInput(const json& payload, const analyzeRules& rules) {
  analyzeInput input;
  if (auto model = normalizeModel(payloadValue(payload, "model"), rules.model); model) {
    input.model = std::move(*model);
  } else {
    return fail(model.error());
  }
  input.effort = rules.effort(payloadValue(payload, "reasoningEffort"));
  // Runs once, on one side of the guidance or the other. An absent image fails inside
  // decodeImageInput, so an analysis cannot go without one.
  const auto readImage = [&]() -> Result<void> {
    auto image = decodeImageInput(payloadValue(payload, "imageDataUrl"));
    if (!image) return fail(image.error());
    input.image = std::move(*image);
    return {};
  };
  if (rules.imageBeforeGuidance) {
    if (auto image = readImage(); !image) return fail(image.error());
  }
  auto guidance = normalizePrompt(payloadValue(payload, "additionalInstruction"), false);
  if (!guidance) return fail(guidance.error());
  input.guidance = std::move(*guidance);
  if (!rules.imageBeforeGuidance) {
    if (auto image = readImage(); !image) return fail(image.error());
  }
  return input;
}

Result<generateInput> readGenerateInput(const json& payload, const generateRules& rules) {
  generateInput input;
  if (auto prompt = normalizePrompt(payloadValue(payload, "prompt"), true); prompt) {
    input.prompt = std::move(*prompt);
  } else {
    return fail(prompt.error());
  }
  // Without a check the payload's `model` is not even looked up, and input.model stays empty.
  if (rules.model != nullptr) {
    auto model = rules.model(payloadValue(payload, "model"));
    if (!model) return fail(model.error());
    input.model = std::move(*model);
  }
  const auto textOf = [&](std::string_view key) {
    const json* value = payloadValue(payload, key);
    return value != nullptr && value->is_string() ? std::string(trimSpace(value->get_ref<const std::string&>()))
                                                  : std::string();
  };
  input.aspectRatio = textOf("aspectRatio");
  input.resolution = textOf("resolution");
  if (const json* count = payloadValue(payload, "count"); count != nullptr && count->is_number()) {
    // Clamped while still a double, since converting 1e300 to int is undefined. 2.9 becomes 2,
    // 0.99 becomes 0 and then 1.
    input.count = static_cast<int>(std::clamp(std::trunc(count->get<double>()), 1.0, double{maxGenerationCount}));
  }

  const json* references = payloadValue(payload, "referenceImages");
  // An absent list is fine under either rule. A null that the rules do not excuse falls through
  // and is refused as not an array.
  if (references == nullptr || (references->is_null() && rules.nullMeansNoReferences)) return input;
  // The length is checked before the loop, so a list that is too long costs no decoding.
  if (!references->is_array() || references->size() > rules.maxReferences) {
    return fail(newBridgeError(rules.badReferences));
  }
  for (const auto& reference : *references) {
    auto image = decodeImageInput(&reference);
    if (!image) return fail(image.error());
    input.references.push_back(std::move(*image));
  }
  return input;
}

}  // namespace zcb
