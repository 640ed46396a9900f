#include "setup/setup.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/json.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/system.h"
#include "setup/browsers.h"
#include "setup/names.h"
#include "setup/rollback.h"
#include "update/installation.h"
#include "update/manifest.h"

namespace zcb::setup {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view manifestDescription = "Zarvelo Codex bridge";


bool hasExecutableSignature(std::string_view bytes) {
  return platform::windowsBuild ? bytes.starts_with("MZ") : bytes.starts_with("\x7F" "ELF");
}

std::vector<const browser*> chosenBrowsers(std::string_view choice, const userFolders& folders) {
  std::vector<const browser*> chosen;
  for (const auto& b : browsers) {
    if (choice == b.id || (choice == "all" && takenByAll(b, folders))) chosen.push_back(&b);
  }
  return chosen;
}

// Creates `directory` with its missing parents, closed to changes by
// others; the ones it made go again on a rollback.
Result<void> createDirectories(const fs::path& directory, rollback& undo) {
  auto made = platform::createInstallDirectories(directory);
  if (!made) return failSystem("cannot create " + text(directory) + ": " + errorText(made.error()));
  undo.add([made = std::move(*made)] {
    std::error_code ignored;
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) fs::remove(*folder, ignored);  // only when empty
  });
  return {};
}

// Install replaces only a manifest of this host: anything else at its place
// (another program's file, a wrong ZARVELO_CODEX_HOST_MANIFEST_PATH) stays
// as it is.
Result<void> refuseForeignManifest(const fs::path& path) {
  std::error_code error;
  if (fs::symlink_status(path, error).type() == fs::file_type::not_found) return {};
  if (update::readHostManifest(path)) return {};
  return failSystem(text(path) + " is not this host's manifest (not a JSON object named \"" +
                    std::string(update::hostManifestName) +
                    "\"): move it away, or set ZARVELO_CODEX_HOST_MANIFEST_PATH to another file");
}

struct plan {
  fs::path host;
  std::string bytes;
  std::string digest;
  update::installation place;
  fs::path installed;
  json manifest;
  userFolders folders;
  std::vector<const browser*> targets;
};

Result<plan> planInstall(const options& o, const world& world) {
  plan p;
  auto folders = locateUserFolders(world);
  if (!folders) return fail(folders.error());
  p.folders = std::move(*folders);
  p.targets = chosenBrowsers(o.browser, p.folders);
  if (p.targets.empty()) {
    return failSystem("no browser settings found in " + text(p.folders.config) +
                      ": name the browser with --browser chrome, edge, chromium or brave");
  }

  if (o.host) {
    p.host = platform::pathFromUTF8(*o.host);
  } else {
    if (world.executable.empty()) return failSystem("the setup tool's own path is unknown: name the host with --host");
    p.host = world.executable.parent_path() /
             (platform::windowsBuild ? "zarvelo_codex_bridge.exe" : "zarvelo_codex_bridge");
  }
  std::error_code error;
  p.host = fs::absolute(p.host, error);
  if (!fs::is_regular_file(p.host, error)) return failSystem("the host is missing: no file " + text(p.host));
  auto bytes = platform::readFile(p.host);
  if (!bytes) return failSystem("cannot read the host " + text(p.host) + ": " + errorText(bytes.error()));
  if (!hasExecutableSignature(*bytes)) return failSystem(text(p.host) + " is not an executable for this system");
  auto digest = platform::sha256(*bytes);
  if (!digest) return fail(digest.error());
  p.bytes = std::move(*bytes);
  p.digest = platform::toHex(*digest);

  auto place = update::locateInstallation(world.places);
  if (!place) return failSystem("cannot locate the install directory: " + errorText(place.error()));
  p.place = std::move(*place);
  p.installed = p.place.directory / platform::pathFromUTF8(update::installedExecutableName(p.digest));
  if (auto ours = refuseForeignManifest(p.place.manifest); !ours) return fail(ours.error());

  // The published extension's origin always; a development build's when its
  // ID is given.
  const auto client = o.extensionId ? json{{"extensionId", *o.extensionId}} : json::object();
  const auto origin = o.extensionId ? originOf(*o.extensionId) : std::string();
  p.manifest = json{
      {"name", update::hostManifestName},
      {"description", manifestDescription},
      {"path", text(p.installed)},
      {"type", "stdio"},
      {"allowed_origins", update::mergeAllowedOrigins(json::object(), client, origin)},
  };
  return p;
}

void describePlan(const plan& p, const printer& say) {
  say("Would install:");
  say("  copy      " + text(p.host) + "\n         to " + text(p.installed));
  say("  write     " + text(p.place.manifest));
  auto manifest = update::serializeHostManifest(p.manifest);
  manifest.pop_back();
  say(manifest);
  for (const auto* b : p.targets) {
    auto found = readRegistration(*b, p.folders);
    say("  register  " + std::string(b->name) + ": " + (found ? found->place : std::string("?")) + " -> " +
        text(p.place.manifest));
  }
  say("Nothing was changed (--dry-run).");
}

