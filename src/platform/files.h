// File operations that need more than std::filesystem gives portably:
// owner-only creation, rename over an existing file, temporary directories.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zcb::platform {

// Creates or truncates `path` with owner-only access and writes `data`.
Result<void> writeOwnerOnlyFile(const std::filesystem::path& path, std::string_view data);

// Creates the directory `path` and any missing parents, each one it creates
// owner-only (mode 0700 on POSIX). An existing directory is success.
Result<void> createOwnerOnlyDirectories(const std::filesystem::path& path);

// Creates the directory `path` and any missing parents, each one it creates
// readable by all and writable by the owner alone (mode 0755 on POSIX)
// whatever the umask: where an installed program lives, which no one else
// may change. An existing directory is success and keeps its mode. The
// directories it made, the topmost first.
Result<std::vector<std::filesystem::path>> createInstallDirectories(const std::filesystem::path& path);

// Reads a whole file.
Result<std::string> readFile(const std::filesystem::path& path);

// Reads a whole file of at most `limit` bytes; a larger one is an error.
Result<std::string> readFileUpTo(const std::filesystem::path& path, std::size_t limit);

// Replaces `to` with `from` in one step where the system allows it.
Result<void> renameOver(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates a new owner-only directory under the system's temporary folder whose
// name starts with `prefix`.
Result<std::filesystem::path> makeTempDirectory(std::string_view prefix);

// Removes a temporary directory when the scope ends, on every path.
class TempDirectory {
 public:
  static Result<TempDirectory> create(std::string_view prefix);
  // Also holds a lock file inside the directory for as long as it lives. The
  // system lets go of the lock when the process ends, however it ends, which
  // is how removeAbandonedTempDirectories tells that the owner is gone. A
  // lock that cannot be made leaves the directory usable, just not sweepable.
  static Result<TempDirectory> createHeld(std::string_view prefix);
  TempDirectory(TempDirectory&& other) noexcept : path_(std::move(other.path_)), lock_(other.lock_) {
    other.path_.clear();
    other.lock_ = noLock;
  }
  TempDirectory& operator=(TempDirectory&&) = delete;
  TempDirectory(const TempDirectory&) = delete;
  ~TempDirectory();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr std::intptr_t noLock = -1;
  TempDirectory(std::filesystem::path path, std::intptr_t lock) : path_(std::move(path)), lock_(lock) {}
  std::filesystem::path path_;
  std::intptr_t lock_;  // a file descriptor or a HANDLE
};

namespace detail {
// The lock file of a held directory, inside it.
inline constexpr std::string_view heldDirectoryLockName = ".zarvelo-host.lock";
// Each system's lock: noLock on failure.
std::intptr_t holdDirectoryLock(const std::filesystem::path& directory);
void releaseDirectoryLock(std::intptr_t lock);
// Removes `directory` when it is the user's own and its lock file is held by
// no process; false otherwise.
bool removeIfAbandoned(const std::filesystem::path& directory);
}  // namespace detail

// Removes the directories in the temporary folder that are named with one of
// `prefixes` and were made by TempDirectory::createHeld in a process that has
// ended: only the user's own, and only those whose lock can now be taken (a
// directory without a lock file is never judged). The number removed.
std::size_t removeAbandonedTempDirectories(std::span<const std::string_view> prefixes);

// A file's size and modification time, the time in nanoseconds since the
// Unix epoch whatever the system's own file clock counts from.
struct fileState {
  std::int64_t modTime = 0;
  std::int64_t size = 0;
  bool operator==(const fileState&) const = default;
};
// Nothing when `path` is not a readable regular file (a directory included).
// The system's own call, not std::filesystem: the mingw runtime reads file
// times there in whole seconds, and takes two calls for size and time.
std::optional<fileState> readFileState(const std::filesystem::path& path);

// Sets a file's modification time (nanoseconds since the Unix epoch), as
// finely as the file system keeps it.
Result<void> setModificationTime(const std::filesystem::path& path, std::int64_t modTime);

struct directoryEntry {
  std::filesystem::path name;
  bool isDirectory = false;        // a directory itself, not a link to one
  std::optional<fileState> state;  // for regular files whose name was asked for
};
// The entries of `directory` but "." and "..", in no particular order; empty
// when it cannot be read. The state is read for the names `wantState`
// accepts: the Windows listing carries it, elsewhere it costs a call per file.
std::vector<directoryEntry> listDirectory(const std::filesystem::path& directory,
                                          const std::function<bool(const std::filesystem::path& name)>& wantState);

// How long a rename on Windows waits out another process's handle on the
// file or on the one it replaces: a virus scanner opens a fresh file for a
// moment, and a rename or replace fails meanwhile.
inline constexpr std::chrono::milliseconds momentaryHoldPatience = std::chrono::seconds(10);

// A new file with a unique name, owner-only, open for writing, in a given
// directory: where a replacement is prepared before it is renamed into
// place. Unless it was moved, it is deleted by name when it goes out of
// scope. From its creation until then it is held (POSIX: an advisory lock;
// Windows: handles that share no deletion, so that no other process can
// delete it or open it without sharing its deletion), and the system lets go
// when the process ends, however it ends: that is how
// removeAbandonedUniqueFiles tells the file of a killed writer from one
// still being written.
class UniqueFile {
 public:
  class Impl;
  // The name is `prefix` followed by random characters.
  static Result<UniqueFile> create(const std::filesystem::path& directory, std::string_view prefix);
  UniqueFile(UniqueFile&&) noexcept;
  UniqueFile& operator=(UniqueFile&&) = delete;
  ~UniqueFile();

  [[nodiscard]] const std::filesystem::path& path() const;
  Result<void> write(std::string_view bytes);
  // Up to `count` bytes from the start of what was written.
  Result<std::string> readFront(std::size_t count);
  // Flushes to the disk and ends the writing; the file stays held, and can
  // be run once it is moved (Windows runs no file open for writing).
  Result<void> commitAndClose();
  // Renames the file over `to` in one step while still held, then lets it
  // go: under its new name it is no longer deleted at destruction. On
  // Windows a sharing or lock violation or a denied access (another
  // process's handle on either file) is retried with growing pauses for up
  // to momentaryHoldPatience, and no longer once `ctx` has ended; elsewhere
  // no other process blocks a rename, and the first failure is final.
  Result<void> moveOver(const std::filesystem::path& to, const Context& ctx);
  // The same rename, but the file stays held at `to`, and is deleted there
  // at destruction, until letGo(): on Windows no other process can then keep
  // it from being removed again, and others open it only sharing its
  // deletion (running it does). POSIX needs no hold to remove it, and a file
  // held open for writing could not be run.
  Result<void> moveOverAndHold(const std::filesystem::path& to, const Context& ctx);
  // Lets go of a file moveOverAndHold moved: it stays where it is.
  void letGo();

 private:
  explicit UniqueFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Removes the files in `directory` that UniqueFile::create named with one of
// `prefixes` and whose writer has ended: only regular files with exactly
// such a name, only the user's own, and only those no process holds. The
// number removed.
std::size_t removeAbandonedUniqueFiles(const std::filesystem::path& directory,
                                       std::span<const std::string_view> prefixes);

namespace detail {
// Whether `suffix` is what UniqueFile::create puts after the prefix.
bool isUniqueSuffix(std::string_view suffix);
// Removes the regular file `path` when it is the user's own and no process
// holds it; false otherwise.
bool removeFileIfAbandoned(const std::filesystem::path& path);
}  // namespace detail

// What makes a file itself, whatever the path that leads to it: the device
// and the inode, or on Windows the volume's serial number and the file ID.
struct fileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  bool operator==(const fileIdentity&) const = default;
};
// Follows links; nothing when `path` cannot be reached.
std::optional<fileIdentity> identifyFile(const std::filesystem::path& path);

// Lets the owner run the file and keeps others from changing it (0755);
// nothing to do on Windows.
Result<void> makeExecutable(const std::filesystem::path& path);

// Lets everyone read the file and only the owner change it (0644): what a
// file is that every user's programs read. Nothing to do on Windows, where
// a file takes the access of its folder.
Result<void> makeReadableByAll(const std::filesystem::path& path);

// UTF-8 text to a path and back, the same on every system.
std::filesystem::path pathFromUTF8(std::string_view text);
std::string pathToUTF8(const std::filesystem::path& path);

}  // namespace zcb::platform
