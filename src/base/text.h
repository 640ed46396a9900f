// Text helpers shared by every module. Text is UTF-8; invalid bytes count as
// one code point each, the way the tools' output is treated everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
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

// The lines of a text, split at line feeds and without them: "a\nb" and
// "a\nb\n" are the lines "a" and "b", "" has none, "\n" one empty line.
class textLines {
 public:
  explicit textLines(std::string_view text) : text_(text) {}

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    explicit iterator(std::string_view text) : rest_(text) { ++*this; }
    std::string_view operator*() const { return line_; }
    iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return ended_; }

   private:
    std::string_view rest_;
    std::string_view line_;
    bool ended_ = false;
  };

  [[nodiscard]] iterator begin() const { return iterator(text_); }
  [[nodiscard]] std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
};

// The first line that is not blank and that `skip` (when given) does not
// pass over, trimmed and cut to `maxCodePoints`; empty when there is none.
std::string firstNonemptyLine(std::string_view text, std::size_t maxCodePoints,
                              bool (*skip)(std::string_view line) = nullptr);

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
