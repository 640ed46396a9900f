#include "core/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "base/text.h"

namespace zcb {
namespace {

// What the library alone makes of the text, after the same UTF-8 repair.
json libraryParse(std::string_view text) {
  return json::parse(isValidUTF8(text) ? std::string(text) : toValidUTF8(text), nullptr, false);
}

// The same outcome: both refused, or the same value, written the same way.
void expectSameAsLibrary(const json& got, std::string_view text, const std::string& label) {
  const json want = libraryParse(text);
  ASSERT_EQ(got.is_discarded(), want.is_discarded()) << label;
  if (!want.is_discarded()) {
    EXPECT_EQ(toJSON(got), toJSON(want)) << label;
  }
}

const std::string longText(300, 'x');

// Documents whose strings the skipping parser takes out (with a small enough
// limit, every one of them) or must leave to the lexer.
const std::vector<std::string> trickyDocuments = {
    R"({"a":"plain","b":"with \"quotes\" and \\ back\/slash","c":"\b\f\n\r\t"})",
    R"({"pair":"\ud83d\ude00","pair in capitals":"\uD83D\uDE00","escaped backslash":"\\ud83d"})",
    R"({"upper":"\u00E9\u00e9","bad hex":"\u12G4","short u":"\u12"})",
    R"({"nul":"a\u0000b","other":"after a nul"})",
    R"({"nul key\u0000":"v","k":"value beside it"})",
    R"(["a","b",["c",{"d":"e"}],{"f":["g","h"]}])",
    R"({"n":[0,-1,1.5,1e308,-0.0,12345678901234567890,1E-7,2e+3]})",
    "  \t\r\n{ \"a\" \t:\n \"b\" , \"c\"  :[ \"d\" ,\"e\" ] }  \n",
    R"({"a":"b" "c":"d"})",
    R"({"a":"b",})",
    R"({"a":"unterminated)",
    R"({"a":"b"} trailing)",
    R"({"a":"b"}{"c":"d"})",
    "{\"control\":\"tab\there\"}",
    "{\"newline\":\"line\nbreak\"}",
    "{\"invalid\":\"\xff\xfe bytes\",\"cut\":\"\xe6\xb1\",\"fine\":\"\xe6\xb1\x89\"}",
    "{\"outside\":\"v\"\xff}",
    R"({"dup":"first value","dup":"second"})",
    R"({"dup":"second","dup":"first value"})",
    R"({"key with colon after space"   :   "value with a colon: inside"})",
    R"({"escaped end\\":"v\\","q\"":"\"\\\""})",
    R"("a root string")",
    R"("")",
    R"(null)",
    R"({"a":"back\slash"})",
    R"({"a":"ends with backslash\"})",
    "{\"" + longText + "\":\"" + longText + "\",\"" + longText + "\":\"second\"}",
    "{\"a\":\"" + longText + "\\n" + longText + "\",\"b\":[\"" + longText + "\",\"\\u00e9" + longText + "\"]}",
    "{\"a\":\"" + longText + "\", \"b\":\"" + longText + "\x01\"}",
    "{\"a\":\"\\\\" + longText + "\\\\\"}",
    "[\"" + longText + "\"  ,  \"" + longText + "\"  :  1]",
    "{\"a\":\"" + longText + "\",\"b\":\"" + longText,
};

TEST(ParseJSONSkippingLongStrings, MatchesTheLibraryOnTrickyDocuments) {
  for (const auto& text : trickyDocuments) {
    for (const std::size_t limit : {1, 2, 3, 8, 64, 4096}) {
      expectSameAsLibrary(parseJSONSkippingLongStrings(text, limit), text, text + " @" + std::to_string(limit));
    }
    expectSameAsLibrary(parseJSON(text), text, text);
  }
}

TEST(ParseJSONSkippingLongStrings, MatchesTheLibraryOnEveryTruncation) {
  for (const auto& text : trickyDocuments) {
    for (std::size_t size = 0; size < text.size(); ++size) {
      const std::string cut = text.substr(0, size);
      expectSameAsLibrary(parseJSONSkippingLongStrings(cut, 1), cut, cut);
    }
  }
}

