// doctor: reads every browser's registration, checks the manifest it names
// and starts the host it points to for one "status", as the browser would.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/host_client.h"
#include "core/json.h"
#include "setup/browsers.h"
#include "setup/names.h"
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

void checkHost(const checkedHost& host, const environmentEntries& env, checkup& report) {
  const auto reply = askHost({.program = text(host.path), .arguments = {host.origin}, .environment = env},
                             statusRequest, statusLimit);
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

}  // namespace

int doctor(const world& world, const printer& say) {
  checkup report(say);
  say("Zarvelo Codex bridge: checking the installation");
  auto place = update::locateInstallation(world.places);
  auto folders = locateUserFolders(world);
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
  for (const auto& host : hosts) checkHost(host, world.environment, report);

  const auto& log = world.places.diagnosticLog;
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
