#include "setup/policies.h"

#include <algorithm>
#include <system_error>

#include "core/json.h"
#include "core/version.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "setup/names.h"
#include "update/manifest.h"

namespace zcb::setup {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view userLevelHostsName = "NativeMessagingUserLevelHosts";
constexpr std::string_view blocklistName = "NativeMessagingBlocklist";
constexpr std::string_view allowlistName = "NativeMessagingAllowlist";
// Policy files are an administrator's few lines; anything larger is not one.
constexpr std::int64_t maxPolicyFileBytes = 1 << 20;

bool names(const std::vector<std::string>& list, std::string_view entry) {
  return std::ranges::find(list, entry) != list.end();
}

// HKEY_LOCAL_MACHINE first: where both hives set a policy, the machine's wins.
class registryPolicies final : public policySource {
 public:
  [[nodiscard]] Result<hostPolicies> read(const browser& b) const override {
    hostPolicies found;
    if (b.policyKey.empty()) return found;
    using platform::registryRoot;
    for (const auto root : {registryRoot::localMachine, registryRoot::currentUser}) {
      const auto key = "SOFTWARE\\Policies\\" + std::string(b.policyKey);
      const auto where = std::string(root == registryRoot::localMachine ? "HKEY_LOCAL_MACHINE\\" : "HKEY_CURRENT_USER\\") + key;
      if (!found.userLevelHosts) {
        auto flag = platform::readRegistryNumber(root, key, userLevelHostsName);
        if (!flag) return fail(flag.error());
        if (*flag) found.userLevelHosts = policy<bool>{**flag != 0, where};
      }
      for (auto [list, name] : {std::pair{&found.blocklist, blocklistName}, std::pair{&found.allowlist, allowlistName}}) {
        if (*list) continue;
        const auto subkey = key + "\\" + std::string(name);
        auto values = platform::readRegistryStrings(root, subkey);
        if (!values) return fail(values.error());
        if (values->empty()) continue;
        policy<std::vector<std::string>> entries{{}, where + "\\" + std::string(name)};
        for (auto& [valueName, text] : *values) entries.value.push_back(std::move(text));
        *list = std::move(entries);
      }
    }
    return found;
  }
};

class policyFiles final : public policySource {
 public:
  explicit policyFiles(fs::path root) : root_(std::move(root)) {}

  [[nodiscard]] Result<hostPolicies> read(const browser& b) const override {
    hostPolicies found;
    if (b.policyFolder.empty()) return found;
    const auto folder = root_ / platform::pathFromUTF8(b.policyFolder);
    std::vector<fs::path> files;
    for (const auto& entry : platform::listDirectory(folder, [](const fs::path&) { return true; })) {
      if (!entry.isDirectory && !platform::pathToUTF8(entry.name).starts_with(".")) files.push_back(folder / entry.name);
    }
    std::ranges::sort(files);
    for (const auto& file : files) {
      const auto state = platform::readFileState(file);
      if (!state) continue;  // not a regular file
      if (state->size > maxPolicyFileBytes) return failSystem("the policy file " + text(file) + " is over 1 MiB");
      auto bytes = platform::readFile(file);
      if (!bytes) return failSystem("cannot read the policy file " + text(file) + ": " + errorText(bytes.error()));
      // The browser passes over a file that is not a JSON object, and a
      // policy of the wrong type.
      const auto policies = parseJSON(*bytes);
      if (!policies.is_object()) continue;
      if (const auto* flag = findMember(policies, userLevelHostsName); flag != nullptr && flag->is_boolean()) {
        found.userLevelHosts = policy<bool>{flag->get<bool>(), text(file)};
      }
      for (auto [list, name] : {std::pair{&found.blocklist, blocklistName}, std::pair{&found.allowlist, allowlistName}}) {
        const auto* entries = findMember(policies, name);
        if (entries == nullptr || !entries->is_array()) continue;
        policy<std::vector<std::string>> taken{{}, text(file)};
        for (const auto& entry : *entries) {
          if (entry.is_string()) taken.value.push_back(entry.get<std::string>());
        }
        *list = std::move(taken);
      }
    }
    return found;
  }

 private:
  fs::path root_;
};

}  // namespace

std::string_view policyPlace(const browser& b) { return platform::windowsBuild ? b.policyKey : b.policyFolder; }

std::unique_ptr<policySource> systemPolicies(const fs::path& root) {
  if (platform::windowsBuild) return std::make_unique<registryPolicies>();
  return std::make_unique<policyFiles>(root);
}

std::optional<policyStop> userLevelHostsStop(const hostPolicies& policies) {
  if (!policies.userLevelHosts || policies.userLevelHosts->value) return std::nullopt;
  const auto fix =
      platform::windowsBuild
          ? "install for all users: zarvelo-codex-bridge-" + std::string(productVersion) +
                "-setup.exe /AllUsers, or as an administrator: " + std::string(toolName) + " install --all-users"
          : "install for all users: sudo " + std::string(toolName) + " install --all-users, or the Debian package";
  return policyStop{"the policy " + std::string(userLevelHostsName) + " is false (" +
                        policies.userLevelHosts->from +
                        "): the browser starts only hosts registered for all users, not one registered for you alone",
                    fix};
}

std::optional<policyStop> blocklistStop(const hostPolicies& policies) {
  if (!policies.blocklist) return std::nullopt;
  const auto& blocked = policies.blocklist->value;
  const auto host = std::string(update::hostManifestName);
  const bool listed = names(blocked, host);
  if (!listed && !names(blocked, "*")) return std::nullopt;
  if (policies.allowlist && names(policies.allowlist->value, host)) return std::nullopt;
  return policyStop{"the policy " + std::string(blocklistName) + " holds \"" +
                        (listed ? host : std::string("*")) + "\" (" + policies.blocklist->from + ") and " +
                        std::string(allowlistName) + " does not name " + host +
                        ": the browser refuses to start this host",
                    "ask the administrator to add " + host + " to " + std::string(allowlistName)};
}

}  // namespace zcb::setup