Result<void> place(const plan& p, rollback& undo) {
  if (auto made = createDirectories(p.place.directory, undo); !made) return made;
  update::removeAbandonedTemporaryFiles(p.place.directory);
  const auto present = update::alreadyInstalled(p.installed, p.digest);
  if (!present) return failSystem(text(p.installed) + " exists with other content: remove it and try again");
  if (*present) return {};
  auto prepared = platform::UniqueFile::create(p.place.directory, update::executableTempPrefix);
  if (!prepared) return failSystem("cannot write in " + text(p.place.directory) + ": " + errorText(prepared.error()));
  if (!prepared->write(p.bytes) || !prepared->commitAndClose()) {
    return failSystem("cannot write in " + text(p.place.directory));
  }
  if (!update::placeExecutable(*prepared, p.installed)) return failSystem("cannot write " + text(p.installed));
  undo.addChecked([installed = p.installed]() -> std::optional<std::string> {
    std::error_code error;
    if (fs::remove(installed, error) || !error) return std::nullopt;
    return "the new build " + text(installed) + " is still there (" + error.message() + ")";
  });
  return {};
}

Result<void> writeManifest(const plan& p, rollback& undo) {
  if (auto made = createDirectories(p.place.manifest.parent_path(), undo); !made) return made;
  std::error_code error;
  std::optional<std::string> previous;
  if (fs::exists(p.place.manifest, error)) {
    auto bytes = platform::readFile(p.place.manifest);
    if (!bytes) return failSystem("cannot read " + text(p.place.manifest) + ": " + errorText(bytes.error()));
    previous = std::move(*bytes);
    if (auto ours = refuseForeignManifest(p.place.manifest); !ours) return fail(ours.error());
  }
  if (!update::switchHostManifest(p.place.manifest, p.manifest)) return failSystem("cannot write " + text(p.place.manifest));
  undo.addChecked([path = p.place.manifest, previous]() -> std::optional<std::string> {
    if (previous) {
      if (auto written = platform::writeOwnerOnlyFile(path, *previous); !written) {
        return "the earlier manifest " + text(path) + " could not be written back (" + errorText(written.error()) + ")";
      }
      return std::nullopt;
    }
    std::error_code removal;
    if (fs::remove(path, removal) || !removal) return std::nullopt;
    return "the new manifest " + text(path) + " is still there (" + removal.message() + ")";
  });
  return {};
}

Result<void> registerAll(const plan& p, rollback& undo, const printer& say) {
  for (const auto* b : p.targets) {
    auto saved = saveRegistration(*b, p.folders);
    if (!saved) return fail(saved.error());
    // Before the write: a write that fails half way is put back too.
    undo.addChecked([b, folders = p.folders, saved = std::move(*saved)]() -> std::optional<std::string> {
      auto restored = restoreRegistration(*b, folders, saved);
      if (restored) return std::nullopt;
      return "the registration with " + std::string(b->name) + " (" + errorText(restored.error()) + ")";
    });
    if (auto written = writeRegistration(*b, p.folders, p.place.manifest); !written) {
      return failSystem("cannot register with " + std::string(b->name) + ": " + errorText(written.error()));
    }
    const auto found = readRegistration(*b, p.folders);
    say("Registered with " + std::string(b->name) + ": " + (found ? found->place : std::string()));
  }
  return {};
}

}  // namespace

bool isExtensionId(std::string_view id) {
  return id.size() == 32 && std::ranges::all_of(id, [](char c) { return c >= 'a' && c <= 'p'; });
}

std::expected<options, std::string> parseArguments(std::span<const std::string> arguments) {
  options o;
  if (arguments.empty() || arguments[0] == "help" || arguments[0] == "--help" || arguments[0] == "-h") return o;
  const auto& name = arguments[0];
  if (name == "install") {
    o.what = command::install;
  } else if (name == "uninstall") {
    o.what = command::uninstall;
  } else if (name == "doctor") {
    o.what = command::doctor;
  } else {
    return std::unexpected("unknown command \"" + name + "\"");
  }
  bool browserGiven = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const auto& option = arguments[i];
    const bool takesValue = option == "--extension-id" || option == "--browser" || option == "--host";
    if (o.what != command::install || (!takesValue && option != "--dry-run")) {
      return std::unexpected("unknown option \"" + option + "\" for " + name);
    }
    if (option == "--dry-run") {
      o.dryRun = true;
      continue;
    }
    if (i + 1 == arguments.size()) return std::unexpected(option + " needs a value");
    const auto& value = arguments[++i];
    if (option == "--extension-id") {
      o.extensionId = value;
    } else if (option == "--browser") {
      o.browser = value;
      browserGiven = true;
    } else {
      o.host = value;
    }
  }
  if (o.what != command::install) return o;
  if (o.extensionId && !isExtensionId(*o.extensionId)) {
    return std::unexpected("bad extension ID \"" + *o.extensionId +
                           "\": an ID is 32 letters from a to p, as the browser's extensions page shows it");
  }
  const bool known = o.browser == "all" || std::ranges::any_of(browsers, [&](const browser& b) { return b.id == o.browser; });
  if (browserGiven && !known) {
    return std::unexpected("unknown browser \"" + o.browser + "\": chrome, edge, chromium, brave or all");
  }
  return o;
}

