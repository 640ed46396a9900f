// The Chromium browsers the setup tool registers the host with, and how each
// finds a native-messaging host. For one user: on Windows a registry key
// below HKEY_CURRENT_USER whose default value is the manifest's path,
// elsewhere the manifest in the browser's per-user NativeMessagingHosts
// folder, here a link to the installed manifest, so that a self-update's new
// manifest is what every browser reads. For all users: the same key below
// HKEY_LOCAL_MACHINE (the 64-bit view), or a link in the browser's system
// folder. A browser reads the per-user registration first.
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
  std::string_view configFolder;  // Linux: the per-user settings folder, below the user's configuration folder
  std::string_view systemFolder;  // Linux: where it reads all-users hosts, below the root; empty: nowhere known
  std::string_view policyFolder;  // Linux: its managed policy files, below the root; empty: none known
  // Windows: below Software of HKEY_CURRENT_USER and of HKEY_LOCAL_MACHINE.
  // A channel reads its stable browser's key, as Vivaldi reads Chrome's.
  std::string_view vendorKey;
  std::string_view policyKey;  // Windows: below SOFTWARE\Policies of both hives; empty: none known
};

inline constexpr std::array<browser, 9> browsers{{
    {"chrome", "Google Chrome", "google-chrome", "etc/opt/chrome/native-messaging-hosts",
     "etc/opt/chrome/policies/managed", "Software\\Google\\Chrome", "Google\\Chrome"},
    {"chrome-beta", "Google Chrome Beta", "google-chrome-beta", "etc/opt/chrome/native-messaging-hosts",
     "etc/opt/chrome/policies/managed", "Software\\Google\\Chrome", "Google\\Chrome"},
    {"chrome-dev", "Google Chrome Dev", "google-chrome-unstable", "etc/opt/chrome/native-messaging-hosts",
     "etc/opt/chrome/policies/managed", "Software\\Google\\Chrome", "Google\\Chrome"},
    {"edge", "Microsoft Edge", "microsoft-edge", "etc/opt/edge/native-messaging-hosts",
     "etc/opt/edge/policies/managed", "Software\\Microsoft\\Edge", "Microsoft\\Edge"},
    {"edge-beta", "Microsoft Edge Beta", "microsoft-edge-beta", "etc/opt/edge/native-messaging-hosts",
     "etc/opt/edge/policies/managed", "Software\\Microsoft\\Edge", "Microsoft\\Edge"},
    {"edge-dev", "Microsoft Edge Dev", "microsoft-edge-dev", "etc/opt/edge/native-messaging-hosts",
     "etc/opt/edge/policies/managed", "Software\\Microsoft\\Edge", "Microsoft\\Edge"},
    {"chromium", "Chromium", "chromium", "etc/chromium/native-messaging-hosts", "etc/chromium/policies/managed",
     "Software\\Chromium", "Chromium"},
    // Brave keeps Chromium's folder for all-users hosts, and its own policies.
    {"brave", "Brave", "BraveSoftware/Brave-Browser", "etc/chromium/native-messaging-hosts",
     "etc/brave/policies/managed", "Software\\BraveSoftware\\Brave-Browser", "BraveSoftware\\Brave"},
    {"vivaldi", "Vivaldi", "vivaldi", "", "", "Software\\Google\\Chrome", ""},
}};

const browser* findBrowser(std::string_view id);

enum class scope { user, allUsers };

// Where the registrations of one scope live. Linux: for one user the
// user's configuration folder (the home's .config unless XDG_CONFIG_HOME
// names an absolute folder), for all users the system's root, "/" but for
// tests. Windows needs neither.
struct registrationPlaces {
  scope where = scope::user;
  std::filesystem::path config;
  std::filesystem::path root;
};
Result<registrationPlaces> locateRegistrationPlaces(scope where, const world& world, const std::filesystem::path& root);

// A browser's registration in `places` for people (a file or a registry
// key); nullopt where the browser reads none in that scope.
std::optional<std::string> registrationPlace(const browser& b, const registrationPlaces& places);

// The browsers whose registrations are the same in `places`, `b` among
// them, as people read them: "Google Chrome, Google Chrome Beta and Vivaldi".
std::string namesSharing(const browser& b, const registrationPlaces& places);

// A registration as found: where it is and the manifest it names, if any.
struct registration {
  std::string place;
  std::optional<std::filesystem::path> manifest;
  bool inPlace = false;  // Linux: a manifest file at the place itself (a package's, or one written by hand)
};
// With no place in `places`, an empty place and no manifest.
Result<registration> readRegistration(const browser& b, const registrationPlaces& places);

// Points `b` to `manifest`, replacing what was registered before.
Result<void> writeRegistration(const browser& b, const registrationPlaces& places,
                               const std::filesystem::path& manifest);

// Removes the registration of `b` when it names `manifest`; one that names
// something else is not ours and stays. On Windows the keys left empty go
// too; on Linux the hosts folder when empty, never the browser's own.
Result<bool> removeRegistration(const browser& b, const registrationPlaces& places,
                                const std::filesystem::path& manifest);

// The browsers of `choice` ("all" or an ID), each registration once. "all"
// takes, on Windows, every key (a key costs nothing and is read only by its
// browsers); on Linux, for one user the browsers whose settings folder
// exists, so that no folder appears for a browser the user lacks, and for
// all users every system folder.
std::vector<const browser*> chosenBrowsers(std::string_view choice, const registrationPlaces& places);

// Every registration of `places` once: what uninstall looks at.
std::vector<const browser*> distinctBrowsers(const registrationPlaces& places);

// Whether the user's settings folder of `b` exists (Linux).
bool hasSettingsFolder(const browser& b, const registrationPlaces& userPlaces);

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
Result<savedRegistration> saveRegistration(const browser& b, const registrationPlaces& places);
// Does nothing when the registration is still as saved.
Result<void> restoreRegistration(const browser& b, const registrationPlaces& places, const savedRegistration& saved);

}  // namespace zcb::setup
