// JSON in and out. Outbound text is compact with keys in byte order (the
// library's object type is a sorted map); invalid UTF-8 becomes U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zcb {

using json = nlohmann::json;

inline std::string toJSON(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace zcb
