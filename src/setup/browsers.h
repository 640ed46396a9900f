// The Chromium browsers the setup tool registers the host with, and how each
// finds a native-messaging host: on Windows a per-user registry key whose
// default value is the manifest's path, elsewhere the manifest in the
// browser's per-user NativeMessagingHosts folder, here a link to the
// installed manifest, so that a self-update's new manifest is what every
// browser reads.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/world.h"

namespace zcb::setup {

struct browser {
  std::string_view id;            // as --browser takes it
  std::string_view name;          // for people
  std::string_view configFolder;  // below the user's configuration folder (Linux)
  std::string_view vendorKey;     // below HKEY_CURRENT_USER (Windows)
};

inline constexpr std::array<browser, 4> browsers{{
    {"chrome", "Google Chrome", "google-chrome", "Software\\Google\\Chrome"},
    {"edge", "Microsoft Edge", "microsoft-edge", "Software\\Microsoft\\Edge"},
    {"chromium", "Chromium", "chromium", "Software\\Chromium"},
    {"brave", "Brave", "BraveSoftware/Brave-Browser", "Software\\BraveSoftware\\Brave-Browser"},
}};

// Where the per-user settings of the browsers live on this system: the
// home's .config unless XDG_CONFIG_HOME names an absolute folder. Unused on
// Windows.
struct userFolders {
  std::filesystem::path config;
};
Result<userFolders> locateUserFolders(const world& world);

// A registration as found: where it is (a file or a registry key, for
// people) and the manifest it names, if any.
struct registration {
  std::string place;
  std::optional<std::filesystem::path> manifest;
};
Result<registration> readRegistration(const browser& b, const userFolders& folders);

// Points `b` to `manifest`, replacing what was registered before.
Result<void> writeRegistration(const browser& b, const userFolders& folders, const std::filesystem::path& manifest);

// Removes the registration of `b` when it names `manifest`; one that names
// something else is not ours and stays. On Windows the keys left empty go
// too; on Linux the NativeMessagingHosts folder when empty, never the
// browser's own.
Result<bool> removeRegistration(const browser& b, const userFolders& folders, const std::filesystem::path& manifest);

// Whether "all" takes this browser: on Windows every one (a key costs
// nothing and is read only by its browser), elsewhere those whose settings
// folder exists, so that no folder appears for a browser the user lacks.
bool takenByAll(const browser& b, const userFolders& folders);

// A registration as it was before install changed it, put back when a later
// step fails.
struct savedRegistration {
  bool present = false;
  std::optional<std::filesystem::path> link;  // Linux: where a link pointed
  std::string content;                        // a file's bytes, or the key's value
  // Linux: the folders above the registration that did not exist yet, so
  // that a rollback removes those install made and no others.
  std::vector<std::filesystem::path> missingFolders;
};
Result<savedRegistration> saveRegistration(const browser& b, const userFolders& folders);
// Does nothing when the registration is still as saved.
Result<void> restoreRegistration(const browser& b, const userFolders& folders, const savedRegistration& saved);

}  // namespace zcb::setup