int install(const options& o, const world& world, const printer& say) {
  auto p = planInstall(o, world);
  if (!p) {
    say("Not installed: " + errorText(p.error()));
    return 1;
  }
  if (o.dryRun) {
    describePlan(*p, say);
    return 0;
  }
  rollback undo;
  auto done = place(*p, undo);
  if (done) done = writeManifest(*p, undo);
  if (done) done = registerAll(*p, undo, say);
  if (!done) {
    say("Not installed: " + errorText(done.error()));
    const auto left = undo.run();
    if (left.empty()) {
      say("Nothing was changed.");
    } else {
      say("Could not put back:");
      for (const auto& what : left) say("  " + what);
    }
    return 1;
  }
  undo.commit();
  update::removeOlderExecutables(p->place.directory, p->installed, world.executable);
  say("Installed " + text(p->installed));
  say("Manifest " + text(p->place.manifest));
  return 0;
}

int uninstall(const world& world, const printer& say) {
  auto place = update::locateInstallation(world.places);
  auto folders = locateUserFolders(world);
  if (!place || !folders) {
    say("Cannot locate the installation: " + errorText(!place ? place.error() : folders.error()));
    return 1;
  }
  int failures = 0;
  int removed = 0;
  const auto failed = [&](const std::string& what) {
    ++failures;
    say("Cannot remove " + what);
  };
  // Registrations first: no browser may start a host that is going away.
  std::string stillRegistered;
  for (const auto& b : browsers) {
    const auto found = readRegistration(b, *folders);
    auto gone = removeRegistration(b, *folders, place->manifest);
    if (!gone) {
      failed(std::string(b.name) + "'s registration: " + errorText(gone.error()));
      stillRegistered += (stillRegistered.empty() ? "" : ", ") + std::string(b.name);
    } else if (*gone) {
      ++removed;
      say("Removed the registration with " + std::string(b.name) + ": " + (found ? found->place : std::string()));
    }
  }
  std::error_code error;
  // What a registration still names stays, so that the browser still finds
  // a working host: the manifest and the build it points to.
  fs::path kept;
  if (const auto manifest = update::readHostManifest(place->manifest); manifest && !stillRegistered.empty()) {
    kept = platform::pathFromUTF8(stringMember(*manifest, "path")).lexically_normal();
    say("Kept " + text(place->manifest) + (kept.empty() ? "" : " and " + text(kept)) + ": the registration with " +
        stillRegistered + " still names them");
  } else if (manifest) {
    if (fs::remove(place->manifest, error)) {
      ++removed;
      say("Removed " + text(place->manifest));
    } else {
      failed(text(place->manifest) + ": " + error.message());
    }
  }
  const auto ours = [](const std::string& name) {
    return update::isInstalledExecutableName(name) || name.starts_with(update::executableTempPrefix) ||
           name.starts_with(update::manifestTempPrefix);
  };
  const auto all = [](const fs::path&) { return true; };
  for (const auto& entry : platform::listDirectory(place->directory, all)) {
    const auto path = place->directory / entry.name;
    if (entry.isDirectory || !ours(text(entry.name)) || path.lexically_normal() == kept) continue;
    if (fs::remove(path, error)) {
      ++removed;
      say("Removed " + text(path));
    } else {
      failed(text(path) + ": " + error.message());
    }
  }
  // The host's own log of failed generations goes with it when it lives in
  // the install directory, as it does by default.
  const auto& log = world.places.diagnosticLog;
  if (!log.empty() && log.parent_path().lexically_normal() == place->directory.lexically_normal()) {
    if (fs::remove(log, error)) {
      ++removed;
      say("Removed " + text(log));
    } else if (error) {
      failed(text(log) + ": " + error.message());
    }
  }
  // The install directory when nothing else is left in it, and above the
  // default one the product's own "Zarvelo"; never a folder of the user's,
  // such as the parent of a ZARVELO_CODEX_INSTALL_ROOT.
  std::vector<fs::path> productFolders{place->directory};
  if (place->directory.filename() == "CodexBridge" && place->directory.parent_path().filename() == "Zarvelo") {
    productFolders.push_back(place->directory.parent_path());
  }
  for (const auto& folder : productFolders) {
    if (!fs::is_directory(folder, error) || !fs::is_empty(folder, error) || !fs::remove(folder, error)) break;
  }
  if (failures > 0) return 1;
  say(removed == 0 ? "Nothing to remove: the host is not installed." : "Uninstalled.");
  return 0;
}

}  // namespace zcb::setup
