#include "core/config.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "core/json.h"

namespace zcb {

namespace {

constexpr std::size_t maxEnvironmentValueBytes = 4096;

// The name part of an entry; entries without "=" have none and match nothing.
std::optional<std::string_view> entryName(std::string_view entry) {
  const auto equals = entry.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return entry.substr(0, equals);
}

bool hasName(std::string_view entry, std::string_view name) {
  const auto own = entryName(entry);
  return own && equalFoldASCII(*own, name);
}

void takeString(const json& value, std::string& into) {
  if (value.is_string()) into = value.get<std::string>();
}

}  // namespace

bridgeConfig parseBridgeConfig(std::string_view text) {
  bridgeConfig config;
  const json document = parseJSON(text);
  if (!document.is_object()) return config;
  for (const auto& [key, value] : document.items()) {
    if (equalFoldASCII(key, "codexPath")) takeString(value, config.CodexPath);
    if (equalFoldASCII(key, "codexHome")) takeString(value, config.CodexHome);
    if (equalFoldASCII(key, "doubaoPath")) takeString(value, config.DoubaoPath);
    if (equalFoldASCII(key, "networkEnvironment") && value.is_object()) {
      for (const auto& [name, setting] : value.items()) {
        if (setting.is_string()) config.NetworkEnvironment[name] = setting.get<std::string>();
      }
    }
  }
  return config;
}

std::string normalizeSafeEnvironmentValue(std::string_view value) {
  std::string withoutNul(value);
  std::erase(withoutNul, '\0');
  std::string cleaned(trimSpace(withoutNul));
  if (cleaned.empty() || cleaned.size() > maxEnvironmentValueBytes) return {};
  return cleaned;
}

environmentEntries withBridgeNetworkEnvironment(const environmentEntries& env, const bridgeConfig& config) {
  environmentEntries out = env;
  for (const auto keys : {std::span<const std::string_view>(proxyEnvironmentKeys),
                          std::span<const std::string_view>(certificateEnvironmentKeys)}) {
    for (const auto name : keys) {
      // What the host inherited wins over the configuration.
      if (!environmentValue(out, name).empty()) continue;
      const auto configured = config.NetworkEnvironment.find(std::string(name));
      if (configured == config.NetworkEnvironment.end()) continue;
      const auto value = normalizeSafeEnvironmentValue(configured->second);
      if (!value.empty()) out = setEnvironmentValue(out, name, value);
    }
  }
  return out;
}

std::string environmentValue(const environmentEntries& env, std::string_view name) {
  for (const auto& entry : env) {
    if (hasName(entry, name)) return std::string(trimSpace(std::string_view(entry).substr(entry.find('=') + 1)));
  }
  return {};
}

environmentEntries removeEnvironmentValues(const environmentEntries& env, std::span<const std::string_view> names) {
  environmentEntries out;
  for (const auto& entry : env) {
    if (std::ranges::none_of(names, [&](std::string_view name) { return hasName(entry, name); })) out.push_back(entry);
  }
  return out;
}

environmentEntries setEnvironmentValue(const environmentEntries& env, std::string_view name, std::string_view value) {
  environmentEntries out;
  for (const auto& entry : env) {
    if (!hasName(entry, name)) out.push_back(entry);
  }
  out.push_back(std::string(name) + "=" + std::string(value));
  return out;
}

}  // namespace zcb
