// The browser's native-messaging host manifest as this host installs it:
// the digest-named executable it points to, the extension origins it lets
// in, and its exact form on disk. Self-update and the setup tool both write
// it through here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zcb::update {

inline constexpr std::string_view hostManifestName = "com.zarvelo.codex_bridge";
inline constexpr std::string_view builtInOrigin = "chrome-extension://kdpgnlebhjaocfimmfcoajhbelngpdkn/";

// "chrome-extension://" and 32 letters from a to p, then "/".
bool isExtensionOrigin(std::string_view text);

// The manifest's valid origins, each once and in their order, then the
// built-in one, then the calling extension's. The browser passes the
// caller's real origin to the host as its first argument: the `extensionId`
// of the request's client counts only when its origin is that one, so an
// extension cannot grant itself access on its own word.
std::vector<std::string> mergeAllowedOrigins(const json& manifest, const json& client, std::string_view callerOrigin);

// Two-space indentation, keys in ascending order, "<", ">" and "&" inside
// strings as \u003c, \u003e and \u0026, one line feed at the end.
std::string serializeHostManifest(const json& manifest);

// "zarvelo_codex_bridge-" and the first 16 digits of the SHA-256, with the
// system's executable suffix.
std::string installedExecutableName(std::string_view sha256);
// A name that installedExecutableName could have made.
bool isInstalledExecutableName(std::string_view name);

}  // namespace zcb::update
