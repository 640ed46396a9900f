#include "update/manifest.h"

#include <gtest/gtest.h>

#include "platform/system.h"

namespace zcb::update {
namespace {

const std::string caller = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
const std::string other = "chrome-extension://ppppppppppppppppppppppppppppppppp/";  // 33 letters: no origin

TEST(MergeAllowedOrigins, KeepsValidOnesOnceThenTheBuiltInThenTheProvenCaller) {
  const std::string valid = "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/";
  const std::string builtIn(builtInOrigin);
  const json messy = {{"allowed_origins",
                       {"https://example.com/", valid, "chrome-extension://AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA/", 7,
                        valid, builtIn}}};
  const json callerClient = {{"extensionId", caller.substr(19, 32)}};
  struct row {
    const char* name;
    json manifest;
    json client;
    std::string callerOrigin;
    std::vector<std::string> origins;
  };
  const row rows[] = {
      {"a messy list and the caller the browser named", messy, callerClient, caller, {valid, builtIn, caller}},
      {"no list", json::object(), callerClient, caller, {builtIn, caller}},
      {"a list that is no array", {{"allowed_origins", "x"}}, callerClient, caller, {builtIn, caller}},
      {"the browser named another caller", json::object(), callerClient, valid, {builtIn}},
      {"the browser named no caller", json::object(), callerClient, "", {builtIn}},
      {"the built-in extension itself", json::object(), {{"extensionId", builtIn.substr(19, 32)}}, builtIn, {builtIn}},
      {"an ID with capitals", json::object(), {{"extensionId", "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"}},
       "chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/", {builtIn}},
      {"an ID with letters after p", json::object(), {{"extensionId", "qbcdefghijklmnopabcdefghijklmnop"}},
       "chrome-extension://qbcdefghijklmnopabcdefghijklmnop/", {builtIn}},
      {"a numeric ID", json::object(), {{"extensionId", 5}}, caller, {builtIn}},
      {"no client", json::object(), json(), caller, {builtIn}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(mergeAllowedOrigins(r.manifest, r.client, r.callerOrigin), r.origins) << r.name;
  }
  EXPECT_FALSE(isExtensionOrigin(other));
}

TEST(SerializeHostManifest, SortedTwoSpacesEscapedAndOneFinalLineFeed) {
  const json manifest = {{"type", "stdio"},
                         {"name", "com.zarvelo.codex_bridge"},
                         {"description", "a <b> & c"},
                         {"extra", {{"z", 1.5}, {"a", 10}}},
                         {"allowed_origins", {"chrome-extension://x/"}}};
  EXPECT_EQ(serializeHostManifest(manifest),
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://x/\"\n"
            "  ],\n"
            "  \"description\": \"a \\u003cb\\u003e \\u0026 c\",\n"
            "  \"extra\": {\n"
            "    \"a\": 10,\n"
            "    \"z\": 1.5\n"
            "  },\n"
            "  \"name\": \"com.zarvelo.codex_bridge\",\n"
            "  \"type\": \"stdio\"\n"
            "}\n");
  EXPECT_EQ(json::parse(serializeHostManifest(manifest)), manifest) << "the escapes read back as the characters";
}

TEST(InstalledExecutableName, DigestNamedWithTheSystemsSuffix) {
  const std::string digest = "0123456789abcdef" + std::string(48, 'e');
  const std::string suffix = platform::operatingSystem == "windows" ? ".exe" : "";
  EXPECT_EQ(installedExecutableName(digest), "zarvelo_codex_bridge-0123456789abcdef" + suffix);
  EXPECT_TRUE(isInstalledExecutableName(installedExecutableName(digest)));
  for (const std::string& name : std::vector<std::string>{"zarvelo_codex_bridge-0123456789ABCDEF" + suffix,
                                 "zarvelo_codex_bridge-0123456789abcde" + suffix,
                                 "zarvelo_codex_bridge-0123456789abcdef0" + suffix,
                                 std::string("zarvelo_codex_bridge-0123456789abcdef.old"),
                                 std::string("zarvelo_codex_bridge") + suffix, "other-0123456789abcdef" + suffix}) {
    EXPECT_FALSE(isInstalledExecutableName(name)) << name;
  }
}

}  // namespace
}  // namespace zcb::update
