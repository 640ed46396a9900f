// The version resource of the shipped Windows executables, read back the way
// Explorer and installers read it. Its numbers come from project(VERSION) in
// CMake, the host's own from bridgeVersion: this keeps the two together.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"
#include "platform/files.h"
#include "support/programs.h"

namespace zcb::testing {
namespace {

// Loads the version resource of each listed executable and compares its numbers and strings with
// the expected ones and with bridgeVersion. The test runs once per case: it finds the program
// beside the test executable, reads the whole resource into memory, then queries that copy. The
// order matters, because the declared translation is part of the path under which the strings are
// looked up.
struct executableCase {
  std::string_view name;  // built beside the tests, with ".exe"
  std::string_view description;
};

constexpr std::array executables{
    executableCase{"zarvelo_codex_bridge", "Zarvelo Codex bridge native-messaging host"},
    executableCase{"zarvelo_codex_bridge_setup", "Zarvelo Codex bridge setup"},
};

// Names the case in the test's listing, which CTest's test names repeat.
void PrintTo(const executableCase& executable, std::ostream* out) { *out << executable.name; }

// The first call measures, the second converts. The text's length is passed explicitly, so the
// result holds no terminating null.
std::string toUTF8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// Owns a copy of a file's version block and answers queries from it. An object comes from read(),
// so one that a caller holds has loaded data.
class versionResource {
 public:
  // Empty when the file carries no version resource.
  static std::optional<versionResource> read(const std::filesystem::path& file) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    versionResource resource;
    resource.data_.resize(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, resource.data_.data())) return std::nullopt;
    return resource;
  }

  // The result points into data_, so it is valid only while this object lives. Null when the block
  // has no fixed part or a shorter one than the structure.
  const VS_FIXEDFILEINFO* fixed() const {
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data_.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) return nullptr;
    return static_cast<const VS_FIXEDFILEINFO*>(value);
  }

  // The first translation the resource declares, as "040904b0".
  std::optional<std::wstring> translation() const {
    void* value = nullptr;
    UINT length = 0;
    // One translation is two 16-bit words, language then code page, hence at least 4 bytes.
    if (!VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation", &value, &length) || length < 4) return std::nullopt;
    const auto* pair = static_cast<const WORD*>(value);
    std::wstring key;
    for (const WORD word : {pair[0], pair[1]}) {
      // Takes four hex digits per word from the top: 0x0409 shifted by 12, 8, 4 and 0 gives 0, 4,
      // 0, 9. The padding zeros are needed, as the key is always eight digits long.
      for (int shift = 12; shift >= 0; shift -= 4) key += L"0123456789abcdef"[(word >> shift) & 0xF];
    }
    return key;
  }

  // A string of the given translation's table, or nullopt when it is missing.
  std::optional<std::string> text(const std::wstring& translation, std::wstring_view name) const {
    const std::wstring path = L"\\StringFileInfo\\" + translation + L"\\" + std::wstring(name);
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data_.data(), path.c_str(), &value, &length)) return std::nullopt;
    // For strings the length is in characters, not bytes, so it fits the wide view directly.
    std::wstring_view wide(static_cast<const wchar_t*>(value), length);
    // The length counts the terminating null.
    if (const auto end = wide.find(L'\0'); end != std::wstring_view::npos) wide = wide.substr(0, end);
    return toUTF8(wide);
  }

 private:
  versionResource() = default;
  std::vector<std::byte> data_;
};

class VersionResource : public ::testing::TestWithParam<executableCase> {};

// The asserts stop the test where later lines would dereference a missing result; the expects let
// the remaining checks run and report together.
TEST_P(VersionResource, NamesTheProductAndTheHostsVersion) {
  const auto& expected = GetParam();
  const auto file = platform::pathFromUTF8(siblingProgram(expected.name));
  std::error_code error;
  const bool present = std::filesystem::is_regular_file(file, error);
  ASSERT_TRUE(present) << platform::pathToUTF8(file);

  const auto resource = versionResource::read(file);
  ASSERT_TRUE(resource.has_value()) << platform::pathToUTF8(file) << " has no version resource (error "
                                    << GetLastError() << ")";

  const auto* fixed = resource->fixed();
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Each 32-bit half packs two numbers: 1.5 is 0x00010005, high word 1 and low word 5. These
  // literals, and the "1.5.0" strings below, must change with the project's version.
  EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), 1u);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), 5u);
  EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), 0u);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  const auto translation = resource->translation();
  ASSERT_TRUE(translation.has_value()) << "no VarFileInfo\\Translation";
  EXPECT_EQ(*translation, L"040904b0");

  // Kept in a named variable because the table below holds views into it.
  const std::string fileName = std::string(expected.name) + ".exe";
  const struct {
    std::wstring_view key;
    std::string_view value;
  } strings[] = {
      {L"ProductName", "Zarvelo Codex bridge"},
      {L"CompanyName", "Zarvelo"},
      {L"FileDescription", expected.description},
      {L"FileVersion", "1.5.0"},
      {L"ProductVersion", "1.5.0"},
      {L"InternalName", fileName},
      {L"OriginalFilename", fileName},
  };
  for (const auto& [key, value] : strings) {
    // Comparing optionals makes a missing string an ordinary mismatch, and the key in the message
    // tells which row failed.
    EXPECT_EQ(resource->text(*translation, key), std::optional<std::string>(value)) << toUTF8(key);
  }

  // What the file says of itself is what the host reports as its version.
  EXPECT_EQ(resource->text(*translation, L"FileVersion"), std::optional<std::string>(bridgeVersion));
  // Joins the first three numbers, giving "1.5.0"; the fourth has no place in bridgeVersion.
  const auto numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                       std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                       std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, bridgeVersion);
}

// The executable's name becomes the test's suffix. GoogleTest accepts only letters, digits and
// underscores there, so a case name must keep to these.
INSTANTIATE_TEST_SUITE_P(Executables, VersionResource, ::testing::ValuesIn(executables),
                         [](const ::testing::TestParamInfo<executableCase>& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace zcb::testing

#endif  // _WIN32
