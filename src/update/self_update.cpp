#include "update/self_update.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/text.h"
#include "core/config.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/system.h"
#include "update/errors.h"
#include "update/manifest.h"
#include "update/payload_url.h"

namespace zcb::update {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t maxVersionBytes = 64;
constexpr std::size_t digestLength = 64;
constexpr std::string_view executablePrefix = ".zarvelo_codex_bridge.";
constexpr std::string_view manifestPrefix = ".com.zarvelo.codex_bridge.";
// Another process may hold the manifest open for a moment (on Windows that
// blocks the rename): a second's worth of retries, then the failure.
constexpr int renameAttempts = 20;
constexpr auto renameRetryDelay = std::chrono::milliseconds(50);

std::string variable(std::string_view name) { return environmentValue(platform::environmentList(), name); }

std::optional<std::string> payloadString(const json& payload, std::string_view key) {
  const auto found = payload.find(key);
  if (found == payload.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool isDigest(std::string_view text) {
  return text.size() == digestLength &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool hasExecutableSignature(std::string_view front) {
  return platform::operatingSystem == "windows" ? front.starts_with("MZ") : front.starts_with("\x7F" "ELF");
}

struct installation {
  fs::path directory;
  fs::path manifest;
};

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

// The body into the file and the hash in one pass, never more than the
// bound plus one byte.
Result<std::string> downloadPayload(const ContextPtr& ctx, const std::string& url, platform::UniqueFile& file) {
  auto hash = platform::Sha256::create();
  if (!hash) return fail(errorFor(updateFailure::directoryUnwritable));
  std::size_t received = 0;
  bool copyFailed = false;
  const platform::httpExchange exchange{
      .url = url,
      .acceptHead = [](const platform::httpHead& head) { return head.status == 200; },
      .acceptBody =
          [&](std::string_view piece) {
            received += piece.size();
            copyFailed = received > maxPayloadBytes || !file.write(piece) || !hash->update(piece);
            return !copyFailed;
          },
  };
  const auto head = platform::httpGet(*Context::withTimeout(ctx, downloadLimit), exchange);
  if (!head) return fail(errorFor(head.error().afterHead ? updateFailure::copyFailed : updateFailure::downloadFailed));
  if (head->status != 200) return fail(errorFor(updateFailure::downloadFailed));
  if (copyFailed) return fail(errorFor(updateFailure::copyFailed));
  const auto digest = hash->finish();
  if (!digest) return fail(errorFor(updateFailure::copyFailed));
  return platform::toHex(*digest);
}

// Whether `path` already holds the build with this digest.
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

Result<void> renameWithRetries(const fs::path& from, const fs::path& to) {
  for (int attempt = 1;; ++attempt) {
    auto renamed = platform::renameOver(from, to);
    if (renamed || attempt == renameAttempts) return renamed;
    std::this_thread::sleep_for(renameRetryDelay);
  }
}

// Older builds in the install directory, never the running one nor the new one.
void removeOlderExecutables(const fs::path& directory, const fs::path& installed) {
  const auto running = platform::executablePath();
  if (!running) return;
  const auto same = [](const fs::path& a, const fs::path& b) {
    return equalFoldASCII(platform::pathToUTF8(a), platform::pathToUTF8(b));
  };
  const auto keep = [](const fs::path&) { return true; };
  for (const auto& entry : platform::listDirectory(directory, keep)) {
    const auto path = directory / entry.name;
    if (entry.isDirectory || !entry.state || !isInstalledExecutableName(platform::pathToUTF8(entry.name))) continue;
    if (same(path, platform::pathFromUTF8(*running)) || same(path, installed)) continue;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

// Removes the executable this request put in place unless the manifest came
// to point to it.
struct placedExecutable {
  fs::path path;
  bool placed = false;
  bool switched = false;
  placedExecutable() = default;
  placedExecutable(const placedExecutable&) = delete;
  placedExecutable& operator=(const placedExecutable&) = delete;
  ~placedExecutable() {
    if (!placed || switched) return;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

}  // namespace

Result<json> handleSelfUpdate(const request& r) {
  const auto version = payloadString(r.payload, "version");
  const auto sha256 = payloadString(r.payload, "sha256");
  const auto url = payloadString(r.payload, "payloadUrl");
  if (!version || trimSpace(*version).empty() || version->size() > maxVersionBytes || !sha256 || !isDigest(*sha256) ||
      !url || !validUpdateURL(*url, testURLsAllowed())) {
    return fail(errorFor(updateFailure::invalidRequest));
  }
  auto place = locateInstallation();
  if (!place) return fail(place.error());
  auto manifest = readHostManifest(place->manifest);
  if (!manifest) return fail(manifest.error());
  std::error_code error;
  fs::create_directories(place->directory, error);
  if (error) return fail(errorFor(updateFailure::directoryUnwritable));

  // Declared first, removed last: whatever happens, no temporary file stays.
  auto payload = platform::UniqueFile::create(place->directory, executablePrefix);
  if (!payload) return fail(errorFor(updateFailure::directoryUnwritable));
  const auto digest = downloadPayload(r.ctx, *url, *payload);
  if (!digest) return fail(digest.error());
  if (*digest != *sha256) return fail(errorFor(updateFailure::checksumMismatch));
  const auto front = payload->readFront(4);
  if (!front) return fail(errorFor(updateFailure::payloadUnreadable));
  if (!hasExecutableSignature(*front)) return fail(errorFor(updateFailure::notAnExecutable));
  if (!payload->commitAndClose()) return fail(errorFor(updateFailure::payloadUnwritable));

  const auto origins = mergeAllowedOrigins(*manifest, r.client, r.callerOrigin);
  placedExecutable installed;
  installed.path = place->directory / platform::pathFromUTF8(installedExecutableName(*sha256));
  const auto present = alreadyInstalled(installed.path, *sha256);
  if (!present) return fail(present.error());
  if (!*present) {
    // Runnable before anything points to it.
    if (!platform::makeExecutable(payload->path()) || !platform::renameOver(payload->path(), installed.path)) {
      return fail(errorFor(updateFailure::installFailed));
    }
    installed.placed = true;
  }

  (*manifest)["path"] = platform::pathToUTF8(installed.path);
  (*manifest)["allowed_origins"] = origins;
  auto next = platform::UniqueFile::create(place->manifest.parent_path(), manifestPrefix);
  if (!next || !next->write(serializeHostManifest(*manifest)) || !next->commitAndClose()) {
    return fail(errorFor(updateFailure::manifestUnwritable));
  }
  if (!renameWithRetries(next->path(), place->manifest)) return fail(errorFor(updateFailure::manifestNotSwitched));
  installed.switched = true;

  removeOlderExecutables(place->directory, installed.path);
  return json{
      {"updated", true},
      {"previousVersion", bridgeVersion},
      {"version", *version},
      {"path", platform::pathToUTF8(installed.path)},
      {"sha256", *sha256},
      {"allowedOrigins", origins},
  };
}

}  // namespace zcb::update
