// zarvelo_codex_bridge_setup: installs the host for the current user,
// registers it with the Chromium browsers, checks an installation and
// removes it again.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/world.h"

namespace zcb::setup {

enum class command { install, uninstall, doctor, help };

struct options {
  command what = command::help;
  // A development build's ID; the published extension's origin is always in.
  std::optional<std::string> extensionId;
  std::string browser = "all";
  std::optional<std::string> host;  // the build to install; default: beside the tool
  bool dryRun = false;
};

inline constexpr std::string_view usage =
    "usage: zarvelo_codex_bridge_setup install [--extension-id ID] [--browser chrome|edge|chromium|brave|all]\n"
    "                                          [--host PATH] [--dry-run]\n"
    "       zarvelo_codex_bridge_setup doctor\n"
    "       zarvelo_codex_bridge_setup uninstall\n";

// The arguments after the program's name; a usage error as text.
std::expected<options, std::string> parseArguments(std::span<const std::string> arguments);

// 32 letters from a to p, as the browsers derive an extension's ID.
bool isExtensionId(std::string_view id);

// Exit statuses: 0 done (doctor: all is well), 1 failed (doctor: a problem
// found). Every line of the report goes to `say`.
using printer = std::function<void(std::string_view line)>;
int install(const options& o, const world& world, const printer& say);
int uninstall(const world& world, const printer& say);
int doctor(const world& world, const printer& say);

}  // namespace zcb::setup
