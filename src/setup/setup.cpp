#include "setup/setup.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/context.h"
#include "core/json.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/system.h"
#include "setup/browsers.h"
#include "setup/names.h"
#include "setup/places.h"
#include "setup/policies.h"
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

// A link in a system folder is replaced; a manifest file there is a
// package's (whose package manager would lose track of it) or an
// administrator's, and stays.
Result<void> refuseManifestsInPlace(const std::vector<const browser*>& targets, const registrationPlaces& places) {
  if (places.where != scope::allUsers || platform::windowsBuild) return {};
  for (const auto* b : targets) {
    auto found = readRegistration(*b, places);
    if (!found) return fail(found.error());
    if (found->inPlace) {
      return failSystem(found->place + " is a manifest of a package or of an administrator, not a link this tool "
                        "made: remove the package (or the file) first, or leave " + namesSharing(*b, places) +
                        " out with --browser");
    }
  }
  return {};
}

struct plan {
  fs::path host;
  std::string bytes;
  std::string digest;
  update::installation place;
  fs::path installed;
  json manifest;
  registrationPlaces places;
  std::vector<const browser*> targets;
};

Result<plan> planInstall(const options& o, const world& world, const machine& m) {
  plan p;
  const auto where = o.allUsers ? scope::allUsers : scope::user;
  auto places = locateRegistrationPlaces(where, world, m.root);
  if (!places) return fail(places.error());
  p.places = std::move(*places);
  p.targets = chosenBrowsers(o.browser, p.places);
  if (p.targets.empty() && o.browser != "all") {
    return failSystem(std::string(findBrowser(o.browser)->name) + " reads no registration for all users here");
  }
  if (p.targets.empty()) {
    return failSystem("no browser settings found in " + text(p.places.config) +
                      ": name the browser with --browser (chrome, edge, chromium, brave, vivaldi, or a channel "
                      "such as chrome-beta)");
  }
  if (auto ours = refuseManifestsInPlace(p.targets, p.places); !ours) return fail(ours.error());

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

  auto place = locateInstallationFor(where, world, m.root);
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
    say("  register  " + namesSharing(*b, p.places) + ": " + registrationPlace(*b, p.places).value_or("?") + " -> " +
        text(p.place.manifest));
  }
  say("Nothing was changed (--dry-run).");
}

// The browsers' policies that already keep them from starting what was
// installed, and a snap Chromium, which starts no host at all.
void warnOfPolicies(const plan& p, const machine& m, const printer& say) {
  for (const auto* b : p.targets) {
    auto policies = m.policies.read(*b);
    if (!policies) {
      say("Warning: cannot read the policies of " + std::string(b->name) + ": " + errorText(policies.error()));
      continue;
    }
    for (const auto& stop : {p.places.where == scope::user ? userLevelHostsStop(*policies) : std::nullopt,
                             blocklistStop(*policies)}) {
      if (!stop) continue;
      say("Warning: " + std::string(b->name) + ": " + stop->what);
      say("  fix: " + stop->fix);
    }
  }
  if (const auto note = snapChromiumNote(m.root)) say("Note: " + *note);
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

// Every user's browser reads an all-users manifest.
Result<void> putManifest(const fs::path& path, const json& manifest, scope where) {
  const auto readers = where == scope::allUsers ? update::manifestReaders::everyone : update::manifestReaders::owner;
  if (!update::switchHostManifest(path, manifest, *Context::background(), readers)) {
    return failSystem("cannot write " + text(path));
  }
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
  if (auto written = putManifest(p.place.manifest, p.manifest, p.places.where); !written) return written;
  undo.addChecked([path = p.place.manifest, previous, where = p.places.where]() -> std::optional<std::string> {
    if (previous) {
      auto written = platform::writeOwnerOnlyFile(path, *previous);
      if (written && where == scope::allUsers) written = platform::makeReadableByAll(path);
      if (!written) {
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
    const auto names = namesSharing(*b, p.places);
    auto saved = saveRegistration(*b, p.places);
    if (!saved) return fail(saved.error());
    // Before the write: a write that fails half way is put back too.
    undo.addChecked([b, names, places = p.places, saved = std::move(*saved)]() -> std::optional<std::string> {
      auto restored = restoreRegistration(*b, places, saved);
      if (restored) return std::nullopt;
      return "the registration with " + names + " (" + errorText(restored.error()) + ")";
    });
    if (auto written = writeRegistration(*b, p.places, p.place.manifest); !written) {
      return failSystem("cannot register with " + names + ": " + errorText(written.error()));
    }
    say("Registered with " + names + ": " + registrationPlace(*b, p.places).value_or(""));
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
    if (option == "--all-users") {
      o.allUsers = true;
      continue;
    }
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
  if (browserGiven && o.browser != "all" && findBrowser(o.browser) == nullptr) {
    std::string known;
    for (const auto& b : browsers) known += std::string(b.id) + ", ";
    return std::unexpected("unknown browser \"" + o.browser + "\": " + known + "or all");
  }
  return o;
}

int install(const options& o, const world& world, const machine& m, const printer& say) {
  auto p = planInstall(o, world, m);
  if (!p) {
    say("Not installed: " + errorText(p.error()));
    return 1;
  }
  if (o.dryRun) {
    describePlan(*p, say);
    warnOfPolicies(*p, m, say);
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
  warnOfPolicies(*p, m, say);
  return 0;
}

int uninstall(const options& o, const world& world, const machine& m, const printer& say) {
  const auto where = o.allUsers ? scope::allUsers : scope::user;
  auto place = locateInstallationFor(where, world, m.root);
  auto places = locateRegistrationPlaces(where, world, m.root);
  if (!place || !places) {
    say("Cannot locate the installation: " + errorText(!place ? place.error() : places.error()));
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
  for (const auto* b : distinctBrowsers(*places)) {
    const auto names = namesSharing(*b, *places);
    auto gone = removeRegistration(*b, *places, place->manifest);
    if (!gone) {
      failed("the registration with " + names + ": " + errorText(gone.error()));
      stillRegistered += (stillRegistered.empty() ? "" : ", ") + names;
    } else if (*gone) {
      ++removed;
      say("Removed the registration with " + names + ": " + registrationPlace(*b, *places).value_or(""));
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
