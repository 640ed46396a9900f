#include "setup/browsers.h"

#include <system_error>

#include "base/text.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "update/manifest.h"

namespace zcb::setup {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view hostsFolder = "NativeMessagingHosts";


std::string registryKey(const browser& b) {
  return std::string(b.vendorKey) + "\\NativeMessagingHosts\\" + std::string(update::hostManifestName);
}

fs::path manifestPlace(const browser& b, const userFolders& folders) {
  return folders.config / platform::pathFromUTF8(b.configFolder) / hostsFolder /
         platform::pathFromUTF8(hostManifestFile);
}

std::unexpected<Error> failFile(std::string_view what, const fs::path& path, const std::error_code& error) {
  return failSystem(std::string(what) + " " + platform::pathToUTF8(path) + ": " + error.message());
}

bool samePath(const fs::path& a, const fs::path& b) {
  const auto text = [](const fs::path& p) { return platform::pathToUTF8(p.lexically_normal()); };
  return platform::windowsBuild ? equalFoldASCII(text(a), text(b)) : text(a) == text(b);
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

Result<userFolders> locateUserFolders(const world& world) {
  if (const auto xdg = world.variable("XDG_CONFIG_HOME"); !xdg.empty()) {
    if (auto path = platform::pathFromUTF8(xdg); path.is_absolute()) return userFolders{std::move(path)};
  }
  if (world.home.empty()) {
    if (platform::windowsBuild) return userFolders{};
    return failSystem("home directory: $HOME is not set");
  }
  return userFolders{platform::pathFromUTF8(world.home) / ".config"};
}

Result<registration> readRegistration(const browser& b, const userFolders& folders) {
  if (platform::windowsBuild) {
    const auto key = registryKey(b);
    auto value = platform::readUserRegistryDefault(key);
    if (!value) return fail(value.error());
    registration found{"HKEY_CURRENT_USER\\" + key, std::nullopt};
    if (*value) found.manifest = platform::pathFromUTF8(**value);
    return found;
  }
  const auto place = manifestPlace(b, folders);
  registration found{platform::pathToUTF8(place), std::nullopt};
  std::error_code error;
  const auto status = fs::symlink_status(place, error);
  if (status.type() == fs::file_type::symlink) {
    found.manifest = linkTarget(place);
  } else if (status.type() != fs::file_type::not_found && !error) {
    found.manifest = place;  // a manifest written there by hand
  }
  return found;
}

Result<void> writeRegistration(const browser& b, const userFolders& folders, const fs::path& manifest) {
  if (platform::windowsBuild) return platform::writeUserRegistryDefault(registryKey(b), platform::pathToUTF8(manifest));
  return linkInto(manifestPlace(b, folders), manifest);
}

Result<bool> removeRegistration(const browser& b, const userFolders& folders, const fs::path& manifest) {
  auto found = readRegistration(b, folders);
  if (!found) return fail(found.error());
  if (!found->manifest || !samePath(*found->manifest, manifest)) return false;
  if (platform::windowsBuild) {
    if (auto removed = platform::deleteUserRegistryKey(registryKey(b), "Software"); !removed) {
      return fail(removed.error());
    }
    return true;
  }
  const auto place = manifestPlace(b, folders);
  std::error_code error;
  fs::remove(place, error);
  if (error) return failFile("cannot remove", place, error);
  // The hosts' folder serves no other purpose; the browser's own stays.
  removeEmptyFolders({place.parent_path()});
  return true;
}

bool takenByAll(const browser& b, const userFolders& folders) {
  if (platform::windowsBuild) return true;
  std::error_code error;
  return fs::is_directory(folders.config / platform::pathFromUTF8(b.configFolder), error);
}

Result<savedRegistration> saveRegistration(const browser& b, const userFolders& folders) {
  savedRegistration saved;
  if (platform::windowsBuild) {
    auto value = platform::readUserRegistryDefault(registryKey(b));
    if (!value) return fail(value.error());
    if (*value) {
      saved.present = true;
      saved.content = std::move(**value);
    }
    return saved;
  }
  const auto place = manifestPlace(b, folders);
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

Result<void> restoreRegistration(const browser& b, const userFolders& folders, const savedRegistration& saved) {
  const auto now = saveRegistration(b, folders);
  const bool unchanged = now && sameRegistration(*now, saved);
  if (platform::windowsBuild) {
    if (unchanged) return {};
    if (saved.present) return platform::writeUserRegistryDefault(registryKey(b), saved.content);
    return platform::deleteUserRegistryKey(registryKey(b), "Software");
  }
  const auto place = manifestPlace(b, folders);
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
