#include "platform/files.h"

#include <fstream>

namespace zcb::platform {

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

Result<TempDirectory> TempDirectory::create(std::string_view prefix) {
  auto path = makeTempDirectory(prefix);
  if (!path) return fail(path.error());
  return TempDirectory(std::move(*path));
}

TempDirectory::~TempDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path pathFromUTF8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string pathToUTF8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace zcb::platform
