// A provider's failure table checked row by row: each text gives its code
// and subtype, and never a support code (generation adds that later).
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "base/error.h"

namespace zcb::testing {

struct classifiedText {
  std::string_view text;
  std::string_view code;
  std::string_view subtype;
};

template <class Classify>
void expectClassifications(std::span<const classifiedText> rows, const Classify& classify) {
  for (const auto& row : rows) {
    const bridgeError error = classify(row.text);
    EXPECT_EQ(error.Code, row.code) << row.text;
    EXPECT_EQ(error.Subtype, row.subtype) << row.text;
    EXPECT_EQ(error.SupportCode, "") << row.text;
  }
}

}  // namespace zcb::testing
