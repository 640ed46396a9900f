#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/files.h"

namespace zcb::platform {

namespace {
std::string errnoText(std::string_view what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}
}  // namespace

// Plain system calls: a stream would set up the library's locales first,
// which costs more than reading a small file.
Result<std::string> readFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failSystem(errnoText("open", path));
  std::string data;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      auto error = errnoText("read", path);
      ::close(fd);
      return failSystem(std::move(error));
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return data;
}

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

namespace {
// Made from the top down with `mode`, then set to it, which the umask may
// have narrowed. The directories made, the topmost first.
Result<std::vector<std::filesystem::path>> createDirectoriesWithMode(const std::filesystem::path& path, mode_t mode) {
  // The missing directories, deepest first.
  std::vector<std::filesystem::path> missing;
  std::error_code error;
  for (auto dir = path; !dir.empty() && !std::filesystem::exists(dir, error); dir = dir.parent_path()) {
    missing.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  std::vector<std::filesystem::path> made;
  for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
    if (::mkdir(dir->c_str(), mode) == 0) {
      made.push_back(*dir);
      if (::chmod(dir->c_str(), mode) != 0) return failSystem(errnoText("set the mode of", *dir));
      continue;
    }
    // EEXIST: another process made it in the meantime, and it is not ours
    // to change; checked below.
    if (errno != EEXIST) return failSystem(errnoText("create", *dir));
  }
  if (!std::filesystem::is_directory(path, error)) return failSystem("create " + path.string() + ": not a directory");
  return made;
}
}  // namespace

Result<void> createOwnerOnlyDirectories(const std::filesystem::path& path) {
  auto made = createDirectoriesWithMode(path, 0700);
  if (!made) return fail(made.error());
  return {};
}

Result<std::vector<std::filesystem::path>> createInstallDirectories(const std::filesystem::path& path) {
  return createDirectoriesWithMode(path, 0755);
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

namespace detail {

// Locked under a scratch name, then renamed: another host never finds the
// lock file's own name unlocked while its owner lives.
std::intptr_t holdDirectoryLock(const std::filesystem::path& directory) {
  const auto scratch = directory / (std::string(heldDirectoryLockName) + ".new");
  const int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX) != 0 || ::rename(scratch.c_str(), (directory / heldDirectoryLockName).c_str()) != 0) {
    ::close(fd);
    ::unlink(scratch.c_str());
    return -1;
  }
  return fd;
}

void releaseDirectoryLock(std::intptr_t lock) { ::close(static_cast<int>(lock)); }

bool removeIfAbandoned(const std::filesystem::path& directory) {
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  const int fd = ::open((directory / heldDirectoryLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Held while removing, so that no second sweeper counts it too.
  bool removed = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    std::error_code error;
    std::filesystem::remove_all(directory, error);
    removed = !error;
  }
  ::close(fd);
  return removed;
}

}  // namespace detail

namespace {
// Regular files only; a time beyond what 64-bit nanoseconds hold (past the
// year 2262) makes the state unreadable rather than wrong.
std::optional<fileState> stateOf(const struct stat& info) {
  constexpr std::int64_t billion = 1'000'000'000;
  constexpr std::int64_t maxSeconds = INT64_MAX / billion - 1;
  if (!S_ISREG(info.st_mode) || info.st_mtim.tv_sec > maxSeconds || info.st_mtim.tv_sec < -maxSeconds) {
    return std::nullopt;
  }
  return fileState{.modTime = static_cast<std::int64_t>(info.st_mtim.tv_sec) * billion + info.st_mtim.tv_nsec,
                   .size = static_cast<std::int64_t>(info.st_size)};
}
}  // namespace

std::optional<fileState> readFileState(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return stateOf(info);
}

Result<void> setModificationTime(const std::filesystem::path& path, std::int64_t modTime) {
  constexpr std::int64_t billion = 1'000'000'000;
  const auto seconds = modTime / billion - (modTime % billion < 0 ? 1 : 0);
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                             {.tv_sec = static_cast<time_t>(seconds), .tv_nsec = static_cast<long>(modTime - seconds * billion)}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return failSystem(errnoText("set time of", path));
  return {};
}

std::vector<directoryEntry> listDirectory(const std::filesystem::path& directory,
                                          const std::function<bool(const std::filesystem::path& name)>& wantState) {
  std::vector<directoryEntry> entries;
  DIR* const listing = ::opendir(directory.c_str());
  if (listing == nullptr) return entries;
  const int fd = ::dirfd(listing);
  // A read error ends the listing like its end does: what was read is kept.
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      isDirectory = S_ISDIR(info.st_mode);
    }
    directoryEntry out{.name = std::filesystem::path(name), .isDirectory = isDirectory, .state = std::nullopt};
    // Relative to the open directory: no walk along the whole path again.
    if (!isDirectory && wantState(out.name)) {
      struct stat info {};
      if (::fstatat(fd, entry->d_name, &info, 0) == 0) out.state = stateOf(info);
    }
    entries.push_back(std::move(out));
  }
  ::closedir(listing);
  return entries;
}

