#include "platform/registry.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/random.h"
#include "platform/system.h"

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

}  // namespace
}  // namespace zcb::platform
