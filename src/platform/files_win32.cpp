#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

#include "base/text.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/win32_text.h"

namespace zcb::platform {

namespace {
// The random part of a UniqueFile's name, in bytes (twice as many digits).
constexpr std::size_t uniqueSuffixBytes = 6;
}  // namespace

Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failSystem("open " + pathToUTF8(path));
  std::string data;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (!error) data.reserve(size);
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return failSystem("read " + pathToUTF8(path));
  return data;
}

// Windows has no mode bits: files under the user's profile and temporary
// folder already inherit access for that user alone.
Result<void> writeOwnerOnlyFile(const std::filesystem::path& path, std::string_view data) {
  win32::handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return failSystem(win32::lastErrorText("create " + pathToUTF8(path)));
  while (!data.empty()) {
    DWORD put = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(file.get(), data.data(), want, &put, nullptr)) {
      return failSystem(win32::lastErrorText("write " + pathToUTF8(path)));
    }
    data.remove_prefix(put);
  }
  return {};
}

namespace {
// The directories `path` lacks, the topmost first.
std::vector<std::filesystem::path> missingDirectories(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;
  std::error_code error;
  for (auto dir = path; !dir.empty() && !std::filesystem::exists(dir, error); dir = dir.parent_path()) {
    missing.insert(missing.begin(), dir);
    if (dir == dir.parent_path()) break;
  }
  return missing;
}
}  // namespace

// New directories inherit the owner-only access of the user's profile.
Result<void> createOwnerOnlyDirectories(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return failSystem("create " + pathToUTF8(path) + ": " + error.message());
  return {};
}

// Windows has no mode bits: new directories inherit the access of their
// parent, which under the user's profile keeps others from changing them.
Result<std::vector<std::filesystem::path>> createInstallDirectories(const std::filesystem::path& path) {
  auto missing = missingDirectories(path);
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return failSystem("create " + pathToUTF8(path) + ": " + error.message());
  return missing;
}

Result<void> renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return failSystem(win32::lastErrorText("rename " + pathToUTF8(from)));
  }
  return {};
}

Result<std::filesystem::path> makeTempDirectory(std::string_view prefix) {
  std::error_code error;
  const auto base = std::filesystem::temp_directory_path(error);
  if (error) return failSystem("temporary folder: " + error.message());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto suffix = randomBytes(6);
    if (!suffix) return fail(suffix.error());
    auto path = base / pathFromUTF8(std::string(prefix) + hexDigits(*suffix));
    if (::CreateDirectoryW(path.c_str(), nullptr)) return path;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return failSystem(win32::lastErrorText("create " + pathToUTF8(path)));
  }
  return failSystem("create temporary directory: no free name");
}

namespace detail {

// Opened without sharing: until the handle closes, with the process that
// holds it, no other process can open or delete the file.
std::intptr_t holdDirectoryLock(const std::filesystem::path& directory) {
  const HANDLE file = ::CreateFileW((directory / pathFromUTF8(heldDirectoryLockName)).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
  return file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(file);
}

void releaseDirectoryLock(std::intptr_t lock) { ::CloseHandle(reinterpret_cast<HANDLE>(lock)); }

// The temporary folder is the user's own (under the profile). A lock file
// that can be deleted has no owner left.
bool removeIfAbandoned(const std::filesystem::path& directory) {
  if (!::DeleteFileW((directory / pathFromUTF8(heldDirectoryLockName)).c_str())) return false;
  std::error_code error;
  std::filesystem::remove_all(directory, error);
  return !error;
}

}  // namespace detail

namespace {
// File times count 100-nanosecond ticks from 1601.
constexpr std::int64_t ticksTo1970 = 116444736000000000;
constexpr std::int64_t nanosecondsPerTick = 100;

// A time beyond what 64-bit nanoseconds hold (past the year 2262) makes the
// state unreadable rather than wrong.
std::optional<fileState> stateOf(DWORD attributes, FILETIME written, DWORD sizeHigh, DWORD sizeLow) {
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
  const auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(written.dwHighDateTime) << 32) |
                                               written.dwLowDateTime) - ticksTo1970;
  if (ticks > INT64_MAX / nanosecondsPerTick || ticks < INT64_MIN / nanosecondsPerTick) return std::nullopt;
  return fileState{.modTime = ticks * nanosecondsPerTick,
                   .size = static_cast<std::int64_t>((static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow)};
}
}  // namespace

