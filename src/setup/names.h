// What install, uninstall and doctor all say: the tool's name, paths and
// errors as text, an extension's origin.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace zcb::setup {

inline constexpr std::string_view toolName = "zarvelo_codex_bridge_setup";

inline std::string text(const std::filesystem::path& path) { return platform::pathToUTF8(path); }

inline std::string errorText(const Error& error) { return error.text(); }

inline std::string originOf(std::string_view id) { return "chrome-extension://" + std::string(id) + "/"; }

}  // namespace zcb::setup
