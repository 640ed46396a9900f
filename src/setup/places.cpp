#include "setup/places.h"

#include <system_error>

#include "platform/files.h"
#include "platform/system.h"
#include "setup/names.h"

namespace zcb::setup {

namespace fs = std::filesystem;

Result<update::installation> locateInstallationFor(scope where, const world& world, const fs::path& root) {
  if (where == scope::user) return update::locateInstallation(world.places);
  fs::path directory;
  if (platform::windowsBuild) {
    const auto programFiles = platform::pathFromUTF8(world.variable("ProgramFiles"));
    if (!programFiles.is_absolute()) return failSystem("%ProgramFiles% does not name an absolute folder");
    directory = programFiles / "Zarvelo" / "CodexBridge";
  } else {
    directory = root / "usr" / "local" / "lib" / "zarvelo-codex-bridge";
  }
  auto manifest = directory / platform::pathFromUTF8(hostManifestFile);
  return update::installation{std::move(directory), std::move(manifest)};
}

std::optional<std::string> snapChromiumNote(const fs::path& root) {
  if (platform::windowsBuild) return std::nullopt;
  const auto snap = root / "snap" / "bin" / "chromium";
  std::error_code error;
  if (!fs::exists(fs::symlink_status(snap, error))) return std::nullopt;
  return "Chromium from the snap store (" + text(snap) +
         ") cannot start native-messaging hosts: use Google Chrome, Microsoft Edge, Brave, Vivaldi or the chromium "
         "package of Debian instead";
}

}  // namespace zcb::setup
