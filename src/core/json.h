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

namespace zcb {

// Parses one JSON document from text that may hold invalid UTF-8 (each
// invalid byte reads as U+FFFD). A discarded value on any syntax error.
json parseJSON(std::string_view text);

// A member matched the way the tools' JSON is read: the exact key first,
// else any key equal without regard to ASCII case. Null when absent.
const json* findMember(const json& object, std::string_view key);

// Reads a text member: absent or null leaves `into` empty; any other
// non-text type is a decoding failure (false).
bool readText(const json& object, std::string_view key, std::string& into);

}  // namespace zcb