class UniqueFile::Impl {
 public:
  std::filesystem::path path;
  int fd = -1;      // for writing, until committed
  int lockFd = -1;  // the same open file, holding the lock until the move or destruction
  bool moved = false;

  ~Impl() {
    if (fd >= 0) ::close(fd);
    // Removed while still held: no sweep finds it free under its name.
    if (!moved) ::unlink(path.c_str());
    if (lockFd >= 0) ::close(lockFd);
  }
};

UniqueFile::UniqueFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UniqueFile::UniqueFile(UniqueFile&&) noexcept = default;
UniqueFile::~UniqueFile() = default;
const std::filesystem::path& UniqueFile::path() const { return impl_->path; }

namespace {
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
}  // namespace

// Between its creation and its lock a sweep may take the new file: then the
// lock is the sweep's, or the name leads elsewhere, and the sweep removes or
// has removed it; another name is tried. Where the file system has no locks,
// no sweep can take a lock either, and the file is kept unheld.
Result<UniqueFile> UniqueFile::create(const std::filesystem::path& directory, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = (directory / std::string(prefix)).string() + "XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return failSystem(errnoText("create in", directory));
    auto impl = std::make_unique<Impl>();
    impl->path = name;
    impl->fd = fd;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return UniqueFile(std::move(impl));
      impl->moved = true;  // the sweep's to remove now
      continue;
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::lstat(name.c_str(), &named) != 0 || !sameFile(held, named)) {
      impl->moved = true;  // the name is no longer this file's
      continue;
    }
    // A lock of flock belongs to the open file, so the duplicate keeps it
    // after the writing descriptor is closed.
    impl->lockFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (impl->lockFd < 0) return failSystem(errnoText("hold", impl->path));
    return UniqueFile(std::move(impl));
  }
  return failSystem("create in " + directory.string() + ": no free name");
}

Result<void> UniqueFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto put = ::write(impl_->fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return failSystem(errnoText("write", impl_->path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

Result<std::string> UniqueFile::readFront(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const auto read = ::pread(impl_->fd, bytes.data() + got, count - got, static_cast<off_t>(got));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return failSystem(errnoText("read", impl_->path));
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  bytes.resize(got);
  return bytes;
}

Result<void> UniqueFile::commitAndClose() {
  const bool synced = ::fsync(impl_->fd) == 0;
  auto error = synced ? std::string() : errnoText("flush", impl_->path);
  const bool closed = ::close(impl_->fd) == 0;
  impl_->fd = -1;
  if (!synced) return failSystem(std::move(error));
  if (!closed) return failSystem(errnoText("close", impl_->path));
  return {};
}

// No other process's open file blocks a rename here: nothing to wait for.
Result<void> UniqueFile::moveOver(const std::filesystem::path& to, const Context& ctx) {
  if (auto renamed = moveOverAndHold(to, ctx); !renamed) return renamed;
  letGo();
  return {};
}

// Under its new name no sweep looks at it, and the lock goes: it is a
// descriptor open for writing, which would keep the file from being run.
Result<void> UniqueFile::moveOverAndHold(const std::filesystem::path& to, const Context&) {
  if (auto renamed = renameOver(impl_->path, to); !renamed) return renamed;
  ::close(impl_->lockFd);
  impl_->lockFd = -1;
  impl_->path = to;
  return {};
}

void UniqueFile::letGo() { impl_->moved = true; }

bool detail::isUniqueSuffix(std::string_view suffix) {
  // What mkostemp puts in the place of "XXXXXX".
  return suffix.size() == 6 && std::ranges::all_of(suffix, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// Held while it is removed, and removed only if the name still leads to the
// file that was locked.
bool detail::removeFileIfAbandoned(const std::filesystem::path& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat held {};
  bool removed = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && sameFile(held, named)) {
    removed = ::unlink(path.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

std::optional<fileIdentity> identifyFile(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return fileIdentity{.device = static_cast<std::uint64_t>(info.st_dev),
                      .file = static_cast<std::uint64_t>(info.st_ino)};
}

Result<void> makeExecutable(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0755) != 0) return failSystem(errnoText("chmod", path));
  return {};
}

Result<void> makeReadableByAll(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0644) != 0) return failSystem(errnoText("chmod", path));
  return {};
}

}  // namespace zcb::platform
