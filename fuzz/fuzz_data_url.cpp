// The image data URL of a request: the input is the text of the JSON string.
// The verdict and the written bytes are checked against a reading written
// out here: the header "data:image/<png|jpeg|jpg|webp|gif>;base64," in any
// case, then Base64 letters, "=" and white space only, decoded by a plain
// decoder once the white space is gone. What is accepted round-trips:
// encoding the written bytes gives the Base64 text back.
#include <array>
#include <optional>

#include "base/text.h"
#include "base64_reference.h"
#include "core/base64.h"
#include "core/errors.h"
#include "core/inputs.h"
#include "fuzz_check.h"
#include "platform/files.h"

namespace zcb::fuzz {
namespace {

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isBase64Byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// Takes `word` off the front of `text`, letters in either case. Unicode case
// folding, which the header's case-blind pattern follows, also joins U+017F
// to "s" and U+212A to "k".
bool consumeFolded(std::string_view& text, std::string_view word) {
  std::string_view rest = text;
  for (const char c : word) {
    if (c == 's' && rest.starts_with("\xC5\xBF")) {
      rest.remove_prefix(2);
    } else if (c == 'k' && rest.starts_with("\xE2\x84\xAA")) {
      rest.remove_prefix(3);
    } else if (!rest.empty() && toLowerASCII(rest.substr(0, 1)) == std::string(1, c)) {
      rest.remove_prefix(1);
    } else {
      return false;
    }
  }
  text = rest;
  return true;
}

struct declaredType {
  std::string_view name;
  std::string_view extension;
};
constexpr std::array<declaredType, 5> types = {
    {{"png", ".png"}, {"jpeg", ".jpg"}, {"jpg", ".jpg"}, {"webp", ".webp"}, {"gif", ".gif"}}};

// The extension of the declared type, and the Base64 part after the header.
std::optional<std::pair<std::string_view, std::string_view>> splitHeader(std::string_view text) {
  if (!consumeFolded(text, "data:image/")) return std::nullopt;
  for (const auto& type : types) {
    std::string_view rest = text;
    if (consumeFolded(rest, type.name) && consumeFolded(rest, ";base64,")) return std::pair(type.extension, rest);
  }
  return std::nullopt;
}

const std::filesystem::path& directory() {
  static const auto made = platform::TempDirectory::create("zarvelo-fuzz-data-url-");
  if (!made) __builtin_trap();
  return made->path();
}

bool sameError(const Error& error, coreFailure failure) {
  return error.bridge() != nullptr && *error.bridge() == errorFor(failure);
}

}  // namespace
}  // namespace zcb::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zcb;
  using namespace zcb::fuzz;
  const json value = std::string(bytesOf(data, size));
  const auto got = decodeNamedImageDataURL(&value, directory(), "img");

  const auto split = splitHeader(trimSpace(value.get_ref<const std::string&>()));
  const std::string_view text = split ? split->second : std::string_view();
  if (!split || text.empty() || !std::ranges::all_of(text, [](char c) { return isBase64Byte(c) || isSpaceByte(c); })) {
    require(!got && sameError(got.error(), coreFailure::badImageFormat), "no data URL: a format error");
    return 0;
  }
  std::string compact(text);
  std::erase_if(compact, isSpaceByte);
  const auto bytes = referenceBase64Decode(compact);
  if (!bytes || bytes->empty()) {
    require(!got && sameError(got.error(), coreFailure::badImageData), "no Base64: a data error");
    return 0;
  }
  require(got.has_value(), "a data URL with canonical Base64 is accepted");
  require(*got == directory() / ("img" + std::string(split->first)), "the file is named by the declared type");
  const auto written = platform::readFile(*got);
  require(written.has_value() && *written == *bytes, "the file holds the decoded bytes");
  require(base64Encode(*written) == compact, "encoding the bytes gives the Base64 text back");
  std::filesystem::remove(*got);
  return 0;
}
