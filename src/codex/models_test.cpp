#include "codex/models.h"

#include <gtest/gtest.h>

namespace zcb::codex {
namespace {

json entry(std::string slug, std::string visibility = "list") {
  return {{"slug", std::move(slug)},
          {"display_name", "Name"},
          {"description", "Text"},
          {"visibility", std::move(visibility)},
          {"default_reasoning_level", "medium"},
          {"supported_reasoning_levels", json::array({{{"effort", "medium"}}})}};
}

std::vector<std::string> listedIds(const json& models) {
  auto catalogue = parseModelCatalog(toJSON({{"models", models}}));
  EXPECT_TRUE(catalogue.has_value());
  std::vector<std::string> ids;
  if (catalogue) {
    for (const auto& model : *catalogue) ids.push_back(model["id"]);
  }
  return ids;
}

TEST(ParseModelCatalog, KeepsListedModelsWithValidIds) {
  auto noVisibility = entry("quiet");
  noVisibility.erase("visibility");
  const json models = {entry("gpt-5.5"),          entry("hidden", "hide"),  entry("LIST", "List"), noVisibility,
                       entry("has space"),        entry("-leading"),        entry(std::string(101, 'a')),
                       entry(std::string(100, 'b')), entry("org/model:tag"), nullptr};
  EXPECT_EQ(listedIds(models), (std::vector<std::string>{"gpt-5.5", std::string(100, 'b'), "org/model:tag"}));
}

TEST(ParseModelCatalog, BuildsEachModelFromItsEntry) {
  auto model = entry("m");
  model["display_name"] = std::string("  ").append(130, 'n').append(" ");
  model["description"] = std::string(250, 'd');
  model["default_reasoning_level"] = "persistent";
  model["supported_reasoning_levels"] =
      json::array({{{"effort", "persistent"}}, {{"effort", "low"}}, {{"effort", "HIGH"}}, {{"effort", "high"}}});
  const auto catalogue = parseModelCatalog(toJSON({{"models", {model}}}));
  ASSERT_TRUE(catalogue.has_value());
  const json expected = {{{"id", "m"},
                          {"name", std::string(120, 'n')},
                          {"description", std::string(240, 'd')},
                          {"reasoningEfforts", {"low", "high"}},
                          {"defaultReasoningEffort", ""}}};
  EXPECT_EQ(*catalogue, expected);

  auto bare = entry("bare");
  bare["display_name"] = "";
  bare.erase("supported_reasoning_levels");
  const auto plain = parseModelCatalog(toJSON({{"models", {bare}}}));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)[0]["name"], "");  // the slug does not stand in for it
  EXPECT_EQ((*plain)[0]["reasoningEfforts"], json::array());
  EXPECT_EQ((*plain)[0]["defaultReasoningEffort"], "medium");
}

TEST(ParseModelCatalog, StopsAtFiftyModels) {
  json models = json::array();
  for (int i = 0; i < 60; ++i) models.push_back(entry("m" + std::to_string(i)));
  const auto ids = listedIds(models);
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.back(), "m49");
}

// Long texts are kept from the parser unless the catalogue reads them; the
// texts it reads arrive whole, and a broken long text still spoils the document.
TEST(ParseModelCatalog, ReadsLongTextsAndChecksTheOnesItSkips) {
  const std::string instructions = std::string(5000, 'i') + R"( \" \\ \n { [ )";
  const std::string description = std::string(300, 'd') + R"(\n\"é)";
  const std::string document =
      R"({"models":[{"slug":"m","Display_Name":")" + std::string(300, 'n') + R"(","DESCRIPTION":")" + description +
      R"(","visibility":"list","base_instructions":")" + instructions +
      R"(","model_messages":{"a":[")" + instructions + R"("]},"supported_reasoning_levels":[{"effort":"low","description":")" +
      instructions + R"("}],"default_reasoning_level":"low"}]})";
  const auto catalogue = parseModelCatalog(document);
  ASSERT_TRUE(catalogue.has_value());
  ASSERT_EQ(catalogue->size(), 1u);
  EXPECT_EQ((*catalogue)[0]["name"], std::string(120, 'n'));
  EXPECT_EQ((*catalogue)[0]["description"], std::string(240, 'd'));
  EXPECT_EQ((*catalogue)[0]["reasoningEfforts"], json::array({"low"}));

  for (const std::string& broken : {std::string(400, 'i') + "\t", std::string(400, 'i') + R"(\x)",
                                   std::string(400, 'i') + R"(\u00)"}) {
    const std::string spoiled = R"({"models":[{"slug":"m","visibility":"list","base_instructions":")" + broken +
                                R"("}]})";
    EXPECT_EQ(parseModelCatalog(spoiled), std::nullopt) << broken.substr(400);
  }
  // Half a surrogate pair is text the grammar allows: it reads as U+FFFD.
  EXPECT_TRUE(parseModelCatalog(R"({"models":[{"slug":"m","visibility":"list","base_instructions":")" +
                                std::string(400, 'i') + R"(\ud800"}]})")
                  .has_value());
}

TEST(ParseModelCatalog, RefusesDocumentsOfAnotherShape) {
  for (const std::string output : {"", "warning: slow\n{\"models\":[]}", "{\"models\":[]} trailing", "[]",
                                   R"({"models":{}})", R"({"models":[{"slug":1}]})",
                                   R"({"models":[{"slug":"a","supported_reasoning_levels":[{"effort":2}]}]})",
                                   R"({"models":[7]})"}) {
    EXPECT_EQ(parseModelCatalog(output), std::nullopt) << output;
  }
  EXPECT_EQ(parseModelCatalog(R"({"other":1})"), json::array());
}

}  // namespace
}  // namespace zcb::codex
