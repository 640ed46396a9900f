#include "doubao/status.h"

#include <gtest/gtest.h>

namespace zcb::doubao {
namespace {

TEST(DoubaoVersionLine, SkipsNoticesAndCutsLongLines) {
  EXPECT_EQ(doubaoVersionLine({"[cli-chat] update available\n  doubao 1.4.2  \n", "", std::nullopt}), "doubao 1.4.2");
  EXPECT_EQ(doubaoVersionLine({"", "\n\n v2 \n", std::nullopt}), "v2");
  EXPECT_EQ(doubaoVersionLine({std::string(200, 'v'), "", std::nullopt}), std::string(160, 'v'));
  EXPECT_EQ(doubaoVersionLine({"[cli-chat] only notices", "", std::nullopt}), "");
  EXPECT_EQ(doubaoVersionLine({"doubao 1.4.2", "", Error::system("exit status 1")}), "");
}

TEST(ParseDoubaoModels, KeepsValidEntriesUpToFifty) {
  json list = json::array();
  list.push_back({{"id", "-x"}});
  list.push_back({{"id", 7}});
  list.push_back("not an object");
  list.push_back({{"id", "seed-1"},
                  {"name", "  "},
                  {"description", " 描述 "},
                  {"efforts", {"High", " max ", "ultra", 3, "low"}},
                  {"default_effort", "turbo"},
                  {"default_reasoning_effort", "medium"}});
  list.push_back({{"id", "seed-2"}, {"name", "Seed Two"}, {"efforts", "low"}, {"reasoning_efforts", {"xhigh"}}});
  for (int i = 0; i < 60; ++i) list.push_back({{"id", "m" + std::to_string(i)}});
  const auto models = parseDoubaoModels(json{{"type", "result"}, {"result", {{"models", list}}}});
  ASSERT_EQ(models.size(), 50u);
  EXPECT_EQ(models[0], (json{{"id", "seed-1"},
                             {"name", "seed-1"},
                             {"description", "描述"},
                             {"reasoningEfforts", {"high", "max", "low"}},
                             {"defaultReasoningEffort", "medium"}}));
  EXPECT_EQ(models[1]["reasoningEfforts"], json({"xhigh"}));
  EXPECT_EQ(models[1]["name"], "Seed Two");
  EXPECT_EQ(models[1]["defaultReasoningEffort"], "");
  EXPECT_EQ(models[49]["id"], "m47");

  EXPECT_EQ(parseDoubaoModels(std::nullopt), json::array());
  EXPECT_EQ(parseDoubaoModels(json{{"result", "text"}}), json::array());
  EXPECT_EQ(parseDoubaoModels(json{{"result", {{"models", {{"id", "x"}}}}}}), json::array());
}

TEST(DoubaoReasoningEffort, FiveWordsWithoutUltra) {
  const std::pair<json, std::string> rows[] = {
      {" HIGH ", "high"}, {"xhigh", "xhigh"}, {"max", "max"}, {"ultra", ""}, {"", ""}, {3, ""}, {nullptr, ""},
  };
  for (const auto& [value, effort] : rows) EXPECT_EQ(doubaoReasoningEffort(&value), effort) << value.dump();
  EXPECT_EQ(doubaoReasoningEffort(nullptr), "");
}

}  // namespace
}  // namespace zcb::doubao
