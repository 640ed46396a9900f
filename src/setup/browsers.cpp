#include "setup/browsers.h"

#include <algorithm>
#include <functional>
#include <system_error>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "setup/names.h"
#include "update/manifest.h"

namespace zcb::setup {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view hostsFolder = "NativeMessagingHosts";

platform::registryRoot hive(const registrationPlaces& places) {
  return places.where == scope::allUsers ? platform::registryRoot::localMachine : platform::registryRoot::currentUser;
}

std::string hiveName(const registrationPlaces& places) {
  return places.where == scope::allUsers ? "HKEY_LOCAL_MACHINE\\" : "HKEY_CURRENT_USER\\";
}

std::string registryKey(const browser& b) {
  return std::string(b.vendorKey) + "\\NativeMessagingHosts\\" + std::string(update::hostManifestName);
}

// Linux: where the browser looks for the manifest; nullopt where it reads none.
std::optional<fs::path> manifestPlace(const browser& b, const registrationPlaces& places) {
  const auto file = platform::pathFromUTF8(hostManifestFile);
  if (places.where == scope::user) {
    return places.config / platform::pathFromUTF8(b.configFolder) / hostsFolder / file;
  }
  if (b.systemFolder.empty()) return std::nullopt;
  return places.root / platform::pathFromUTF8(b.systemFolder) / file;
}

std::unexpected<Error> failFile(std::string_view what, const fs::path& path, const std::error_code& error) {
  return failSystem(std::string(what) + " " + platform::pathToUTF8(path) + ": " + error.message());
}

std::unexpected<Error> noPlace(const browser& b) {
  return failSystem(std::string(b.name) + " reads no registration for all users on this system");
}

// A link's target as an absolute path.
std::optional<fs::path> linkTarget(const fs::path& link) {
  std::error_code error;
  auto target = fs::read_symlink(link, error);
  if (error) return std::nullopt;
  return target.is_absolute() ? target : link.parent_path() / target;
}

// Links in the place of the manifest through a rename, so that a browser
// never finds the name missing.
Result<void> linkInto(const fs::path& place, const fs::path& target) {
  if (auto made = platform::createInstallDirectories(place.parent_path()); !made) {
    return failSystem("cannot create " + platform::pathToUTF8(place.parent_path()) + ": " + made.error().text());
  }
  std::error_code error;
  const auto fresh = place.parent_path() / ("." + platform::pathToUTF8(place.filename()) + ".new");
  fs::remove(fresh, error);
  fs::create_symlink(target, fresh, error);
  if (error) return failFile("cannot write", fresh, error);
  if (auto renamed = platform::renameOver(fresh, place); !renamed) {
    fs::remove(fresh, error);
    return failFile("cannot write", place, std::make_error_code(std::errc::io_error));
  }
  return {};
}

// Removes `folders`, in their order, each only when empty.
void removeEmptyFolders(const std::vector<fs::path>& folders) {
  std::error_code error;
  for (const auto& folder : folders) {
    if (!fs::is_directory(folder, error) || !fs::is_empty(folder, error) || !fs::remove(folder, error)) return;
  }
}

bool sameRegistration(const savedRegistration& a, const savedRegistration& b) {
  return a.present == b.present && a.link == b.link && a.content == b.content;
}

}  // namespace

const browser* findBrowser(std::string_view id) {
  const auto found = std::ranges::find(browsers, id, &browser::id);
  return found == browsers.end() ? nullptr : &*found;
}

Result<registrationPlaces> locateRegistrationPlaces(scope where, const world& world, const fs::path& root) {
  if (where == scope::allUsers || platform::windowsBuild) return registrationPlaces{where, {}, root};
  if (const auto xdg = world.variable("XDG_CONFIG_HOME"); !xdg.empty()) {
    if (auto path = platform::pathFromUTF8(xdg); path.is_absolute()) return registrationPlaces{where, path, root};
  }
  if (world.home.empty()) return failSystem("home directory: $HOME is not set");
  return registrationPlaces{where, platform::pathFromUTF8(world.home) / ".config", root};
}

std::optional<std::string> registrationPlace(const browser& b, const registrationPlaces& places) {
  if (platform::windowsBuild) return hiveName(places) + registryKey(b);
  const auto place = manifestPlace(b, places);
  if (!place) return std::nullopt;
  return platform::pathToUTF8(*place);
}

std::string namesSharing(const browser& b, const registrationPlaces& places) {
  const auto place = registrationPlace(b, places);
  std::vector<std::string_view> names;
  for (const auto& other : browsers) {
    if (&other == &b || (place && registrationPlace(other, places) == place)) names.push_back(other.name);
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + std::string(names[i]);
  }
  return text;
}

