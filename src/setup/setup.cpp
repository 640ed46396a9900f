#include "setup/setup.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <vector>

#include "codex/diagnostics.h"
#include "core/json.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/system.h"
#include "setup/browsers.h"
#include "setup/rollback.h"
#include "setup/status_request.h"
#include "update/installation.h"
#include "update/manifest.h"

namespace zcb::setup {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view toolName = "zarvelo_codex_bridge_setup";
constexpr std::string_view manifestDescription = "Zarvelo Codex bridge";
// Long enough for a full "status" (each of its probes may take 12 s).
constexpr std::chrono::milliseconds statusLimit = std::chrono::seconds(100);

bool onWindows() { return platform::operatingSystem == "windows"; }

std::string text(const fs::path& path) { return platform::pathToUTF8(path); }

std::string originOf(std::string_view id) { return "chrome-extension://" + std::string(id) + "/"; }

std::string errorText(const Error& error) { return error.text(); }

bool hasExecutableSignature(std::string_view bytes) {
  return onWindows() ? bytes.starts_with("MZ") : bytes.starts_with("\x7F" "ELF");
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

Result<plan> planInstall(const options& o) {
  plan p;
  auto folders = locateUserFolders();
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
    auto self = platform::executablePath();
    if (!self) return fail(self.error());
    p.host = platform::pathFromUTF8(*self).parent_path() /
             (onWindows() ? "zarvelo_codex_bridge.exe" : "zarvelo_codex_bridge");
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

  auto place = update::locateInstallation();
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

// --- doctor ---

class checkup {
 public:
  explicit checkup(const printer& say) : say_(say) {}
  void ok(const std::string& what) { say_("  ok       " + what); }
  void note(const std::string& what) { say_("  note     " + what); }
  void problem(const std::string& what, const std::string& fix) {
    ++problems_;
    say_("  PROBLEM  " + what);
    if (!fix.empty()) say_("           fix: " + fix);
  }
  [[nodiscard]] int problems() const { return problems_; }

 private:
  const printer& say_;
  int problems_ = 0;
};

// The published extension needs no ID; a development build's is kept.
std::string installCommand(std::string_view id, std::string_view browserId) {
  return std::string(toolName) + " install" + (id.empty() ? "" : " --extension-id " + std::string(id)) +
         " --browser " + std::string(browserId);
}

// The extension ID a manifest was installed for: its first origin other
// than the built-in one.
std::string extensionIdOf(const json& origins) {
  if (!origins.is_array()) return {};
  for (const auto& origin : origins) {
    if (!origin.is_string()) continue;
    const auto& value = origin.get_ref<const std::string&>();
    if (update::isExtensionOrigin(value) && value != update::builtInOrigin) {
      return value.substr(std::string_view("chrome-extension://").size(), 32);
    }
  }
  return {};
}

struct checkedHost {
  fs::path path;
  std::string origin;
};

// The manifest a registration names; the host it points to when that is
// worth starting.
std::optional<checkedHost> checkManifest(const browser& b, const fs::path& path, checkup& report) {
  const auto where = std::string(b.name) + ": manifest " + text(path);
  const auto bytes = platform::readFile(path);
  if (!bytes) {
    report.problem(where + " cannot be read (" + errorText(bytes.error()) + ")", installCommand("", b.id));
    return std::nullopt;
  }
  const auto manifest = parseJSON(*bytes);
  if (!manifest.is_object()) {
    report.problem(where + " is not a JSON object", installCommand("", b.id));
    return std::nullopt;
  }
  const auto* listed = findMember(manifest, "allowed_origins");
  const auto origins = listed != nullptr ? *listed : json();
  const auto id = extensionIdOf(origins);
  const auto fix = installCommand(id, b.id);
  bool sound = true;
  if (stringMember(manifest, "name") != update::hostManifestName) {
    report.problem(where + ": its name is not \"" + std::string(update::hostManifestName) + "\"", fix);
    sound = false;
  }
  if (stringMember(manifest, "type") != "stdio") {
    report.problem(where + ": its type is not \"stdio\"", fix);
    sound = false;
  }
  const bool originsValid =
      origins.is_array() && !origins.empty() && std::ranges::all_of(origins, [](const json& origin) {
        return origin.is_string() && update::isExtensionOrigin(origin.get_ref<const std::string&>());
      });
  if (!originsValid) {
    report.problem(where + ": allowed_origins must list chrome-extension://<32 letters a to p>/ origins", fix);
    sound = false;
  }
  const fs::path host = platform::pathFromUTF8(stringMember(manifest, "path"));
  std::error_code error;
  if (host.empty() || !host.is_absolute() || !fs::is_regular_file(host, error)) {
    report.problem(where + ": the host it names does not exist (" + text(host) + ")", fix);
    return std::nullopt;
  }
  if (sound) report.ok(where + " (origins: " + origins.dump() + ")");
  return checkedHost{host, id.empty() ? std::string(update::builtInOrigin) : originOf(id)};
}

void checkHost(const checkedHost& host, checkup& report) {
  const auto reply = askStatus(text(host.path), {host.origin}, statusLimit);
  const auto where = "host " + text(host.path);
  const auto fix = "reinstall: " + installCommand(extensionIdOf(json::array({host.origin})), "all");
  if (!reply) {
    report.problem(where + " does not start (" + errorText(reply.error()) + ")", fix);
    return;
  }
  const auto limit = std::to_string(statusLimit.count() / 1000) + " s";
  if (reply->stopped && reply->terminal.is_object()) {
    report.problem(where + " did not end when its input closed: it was stopped after " + limit, fix);
    return;
  }
  if (reply->stopped) {
    report.problem(where + " gave no complete answer to \"status\" within " + limit + ": it was stopped", fix);
    return;
  }
  if (!reply->fault.empty()) {
    report.problem(where + " answered \"status\" wrongly: " + reply->fault + "; it was stopped", fix);
    return;
  }
  if (reply->firstType != "progress" || !reply->terminal.is_object()) {
    report.problem(where + " gave no complete answer to \"status\"", fix);
    return;
  }
  const auto& terminal = reply->terminal;
  if (stringMember(terminal, "type") == "error") {
    report.ok(where + " answers \"status\"");
    report.note("Codex CLI: " + stringMember(terminal, "error") + " (" + stringMember(terminal, "errorCode") + ")");
    return;
  }
  const auto* data = findMember(terminal, "data");
  const json status = data != nullptr ? *data : json();
  const auto* loggedIn = findMember(status, "loggedIn");
  report.ok(where + " answers \"status\" (bridge " + stringMember(status, "bridgeVersion") + ")");
  report.note("Codex CLI: " + stringMember(status, "codexVersion") + ", " +
              (loggedIn != nullptr && *loggedIn == true ? "logged in" : "not logged in") + ": " +
              stringMember(status, "message"));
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

int install(const options& o, const printer& say) {
  auto p = planInstall(o);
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
  update::removeOlderExecutables(p->place.directory, p->installed);
  say("Installed " + text(p->installed));
  say("Manifest " + text(p->place.manifest));
  return 0;
}

int uninstall(const printer& say) {
  auto place = update::locateInstallation();
  auto folders = locateUserFolders();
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
  if (const auto log = codex::diagnosticLogPath(); !log.empty() && log.parent_path().lexically_normal() == place->directory.lexically_normal()) {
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

int doctor(const printer& say) {
  checkup report(say);
  say("Zarvelo Codex bridge: checking the installation");
  auto place = update::locateInstallation();
  auto folders = locateUserFolders();
  if (!place || !folders) {
    report.problem("cannot locate the installation: " + errorText(!place ? place.error() : folders.error()), "");
    return 1;
  }
  std::vector<checkedHost> hosts;
  int registrations = 0;
  for (const auto& b : browsers) {
    const auto found = readRegistration(b, *folders);
    if (!found) {
      report.problem(std::string(b.name) + ": cannot read its registration (" + errorText(found.error()) + ")", "");
      continue;
    }
    if (!found->manifest) continue;
    ++registrations;
    report.ok(std::string(b.name) + ": registered at " + found->place);
    if (auto host = checkManifest(b, *found->manifest, report)) {
      const bool seen = std::ranges::any_of(hosts, [&](const checkedHost& h) { return h.path == host->path; });
      if (!seen) hosts.push_back(std::move(*host));
    }
  }
  if (registrations == 0) {
    report.problem("the host is not registered with any browser", installCommand("", "all"));
  }
  for (const auto& host : hosts) checkHost(host, report);

  const auto log = codex::diagnosticLogPath();
  std::error_code error;
  if (!log.empty()) {
    report.note("diagnostic file of failed generations: " + text(log) +
                (fs::exists(log, error) ? "" : " (none yet)"));
  }
  if (report.problems() == 0) {
    say("All is well.");
    return 0;
  }
  say(std::to_string(report.problems()) + (report.problems() == 1 ? " problem" : " problems") + " found.");
  return 1;
}

}  // namespace zcb::setup
