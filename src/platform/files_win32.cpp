#include <windows.h>

#include "platform/files.h"
#include "platform/random.h"
#include "platform/win32_text.h"

namespace zcb::platform {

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
    std::string name(prefix);
    constexpr std::string_view hex = "0123456789abcdef";
    for (const auto byte : *suffix) {
      name += hex[byte >> 4];
      name += hex[byte & 0x0F];
    }
    auto path = base / pathFromUTF8(name);
    if (::CreateDirectoryW(path.c_str(), nullptr)) return path;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return failSystem(win32::lastErrorText("create " + pathToUTF8(path)));
  }
  return failSystem("create temporary directory: no free name");
}

}  // namespace zcb::platform
