#include "core/base64.h"

#include <gtest/gtest.h>

namespace zcb {
namespace {

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {std::string_view("\xFF\xFE\x00", 3), "//4A"},
  };
  for (const auto& [plain, encoded] : rows) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), std::string(plain));
  }
}

TEST(Base64, DecodingIsStrict) {
  for (std::string_view bad : {"Zg", "Zg=", "Zm9", "Zm9v=", "Zh==", "Zm9=", "Zm=v", "Z===", "====", "Zm9v\n",
                               "Zm 9v", "Zm-v", "Zm_v", "Zg==Zg=="}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

// Long texts go through the decoder's four-bytes-at-a-time loop: a bad byte
// anywhere in them must still refuse the whole text.
TEST(Base64, DecodingIsStrictAtEveryPositionOfALongText) {
  const std::string good = base64Encode("The quick brown fox jumps over the lazy dog, twice over!");
  ASSERT_TRUE(base64Decode(good).has_value());
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (const char bad : {'-', '_', '=', '\n', ' ', '\0', '\x80', '\xff'}) {
      std::string text = good;
      text[at] = bad;
      const bool paddingAtTheEnd = bad == '=' && at + 1 == text.size();
      if (!paddingAtTheEnd) {
        EXPECT_EQ(base64Decode(text), std::nullopt) << at << " " << int(bad);
      }
    }
  }
  for (std::string_view tail : {"Zh==", "Zm9=", "Z===", "Zm=v"}) {
    EXPECT_EQ(base64Decode(good + std::string(tail)), std::nullopt) << tail;
  }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    bytes.push_back(static_cast<char>(i * 7));
  }
}

}  // namespace
}  // namespace zcb
