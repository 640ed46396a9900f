#include "platform/registry.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/random.h"
#include "platform/system.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zcb::platform {
namespace {

// A key of this test alone, below one that the test makes and removes.
class UserRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!windowsBuild) return;
    const auto tag = randomBytes(4);
    ASSERT_TRUE(tag.has_value());
    key_ = "Software\\ZarveloRegistryTest-" + hexDigits(*tag) + "\\Entry";
  }
  void TearDown() override {
    if (windowsBuild) (void)deleteUserRegistryKey(key_, "Software");
  }

  std::optional<std::string> value(std::string_view name) const {
    return readUserRegistryString(key_, name).value_or(std::optional<std::string>("(unreadable)"));
  }

  std::string key_;
};

TEST_F(UserRegistry, AnUpdateChangesOnlyAKeyThatExistsAndOnlyTheNamedValue) {
  if (!windowsBuild) {
    EXPECT_FALSE(updateUserRegistryString("Software\\Any", "DisplayVersion", "2.0.0").has_value());
    EXPECT_FALSE(readUserRegistryString("Software\\Any", "DisplayVersion").has_value());
    return;
  }
  const auto absent = updateUserRegistryString(key_, "DisplayVersion", "2.0.0");
  ASSERT_TRUE(absent.has_value()) << absent.error().text();
  EXPECT_FALSE(*absent);
  EXPECT_EQ(readUserRegistryDefault(key_).value_or(std::optional<std::string>("(unreadable)")), std::nullopt)
      << "no key is created";

  ASSERT_TRUE(writeUserRegistryDefault(key_, "the default").has_value());
  EXPECT_EQ(value("DisplayVersion"), std::nullopt);
  for (const auto* version : {"1.5.0", "2.0.0 版"}) {
    const auto present = updateUserRegistryString(key_, "DisplayVersion", version);
    ASSERT_TRUE(present.has_value()) << present.error().text();
    EXPECT_TRUE(*present);
    EXPECT_EQ(value("DisplayVersion"), version);
  }
  EXPECT_EQ(value(""), "the default");
}

#ifdef _WIN32
void setValue(HKEY root, const std::string& key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  const std::wstring wide(key.begin(), key.end());
  ASSERT_EQ(::RegSetKeyValueW(root, wide.c_str(), name, type, data, size), ERROR_SUCCESS) << key;
}
#endif

// Policies are a number and lists of text values: each read by its type,
// anything else passed over, an absent key or value nothing.
TEST_F(UserRegistry, ReadsNumbersAndListsOfTextByTheirType) {
  if (!windowsBuild) {
    EXPECT_FALSE(readRegistryNumber(registryRoot::currentUser, "Software\\Any", "Flag").has_value());
    EXPECT_FALSE(readRegistryStrings(registryRoot::currentUser, "Software\\Any").has_value());
    return;
  }
#ifdef _WIN32
  const auto number = [&](std::string_view name) {
    return readRegistryNumber(registryRoot::currentUser, key_, name).value_or(std::optional<std::uint32_t>(12345));
  };
  EXPECT_EQ(number("Flag"), std::nullopt) << "no key";
  EXPECT_EQ(readRegistryStrings(registryRoot::currentUser, key_).value_or(std::vector<std::pair<std::string, std::string>>{{"?", "?"}}),
            (std::vector<std::pair<std::string, std::string>>{}));
  const DWORD zero = 0;
  const DWORD one = 1;
  const std::wstring text = L"com.zarvelo.codex_bridge";
  const std::wstring star = L"*";
  const std::wstring chinese = L"\u5f20\u4f1f";
  setValue(HKEY_CURRENT_USER, key_, L"Flag", REG_DWORD, &zero, sizeof zero);
  setValue(HKEY_CURRENT_USER, key_, L"On", REG_DWORD, &one, sizeof one);
  setValue(HKEY_CURRENT_USER, key_, L"1", REG_SZ, star.c_str(), static_cast<DWORD>((star.size() + 1) * 2));
  setValue(HKEY_CURRENT_USER, key_, L"2", REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
  setValue(HKEY_CURRENT_USER, key_, L"3", REG_SZ, chinese.c_str(), static_cast<DWORD>((chinese.size() + 1) * 2));
  EXPECT_EQ(number("Flag"), 0u);
  EXPECT_EQ(number("On"), 1u);
  EXPECT_EQ(number("1"), std::nullopt) << "text is no number";
  EXPECT_EQ(number("Missing"), std::nullopt);
  const auto listed = readRegistryStrings(registryRoot::currentUser, key_);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  EXPECT_EQ(*listed, (std::vector<std::pair<std::string, std::string>>{
                         {"1", "*"}, {"2", "com.zarvelo.codex_bridge"}, {"3", "\xe5\xbc\xa0\xe4\xbc\x9f"}}));
#endif
}

// The machine's keys are written and read in the 64-bit view, where the
// 64-bit browsers look, and removed with the parents left empty.
TEST(MachineRegistry, WritesReadsAndRemovesKeysInTheSixtyFourBitView) {
  if (!windowsBuild) {
    EXPECT_FALSE(writeRegistryDefault(registryRoot::localMachine, "Software\\Any", "x").has_value());
    return;
  }
  const auto tag = randomBytes(4);
  ASSERT_TRUE(tag.has_value());
  const auto top = "Software\\ZarveloRegistryTest-" + hexDigits(*tag);
  const auto key = top + "\\NativeMessagingHosts\\com.zarvelo.codex_bridge";
  const auto read = [&](std::string_view name) {
    return readRegistryString(registryRoot::localMachine, name, {}).value_or(std::optional<std::string>("(unreadable)"));
  };
  ASSERT_TRUE(writeRegistryDefault(registryRoot::localMachine, key, "C:\\Program Files\\x.json").has_value());
  EXPECT_EQ(read(key), "C:\\Program Files\\x.json");
  EXPECT_EQ(readUserRegistryDefault(key).value_or(std::optional<std::string>("(unreadable)")), std::nullopt)
      << "not the user's";
  EXPECT_EQ(read("Software\\Wow6432Node\\" + key.substr(std::string_view("Software\\").size())), std::nullopt)
      << "not the 32-bit view";
  ASSERT_TRUE(deleteRegistryKey(registryRoot::localMachine, key, "Software").has_value());
  EXPECT_EQ(read(key), std::nullopt);
  const auto topKey = readRegistryStrings(registryRoot::localMachine, top);
  ASSERT_TRUE(topKey.has_value());
  EXPECT_TRUE(topKey->empty());
#ifdef _WIN32
  HKEY opened = nullptr;
  const std::wstring wide(top.begin(), top.end());
  EXPECT_NE(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &opened), ERROR_SUCCESS)
      << "the emptied parents go";
  if (opened != nullptr) ::RegCloseKey(opened);
#endif
}

}  // namespace
}  // namespace zcb::platform
