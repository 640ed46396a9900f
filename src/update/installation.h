// The installed host on disk: where it lives, the digest-named builds in its
// directory and the manifest that points the browser to one of them. Both
// self-update and the setup tool change an installation only through here.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "core/json.h"
#include "core/world.h"
#include "platform/files.h"

namespace zcb::update {

// Prefixes of the files an installation is prepared in before their rename.
inline constexpr std::string_view executableTempPrefix = ".zarvelo_codex_bridge.";
inline constexpr std::string_view manifestTempPrefix = ".com.zarvelo.codex_bridge.";

struct installation {
  std::filesystem::path directory;  // absolute
  std::filesystem::path manifest;   // absolute
};

// The world's install directory and manifest, or why an update cannot know them.
Result<installation> locateInstallation(const productPlaces& places);

// The manifest at `path` when it is a JSON object naming this host.
Result<json> readHostManifest(const std::filesystem::path& path);

// Whether `path` already holds the build with this digest: false when there
// is no such file, an error when it holds something else. A build found is
// left runnable and closed to changes by others, as placeExecutable leaves
// a new one.
Result<bool> alreadyInstalled(const std::filesystem::path& path, std::string_view sha256);

// Creates the install directory and its missing parents, each readable by
// all and writable by the owner alone, whatever the umask.
Result<void> createInstallDirectory(const std::filesystem::path& directory);

// Removes the files that an update or an install was preparing in
// `directory` when its process was killed; those still being written stay.
void removeAbandonedTemporaryFiles(const std::filesystem::path& directory);

// Moves a verified build, committed and closed in `prepared`, to `path`,
// runnable before anything points to it, and leaves it there. Like every
// rename into the install directory it waits out another process's
// momentary hold on Windows (platform::momentaryHoldPatience), for the
// whole patience: the setup tool's, which has no request to end it.
Result<void> placeExecutable(platform::UniqueFile& prepared, const std::filesystem::path& path);
// The same, but `prepared` goes on holding the build at `path` and removes
// it when destroyed, until it is let go: a build that the manifest never
// came to name is taken back even while others look at it. The wait for a
// momentary hold ends with `ctx`.
Result<void> stageExecutable(platform::UniqueFile& prepared, const std::filesystem::path& path, const Context& ctx);

// Who may read a manifest: its owner, or every user's browser (one for all users).
enum class manifestReaders { owner, everyone };

// Writes the manifest beside `path` and renames it over `path` in one step,
// waiting out another process's momentary hold on the old one as the
// placement does, no longer once `ctx` ended. Fails with manifestUnwritable
// or manifestNotSwitched.
Result<void> switchHostManifest(const std::filesystem::path& path, const json& manifest, const Context& ctx,
                                manifestReaders readers = manifestReaders::owner);

// Removes the builds in `directory` other than `keep` and `running` (whatever
// path leads to either); best effort, and nothing without both.
void removeOlderExecutables(const std::filesystem::path& directory, const std::filesystem::path& keep,
                            const std::filesystem::path& running);

// The Windows installer's entry in the user's list of installed apps, below
// HKEY_CURRENT_USER (packaging/windows/installer.nsi writes it).
inline constexpr std::string_view installedAppsEntry =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZarveloCodexBridge";

// Shows `version` in that entry when the installer made one; best effort,
// and nothing on other systems.
void showInstalledVersion(std::string_view version);

}  // namespace zcb::update
