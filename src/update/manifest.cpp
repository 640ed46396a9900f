#include "update/manifest.h"

#include <algorithm>

#include "platform/system.h"

namespace zcb::update {

namespace {

constexpr std::string_view originPrefix = "chrome-extension://";
constexpr std::string_view executablePrefix = "zarvelo_codex_bridge-";
constexpr std::size_t extensionIDLength = 32;
constexpr std::size_t digestPrefixLength = 16;

std::string_view executableSuffix() { return platform::windowsBuild ? ".exe" : ""; }

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void appendOnce(std::vector<std::string>& list, std::string_view origin) {
  if (std::ranges::find(list, origin) == list.end()) list.emplace_back(origin);
}

}  // namespace

bool isExtensionOrigin(std::string_view text) {
  if (!text.starts_with(originPrefix) || !text.ends_with('/')) return false;
  const auto id = text.substr(originPrefix.size(), text.size() - originPrefix.size() - 1);
  return id.size() == extensionIDLength && std::ranges::all_of(id, [](char c) { return c >= 'a' && c <= 'p'; });
}

std::vector<std::string> mergeAllowedOrigins(const json& manifest, const json& client, std::string_view callerOrigin) {
  std::vector<std::string> origins;
  if (const auto listed = manifest.find("allowed_origins"); listed != manifest.end() && listed->is_array()) {
    for (const auto& origin : *listed) {
      if (origin.is_string() && isExtensionOrigin(origin.get_ref<const std::string&>())) {
        appendOnce(origins, origin.get_ref<const std::string&>());
      }
    }
  }
  appendOnce(origins, builtInOrigin);
  if (!client.is_object()) return origins;
  const auto id = client.find("extensionId");
  if (id == client.end() || !id->is_string()) return origins;
  const std::string origin = std::string(originPrefix) + id->get<std::string>() + "/";
  if (isExtensionOrigin(origin) && origin == callerOrigin) appendOnce(origins, origin);
  return origins;
}

std::string serializeHostManifest(const json& manifest) {
  const std::string text = manifest.dump(2, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 1);
  // Outside strings JSON has none of these characters, so each one found
  // belongs to a string.
  for (const char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out + "\n";
}

std::string installedExecutableName(std::string_view sha256) {
  return std::string(executablePrefix) + std::string(sha256.substr(0, digestPrefixLength)) +
         std::string(executableSuffix());
}

bool isInstalledExecutableName(std::string_view name) {
  const auto suffix = executableSuffix();
  if (!name.starts_with(executablePrefix) || !name.ends_with(suffix)) return false;
  const auto digits = name.substr(executablePrefix.size(), name.size() - executablePrefix.size() - suffix.size());
  return digits.size() == digestPrefixLength && std::ranges::all_of(digits, isLowerHex);
}

}  // namespace zcb::update
