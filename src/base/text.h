// Text helpers shared by every module. Text is UTF-8; invalid bytes count as
// one code point each, the way the tools' output is treated everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zcb {

// The first n code points of `text`, without ellipsis; shorter text unchanged.
std::string truncate(std::string_view text, std::size_t n);

// True when any of `needles` occurs in `text` (case-sensitive); an empty
// needle always matches, an empty list never does.
bool containsAny(std::string_view text, std::span<const std::string_view> needles);
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles);

// ASCII letters lowered; every other byte, UTF-8 included, unchanged.
std::string toLowerASCII(std::string_view text);

// Byte-wise equality with ASCII letters compared without case.
bool equalFoldASCII(std::string_view a, std::string_view b);

// Each byte as two hexadecimal digits, lower-case unless asked otherwise.
std::string hexDigits(std::span<const std::uint8_t> bytes, bool upperCase = false);

// From the last dot of the file name to the end of `path` (slashes and
// backslashes both separate); empty when the file name has no dot.
std::string_view fileExtension(std::string_view path);

// `text` with each "{name}" whose name `values` lists replaced by its value,
// in one pass: an inserted value is never searched again, so a user's text
// cannot bring in a placeholder. Other braces stay as they are.
std::string fillTemplate(std::string_view text,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// "&", "<" and ">" as "&amp;", "&lt;" and "&gt;", in one pass: a user's
// text inside a fence of tags in a prompt cannot close it.
std::string escapeMarkup(std::string_view text);

// `text` without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view text);

// Decodes the code point at `text[pos]`. Invalid or truncated sequences,
// overlong forms and surrogates give width 1 and `valid` false.
struct decodedRune {
  char32_t value;
  std::size_t width;
  bool valid;
};
decodedRune decodeRune(std::string_view text, std::size_t pos);

bool isValidUTF8(std::string_view text);
// Each invalid byte becomes U+FFFD.
std::string toValidUTF8(std::string_view text);

}  // namespace zcb
