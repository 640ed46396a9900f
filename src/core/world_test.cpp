#include "core/world.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/system.h"

namespace zcb {
namespace {

namespace fs = std::filesystem;

std::string normal(const std::optional<fs::path>& path) {
  return path ? platform::pathToUTF8(path->lexically_normal()) : std::string("<unknown>");
}

TEST(ProductPlaces, OneAnswerForTheInstallationAndTheLog) {
  const auto root = fs::temp_directory_path() / "zarvelo-places";
  const auto at = [&](std::string_view below) { return platform::pathToUTF8(root / platform::pathFromUTF8(below)); };
  const fs::path product = fs::path("Zarvelo") / "CodexBridge";
  const fs::path manifest(hostManifestFile);
  const fs::path log(diagnosticFileName);
  struct row {
    std::string name;
    environmentEntries env;
    std::string home;
    std::optional<fs::path> directory;
    std::optional<fs::path> manifest;
    fs::path log;
  };
  const std::vector<row> rows = {
      {"local application data first", {"USERPROFILE=" + at("p"), "LOCALAPPDATA= " + at("l") + " "}, at("h"),
       root / "l" / product, root / "l" / product / manifest, root / "l" / product / log},
      {"else the profile's AppData/Local", {"USERPROFILE=" + at("p"), "LOCALAPPDATA=  "}, at("h"),
       root / "p" / "AppData" / "Local" / product, root / "p" / "AppData" / "Local" / product / manifest,
       root / "p" / "AppData" / "Local" / product / log},
      {"each place moved by its own variable",
       {"USERPROFILE=" + at("p"), "ZARVELO_CODEX_INSTALL_ROOT=\t" + at("i"),
        "ZARVELO_CODEX_HOST_MANIFEST_PATH=" + at("m/other.json"), "ZARVELO_CODEX_BRIDGE_DIAGNOSTIC_DIR=" + at("d")},
       at("h"), root / "i", root / "m" / "other.json", root / "d" / log},
      {"the manifest follows a moved install directory",
       {"USERPROFILE=" + at("p"), "ZARVELO_CODEX_INSTALL_ROOT=" + at("i")}, at("h"), root / "i", root / "i" / manifest, root / "p" / "AppData" / "Local" / product / log},
      {"a relative install directory is made absolute", {"USERPROFILE=" + at("p"), "ZARVELO_CODEX_INSTALL_ROOT=rel"},
       at("h"), fs::current_path() / "rel", fs::current_path() / "rel" / manifest,
       root / "p" / "AppData" / "Local" / product / log},
      // An update needs the profile even where the directory is given; the
      // log does not.
      {"no profile: no installation", {"ZARVELO_CODEX_INSTALL_ROOT=" + at("i"), "LOCALAPPDATA=" + at("l")}, "",
       std::nullopt, std::nullopt, root / "l" / product / log},
      // Without a base the log would land wherever the browser started the host.
      {"nothing to go by: no log either", {}, "", std::nullopt, std::nullopt, fs::path()},
  };
  for (const auto& r : rows) {
    const auto places = locateProductPlaces(r.env, r.home);
    EXPECT_EQ(normal(places.installDirectory), normal(r.directory)) << r.name;
    EXPECT_EQ(normal(places.manifest), normal(r.manifest)) << r.name;
    EXPECT_EQ(normal(places.diagnosticLog), normal(r.log)) << r.name;
  }
}

// USERPROFILE is the profile everywhere; elsewhere than on Windows the home
// directory stands in for it.
TEST(ProductPlaces, TheHomeDirectoryIsTheProfileOnlyOffWindows) {
  const auto home = platform::pathToUTF8(fs::temp_directory_path() / "zarvelo-home");
  const auto places = locateProductPlaces({}, home);
  if (platform::windowsBuild) {
    EXPECT_FALSE(places.installDirectory.has_value());
    EXPECT_EQ(places.diagnosticLog, fs::path());
  } else {
    const auto expected = platform::pathFromUTF8(home) / "AppData" / "Local" / "Zarvelo" / "CodexBridge";
    EXPECT_EQ(normal(places.installDirectory), normal(expected));
    EXPECT_EQ(normal(places.diagnosticLog), normal(expected / diagnosticFileName));
  }
}

TEST(MakeWorld, ReadsTheConfigurationBesideTheExecutableAfreshAtEachLoad) {
  auto dir = platform::TempDirectory::create("zarvelo-world-");
  ASSERT_TRUE(dir.has_value());
  const auto world = makeWorld({}, "", dir->path() / "zarvelo_codex_bridge");
  EXPECT_EQ(world.configuration.file(), dir->path() / configFileName);
  EXPECT_EQ(world.configuration.load().CodexPath, "");
  ASSERT_TRUE(platform::writeOwnerOnlyFile(dir->path() / configFileName, R"({"codexPath":"first"})").has_value());
  EXPECT_EQ(world.configuration.load().CodexPath, "first");
  ASSERT_TRUE(platform::writeOwnerOnlyFile(dir->path() / configFileName, R"({"codexPath":"second"})").has_value());
  EXPECT_EQ(world.configuration.load().CodexPath, "second");
  // An unknown executable has no file beside it to read.
  EXPECT_EQ(makeWorld({}, "", {}).configuration.file(), fs::path());
}

}  // namespace
}  // namespace zcb
