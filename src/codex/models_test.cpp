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
