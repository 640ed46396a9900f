// What a request knows of the world outside the host: the environment the
// host was started with, where its configuration is read from, and where the
// product keeps its files. The entry point builds it once and hands it down;
// nothing below reads the process's environment or the configuration file on
// its own, so a test gives its own world without touching the process's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"

namespace zcb {

// The configuration file at a fixed place, by default this name beside the
// executable, read afresh on every load so that an edit takes effect for the
// next child. Without a place nothing is configured; a missing or malformed
// file configures nothing either.
inline constexpr std::string_view configFileName = "bridge-config.json";
class configSource {
 public:
  configSource() = default;
  explicit configSource(std::filesystem::path file) : file_(std::move(file)) {}

  [[nodiscard]] bridgeConfig load() const;
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// Where the product lives for this user. The host's self-update, its
// diagnostic log and the setup tool all take their places from here.
struct productPlaces {
  // Both absolute. The directory is unknown without a profile directory or
  // when it cannot be made absolute; the manifest is unknown with it, or when
  // its own path cannot be made absolute.
  std::optional<std::filesystem::path> installDirectory;
  std::optional<std::filesystem::path> manifest;
  // The diagnostic log; empty when there is no base to put it under, rather
  // than a path relative to wherever the browser started the host.
  std::filesystem::path diagnosticLog;
};

inline constexpr std::string_view hostManifestFile = "com.zarvelo.codex_bridge.json";
inline constexpr std::string_view diagnosticFileName = "codex-bridge-diagnostics.jsonl";
inline constexpr std::string_view diagnosticDirectoryVariable = "ZARVELO_CODEX_BRIDGE_DIAGNOSTIC_DIR";

// The profile is USERPROFILE, else on other systems `home`; the product's
// default folder is "Zarvelo/CodexBridge" under LOCALAPPDATA, else under the
// profile's "AppData/Local". ZARVELO_CODEX_INSTALL_ROOT,
// ZARVELO_CODEX_HOST_MANIFEST_PATH and ZARVELO_CODEX_BRIDGE_DIAGNOSTIC_DIR
// move the install directory, the manifest and the log's folder.
productPlaces locateProductPlaces(const environmentEntries& env, std::string_view home);

struct world {
  environmentEntries environment;
  configSource configuration;
  std::string home;                    // the user's home directory; empty when unknown
  std::filesystem::path executable;   // the running executable, links resolved; empty when unknown
  productPlaces places;

  // The first entry of that name, trimmed; empty when unset.
  [[nodiscard]] std::string variable(std::string_view name) const { return environmentValue(environment, name); }
};

// A world of these parts, its places worked out from them; the configuration
// file beside `executable` unless `configuration` names another.
world makeWorld(environmentEntries environment, std::string home, std::filesystem::path executable,
                std::optional<configSource> configuration = std::nullopt);

// The world of this process, for an entry point to build once.
world worldOfThisProcess();

}  // namespace zcb
