#include "core/config.h"

#include <gtest/gtest.h>

namespace zcb {
namespace {

TEST(BridgeConfig, TakesWhatItCanAndIgnoresTheRest) {
  struct row {
    std::string text;
    std::string codexPath, codexHome;
    std::map<std::string, std::string> network;
  };
  const row rows[] = {
      {"", "", "", {}},
      {"{", "", "", {}},
      {"plain text", "", "", {}},
      {"[]", "", "", {}},
      {R"({"codexPath":42,"codexHome":"D:\\codex"})", "", "D:\\codex", {}},
      {R"({"CODEXPATH":"C:\\bin\\codex.exe"})", "C:\\bin\\codex.exe", "", {}},
      {R"({"networkEnvironment":{"HTTPS_PROXY":"http://p:8080","NO_PROXY":1,"x":"y"}})", "", "",
       {{"HTTPS_PROXY", "http://p:8080"}, {"x", "y"}}},
      {R"({"networkEnvironment":"not an object","codexHome":"h"})", "", "h", {}},
  };
  for (const auto& r : rows) {
    const auto config = parseBridgeConfig(r.text);
    EXPECT_EQ(config.CodexPath, r.codexPath) << r.text;
    EXPECT_EQ(config.CodexHome, r.codexHome) << r.text;
    EXPECT_EQ(config.NetworkEnvironment, r.network) << r.text;
  }
}

TEST(EnvironmentValue, FirstEntryOfTheNameDecidesWhateverItsCase) {
  const environmentEntries env = {"=C:=C:\\work", "NOEQUALS", "Path=  C:\\bin  ", "PATH=D:\\other", "EMPTY=",
                                  "EMPTY=later"};
  EXPECT_EQ(environmentValue(env, "PATH"), "C:\\bin");
  EXPECT_EQ(environmentValue(env, "path"), "C:\\bin");
  EXPECT_EQ(environmentValue(env, "EMPTY"), "");  // a blank first entry hides the later one
  EXPECT_EQ(environmentValue(env, "NOEQUALS"), "");
  EXPECT_EQ(environmentValue(env, ""), "C:=C:\\work");
  EXPECT_EQ(environmentValue(env, "MISSING"), "");
}

TEST(EnvironmentLists, RemoveAndSetIgnoreCaseAndKeepOrder) {
  const environmentEntries env = {"A=1", "Path=x", "b=2", "PATH=y", "NOEQUALS", "openai_base_url=u"};
  const std::array<std::string_view, 2> names = {"OPENAI_BASE_URL", "b"};
  EXPECT_EQ(removeEnvironmentValues(env, names), (environmentEntries{"A=1", "Path=x", "PATH=y", "NOEQUALS"}));
  EXPECT_EQ(setEnvironmentValue(env, "PATH", "z"),
            (environmentEntries{"A=1", "b=2", "NOEQUALS", "openai_base_url=u", "PATH=z"}));
  EXPECT_EQ(env.size(), 6u);  // inputs are left alone
}

TEST(NormalizeSafeEnvironmentValue, CleansAndBoundsTheValue) {
  const std::string longest(4096, 'v');
  const std::pair<std::string, std::string> rows[] = {
      {"  http://proxy:3128 \n", "http://proxy:3128"},
      {std::string("a\0b", 3), "ab"},
      {"   ", ""},
      {"", ""},
      {"  " + longest + "  ", longest},
      {longest + "v", ""},
  };
  for (const auto& [input, expected] : rows) EXPECT_EQ(normalizeSafeEnvironmentValue(input), expected);
}

TEST(WithBridgeNetworkEnvironment, InheritedValuesWinAndBlankOnesAreReplaced) {
  bridgeConfig config;
  config.NetworkEnvironment = {{"HTTPS_PROXY", "http://configured"}, {"HTTP_PROXY", " http://fill "},
                               {"http_proxy", "ignored"}, {"PATH", "ignored"}, {"NO_PROXY", "   "},
                               {"SSL_CERT_FILE", std::string("/etc/ca\0.pem", 12)}};
  const environmentEntries inherited = {"https_proxy=http://inherited", "HTTP_PROXY=  ", "PATH=/bin"};
  EXPECT_EQ(withBridgeNetworkEnvironment(inherited, config),
            (environmentEntries{"https_proxy=http://inherited", "PATH=/bin", "HTTP_PROXY=http://fill",
                                "SSL_CERT_FILE=/etc/ca.pem"}));
}

}  // namespace
}  // namespace zcb
