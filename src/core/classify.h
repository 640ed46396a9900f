// What the tools say is read through ordered tables of rows: each provider
// declares its rows in the order its rules give them, and the first row that
// applies to a lower-cased text decides.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace zcb {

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
