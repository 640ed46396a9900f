#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace zcb::platform {

namespace {
std::string errnoText(std::string_view what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}
}  // namespace

Result<void> writeOwnerOnlyFile(const std::filesystem::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failSystem(errnoText("create", path));
  // An existing file keeps its old mode through O_CREAT; tighten it too.
  ::fchmod(fd, 0600);
  while (!data.empty()) {
    const auto put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      auto error = errnoText("write", path);
      ::close(fd);
      return failSystem(std::move(error));
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  if (::close(fd) != 0) return failSystem(errnoText("close", path));
  return {};
}

Result<void> renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failSystem(errnoText("rename", from));
  return {};
}

Result<std::filesystem::path> makeTempDirectory(std::string_view prefix) {
  std::error_code error;
  auto base = std::filesystem::temp_directory_path(error);
  if (error) return failSystem("temporary folder: " + error.message());
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp creates the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return failSystem(errnoText("create temporary directory", pattern));
  return std::filesystem::path(pattern);
}

}  // namespace zcb::platform
