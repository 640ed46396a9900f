#include "update/installation.h"

#include <chrono>
#include <thread>

#include "base/text.h"
#include "core/config.h"
#include "platform/crypto.h"
#include "platform/system.h"
#include "update/errors.h"
#include "update/manifest.h"

namespace zcb::update {

namespace {

namespace fs = std::filesystem;

// Another process may hold the manifest open for a moment (on Windows that
// blocks the rename): a second's worth of retries, then the failure.
constexpr int renameAttempts = 20;
constexpr auto renameRetryDelay = std::chrono::milliseconds(50);

std::string variable(std::string_view name) { return environmentValue(platform::environmentList(), name); }

}  // namespace

// The profile from USERPROFILE; where that is not set (other systems), HOME.
Result<installation> locateInstallation() {
  std::string profile = variable("USERPROFILE");
  if (profile.empty() && platform::operatingSystem != "windows") profile = variable("HOME");
  if (profile.empty()) return fail(errorFor(updateFailure::noInstallDirectory));

  fs::path directory;
  if (const auto root = variable("ZARVELO_CODEX_INSTALL_ROOT"); !root.empty()) {
    directory = platform::pathFromUTF8(root);
  } else {
    const auto local = variable("LOCALAPPDATA");
    const fs::path base = !local.empty() ? platform::pathFromUTF8(local)
                                         : platform::pathFromUTF8(profile) / "AppData" / "Local";
    directory = base / "Zarvelo" / "CodexBridge";
  }
  std::error_code error;
  directory = fs::absolute(directory, error);
  if (error) return fail(errorFor(updateFailure::noInstallDirectory));

  const auto override = variable("ZARVELO_CODEX_HOST_MANIFEST_PATH");
  fs::path manifest = !override.empty() ? platform::pathFromUTF8(override) : directory / hostManifestFile;
  manifest = fs::absolute(manifest, error);
  if (error) return fail(errorFor(updateFailure::noManifestPath));
  return installation{std::move(directory), std::move(manifest)};
}

Result<json> readHostManifest(const fs::path& path) {
  const auto text = platform::readFile(path);
  if (!text) return fail(errorFor(updateFailure::manifestUnreadable));
  auto manifest = parseJSON(*text);
  const auto name = manifest.is_object() ? manifest.find("name") : manifest.end();
  if (!manifest.is_object() || name == manifest.end() || *name != hostManifestName) {
    return fail(errorFor(updateFailure::manifestUnreadable));
  }
  return manifest;
}

Result<bool> alreadyInstalled(const fs::path& path, std::string_view sha256) {
  std::error_code error;
  const auto status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) return false;
  if (error) return fail(errorFor(updateFailure::installedUncheckable));
  const auto bytes = platform::readFile(path);
  const auto digest = bytes ? platform::sha256(*bytes) : Result<platform::sha256Digest>(fail(bytes.error()));
  if (!digest || platform::toHex(*digest) != sha256) return fail(errorFor(updateFailure::installedMismatch));
  return true;
}

Result<void> placeExecutable(platform::UniqueFile& prepared, const fs::path& path) {
  if (!platform::makeExecutable(prepared.path()) || !platform::renameOver(prepared.path(), path)) {
    return fail(errorFor(updateFailure::installFailed));
  }
  return {};
}

Result<void> switchHostManifest(const fs::path& path, const json& manifest) {
  auto next = platform::UniqueFile::create(path.parent_path(), manifestTempPrefix);
  if (!next || !next->write(serializeHostManifest(manifest)) || !next->commitAndClose()) {
    return fail(errorFor(updateFailure::manifestUnwritable));
  }
  for (int attempt = 1;; ++attempt) {
    if (platform::renameOver(next->path(), path)) return {};
    if (attempt == renameAttempts) return fail(errorFor(updateFailure::manifestNotSwitched));
    std::this_thread::sleep_for(renameRetryDelay);
  }
}

void removeOlderExecutables(const fs::path& directory, const fs::path& keep) {
  const auto running = platform::executablePath();
  if (!running) return;
  const auto same = [](const fs::path& a, const fs::path& b) {
    return equalFoldASCII(platform::pathToUTF8(a), platform::pathToUTF8(b));
  };
  const auto all = [](const fs::path&) { return true; };
  for (const auto& entry : platform::listDirectory(directory, all)) {
    const auto path = directory / entry.name;
    if (entry.isDirectory || !entry.state || !isInstalledExecutableName(platform::pathToUTF8(entry.name))) continue;
    if (same(path, platform::pathFromUTF8(*running)) || same(path, keep)) continue;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

}  // namespace zcb::update
