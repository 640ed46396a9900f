// Base64 with the standard alphabet and "=" padding. Decoding is strict:
// padding is required and any other byte is refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zcb {

std::string base64Encode(std::string_view bytes);

// The length of the Base64 text of `size` bytes.
constexpr std::size_t base64EncodedSize(std::size_t size) { return (size + 2) / 3 * 4; }

// Writes the Base64 text of `bytes` to `out`, which must have room for
// base64EncodedSize(bytes.size()) characters, and returns the end of the text.
// Lets a caller encode a slice straight into a buffer it reuses.
char* base64EncodeTo(std::string_view bytes, char* out);

// The decoded bytes, or nullopt for text that is not canonical padded Base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace zcb
