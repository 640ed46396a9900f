#include "core/support_code.h"

#include <gtest/gtest.h>

#include <set>

namespace zcb {
namespace {

bool isSupportCode(const std::string& code) {
  if (code.size() != 14 || !code.starts_with("QXT-")) return false;
  return code.find_first_not_of("0123456789ABCDEF", 4) == std::string::npos;
}

TEST(SupportCode, IsQXTAndTenUpperCaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto code = newSupportCode();
    EXPECT_TRUE(isSupportCode(code)) << code;
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 195u);  // 40 random bits: collisions are rare
}

TEST(EnsureSupportCode, AddsTheSentenceOnce) {
  Error plain = bridgeError{"Codex 生成失败。", "codex_exec_failed", "", "dns"};
  Error once = ensureSupportCode(plain);
  const auto* coded = once.bridge();
  ASSERT_NE(coded, nullptr);
  EXPECT_TRUE(isSupportCode(coded->SupportCode));
  EXPECT_EQ(coded->Message, "Codex 生成失败。 若问题持续，请向客服提供支持编号 " + coded->SupportCode + "。");
  EXPECT_EQ(coded->Code, "codex_exec_failed");
  EXPECT_EQ(coded->Subtype, "dns");
  EXPECT_EQ(plain.bridge()->SupportCode, "");  // the original record is unchanged

  Error twice = ensureSupportCode(once);
  EXPECT_EQ(*twice.bridge(), *coded);
}

TEST(EnsureSupportCode, LeavesSystemErrorsAlone) {
  Error system = Error::system("disk full");
  Error after = ensureSupportCode(system);
  EXPECT_EQ(after.bridge(), nullptr);
  EXPECT_EQ(after.text(), "disk full");
}

}  // namespace
}  // namespace zcb
