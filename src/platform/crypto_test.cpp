#include "platform/crypto.h"

#include <gtest/gtest.h>

#include "platform/random.h"

namespace zcb::platform {
namespace {

TEST(Sha256, MatchesKnownDigests) {
  const std::pair<std::string, std::string_view> rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, hex] : rows) {
    auto digest = sha256(input);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(toHex(*digest), hex);
  }
}

TEST(Sha256, IncrementalUpdatesEqualOneShot) {
  auto hash = Sha256::create();
  ASSERT_TRUE(hash.has_value());
  for (const auto* part : {"hello ", "", "wor", "ld"}) ASSERT_TRUE(hash->update(part).has_value());
  auto incremental = hash->finish();
  auto oneShot = sha256("hello world");
  ASSERT_TRUE(incremental.has_value() && oneShot.has_value());
  EXPECT_EQ(*incremental, *oneShot);
}

TEST(RandomBytes, GivesTheCountAskedForAndVaries) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zcb::platform
