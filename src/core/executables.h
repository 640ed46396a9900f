// Finding a tool the user installed: an ordered list of candidates, each
// worked out only when the ones before it found nothing.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/config.h"

namespace zcb {

// What a named file must be to be taken.
enum class fileRule {
  notDirectory,  // anything that exists and is no directory
  regularFile,   // a regular file, links followed
};

// The candidate without surrounding white space, in absolute form, when it
// names a file that `rule` accepts; nothing for an empty candidate.
std::optional<std::string> acceptFileCandidate(std::string_view candidate, fileRule rule);

using findCandidate = std::function<std::optional<std::string>()>;

// The first candidate's answer, in order; later candidates are not asked.
std::optional<std::string> firstCandidate(std::span<const findCandidate> candidates);

// The directory named by the variable joined with `parts`, or empty when the
// variable is unset or blank: a relative path would search the current directory.
std::string underVariable(const environmentEntries& env, std::string_view name,
                          std::initializer_list<std::string_view> parts);

}  // namespace zcb
