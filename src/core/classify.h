// What the tools say is read through ordered tables of rows: each provider
// declares its rows in the order its rules give them, and the first row that
// applies to a lower-cased text decides. Beside its rows a provider declares
// the patterns it reads a text with.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace re2 {
class RE2;
}

namespace zcb {

// A pattern of the system's in RE2 syntax, compiled on its first use rather
// than when the host starts: most requests never need it.
class textPattern {
 public:
  explicit constexpr textPattern(std::string_view source) : source_(source) {}
  textPattern(const textPattern&) = delete;
  textPattern& operator=(const textPattern&) = delete;

  // Whether a match stands anywhere in `text`.
  [[nodiscard]] bool foundIn(std::string_view text) const;
  [[nodiscard]] std::string_view source() const { return source_; }

 private:
  std::string_view source_;
  mutable std::once_flag compileOnce_;
  // Shared rather than unique: its deleter needs no complete RE2 here.
  mutable std::shared_ptr<const re2::RE2> compiled_;
};

// Applies when the text holds one of `any`, or `holds` says it does, and,
// when `also` is given, one of `also` as well. A row with neither `any` nor
// `holds` never applies: the caller's fallback follows the table.
template <class Verdict>
struct textRow {
  std::vector<std::string_view> any;
  std::vector<std::string_view> also;
  Verdict verdict;
  // What substrings cannot say: a pattern, a number standing on its own.
  bool (*holds)(std::string_view lowered) = nullptr;
};

template <class Verdict>
std::optional<Verdict> firstMatchingRow(std::span<const textRow<Verdict>> rows, std::string_view lowered) {
  for (const auto& row : rows) {
    const bool named = containsAny(lowered, row.any) || (row.holds != nullptr && row.holds(lowered));
    if (named && (row.also.empty() || containsAny(lowered, row.also))) return row.verdict;
  }
  return std::nullopt;
}

}  // namespace zcb
