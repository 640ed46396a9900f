// The ".cmd" launchers that npm's and pnpm's shim writers put beside a
// globally installed tool on Windows. Such a launcher only starts node with
// the tool's script, and it breaks by itself on a profile path holding "&",
// "^" or "%" (it expands its own folder unquoted). The host reads the script
// from it and starts node itself instead. Recognition is strict: every line
// must be one those writers produce; any other ".cmd" is the user's own.
// Pure text, so both builds test it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zcb {

struct npmLauncher {
  // The tool's script: the launcher's folder joined with the launcher's
  // relative target, or pnpm's absolute one.
  std::string script;
  // Before the script: node's options from the script's "#!" line.
  std::vector<std::string> nodeOptions;
  // Between the script and the caller's arguments: pnpm's fixed ones.
  std::vector<std::string> scriptOptions;
  // pnpm's NODE_PATH, put before an inherited one.
  std::optional<std::string> nodePath;
};

// The launcher `text` read from a file in `folder` (a Windows path), or
// nothing when it is not one of the recognised forms.
std::optional<npmLauncher> readNpmLauncher(std::string_view text, std::string_view folder);

// NODE_PATH as the launcher sets it: `nodePath` alone, or before `inherited`.
std::string launcherNodePath(std::string_view nodePath, std::string_view inherited);

}  // namespace zcb
