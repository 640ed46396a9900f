#include "platform/search.h"

#include <vector>

#include "platform/files.h"

namespace zcb::platform {

namespace {

#ifdef _WIN32
constexpr char listSeparator = ';';
constexpr std::string_view directorySeparators = "/\\";
#else
constexpr char listSeparator = ':';
constexpr std::string_view directorySeparators = "/";
#endif

std::vector<std::string_view> split(std::string_view list, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto end = list.find(separator);
    parts.push_back(list.substr(0, end));
    if (end == std::string_view::npos) return parts;
    list.remove_prefix(end + 1);
  }
}

bool isRunnable(const std::filesystem::path& candidate) {
  std::error_code error;
  const auto status = std::filesystem::status(candidate, error);
  if (error || !std::filesystem::is_regular_file(status)) return false;
#ifdef _WIN32
  return true;
#else
  using std::filesystem::perms;
  return (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
#endif
}

// The name itself, or on Windows the name with each executable extension.
std::optional<std::filesystem::path> tryCandidates(const std::filesystem::path& base, std::string_view pathExt) {
#ifdef _WIN32
  if (base.has_extension() && isRunnable(base)) return base;
  for (auto ext : split(pathExt.empty() ? ".com;.exe;.bat;.cmd" : pathExt, ';')) {
    if (ext.empty()) continue;
    auto candidate = base;
    candidate += pathFromUTF8(ext);
    if (isRunnable(candidate)) return candidate;
  }
  return std::nullopt;
#else
  (void)pathExt;
  if (isRunnable(base)) return base;
  return std::nullopt;
#endif
}

}  // namespace

std::optional<std::filesystem::path> findExecutable(std::string_view name, std::string_view searchPath,
                                                    std::string_view pathExt) {
  if (name.empty()) return std::nullopt;
  if (name.find_first_of(directorySeparators) != std::string_view::npos) return tryCandidates(pathFromUTF8(name), pathExt);
  for (const auto directory : split(searchPath, listSeparator)) {
    const auto dir = pathFromUTF8(directory);
    // Relative entries (an empty one means ".") would search the current directory.
    if (directory.empty() || !dir.is_absolute()) continue;
    if (auto found = tryCandidates(dir / pathFromUTF8(name), pathExt)) return found;
  }
  return std::nullopt;
}

}  // namespace zcb::platform