std::optional<fileState> readFileState(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return stateOf(data.dwFileAttributes, data.ftLastWriteTime, data.nFileSizeHigh, data.nFileSizeLow);
}

Result<void> setModificationTime(const std::filesystem::path& path, std::int64_t modTime) {
  const auto ticks = static_cast<std::uint64_t>(modTime / nanosecondsPerTick + ticksTo1970);
  const FILETIME written{.dwLowDateTime = static_cast<DWORD>(ticks), .dwHighDateTime = static_cast<DWORD>(ticks >> 32)};
  win32::handle file(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return failSystem(win32::lastErrorText("open " + pathToUTF8(path)));
  if (!::SetFileTime(file.get(), nullptr, nullptr, &written)) {
    return failSystem(win32::lastErrorText("set time of " + pathToUTF8(path)));
  }
  return {};
}

std::vector<directoryEntry> listDirectory(const std::filesystem::path& directory,
                                          const std::function<bool(const std::filesystem::path& name)>& wantState) {
  std::vector<directoryEntry> entries;
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileExW((directory / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                           nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const bool isDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Junctions and directory links are not directories to descend into.
    const bool isLink = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    directoryEntry out{.name = std::filesystem::path(name), .isDirectory = isDirectory && !isLink, .state = std::nullopt};
    if (!isDirectory && wantState(out.name)) {
      out.state = stateOf(found.dwFileAttributes, found.ftLastWriteTime, found.nFileSizeHigh, found.nFileSizeLow);
    }
    entries.push_back(std::move(out));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return entries;
}

class UniqueFile::Impl {
 public:
  std::filesystem::path path;
  // Opened first, kept to the end: DELETE access alone, sharing reading and
  // writing but not deletion, so that no other process can delete the file
  // or open it without sharing its deletion. It renames and removes it.
  win32::handle hold;
  // For writing, until committed; it shares the hold's deletion.
  win32::handle file;
  bool moved = false;

  ~Impl() {
    file = win32::handle();
    if (moved) return;
    // Through the hold, the name goes with it whoever else has the file open.
    FILE_DISPOSITION_INFO remove{TRUE};
    if (hold && ::SetFileInformationByHandle(hold.get(), FileDispositionInfo, &remove, sizeof remove)) return;
    hold = win32::handle();
    ::DeleteFileW(path.c_str());
  }
};

UniqueFile::UniqueFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UniqueFile::UniqueFile(UniqueFile&&) noexcept = default;
UniqueFile::~UniqueFile() = default;
const std::filesystem::path& UniqueFile::path() const { return impl_->path; }

// The user's profile folders already keep others out. A process that shares
// everything may open the new name before the writing handle does, which
// then cannot share with it: that name is given up for another.
Result<UniqueFile> UniqueFile::create(const std::filesystem::path& directory, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto suffix = randomBytes(uniqueSuffixBytes);
    if (!suffix) return fail(suffix.error());
    auto path = directory / pathFromUTF8(std::string(prefix) + hexDigits(*suffix));
    win32::handle hold(::CreateFileW(path.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!hold) {
      if (::GetLastError() != ERROR_FILE_EXISTS) return failSystem(win32::lastErrorText("create " + pathToUTF8(path)));
      continue;
    }
    auto impl = std::make_unique<Impl>();
    impl->path = std::move(path);
    impl->hold = std::move(hold);
    impl->file = win32::handle(::CreateFileW(impl->path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (impl->file) return UniqueFile(std::move(impl));
    if (::GetLastError() != ERROR_SHARING_VIOLATION) {
      return failSystem(win32::lastErrorText("open " + pathToUTF8(impl->path)));
    }
  }
  return failSystem("create in " + pathToUTF8(directory) + ": no free name");
}

Result<void> UniqueFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD put = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(impl_->file.get(), bytes.data(), want, &put, nullptr)) {
      return failSystem(win32::lastErrorText("write " + pathToUTF8(impl_->path)));
    }
    bytes.remove_prefix(put);
  }
  return {};
}

Result<std::string> UniqueFile::readFront(std::size_t count) {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(impl_->file.get(), start, nullptr, FILE_BEGIN)) {
    return failSystem(win32::lastErrorText("seek " + pathToUTF8(impl_->path)));
  }
  std::string bytes(count, '\0');
  DWORD got = 0;
  if (!::ReadFile(impl_->file.get(), bytes.data(), static_cast<DWORD>(count), &got, nullptr)) {
    return failSystem(win32::lastErrorText("read " + pathToUTF8(impl_->path)));
  }
  bytes.resize(got);
  return bytes;
}

// The hold alone stays: it keeps a sweep away until the move.
Result<void> UniqueFile::commitAndClose() {
  if (!::FlushFileBuffers(impl_->file.get())) {
    return failSystem(win32::lastErrorText("flush " + pathToUTF8(impl_->path)));
  }
  if (!::CloseHandle(impl_->file.release())) return failSystem(win32::lastErrorText("close " + pathToUTF8(impl_->path)));
  return {};
}

namespace {

// What another process's handle on the file, or on the one it replaces, makes
// a rename fail with; a virus scanner holds a fresh file for a moment.
bool isMomentaryHold(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

constexpr auto firstHoldPause = std::chrono::milliseconds(50);
constexpr auto longestHoldPause = std::chrono::milliseconds(1000);

// Tries until `attempt` succeeds, fails otherwise than by a momentary hold,
// `ctx` ends or the patience is spent: 0, or the last attempt's error.
DWORD waitOutMomentaryHolds(const Context& ctx, const std::function<bool()>& attempt) {
  const auto giveUp = Context::clock::now() + momentaryHoldPatience;
  std::chrono::milliseconds pause = firstHoldPause;
  while (true) {
    if (attempt()) return 0;
    const DWORD error = ::GetLastError();
    const auto left = giveUp - Context::clock::now();
    if (!isMomentaryHold(error) || left <= Context::clock::duration::zero()) return error;
    if (ctx.sleepFor(std::min<Context::clock::duration>(pause, left))) return error;
    pause = std::min(pause * 2, longestHoldPause);
  }
}

}  // namespace

// Through the hold: a rename by name would need it to share deletion, and so
// let a sweep in.
Result<void> UniqueFile::moveOverAndHold(const std::filesystem::path& to, const Context& ctx) {
  std::error_code error;
  const std::wstring target = std::filesystem::absolute(to, error).wstring();
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), info->FileNameLength);
  const DWORD failure = waitOutMomentaryHolds(ctx, [&] {
    return ::SetFileInformationByHandle(impl_->hold.get(), FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
  });
  if (failure != 0) return failSystem(win32::lastErrorText("rename " + pathToUTF8(impl_->path), failure));
  impl_->path = to;
  return {};
}

Result<void> UniqueFile::moveOver(const std::filesystem::path& to, const Context& ctx) {
  if (auto renamed = moveOverAndHold(to, ctx); !renamed) return renamed;
  letGo();
  return {};
}

// Under its new name no sweep looks at it.
void UniqueFile::letGo() {
  impl_->file = win32::handle();
  impl_->hold = win32::handle();
  impl_->moved = true;
}

bool detail::isUniqueSuffix(std::string_view suffix) {
  return suffix.size() == 2 * uniqueSuffixBytes &&
         std::ranges::all_of(suffix, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The install directory is the user's own (under the profile). A file that
// can be deleted has no writer left: each holds its file without sharing
// deletion.
bool detail::removeFileIfAbandoned(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }
  return ::DeleteFileW(path.c_str()) != 0;
}

std::optional<fileIdentity> identifyFile(const std::filesystem::path& path) {
  win32::handle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file || !::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return fileIdentity{.device = info.dwVolumeSerialNumber,
                      .file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Result<void> makeExecutable(const std::filesystem::path&) { return {}; }
Result<void> makeReadableByAll(const std::filesystem::path&) { return {}; }

}  // namespace zcb::platform
