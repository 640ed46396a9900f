/*
 * Checks paths against the file system, runs lookups in order until one gives a value, and builds
 * paths below an environment variable's directory; a miss travels as an empty string or nullopt,
 * and acceptFileCandidate turns the first into the second.
 */
#include "core/executables.h"

#include <filesystem>

#include "base/text.h"
#include "platform/files.h"

namespace zcb {

std::optional<std::string> acceptFileCandidate(std::string_view candidate, fileRule rule) {
  const auto trimmed = trimSpace(candidate);
  if (trimmed.empty()) return std::nullopt;
  const auto path = platform::pathFromUTF8(trimmed);
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) return std::nullopt;
  const bool accepted = rule == fileRule::regularFile ? std::filesystem::is_regular_file(status)
                                                      : !std::filesystem::is_directory(status);
  if (!accepted) return std::nullopt;
  const auto absolute = std::filesystem::absolute(path, error);
  // When the absolute form cannot be worked out, the trimmed input goes back unchanged.
  return error ? std::string(trimmed) : platform::pathToUTF8(absolute);
}

std::optional<std::string> firstCandidate(std::span<const findCandidate> candidates) {
  for (const auto& next : candidates) {
    if (auto found = next()) return found;
  }
  return std::nullopt;
}

std::string underVariable(const environmentEntries& env, std::string_view name,
                          std::initializer_list<std::string_view> parts) {
  const auto base = environmentValue(env, name);
  if (base.empty()) return {};
  auto path = platform::pathFromUTF8(base);
  // An absolute part would replace everything joined so far, so `parts` must be relative.
  for (const auto part : parts) path /= platform::pathFromUTF8(part);
  return platform::pathToUTF8(path);
}

}  // namespace zcb