// What the grammar allows and the library alone refuses: half a surrogate
// pair decodes to U+FFFD, as broken text does, and a number beyond a
// double's range is the largest number of its sign.
TEST(ParseJSONSkippingLongStrings, TakesWhatTheGrammarAllows) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct row {
    std::string text;
    json expected;
  };
  const row rows[] = {
      {R"({"a":"x\ud83dy"})", {{"a", "x" + fffd + "y"}}},
      {R"({"a":"\ude00","b":"\ud83d\ud83d\ude00"})", {{"a", fffd}, {"b", fffd + "\xF0\x9F\x98\x80"}}},
      {R"({"a":"\ud83d\u0041"})", {{"a", fffd + "A"}}},
      {R"({"a":"\\\ud83d"})", {{"a", "\\" + fffd}}},
      {R"({"count":1e400,"low":-1E+999,"tiny":1e-400})",
       {{"count", std::numeric_limits<double>::max()}, {"low", -std::numeric_limits<double>::max()}, {"tiny", 0.0}}},
      {"[" + std::string(400, '9') + "]", {std::numeric_limits<double>::max()}},
      {"{\"" + longText + "\":\"" + longText + "\\ud83d\",\"n\":[1e400]}",
       {{longText, longText + fffd}, {"n", {std::numeric_limits<double>::max()}}}},
  };
  for (const auto& r : rows) {
    for (const std::size_t limit : {1, 8, 4096}) {
      const auto got = parseJSONSkippingLongStrings(r.text, limit);
      EXPECT_EQ(got, r.expected) << r.text << " @" << limit;
    }
  }
  // Still refused: what the grammar refuses too.
  for (const std::string broken : {R"({"a":"\ud83d")", R"({"a":1e400,})", R"({"a":"\ud83"})", "[1e400 2]"}) {
    EXPECT_TRUE(parseJSON(broken).is_discarded()) << broken;
  }
}

TEST(ParseJSONSkippingLongStrings, KeepsAHugeDataURLWhole) {
  std::string url = "data:image/png;base64,";
  for (int i = 0; i < 100000; ++i) url += "QUJD+/9=";
  const std::string text = toJSON({{"requestId", "r"}, {"payload", {{"image", url}, {"prompt", "p"}}}});
  const json document = parseJSON(text);
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document["payload"]["image"], url);
  expectSameAsLibrary(document, text, "data URL");
}

// The parser itself does not recurse; neither may putting the texts back.
TEST(ParseJSONSkippingLongStrings, RestoresTextsInDeeplyNestedValues) {
  constexpr int depth = 200000;
  const std::string text = std::string(depth, '[') + "\"" + longText + "\"" + std::string(depth, ']');
  const json document = parseJSONSkippingLongStrings(text, 100);
  const json* inner = &document;
  for (int i = 0; i < depth && inner->is_array() && inner->size() == 1; ++i) inner = &(*inner)[0];
  EXPECT_EQ(*inner, longText);
}

// Long values that `wanted` declines read as empty strings; the rest is the
// library's document.
TEST(ParseJSONSkippingLongStrings, LeavesUnwantedLongValuesEmpty) {
  const std::string doc = "{\"keep\":\"" + longText + "\",\"drop\":\"" + longText +
                          "\",\"list\":[\"" + longText + "\"],\"short\":\"s\",\"" + longText + "\":\"" + longText +
                          "\",\"nested\":{\"keep\":\"" + longText + "\\t\"}}";
  const auto wanted = [](jsonPath path) { return !path.empty() && path.back() == "keep"; };
  const json got = parseJSONSkippingLongStrings(doc, 100, wanted);
  const json want = {{"keep", longText},
                     {"drop", ""},
                     {"list", {""}},
                     {"short", "s"},
                     {longText, ""},
                     {"nested", {{"keep", longText + "\t"}}}};
  EXPECT_EQ(got, want);
}

TEST(ParseJSONSkippingLongStrings, GivesWantedThePathOfEachLongValue) {
  const std::string doc = "{\"a\":[\"" + longText + "\",{\"b\":\"" + longText + "\"}],\"c\":\"" + longText + "\"}";
  std::vector<std::vector<std::string>> seen;
  const auto wanted = [&](jsonPath path) {
    seen.emplace_back(path.begin(), path.end());
    return true;
  };
  const json got = parseJSONSkippingLongStrings(doc, 100, wanted);
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"a", ""}, {"a", "", "b"}, {"c"}}));
  expectSameAsLibrary(got, doc, doc);
}

}  // namespace
}  // namespace zcb
