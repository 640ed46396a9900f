// The optional "bridge-config.json" beside the executable, and the operations
// on environment lists that build a child's environment from it. Names
// compare without regard to ASCII letter case everywhere, as on Windows.
#pragma once

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zcb {

struct bridgeConfig {
  std::string CodexPath;
  std::string CodexHome;
  std::string DoubaoPath;
  std::map<std::string, std::string> NetworkEnvironment;
};

// "NAME=value" entries in the system's order.
using environmentEntries = std::vector<std::string>;

inline constexpr std::array<std::string_view, 4> proxyEnvironmentKeys = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                                                         "NO_PROXY"};
inline constexpr std::array<std::string_view, 5> certificateEnvironmentKeys = {
    "SSL_CERT_FILE", "SSL_CERT_DIR", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "NODE_EXTRA_CA_CERTS"};

// The decoding of "bridge-config.json": members of the wrong type stay empty.
bridgeConfig parseBridgeConfig(std::string_view text);

// Fills the configured network variables that the list lacks.
environmentEntries withBridgeNetworkEnvironment(const environmentEntries& env, const bridgeConfig& config);

// Without NUL characters and surrounding white space; empty unless 1 to 4,096 bytes remain.
std::string normalizeSafeEnvironmentValue(std::string_view value);

// The first entry of that name decides; its value trimmed, or empty.
std::string environmentValue(const environmentEntries& env, std::string_view name);

environmentEntries removeEnvironmentValues(const environmentEntries& env, std::span<const std::string_view> names);

// Drops every entry of that name and appends "name=value".
environmentEntries setEnvironmentValue(const environmentEntries& env, std::string_view name, std::string_view value);

}  // namespace zcb
