#include "codex/discovery.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/system.h"
#include "support/world.h"

namespace zcb::codex {
namespace {

using zcb::testing::worldWith;

TEST(CodexEnvironment, DropsCredentialsAndEndsWithNoColor) {
  const auto world = worldWith({{"OPENAI_API_KEY", "sk-secret"},
                                {"openai_base_url", "http://elsewhere.invalid"},
                                {"CODEX_ACCESS_TOKEN", "token"},
                                {"no_color", "0"},
                                {"CODEX_HOME", "/inherited/home"}});
  const auto env = codexEnvironment(world);
  EXPECT_EQ(environmentValue(env, "OPENAI_API_KEY"), "");
  EXPECT_EQ(environmentValue(env, "OPENAI_BASE_URL"), "");
  EXPECT_EQ(environmentValue(env, "CODEX_ACCESS_TOKEN"), "");
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "NO_COLOR=1");
  EXPECT_EQ(std::ranges::count_if(env, [](const std::string& e) { return !environmentValue({e}, "NO_COLOR").empty(); }),
            1);
  // Without a configured home, the inherited one reaches the CLI and agrees with codexHome().
  EXPECT_EQ(environmentValue(env, "CODEX_HOME"), "/inherited/home");
  EXPECT_EQ(codexHome(world), "/inherited/home");
}

TEST(CodexEnvironmentSummary, NoProxyAloneCountsAsAProxy) {
  const auto world = worldWith({{"HTTP_PROXY", ""}, {"HTTPS_PROXY", ""}, {"ALL_PROXY", ""}, {"NO_PROXY", "localhost"},
                                {"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}, {"REQUESTS_CA_BUNDLE", ""},
                                {"CURL_CA_BUNDLE", ""}, {"NODE_EXTRA_CA_CERTS", ""}});
  EXPECT_EQ(codexEnvironmentSummary(world), (json{{"codexPathPinned", false}, {"codexHomePinned", false},
                                             {"proxyConfigured", true}, {"certificateConfigured", false}}));
}

TEST(ResolveCodexBinary, SkipsDirectoriesAndMissingFilesAndTrims) {
  auto dir = platform::TempDirectory::create("zarvelo-codex-resolve-");
  ASSERT_TRUE(dir.has_value());
  const auto program = dir->path() / "codex-here.exe";
  ASSERT_TRUE(platform::writeOwnerOnlyFile(program, "").has_value());
  const auto none = [&](std::string_view name) { return std::pair<std::string, std::string>{std::string(name), ""}; };

  const auto padded = "  " + platform::pathToUTF8(program) + "\t";
  EXPECT_EQ(resolveCodexBinary(worldWith({{"ZARVELO_CODEX_BIN", padded}, none("PATH")})), platform::pathToUTF8(program));
  {
    // A directory and then nothing else anywhere: not installed.
    auto found = resolveCodexBinary(worldWith({{"ZARVELO_CODEX_BIN", platform::pathToUTF8(dir->path())}, none("PATH"),
                                               none("LOCALAPPDATA"),
                                               {"USERPROFILE", platform::pathToUTF8(dir->path() / "profile")}}));
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().bridge()->Code, "codex_not_installed");
  }
  {
    // The per-user install locations, under the variables that name them.
    const auto local = dir->path() / "local";
    std::filesystem::create_directories(local / "Programs" / "OpenAI" / "Codex" / "bin");
    const auto installed = local / "Programs" / "OpenAI" / "Codex" / "bin" / "codex.exe";
    ASSERT_TRUE(platform::writeOwnerOnlyFile(installed, "").has_value());
    EXPECT_EQ(resolveCodexBinary(worldWith({{"ZARVELO_CODEX_BIN", platform::pathToUTF8(dir->path() / "missing")},
                                            none("PATH"), {"LOCALAPPDATA", platform::pathToUTF8(local)}})),
              platform::pathToUTF8(installed));
  }
  {
    // A relative name is taken against the current directory and made absolute.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir->path());
    EXPECT_EQ(resolveCodexBinary(worldWith({{"ZARVELO_CODEX_BIN", "codex-here.exe"}})),
              platform::pathToUTF8(std::filesystem::current_path() / "codex-here.exe"));
    std::filesystem::current_path(previous);
  }
}

// An edit of the file takes effect for the next call, as for the next child.
TEST(CodexDiscovery, FollowsTheConfigurationAsItReadsAtEachCall) {
  auto dir = platform::TempDirectory::create("zarvelo-codex-config-");
  ASSERT_TRUE(dir.has_value());
  const auto program = dir->path() / "configured-codex.exe";
  const auto home = platform::pathToUTF8(dir->path() / "configured-home");
  const auto config = dir->path() / "bridge-config.json";
  ASSERT_TRUE(platform::writeOwnerOnlyFile(program, "").has_value());
  const json pinned = {{"codexPath", platform::pathToUTF8(program)}, {"codexHome", home}};
  ASSERT_TRUE(platform::writeOwnerOnlyFile(config, pinned.dump()).has_value());
  const auto world = worldWith({{"ZARVELO_CODEX_BIN", ""}, {"PATH", ""}, {"CODEX_HOME", "/inherited/home"}},
                               configSource(config));

  EXPECT_EQ(resolveCodexBinary(world), platform::pathToUTF8(program));
  EXPECT_EQ(codexHome(world), home);
  EXPECT_EQ(environmentValue(codexEnvironment(world), "CODEX_HOME"), home);
  EXPECT_EQ(codexEnvironmentSummary(world)["codexPathPinned"], true);

  ASSERT_TRUE(platform::writeOwnerOnlyFile(config, "{}").has_value());
  EXPECT_EQ(codexHome(world), "/inherited/home");
  EXPECT_EQ(environmentValue(codexEnvironment(world), "CODEX_HOME"), "/inherited/home");
  EXPECT_EQ(codexEnvironmentSummary(world)["codexPathPinned"], false);
}

}  // namespace
}  // namespace zcb::codex
