/*
 * Pins the edge cases of the text helpers with literal inputs and results, several as tables
 * walked by one loop. Bad UTF-8 is spelled with hex escapes, and a literal is split where a hex
 * digit follows, as in "a\xFF" "bc", because the escape would otherwise swallow the letters after
 * it.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zcb {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(Truncate, CountsCodePointsNotBytes) {
  const auto chinese128 = repeat("汉", 128);
  // Exactly at the limit the text comes back whole, although 128 such characters take 384 bytes;
  // one more character is cut off.
  EXPECT_EQ(truncate(chinese128, 128), chinese128);
  EXPECT_EQ(truncate(chinese128 + "字", 128), chinese128);
  EXPECT_EQ(truncate("😀😀😀", 2), "😀😀");
  EXPECT_EQ(truncate("abc", 0), "");
  EXPECT_EQ(truncate("", 5), "");
  // An invalid byte counts as one code point and is kept as it was.
  EXPECT_EQ(truncate("a\xFF" "bc", 2), "a\xFF");
  // A cut multi-byte sequence counts byte by byte.
  EXPECT_EQ(truncate("\xE6\xB1" "x", 1), "\xE6");
}

TEST(ContainsAny, MatchesPlainSubstringsInListOrder) {
  struct row {
    std::string_view text;
    std::initializer_list<std::string_view> needles;
    bool expected;
  };
  // The array behind each needle list lives as long as `rows`, because the list is initialized
  // directly inside these braces. Assigning a braced list to a row later would leave it dangling.
  const row rows[] = {
      {"network error: dns", {"proxy", "dns"}, true},
      {"Network", {"network"}, false},  // case-sensitive
      {"anything", {}, false},
      {"anything", {""}, true},
      {"", {""}, true},
      {"", {"a"}, false},
  };
  for (const auto& r : rows) EXPECT_EQ(containsAny(r.text, r.needles), r.expected) << r.text;
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace(" cancel\n"), "cancel");
  EXPECT_EQ(trimSpace("\t status \r\n"), "status");
  EXPECT_EQ(trimSpace("\xC2\xA0" "status" "\xE3\x80\x80"), "status");  // NBSP, ideographic space
  EXPECT_EQ(trimSpace("  "), "");
  EXPECT_EQ(trimSpace("a b"), "a b");
  // The trailing space goes, but the invalid byte stops the trimming from both ends.
  EXPECT_EQ(trimSpace("\xFF "), "\xFF");
}

TEST(TextLines, SplitsAtLineFeedsWithoutAnEmptyLastLine) {
  // Only line feeds split, so "a\r" keeps its carriage return, and the blank line in the middle
  // counts as a line of its own.
  const std::pair<std::string_view, std::vector<std::string_view>> rows[] = {
      {"", {}},           {"\n", {""}},         {"a", {"a"}},   {"a\n", {"a"}},
      {"a\nb", {"a", "b"}}, {"a\r\n\nb\n", {"a\r", "", "b"}},
  };
  for (const auto& [text, expected] : rows) {
    std::vector<std::string_view> lines;
    for (const auto line : textLines(text)) lines.push_back(line);
    EXPECT_EQ(lines, expected) << text;
  }
}

TEST(FirstNonemptyLine, TrimsCutsAndSkipsWhatItIsTold) {
  // The second line still holds a carriage return after splitting; trimming makes it blank, so it
  // is passed over.
  EXPECT_EQ(firstNonemptyLine("\n  \r\n  codex 0.177.3  \nnext", 160), "codex 0.177.3");
  EXPECT_EQ(firstNonemptyLine(" \n\t", 160), "");
  EXPECT_EQ(firstNonemptyLine("汉字很多", 2), "汉字");
  // Captures nothing, which lets it convert to the plain function pointer that `skip` is.
  const auto notice = [](std::string_view line) { return line.starts_with("[notice]"); };
  EXPECT_EQ(firstNonemptyLine("[notice] new version\n 2.0 ", 160, notice), "2.0");
}

TEST(UTF8, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_TRUE(isValidUTF8("汉字 ok"));
  // Every row is invalid somewhere, as the loop also expects isValidUTF8 to refuse it. The number
  // of replacement characters shows that decoding resumes one byte after a failure: the three
  // bytes of a surrogate give three of them, the two bytes of a cut sequence two.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong NUL
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"end\xE6\xB1", "end\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [input, expected] : rows) {
    EXPECT_FALSE(isValidUTF8(input));
    EXPECT_EQ(toValidUTF8(input), expected);
  }
}

TEST(EqualFoldASCII, IgnoresOnlyASCIICase) {
  EXPECT_TRUE(equalFoldASCII("RequestID", "requestId"));
  EXPECT_FALSE(equalFoldASCII("requestIds", "requestId"));
  // Both strings have the same length, so the size test passes and the differing non-ASCII bytes
  // decide.
  EXPECT_FALSE(equalFoldASCII("é", "É"));
}

TEST(FillTemplate, ReplacesKnownNamesOnceAndNeverInsideAValue) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"a {x} b {y}", "a 1 b {x}"},    // the value "{x}" of y is not filled again
      {"{x}{x}", "11"},
      {"{z} {x", "{z} {x"},            // an unknown name and an unclosed brace stay
      {"{{x}}", "{1}"},
      {"", ""},
  };
  // All rows share these two values. That of y looks like a placeholder for x, so a second pass
  // over the output would show up as "a 1 b 1".
  for (const auto& [text, expected] : rows) EXPECT_EQ(fillTemplate(text, {{"x", "1"}, {"y", "{x}"}}), expected) << text;
}

}  // namespace
}  // namespace zcb
