// What the Doubao CLI's failures mean: the ordered table that turns a failed
// run's text into one coded error, the network subtypes it shares with the
// image download, and the texts of a missing login and a refused option.
#pragma once

#include <string_view>

#include "base/error.h"
#include "core/classify.h"

namespace zcb::doubao {

inline constexpr std::string_view doubaoNotLoggedInPattern =
    R"((?i)not\s+logged\s+in|not\s+authenticated|login\s+required|尚未登录|未登录|登录已失效|验证失败|unauthorized|expired)";
inline const textPattern doubaoNotLoggedIn{doubaoNotLoggedInPattern};

// The first row of the ordered table that matches the lower-cased detail.
bridgeError mapDoubaoProcessError(std::string_view detail);

// "certificate", "proxy", "dns", "timeout", "connection" or empty, of a
// lower-cased text.
std::string_view doubaoNetworkSubtype(std::string_view lowered);

// The CLI refused an option or command; of a lower-cased text.
bool isDoubaoOptionError(std::string_view lowered);

bridgeError newDoubaoNetworkError(std::string_view subtype);

}  // namespace zcb::doubao
