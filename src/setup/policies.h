// The browsers' policies that decide whether a browser starts this host at
// all, where an administrator sets them, and what they mean for an
// installation. The policies come in through `policySource`, so that tests
// hand in their own; systemPolicies reads the real ones.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "setup/browsers.h"

namespace zcb::setup {

// One policy as the browser takes it, and where it was set, for people.
template <typename T>
struct policy {
  T value{};
  std::string from;
};

struct hostPolicies {
  std::optional<policy<bool>> userLevelHosts = std::nullopt;                // NativeMessagingUserLevelHosts
  std::optional<policy<std::vector<std::string>>> blocklist = std::nullopt;  // NativeMessagingBlocklist
  std::optional<policy<std::vector<std::string>>> allowlist = std::nullopt;  // NativeMessagingAllowlist
};

class policySource {
 public:
  virtual ~policySource() = default;
  // The policies `b` is under; none set for a browser whose policies are
  // not known here.
  [[nodiscard]] virtual Result<hostPolicies> read(const browser& b) const = 0;
};

// Windows: the registry, HKEY_LOCAL_MACHINE before HKEY_CURRENT_USER, each
// below SOFTWARE\Policies\<the browser's policy key>. Linux: the browser's
// managed policy files below `root`, in the order of their names, a later
// file's policy over an earlier one's.
std::unique_ptr<policySource> systemPolicies(const std::filesystem::path& root);

// Where the policies of `b` live, as systemPolicies reads them (a registry
// key below SOFTWARE\Policies, or a folder below the root); empty where
// none are known.
std::string_view policyPlace(const browser& b);

// A policy that keeps a browser from starting this host: what it is, after
// the browser's name, and the remedy, in the same words for doctor and
// install.
struct policyStop {
  std::string what;
  std::string fix;
};

// NativeMessagingUserLevelHosts false: no host registered for one user starts.
std::optional<policyStop> userLevelHostsStop(const hostPolicies& policies);

// NativeMessagingBlocklist holding "*" or this host, which
// NativeMessagingAllowlist does not name.
std::optional<policyStop> blocklistStop(const hostPolicies& policies);

}  // namespace zcb::setup
