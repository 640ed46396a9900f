// zarvelo_codex_bridge_setup: installs the host for the current user or for
// all users, registers it with the Chromium browsers, checks an
// installation and removes it again.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/world.h"
#include "setup/policies.h"

namespace zcb::setup {

enum class command { install, uninstall, doctor, help };

struct options {
  command what = command::help;
  // A development build's ID; the published extension's origin is always in.
  std::optional<std::string> extensionId;
  std::string browser = "all";
  std::optional<std::string> host;  // the build to install; default: beside the tool
  bool dryRun = false;
  bool allUsers = false;
};

// What lies outside the user's own folders, handed in so that tests give
// their own: the system's root, below which the Linux system folders are
// (the all-users installation, the browsers' system folders and policy
// files, a snap Chromium), and the browsers' policies. Windows takes the
// all-users installation's place from %ProgramFiles% in the world.
struct machine {
  std::filesystem::path root;
  const policySource& policies;
};

inline constexpr std::string_view usage =
    "usage: zarvelo_codex_bridge_setup install [--all-users] [--extension-id ID] [--browser BROWSER|all]\n"
    "                                          [--host PATH] [--dry-run]\n"
    "       zarvelo_codex_bridge_setup doctor [--all-users]\n"
    "       zarvelo_codex_bridge_setup uninstall [--all-users]\n"
    "BROWSER: chrome, chrome-beta, chrome-dev, edge, edge-beta, edge-dev, chromium, brave or vivaldi\n";

// The arguments after the program's name; a usage error as text.
std::expected<options, std::string> parseArguments(std::span<const std::string> arguments);

// 32 letters from a to p, as the browsers derive an extension's ID.
bool isExtensionId(std::string_view id);

// Exit statuses: 0 done (doctor: all is well), 1 failed (doctor: a problem
// found). Every line of the report goes to `say`.
using printer = std::function<void(std::string_view line)>;
int install(const options& o, const world& world, const machine& m, const printer& say);
int uninstall(const options& o, const world& world, const machine& m, const printer& say);
int doctor(const options& o, const world& world, const machine& m, const printer& say);

}  // namespace zcb::setup
