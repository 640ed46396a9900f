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

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    bytes.push_back(static_cast<char>(i * 7));
  }
}

}  // namespace
}  // namespace zcb
