#include "platform/files.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

namespace zcb::platform {

Result<std::string> readFileUpTo(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failSystem("open " + pathToUTF8(path));
  std::string data(limit + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return failSystem("read " + pathToUTF8(path));
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > limit) return failSystem(pathToUTF8(path) + " holds more than " + std::to_string(limit) + " bytes");
  return data;
}

Result<TempDirectory> TempDirectory::create(std::string_view prefix) {
  auto path = makeTempDirectory(prefix);
  if (!path) return fail(path.error());
  return TempDirectory(std::move(*path), noLock);
}

Result<TempDirectory> TempDirectory::createHeld(std::string_view prefix) {
  auto path = makeTempDirectory(prefix);
  if (!path) return fail(path.error());
  const auto lock = detail::holdDirectoryLock(*path);
  return TempDirectory(std::move(*path), lock);
}

TempDirectory::~TempDirectory() {
  // Let go first: Windows removes no file that is still open.
  if (lock_ != noLock) detail::releaseDirectoryLock(lock_);
  if (path_.empty()) return;
  // On Windows a file that a child process has just closed can stay locked
  // for a moment; a few short retries keep the directory from staying behind.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    if (!error || !std::filesystem::exists(path_, error)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::size_t removeAbandonedTempDirectories(std::span<const std::string_view> prefixes) {
  std::error_code error;
  const auto base = std::filesystem::temp_directory_path(error);
  if (error) return 0;
  std::size_t removed = 0;
  for (const auto& entry : listDirectory(base, [](const std::filesystem::path&) { return false; })) {
    const std::string name = pathToUTF8(entry.name);
    const bool ours = std::ranges::any_of(prefixes, [&](std::string_view prefix) { return name.starts_with(prefix); });
    if (entry.isDirectory && ours && detail::removeIfAbandoned(base / entry.name)) ++removed;
  }
  return removed;
}

std::size_t removeAbandonedUniqueFiles(const std::filesystem::path& directory,
                                       std::span<const std::string_view> prefixes) {
  const auto ours = [&](const std::string& name) {
    return std::ranges::any_of(prefixes, [&](std::string_view prefix) {
      return name.starts_with(prefix) && detail::isUniqueSuffix(std::string_view(name).substr(prefix.size()));
    });
  };
  std::size_t removed = 0;
  for (const auto& entry : listDirectory(directory, [](const std::filesystem::path&) { return false; })) {
    if (!entry.isDirectory && ours(pathToUTF8(entry.name)) && detail::removeFileIfAbandoned(directory / entry.name)) {
      ++removed;
    }
  }
  return removed;
}

std::filesystem::path pathFromUTF8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string pathToUTF8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace zcb::platform
