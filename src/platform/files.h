// File operations that need more than std::filesystem gives portably:
// owner-only creation, rename over an existing file, temporary directories.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zcb::platform {

// Creates or truncates `path` with owner-only access and writes `data`.
Result<void> writeOwnerOnlyFile(const std::filesystem::path& path, std::string_view data);

// Reads a whole file.
Result<std::string> readFile(const std::filesystem::path& path);

// Replaces `to` with `from` in one step where the system allows it.
Result<void> renameOver(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates a new owner-only directory under the system's temporary folder whose
// name starts with `prefix`.
Result<std::filesystem::path> makeTempDirectory(std::string_view prefix);

// Removes a temporary directory when the scope ends, on every path.
class TempDirectory {
 public:
  static Result<TempDirectory> create(std::string_view prefix);
  TempDirectory(TempDirectory&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDirectory& operator=(TempDirectory&&) = delete;
  TempDirectory(const TempDirectory&) = delete;
  ~TempDirectory();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// UTF-8 text to a path and back, the same on every system.
std::filesystem::path pathFromUTF8(std::string_view text);
std::string pathToUTF8(const std::filesystem::path& path);

}  // namespace zcb::platform