Result<registration> readRegistration(const browser& b, const registrationPlaces& places) {
  if (platform::windowsBuild) {
    auto value = platform::readRegistryString(hive(places), registryKey(b), {});
    if (!value) return fail(value.error());
    registration found{hiveName(places) + registryKey(b), std::nullopt};
    if (*value) found.manifest = platform::pathFromUTF8(**value);
    return found;
  }
  const auto place = manifestPlace(b, places);
  if (!place) return registration{};
  registration found{platform::pathToUTF8(*place), std::nullopt};
  std::error_code error;
  const auto status = fs::symlink_status(*place, error);
  if (status.type() == fs::file_type::symlink) {
    found.manifest = linkTarget(*place);
  } else if (status.type() != fs::file_type::not_found && !error) {
    found.manifest = *place;
    found.inPlace = true;
  }
  return found;
}

Result<void> writeRegistration(const browser& b, const registrationPlaces& places, const fs::path& manifest) {
  if (platform::windowsBuild) {
    return platform::writeRegistryDefault(hive(places), registryKey(b), platform::pathToUTF8(manifest));
  }
  const auto place = manifestPlace(b, places);
  if (!place) return noPlace(b);
  return linkInto(*place, manifest);
}

Result<bool> removeRegistration(const browser& b, const registrationPlaces& places, const fs::path& manifest) {
  auto found = readRegistration(b, places);
  if (!found) return fail(found.error());
  if (!found->manifest || !samePath(*found->manifest, manifest)) return false;
  if (platform::windowsBuild) {
    if (auto removed = platform::deleteRegistryKey(hive(places), registryKey(b), "Software"); !removed) {
      return fail(removed.error());
    }
    return true;
  }
  const auto place = *manifestPlace(b, places);
  std::error_code error;
  fs::remove(place, error);
  if (error) return failFile("cannot remove", place, error);
  // The hosts' folder serves no other purpose; the browser's own stays.
  removeEmptyFolders({place.parent_path()});
  return true;
}

bool hasSettingsFolder(const browser& b, const registrationPlaces& userPlaces) {
  std::error_code error;
  return fs::is_directory(userPlaces.config / platform::pathFromUTF8(b.configFolder), error);
}

namespace {

// The browsers `taken` accepts, in the table's order, each registration once.
std::vector<const browser*> onePerRegistration(const registrationPlaces& places,
                                               const std::function<bool(const browser&)>& taken) {
  std::vector<const browser*> chosen;
  std::vector<std::string> seen;
  for (const auto& b : browsers) {
    const auto place = registrationPlace(b, places);
    if (!taken(b) || !place || std::ranges::find(seen, *place) != seen.end()) continue;
    seen.push_back(*place);
    chosen.push_back(&b);
  }
  return chosen;
}

}  // namespace

std::vector<const browser*> chosenBrowsers(std::string_view choice, const registrationPlaces& places) {
  return onePerRegistration(places, [&](const browser& b) {
    if (choice != "all") return choice == b.id;
    if (platform::windowsBuild || places.where == scope::allUsers) return true;
    return hasSettingsFolder(b, places);
  });
}

std::vector<const browser*> distinctBrowsers(const registrationPlaces& places) {
  return onePerRegistration(places, [](const browser&) { return true; });
}

Result<savedRegistration> saveRegistration(const browser& b, const registrationPlaces& places) {
  savedRegistration saved;
  if (platform::windowsBuild) {
    auto value = platform::readRegistryString(hive(places), registryKey(b), {});
    if (!value) return fail(value.error());
    if (*value) {
      saved.present = true;
      saved.content = std::move(**value);
    }
    return saved;
  }
  const auto found = manifestPlace(b, places);
  if (!found) return noPlace(b);
  const auto& place = *found;
  std::error_code error;
  for (auto folder = place.parent_path(); folder.has_relative_path() && !fs::exists(folder, error);
       folder = folder.parent_path()) {
    saved.missingFolders.push_back(folder);
  }
  const auto status = fs::symlink_status(place, error);
  if (status.type() == fs::file_type::not_found) return saved;
  saved.present = true;
  if (status.type() == fs::file_type::symlink) {
    saved.link = fs::read_symlink(place, error);
  } else if (auto bytes = platform::readFile(place)) {
    saved.content = std::move(*bytes);
  } else {
    return fail(bytes.error());
  }
  return saved;
}

Result<void> restoreRegistration(const browser& b, const registrationPlaces& places, const savedRegistration& saved) {
  const auto now = saveRegistration(b, places);
  const bool unchanged = now && sameRegistration(*now, saved);
  if (platform::windowsBuild) {
    if (unchanged) return {};
    if (saved.present) return platform::writeRegistryDefault(hive(places), registryKey(b), saved.content);
    return platform::deleteRegistryKey(hive(places), registryKey(b), "Software");
  }
  const auto found = manifestPlace(b, places);
  if (!found) return noPlace(b);
  const auto& place = *found;
  if (!unchanged) {
    std::error_code error;
    if (saved.link) return linkInto(place, *saved.link);
    fs::remove(place, error);
    if (error) return failFile("cannot remove", place, error);
    if (saved.present) {
      if (auto written = platform::writeOwnerOnlyFile(place, saved.content); !written) return written;
    }
  }
  removeEmptyFolders(saved.missingFolders);
  return {};
}

}  // namespace zcb::setup
