// JSON in and out. Outbound text is compact with keys in byte order (the
// library's object type is a sorted map); invalid UTF-8 becomes U+FFFD.
#pragma once

#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <span>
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

// The grammar allows what the library refuses: a \u escape of half a
// surrogate pair, which decodes to U+FFFD as any broken text does, and a
// number beyond a double's range, which becomes the largest number of its
// sign so that the member that holds it is judged by its own rule. The text
// with those mended, or nothing when it holds neither. The parsers above use
// it when the library refuses a text.
std::optional<std::string> withinLibraryLimits(std::string_view text);

// The index of the quote that closes the string literal opening at `open`:
// the first quote not escaped by an odd run of backslashes; npos when the
// text ends first. Nothing else of the literal is checked.
std::size_t jsonStringEnd(std::string_view text, std::size_t open);

// Where the object or array that opens at `begin` ends (one past its closing
// bracket), found by bracket depth outside strings: enough to cut a stream
// into values for the parser, which then checks each one whole. npos when
// the text ends first.
std::size_t jsonValueEnd(std::string_view text, std::size_t begin);

// Where a string value sits: the keys of the members that hold it, outermost
// first; an array element adds an empty key.
using jsonPath = std::span<const std::string>;

// The library's lexer copies a string byte by byte, which dominates the time
// on documents with long texts. Like parseJSON, but string literals of at
// least `longString` bytes are found and checked by a plain scan and kept from
// the lexer. Keys are always kept; of the long string values only those that
// `wanted` accepts are decoded into the result (all when it is empty), the
// others read as empty strings. Any literal the scan is unsure of (a \u
// escape, a control byte) goes through the lexer as usual.
json parseJSONSkippingLongStrings(std::string_view text, std::size_t longString,
                                  const std::function<bool(jsonPath)>& wanted = {});

// A member matched the way the tools' JSON is read: the exact key first,
// else any key equal without regard to ASCII case. Null when absent.
const json* findMember(const json& object, std::string_view key);

// The member `key` of an object when it is a string, else empty: never
// throws, whatever the value holds.
std::string stringMember(const json& value, std::string_view key);

// Reads a text member: absent or null leaves `into` empty; any other
// non-text type is a decoding failure (false).
bool readText(const json& object, std::string_view key, std::string& into);

}  // namespace zcb
