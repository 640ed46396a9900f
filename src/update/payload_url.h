// Where a new build of the host may be fetched from: the update service, or
// with the test switch on, only the same path on this machine over plain HTTP.
#pragma once

#include <string>
#include <string_view>

#include "core/config.h"

namespace zcb::update {

// The update service is a deployment setting; the path ends in the name of
// the system the build is for. scripts/release reads both from here.
inline constexpr std::string_view updateServiceHost = "update.zarvelo.com";
inline constexpr std::string_view updatePayloadPathPrefix = "/v1/codex-bridge/payload/";
std::string updatePayloadPath();
std::string defaultUpdatePayloadURL();

// ZARVELO_CODEX_UPDATE_ALLOW_TEST_URL is exactly "1" in `env`, the first
// entry of that name deciding.
bool testURLsAllowed(const environmentEntries& env);

bool validUpdateURL(std::string_view url, bool allowTestURL);

}  // namespace zcb::update
