#include "update/payload_url.h"

#include <algorithm>

#include "base/text.h"
#include "core/config.h"
#include "core/url.h"
#include "platform/system.h"

namespace zcb::update {

std::string updatePayloadPath() { return std::string(updatePayloadPathPrefix) + std::string(platform::operatingSystem); }

std::string defaultUpdatePayloadURL() { return "https://" + std::string(updateServiceHost) + updatePayloadPath(); }

// The value as set, not trimmed as other settings are: " 1" is not "1".
bool testURLsAllowed(const environmentEntries& env) {
  constexpr std::string_view name = "ZARVELO_CODEX_UPDATE_ALLOW_TEST_URL";
  const auto entry = std::ranges::find_if(env, [&](std::string_view e) {
    return e.size() > name.size() && e[name.size()] == '=' && equalFoldASCII(e.substr(0, name.size()), name);
  });
  return entry != env.end() && std::string_view(*entry).substr(name.size() + 1) == "1";
}

bool validUpdateURL(std::string_view url, bool allowTestURL) {
  if (url == defaultUpdatePayloadURL()) return true;
  if (!allowTestURL) return false;
  const auto parsed = parseURL(url);
  // Written out again it must be the very same text: no upper-case scheme,
  // no empty "?" or "#".
  if (!parsed || parsed->scheme != "http" || parsed->text() != url) return false;
  if (parsed->host != "127.0.0.1" && parsed->host != "localhost") return false;
  if (parsed->userInfo || parsed->opaque || !parsed->hasAuthority) return false;
  return parsed->path == updatePayloadPath() && !parsed->query && !parsed->fragment;
}

}  // namespace zcb::update
