#include "update/payload_url.h"

#include <gtest/gtest.h>

namespace zcb::update {
namespace {

TEST(ValidUpdateURL, TheServiceAlwaysALocalTestURLOnlyWithTheSwitch) {
  const auto path = updatePayloadPath();
  const std::string local = "http://127.0.0.1:8080" + path;
  struct row {
    std::string url;
    bool withoutSwitch;
    bool withSwitch;
  };
  const row rows[] = {
      {defaultUpdatePayloadURL(), true, true},
      {local, false, true},
      {"http://localhost" + path, false, true},
      {"http://127.0.0.1" + path, false, true},
      {local + "?", false, false},
      {local + "?x=1", false, false},
      {local + "#", false, false},
      {local + "#top", false, false},
      {"http://127.0.0.1:8080/v1/codex-bridge/payload/other", false, false},
      {"http://127.0.0.1:8080/v1/codex-bridge/payload/%77indows", false, false},
      {"https://127.0.0.1:8080" + path, false, false},
      {"HTTP://127.0.0.1:8080" + path, false, false},
      {"http://127.0.0.2:8080" + path, false, false},
      {"http://user@127.0.0.1:8080" + path, false, false},
      {"http://LOCALHOST" + path, false, false},
      {"http://[127.0.0.1]:8080" + path, false, false},
      {defaultUpdatePayloadURL() + "?", false, false},
      {"https://update.zarvelo.com:443" + path, false, false},
      {"", false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(validUpdateURL(r.url, false), r.withoutSwitch) << r.url;
    EXPECT_EQ(validUpdateURL(r.url, true), r.withSwitch) << r.url;
  }
}

TEST(TestURLsAllowed, OnlyWhenTheSwitchIsExactlyOne) {
  const std::string name = "ZARVELO_CODEX_UPDATE_ALLOW_TEST_URL";
  struct row {
    environmentEntries env;
    bool allowed;
  };
  const row rows[] = {
      {{name + "=1"}, true},
      {{"PATH=/bin", name + "=1"}, true},
      {{"zarvelo_codex_update_allow_test_url=1"}, true},  // names match as the environment lists match them
      {{}, false},
      {{name + "="}, false},
      {{name + "= 1"}, false},
      {{name + "=1 "}, false},
      {{name + "=\t1"}, false},
      {{name + "=1\n"}, false},
      {{name + "=01"}, false},
      {{name + "=true"}, false},
      {{name + "=11"}, false},
      {{name + "X=1"}, false},
      {{"X" + name + "=1"}, false},
      {{name}, false},
      {{name + "=0", name + "=1"}, false},  // the first entry decides
  };
  for (const auto& r : rows) {
    std::string label;
    for (const auto& entry : r.env) label += "[" + entry + "]";
    EXPECT_EQ(testURLsAllowed(r.env), r.allowed) << label;
  }
}

}  // namespace
}  // namespace zcb::update
