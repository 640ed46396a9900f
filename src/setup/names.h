// What install, uninstall and doctor all say: the tool's name, paths and
// errors as text, an extension's origin, paths compared.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/system.h"

namespace zcb::setup {

inline constexpr std::string_view toolName = "zarvelo_codex_bridge_setup";

inline std::string text(const std::filesystem::path& path) { return platform::pathToUTF8(path); }

inline std::string errorText(const Error& error) { return error.text(); }

// The same path as the system compares them: without case on Windows.
inline bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto text = [](const std::filesystem::path& p) { return platform::pathToUTF8(p.lexically_normal()); };
  return platform::windowsBuild ? equalFoldASCII(text(a), text(b)) : text(a) == text(b);
}

inline std::string originOf(std::string_view id) { return "chrome-extension://" + std::string(id) + "/"; }

}  // namespace zcb::setup
