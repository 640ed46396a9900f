// doctor: reads every browser's registrations, for the user and for all
// users, checks the manifests they name and the browser's policies, and
// starts each host they point to for one "status", as the browser would.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/text.h"
#include "core/host_client.h"
#include "core/json.h"
#include "platform/system.h"
#include "setup/browsers.h"
#include "setup/names.h"
#include "setup/places.h"
#include "setup/policies.h"
#include "setup/setup.h"
#include "update/installation.h"
#include "update/manifest.h"

namespace zcb::setup {

namespace {

namespace fs = std::filesystem;

// Long enough for a full "status" (each of its probes may take 12 s).
constexpr std::chrono::milliseconds statusLimit = std::chrono::seconds(100);
const json statusRequest = {{"operation", "status"}, {"requestId", "setup-doctor"}};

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
std::string installCommand(std::string_view id, std::string_view browserId, scope where) {
  return std::string(toolName) + " install" + (where == scope::allUsers ? " --all-users" : "") +
         (id.empty() ? "" : " --extension-id " + std::string(id)) + " --browser " + std::string(browserId);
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
  scope where;
};

// The manifest a registration names; the host it points to when that is
// worth starting.
std::optional<checkedHost> checkManifest(const browser& b, const fs::path& path, scope where, checkup& report) {
  const auto place = std::string(b.name) + ": manifest " + text(path);
  const auto bytes = platform::readFile(path);
  if (!bytes) {
    report.problem(place + " cannot be read (" + errorText(bytes.error()) + ")", installCommand("", b.id, where));
    return std::nullopt;
  }
  const auto manifest = parseJSON(*bytes);
  if (!manifest.is_object()) {
    report.problem(place + " is not a JSON object", installCommand("", b.id, where));
    return std::nullopt;
  }
  const auto* listed = findMember(manifest, "allowed_origins");
  const auto origins = listed != nullptr ? *listed : json();
  const auto id = extensionIdOf(origins);
  const auto fix = installCommand(id, b.id, where);
  bool sound = true;
  if (stringMember(manifest, "name") != update::hostManifestName) {
    report.problem(place + ": its name is not \"" + std::string(update::hostManifestName) + "\"", fix);
    sound = false;
  }
  if (stringMember(manifest, "type") != "stdio") {
    report.problem(place + ": its type is not \"stdio\"", fix);
    sound = false;
  }
  const bool originsValid =
      origins.is_array() && !origins.empty() && std::ranges::all_of(origins, [](const json& origin) {
        return origin.is_string() && update::isExtensionOrigin(origin.get_ref<const std::string&>());
      });
  if (!originsValid) {
    report.problem(place + ": allowed_origins must list chrome-extension://<32 letters a to p>/ origins", fix);
    sound = false;
  }
  const fs::path host = platform::pathFromUTF8(stringMember(manifest, "path"));
  std::error_code error;
  if (host.empty() || !host.is_absolute() || !fs::is_regular_file(host, error)) {
    report.problem(place + ": the host it names does not exist (" + text(host) + ")", fix);
    return std::nullopt;
  }
  if (sound) report.ok(place + " (origins: " + origins.dump() + ")");
  return checkedHost{host, id.empty() ? std::string(update::builtInOrigin) : originOf(id), where};
}

void checkHost(const checkedHost& host, const environmentEntries& env, checkup& report) {
  const auto reply = askHost({.program = text(host.path), .arguments = {host.origin}, .environment = env},
                             statusRequest, statusLimit);
  const auto where = "host " + text(host.path);
  const auto fix = "reinstall: " + installCommand(extensionIdOf(json::array({host.origin})), "all", host.where);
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
  if (!reply->terminal.is_object() || stringMember(reply->replies.front(), "type") != "progress") {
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

// The browsers doctor looks at, each set of registrations and policies
// once. Windows: the four keys (channels and Vivaldi read Chrome's and
// Edge's). Linux, for one user: the browsers the user has (a settings
// folder, or a registration of their own); without any, or for all users,
// every system folder with each browser's own policies.
std::vector<const browser*> browsersToCheck(const registrationPlaces* user, const registrationPlaces& all) {
  std::vector<const browser*> checked;
  if (user != nullptr && !platform::windowsBuild) {
    for (const auto& b : browsers) {
      const auto found = readRegistration(b, *user);
      if (hasSettingsFolder(b, *user) || (found && found->manifest)) checked.push_back(&b);
    }
    if (!checked.empty()) return checked;
  }
  for (const auto& b : browsers) {
    const auto place = registrationPlace(b, all);
    const auto same = [&](const browser* earlier) {
      return registrationPlace(*earlier, all) == place &&
             (policyPlace(b).empty() || policyPlace(b) == policyPlace(*earlier));
    };
    if (place && std::ranges::none_of(checked, same)) checked.push_back(&b);
  }
  return checked;
}

// Which of a browser's two registrations it reads, and what its policies
// make of them.
void checkPolicies(const browser& b, const registration& mine, const registration& shared, const machine& m,
                   checkup& report) {
  auto policies = m.policies.read(b);
  if (!policies) {
    report.problem(std::string(b.name) + ": cannot read its policies (" + errorText(policies.error()) + ")", "");
    return;
  }
  const auto name = std::string(b.name);
  const auto userStop = userLevelHostsStop(*policies);
  if (mine.manifest && shared.manifest) {
    if (userStop) {
      report.note(name + " reads only the registration for all users: " + userStop->what);
    } else if (!samePath(*mine.manifest, *shared.manifest)) {
      report.note(name + " reads the registration for you first, " + mine.place + ": it names " +
                  text(*mine.manifest) + ", not the all-users " + text(*shared.manifest) +
                  "; to use the installation for all users, remove yours: " + std::string(toolName) + " uninstall");
    } else {
      report.note(name + " reads the registration for you first, " + mine.place);
    }
  } else if (mine.manifest && userStop) {
    report.problem(name + ": " + userStop->what, userStop->fix);
  }
  if (const auto blocked = blocklistStop(*policies)) report.problem(name + ": " + blocked->what, blocked->fix);
}

}  // namespace

int doctor(const options& o, const world& world, const machine& m, const printer& say) {
  checkup report(say);
  say(std::string("Zarvelo Codex bridge: checking the installation") + (o.allUsers ? " for all users" : ""));
  std::optional<registrationPlaces> userPlaces;
  if (!o.allUsers) {
    auto place = update::locateInstallation(world.places);
    auto places = locateRegistrationPlaces(scope::user, world, m.root);
    if (!place || !places) {
      report.problem("cannot locate the installation: " + errorText(!place ? place.error() : places.error()), "");
      return 1;
    }
    userPlaces = std::move(*places);
  }
  const auto allPlaces = locateRegistrationPlaces(scope::allUsers, world, m.root).value_or(registrationPlaces{});

  std::vector<checkedHost> hosts;
  std::vector<std::string> checkedManifests;
  int registrations = 0;
  for (const auto* b : browsersToCheck(userPlaces ? &*userPlaces : nullptr, allPlaces)) {
    const auto mine = userPlaces ? readRegistration(*b, *userPlaces) : Result<registration>(registration{});
    const auto shared = readRegistration(*b, allPlaces);
    if (!mine || !shared) {
      report.problem(std::string(b->name) + ": cannot read its registration (" +
                         errorText(!mine ? mine.error() : shared.error()) + ")",
                     "");
      continue;
    }
    if (!mine->manifest && !shared->manifest) continue;
    ++registrations;
    for (const auto* found : {&*mine, &*shared}) {
      if (!found->manifest) continue;
      report.ok(std::string(b->name) + ": registered " + (found == &*mine ? "for you" : "for all users") + " at " +
                found->place);
      // A manifest that several registrations name is checked once.
      const auto manifest = text(*found->manifest);
      if (std::ranges::find(checkedManifests, manifest) != checkedManifests.end()) continue;
      checkedManifests.push_back(manifest);
      const auto where = found == &*mine ? scope::user : scope::allUsers;
      if (auto host = checkManifest(*b, *found->manifest, where, report)) {
        const bool seen = std::ranges::any_of(hosts, [&](const checkedHost& h) { return h.path == host->path; });
        if (!seen) hosts.push_back(std::move(*host));
      }
    }
    checkPolicies(*b, *mine, *shared, m, report);
  }
  if (registrations == 0) {
    report.problem(std::string("the host is not registered with any browser") + (o.allUsers ? " for all users" : ""),
                   installCommand("", "all", o.allUsers ? scope::allUsers : scope::user));
  }
  for (const auto& host : hosts) checkHost(host, world.environment, report);
  if (const auto note = snapChromiumNote(m.root)) report.note(*note);

  const auto& log = world.places.diagnosticLog;
  std::error_code error;
  if (!log.empty() && !o.allUsers) {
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
