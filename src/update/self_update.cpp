#include "update/self_update.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/text.h"
#include "core/config.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/system.h"
#include "update/errors.h"
#include "update/installation.h"
#include "update/manifest.h"
#include "update/payload_url.h"
#include "update/start_check.h"

namespace zcb::update {

namespace {

constexpr std::size_t maxVersionBytes = 64;
constexpr std::size_t digestLength = 64;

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
  return platform::windowsBuild ? front.starts_with("MZ") : front.starts_with("\x7F" "ELF");
}

// The body into the file and the hash in one pass, never more than the
// bound plus one byte. Without a working hash (on Linux libcrypto is loaded
// only now, and may be missing) the update cannot be verified, which is
// what the user is told, before anything is downloaded.
Result<std::string> downloadPayload(const ContextPtr& ctx, const std::string& url, platform::UniqueFile& file) {
  auto hash = platform::Sha256::create();
  if (!hash) return fail(errorFor(updateFailure::unverifiable));
  std::size_t received = 0;
  bool copyFailed = false;
  bool hashFailed = false;
  const platform::httpExchange exchange{
      .url = url,
      .acceptHead = [](const platform::httpHead& head) { return head.status == 200; },
      .acceptBody =
          [&](std::string_view piece) {
            received += piece.size();
            copyFailed = received > maxPayloadBytes || !file.write(piece);
            hashFailed = !copyFailed && !hash->update(piece);
            return !copyFailed && !hashFailed;
          },
  };
  const auto head = platform::httpGet(*Context::withTimeout(ctx, downloadLimit), exchange);
  if (hashFailed) return fail(errorFor(updateFailure::unverifiable));
  if (!head) return fail(errorFor(head.error().afterHead ? updateFailure::copyFailed : updateFailure::downloadFailed));
  if (head->status != 200) return fail(errorFor(updateFailure::downloadFailed));
  if (copyFailed) return fail(errorFor(updateFailure::copyFailed));
  const auto digest = hash->finish();
  if (!digest) return fail(errorFor(updateFailure::unverifiable));
  return platform::toHex(*digest);
}

// Whether the manifest's host is `executable`, whatever path leads to it.
bool namesExecutable(const json& manifest, const std::filesystem::path& executable) {
  const auto path = manifest.find("path");
  if (path == manifest.end() || !path->is_string()) return false;
  std::error_code error;
  return std::filesystem::equivalent(platform::pathFromUTF8(path->get<std::string>()), executable, error) && !error;
}

// A host that an installation other than the user's put in place (the
// manifest beside it names it: an installation for all users) is updated by
// a newer installer: its update must not change the user's installation,
// which the browser does not start it from.
bool installedElsewhere(const std::filesystem::path& running, const installation& users) {
  if (running.empty()) return false;
  const auto directory = running.parent_path();
  std::error_code error;
  if (std::filesystem::equivalent(directory, users.directory, error)) return false;
  const auto beside = readHostManifest(directory / platform::pathFromUTF8(hostManifestFile));
  return beside && namesExecutable(*beside, running);
}

}  // namespace

Result<json> handleSelfUpdate(const request& r) {
  const auto version = payloadString(r.payload, "version");
  const auto sha256 = payloadString(r.payload, "sha256");
  const auto url = payloadString(r.payload, "payloadUrl");
  if (!version || trimSpace(*version).empty() || version->size() > maxVersionBytes || !sha256 || !isDigest(*sha256) ||
      !url || !validUpdateURL(*url, testURLsAllowed(r.world.environment))) {
    return fail(errorFor(updateFailure::invalidRequest));
  }
  auto place = locateInstallation(r.world.places);
  if (!place) return fail(place.error());
  // As a host with no installation of the user's answers.
  if (installedElsewhere(r.world.executable, *place)) return fail(errorFor(updateFailure::manifestUnreadable));
  auto manifest = readHostManifest(place->manifest);
  if (!manifest) return fail(manifest.error());
  if (auto made = createInstallDirectory(place->directory); !made) return fail(made.error());
  // What killed updates left there, each up to the size of a build.
  removeAbandonedTemporaryFiles(place->directory);

  // Declared first, removed last: whatever happens, no temporary file stays.
  auto payload = platform::UniqueFile::create(place->directory, executableTempPrefix);
  if (!payload) return fail(errorFor(updateFailure::directoryUnwritable));
  const auto digest = downloadPayload(r.ctx, *url, *payload);
  if (!digest) return fail(digest.error());
  if (*digest != *sha256) return fail(errorFor(updateFailure::checksumMismatch));
  const auto front = payload->readFront(4);
  if (!front) return fail(errorFor(updateFailure::payloadUnreadable));
  if (!hasExecutableSignature(*front)) return fail(errorFor(updateFailure::notAnExecutable));
  if (!payload->commitAndClose()) return fail(errorFor(updateFailure::payloadUnwritable));

  const auto origins = mergeAllowedOrigins(*manifest, r.client, r.callerOrigin);
  const auto installed = place->directory / platform::pathFromUTF8(installedExecutableName(*sha256));
  const auto present = alreadyInstalled(installed, *sha256);
  if (!present) return fail(present.error());
  // A build placed here stays held by `payload`, which takes it back on every
  // way out until the manifest names it. The build the manifest names already
  // has started and is not run again; one that an update killed during its
  // check left behind has not.
  if (!*present) {
    if (auto staged = stageExecutable(*payload, installed, *r.ctx); !staged) return fail(staged.error());
  }
  if (!*present || !namesExecutable(*manifest, installed)) {
    if (auto started = checkBuildStarts(r.ctx, installed, r.world.environment); !started) return fail(started.error());
  }

  (*manifest)["path"] = platform::pathToUTF8(installed);
  (*manifest)["allowed_origins"] = origins;
  if (auto switched = switchHostManifest(place->manifest, *manifest, *r.ctx); !switched) return fail(switched.error());
  if (!*present) payload->letGo();

  removeOlderExecutables(place->directory, installed, r.world.executable);
  showInstalledVersion(trimSpace(*version));
  return json{
      {"updated", true},
      {"previousVersion", bridgeVersion},
      {"version", *version},
      {"path", platform::pathToUTF8(installed)},
      {"sha256", *sha256},
      {"allowedOrigins", origins},
  };
}

}  // namespace zcb::update
