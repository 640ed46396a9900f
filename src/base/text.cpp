/*
 * Works on UTF-8 text as raw bytes, with decodeRune as the one judge of multi-byte sequences.
 * Truncation, validation and repair move forward by the width it returns, which is 1 even for a
 * bad byte, so their loops end on malformed input too. Results of type string_view, such as those
 * of trimSpace and fileExtension and the lines of textLines, point into the caller's buffer and
 * must not outlive it, while the functions returning std::string hand out their own copy.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zcb {

// The caller must pass pos < text.size(), because the lead byte is read before any length check.
decodedRune decodeRune(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  constexpr decodedRune invalid{0xFFFD, 1, false};
  std::size_t width = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // C0 and C1 could start only overlong forms and F5 to FF only values above U+10FFFF, so they get
  // no width; stray continuation bytes 80 to BF end up in the same invalid branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return invalid;
  }
  // Must come before the loop below, which reads up to `width` bytes without checking the end
  // again.
  if (pos + width > text.size()) return invalid;
  for (std::size_t i = 1; i < width; ++i) {
    const unsigned char next = byte(i);
    if ((next & 0xC0) != 0x80) return invalid;
    value = (value << 6) | (next & 0x3F);
  }
  // The lead byte alone does not rule out every bad value: E0 80 80 decodes to 0, below its
  // minimum 0x800, and ED A0 80 decodes to 0xD800, a surrogate.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return invalid;
  return {value, width, true};
}

std::string truncate(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size(); ++count) {
    // Tested before decoding, so n = 0 gives an empty string. Text of exactly n code points leaves
    // the loop first and is returned whole.
    if (count == n) return std::string(text.substr(0, pos));
    pos += decodeRune(text, pos).width;
  }
  return std::string(text);
}

bool containsAny(std::string_view text, std::span<const std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return containsAny(text, std::span<const std::string_view>(needles.begin(), needles.size()));
}

namespace {
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string toLowerASCII(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), lowerASCII);
  return lower;
}

std::string hexDigits(std::span<const std::uint8_t> bytes, bool upperCase) {
  const std::string_view digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto byte : bytes) out.append({digits[byte >> 4], digits[byte & 0x0F]});
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // The size test has to come first: std::equal takes no end for `b` and would read past a shorter
  // one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto rune = decodeRune(text, begin);
    if (!rune.valid || !isSpace(rune.value)) break;
    begin += rune.width;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // For "a\x80" the walk back stops at 'a', whose width of 1 does not reach the end, so the
    // stray byte is kept and trimming stops.
    const auto rune = decodeRune(text, start);
    if (!rune.valid || start + rune.width != end || !isSpace(rune.value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// The constructor calls this once to load the first line. The end is flagged one step after the
// last line was handed out: for "a\n" the first step yields "a" and empties rest_, and the second
// sets ended_.
textLines::iterator& textLines::iterator::operator++() {
  if (rest_.empty()) {
    ended_ = true;
    return *this;
  }
  const auto end = rest_.find('\n');
  line_ = rest_.substr(0, end);
  // Without a line feed the rest is the last line; npos + 1 would wrap to 0 and leave rest_ as it
  // was, looping forever.
  rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
  return *this;
}

std::string firstNonemptyLine(std::string_view text, std::size_t maxCodePoints, bool (*skip)(std::string_view line)) {
  for (const auto line : textLines(text)) {
    const auto trimmed = trimSpace(line);
    // `skip` sees the line already trimmed and is not called for blank ones, so it can test
    // prefixes directly.
    if (!trimmed.empty() && (skip == nullptr || !skip(trimmed))) return truncate(trimmed, maxCodePoints);
  }
  return {};
}

bool isValidUTF8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // ASCII runs are the common case in JSON; skip them eight bytes at a time.
    std::uint64_t word;
    if (pos + sizeof word <= text.size()) {
      // memcpy because pos may be unaligned for a 64-bit read. A word with no high bit set is
      // eight ASCII bytes; otherwise the code below takes one code point and the word test is
      // tried again from there.
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const auto rune = decodeRune(text, pos);
    if (!rune.valid) return false;
    pos += rune.width;
  }
  return true;
}

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto rune = decodeRune(text, pos);
    if (rune.valid) {
      out.append(text.substr(pos, rune.width));
    } else {
      // One bad byte turns into three, so the result can outgrow the space reserved above.
      out.append("\xEF\xBF\xBD");
    }
    pos += rune.width;
  }
  return out;
}

std::string_view fileExtension(std::string_view path) {
  const auto dot = path.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  const auto separator = path.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: "a.b/c" has its dot at 1 and its
  // separator at 3, so there is no extension.
  if (separator != std::string_view::npos && separator > dot) return {};
  return path.substr(dot);
}

std::string escapeMarkup(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string fillTemplate(std::string_view text,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto open = text.find('{');
    out.append(text.substr(0, open));
    if (open == std::string_view::npos) break;
    text.remove_prefix(open);
    const auto close = text.find('}');
    // text[0] is the opening brace here, so `close` is at least 1 and "{}" gives an empty name.
    const auto name = close == std::string_view::npos ? std::string_view() : text.substr(1, close - 1);
    const auto* value = std::ranges::find(values, name, &std::pair<std::string_view, std::string_view>::first);
    if (close == std::string_view::npos || value == values.end()) {
      // Only the brace is copied, and the search resumes right behind it. For "{{x}}" the first
      // name is "{x", which is unknown, so "{" is kept; the next round finds "x" and fills it,
      // leaving the last "}" as plain text.
      out.push_back('{');
      text.remove_prefix(1);
      continue;
    }
    out.append(value->second);
    text.remove_prefix(close + 1);
  }
  return out;
}

}  // namespace zcb
