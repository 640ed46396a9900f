#include "codex/discovery.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/system.h"
#include "support/environment.h"

namespace zcb::codex {
namespace {

using zcb::testing::scopedVariables;

TEST(CodexEnvironment, DropsCredentialsAndEndsWithNoColor) {
  scopedVariables vars({{"OPENAI_API_KEY", "sk-secret"},
                        {"openai_base_url", "http://elsewhere.invalid"},
                        {"CODEX_ACCESS_TOKEN", "token"},
                        {"no_color", "0"},
                        {"CODEX_HOME", "/inherited/home"}});
  const auto env = codexEnvironment();
  EXPECT_EQ(environmentValue(env, "OPENAI_API_KEY"), "");
  EXPECT_EQ(environmentValue(env, "OPENAI_BASE_URL"), "");
  EXPECT_EQ(environmentValue(env, "CODEX_ACCESS_TOKEN"), "");
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "NO_COLOR=1");
  EXPECT_EQ(std::ranges::count_if(env, [](const std::string& e) { return !environmentValue({e}, "NO_COLOR").empty(); }),
            1);
  // Without a configured home, the inherited one reaches the CLI and agrees with codexHome().
  EXPECT_EQ(environmentValue(env, "CODEX_HOME"), "/inherited/home");
  EXPECT_EQ(codexHome(), "/inherited/home");
}

TEST(CodexEnvironmentSummary, NoProxyAloneCountsAsAProxy) {
  scopedVariables vars({{"HTTP_PROXY", ""}, {"HTTPS_PROXY", ""}, {"ALL_PROXY", ""}, {"NO_PROXY", "localhost"},
                        {"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}, {"REQUESTS_CA_BUNDLE", ""},
                        {"CURL_CA_BUNDLE", ""}, {"NODE_EXTRA_CA_CERTS", ""}});
  EXPECT_EQ(codexEnvironmentSummary(), (json{{"codexPathPinned", false}, {"codexHomePinned", false},
                                             {"proxyConfigured", true}, {"certificateConfigured", false}}));
}

TEST(ResolveCodexBinary, SkipsDirectoriesAndMissingFilesAndTrims) {
  auto dir = platform::TempDirectory::create("zarvelo-codex-resolve-");
  ASSERT_TRUE(dir.has_value());
  const auto program = dir->path() / "codex-here.exe";
  ASSERT_TRUE(platform::writeOwnerOnlyFile(program, "").has_value());
  const auto none = [&](std::string_view name) { return std::pair<std::string, std::string>{std::string(name), ""}; };

  {
    scopedVariables vars({{"ZARVELO_CODEX_BIN", "  " + platform::pathToUTF8(program) + "\t"}, none("PATH")});
    EXPECT_EQ(resolveCodexBinary(), platform::pathToUTF8(program));
  }
  {
    // A directory and then nothing else anywhere: not installed.
    scopedVariables vars({{"ZARVELO_CODEX_BIN", platform::pathToUTF8(dir->path())}, none("PATH"), none("LOCALAPPDATA"),
                          {"USERPROFILE", platform::pathToUTF8(dir->path() / "profile")}});
    auto found = resolveCodexBinary();
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().bridge()->Code, "codex_not_installed");
  }
  {
    // The per-user install locations, under the variables that name them.
    const auto local = dir->path() / "local";
    std::filesystem::create_directories(local / "Programs" / "OpenAI" / "Codex" / "bin");
    const auto installed = local / "Programs" / "OpenAI" / "Codex" / "bin" / "codex.exe";
    ASSERT_TRUE(platform::writeOwnerOnlyFile(installed, "").has_value());
    scopedVariables vars({{"ZARVELO_CODEX_BIN", platform::pathToUTF8(dir->path() / "missing")}, none("PATH"),
                          {"LOCALAPPDATA", platform::pathToUTF8(local)}});
    EXPECT_EQ(resolveCodexBinary(), platform::pathToUTF8(installed));
  }
  {
    // A relative name is taken against the current directory and made absolute.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir->path());
    scopedVariables vars({{"ZARVELO_CODEX_BIN", "codex-here.exe"}});
    EXPECT_EQ(resolveCodexBinary(), platform::pathToUTF8(std::filesystem::current_path() / "codex-here.exe"));
    std::filesystem::current_path(previous);
  }
}

}  // namespace
}  // namespace zcb::codex
