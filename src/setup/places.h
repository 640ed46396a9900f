// Where an installation of each scope lives, and what of the system outside
// it bears on the browsers: a snap Chromium.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "core/world.h"
#include "setup/browsers.h"
#include "update/installation.h"

namespace zcb::setup {

// For one user the directory self-update uses. For all users, on Windows
// %ProgramFiles%\Zarvelo\CodexBridge, elsewhere
// usr/local/lib/zarvelo-codex-bridge below `root`: the variables that move
// a user's installation do not move it, as no self-update looks there.
Result<update::installation> locateInstallationFor(scope where, const world& world, const std::filesystem::path& root);

// What to tell the user when a snap Chromium is installed below `root`
// (Linux): it starts no native-messaging host.
std::optional<std::string> snapChromiumNote(const std::filesystem::path& root);

}  // namespace zcb::setup
