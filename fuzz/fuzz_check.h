// What the fuzz targets share: a property that fails stops the run at once
// with a line naming it, so that a wrong answer is a finding and not only a
// crash; and checks written apart from the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "core/json.h"

namespace zcb::fuzz {

// The library's own parse of a text, the reference the targets judge the
// host's parsers by: invalid UTF-8 repaired to U+FFFD, and where the library
// refuses the text, what the grammar allows and the library does not (see
// withinLibraryLimits) mended first.
inline json libraryParse(std::string_view text) {
  const std::string repaired = isValidUTF8(text) ? std::string(text) : toValidUTF8(text);
  json document = json::parse(repaired, nullptr, /*allow_exceptions=*/false);
  if (!document.is_discarded()) return document;
  const auto mended = withinLibraryLimits(repaired);
  return mended ? json::parse(*mended, nullptr, /*allow_exceptions=*/false) : document;
}

inline std::string_view bytesOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void require(bool holds, const char* property, std::source_location where = std::source_location::current()) {
  if (holds) return;
  std::fprintf(stderr, "\nproperty violated (%s:%u): %s\n", where.file_name(), static_cast<unsigned>(where.line()),
               property);
  std::fflush(stderr);
  __builtin_trap();
}

// A failure that is the bridgeError with this code.
template <class T>
bool failedWith(const Result<T>& result, std::string_view code) {
  return !result.has_value() && result.error().bridge() != nullptr && result.error().bridge()->Code == code;
}

// How closely integers must agree: the parser reads "-0" as a signed zero
// that is written back as "0", which reads as an unsigned one.
enum class integers { sameType, sameValue };

// The same document: same types, keys, order and scalars. Iterative, since a
// request may nest deeper than the stack allows (the library's own == and
// dump recurse).
inline bool sameJSON(const json& a, const json& b, integers match = integers::sameType) {
  std::vector<std::pair<const json*, const json*>> todo = {{&a, &b}};
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    if (match == integers::sameValue && x->is_number_integer() && y->is_number_integer()) {
      if (*x != *y) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    if (x->is_object()) {
      if (x->size() != y->size()) return false;
      for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
        if (i.key() != j.key()) return false;
        todo.emplace_back(&*i, &*j);
      }
    } else if (x->is_array()) {
      if (x->size() != y->size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i) todo.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->is_number_float()) {
      // Bit for bit: -0.0 and 0.0 are written differently.
      const double u = x->get<double>(), v = y->get<double>();
      if (std::memcmp(&u, &v, sizeof u) != 0) return false;
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

// Code points of valid UTF-8: the bytes that do not continue a sequence.
inline std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The Unicode white space characters, as UTF-8.
inline constexpr std::string_view unicodeSpaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// In valid UTF-8 a sequence found at either end is a whole character there.
inline bool startsWithSpace(std::string_view text) {
  for (const auto space : unicodeSpaces) {
    if (text.starts_with(space)) return true;
  }
  return false;
}
inline bool endsWithSpace(std::string_view text) {
  for (const auto space : unicodeSpaces) {
    if (text.ends_with(space)) return true;
  }
  return false;
}

// No white space at either end, as trimming leaves text.
inline bool isTrimmed(std::string_view text) { return !startsWithSpace(text) && !endsWithSpace(text); }

}  // namespace zcb::fuzz
