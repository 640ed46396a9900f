#include "update/installation.h"

#include "platform/crypto.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "update/errors.h"
#include "update/manifest.h"

namespace zcb::update {

namespace {

namespace fs = std::filesystem;

}  // namespace

Result<installation> locateInstallation(const productPlaces& places) {
  if (!places.installDirectory) return fail(errorFor(updateFailure::noInstallDirectory));
  if (!places.manifest) return fail(errorFor(updateFailure::noManifestPath));
  return installation{*places.installDirectory, *places.manifest};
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
  // Found with a mode that lets others change it, it would stay so.
  if (!platform::makeExecutable(path)) return fail(errorFor(updateFailure::installedMismatch));
  return true;
}

Result<void> createInstallDirectory(const fs::path& directory) {
  if (!platform::createInstallDirectories(directory)) return fail(errorFor(updateFailure::directoryUnwritable));
  return {};
}

void removeAbandonedTemporaryFiles(const fs::path& directory) {
  const std::string_view prefixes[] = {executableTempPrefix, manifestTempPrefix};
  platform::removeAbandonedUniqueFiles(directory, prefixes);
}

Result<void> stageExecutable(platform::UniqueFile& prepared, const fs::path& path, const Context& ctx) {
  if (!platform::makeExecutable(prepared.path()) || !prepared.moveOverAndHold(path, ctx)) {
    return fail(errorFor(updateFailure::installFailed));
  }
  return {};
}

Result<void> placeExecutable(platform::UniqueFile& prepared, const fs::path& path) {
  if (auto staged = stageExecutable(prepared, path, *Context::background()); !staged) return staged;
  prepared.letGo();
  return {};
}

Result<void> switchHostManifest(const fs::path& path, const json& manifest, const Context& ctx,
                                manifestReaders readers) {
  auto next = platform::UniqueFile::create(path.parent_path(), manifestTempPrefix);
  if (!next || !next->write(serializeHostManifest(manifest)) || !next->commitAndClose()) {
    return fail(errorFor(updateFailure::manifestUnwritable));
  }
  // Readable before its rename, so that no browser ever finds it closed.
  if (readers == manifestReaders::everyone && !platform::makeReadableByAll(next->path())) {
    return fail(errorFor(updateFailure::manifestUnwritable));
  }
  if (!next->moveOver(path, ctx)) return fail(errorFor(updateFailure::manifestNotSwitched));
  return {};
}

// Told apart by file identity, not by path: the running executable may have
// been started through a link, or under another spelling of the directory.
void removeOlderExecutables(const fs::path& directory, const fs::path& keep, const fs::path& running) {
  if (running.empty()) return;
  const auto runningIdentity = platform::identifyFile(running);
  const auto keptIdentity = platform::identifyFile(keep);
  if (!runningIdentity || !keptIdentity) return;
  const auto all = [](const fs::path&) { return true; };
  for (const auto& entry : platform::listDirectory(directory, all)) {
    const auto path = directory / entry.name;
    if (entry.isDirectory || !entry.state || !isInstalledExecutableName(platform::pathToUTF8(entry.name))) continue;
    // One that cannot be identified might be either: it stays.
    const auto identity = platform::identifyFile(path);
    if (!identity || *identity == *runningIdentity || *identity == *keptIdentity) continue;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

// An update that bypasses the installer would leave the old version on show.
void showInstalledVersion(std::string_view version) {
  if (platform::windowsBuild) (void)platform::updateUserRegistryString(installedAppsEntry, "DisplayVersion", version);
}

}  // namespace zcb::update
