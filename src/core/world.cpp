#include "core/world.h"

#include "platform/files.h"
#include "platform/system.h"

namespace zcb {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> madeAbsolute(const fs::path& path) {
  std::error_code error;
  auto made = fs::absolute(path, error);
  if (error) return std::nullopt;
  return made;
}

}  // namespace

bridgeConfig configSource::load() const {
  if (file_.empty()) return {};
  auto text = platform::readFile(file_);
  if (!text) return {};
  return parseBridgeConfig(*text);
}

productPlaces locateProductPlaces(const environmentEntries& env, std::string_view home) {
  const auto variable = [&](std::string_view name) { return environmentValue(env, name); };
  std::string profile = variable("USERPROFILE");
  if (profile.empty() && !platform::windowsBuild) profile = home;

  std::optional<fs::path> defaultFolder;
  if (const auto local = variable("LOCALAPPDATA"); !local.empty()) {
    defaultFolder = platform::pathFromUTF8(local) / "Zarvelo" / "CodexBridge";
  } else if (!profile.empty()) {
    defaultFolder = platform::pathFromUTF8(profile) / "AppData" / "Local" / "Zarvelo" / "CodexBridge";
  }

  productPlaces places;
  if (const auto own = variable(diagnosticDirectoryVariable); !own.empty()) {
    places.diagnosticLog = platform::pathFromUTF8(own) / diagnosticFileName;
  } else if (defaultFolder) {
    places.diagnosticLog = *defaultFolder / diagnosticFileName;
  }

  // Without a profile an update has no installation to look at, even where
  // the directory itself is given.
  if (profile.empty()) return places;
  const auto root = variable("ZARVELO_CODEX_INSTALL_ROOT");
  places.installDirectory = madeAbsolute(!root.empty() ? platform::pathFromUTF8(root) : *defaultFolder);
  if (!places.installDirectory) return places;
  const auto manifest = variable("ZARVELO_CODEX_HOST_MANIFEST_PATH");
  places.manifest = madeAbsolute(!manifest.empty() ? platform::pathFromUTF8(manifest)
                                               : *places.installDirectory / hostManifestFile);
  return places;
}

world makeWorld(environmentEntries environment, std::string home, fs::path executable,
                std::optional<configSource> configuration) {
  auto places = locateProductPlaces(environment, home);
  if (!configuration) {
    const auto beside = executable.parent_path() / platform::pathFromUTF8(configFileName);
    configuration = executable.empty() ? configSource() : configSource(beside);
  }
  return {.environment = std::move(environment),
          .configuration = std::move(*configuration),
          .home = std::move(home),
          .executable = std::move(executable),
          .places = std::move(places)};
}

world worldOfThisProcess() {
  const auto executable = platform::executablePath();
  return makeWorld(platform::environmentList(), platform::homeDirectory().value_or(std::string()),
                   executable ? platform::pathFromUTF8(*executable) : fs::path());
}

}  // namespace zcb
