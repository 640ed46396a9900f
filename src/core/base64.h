// Base64 with the standard alphabet and "=" padding. Decoding is strict:
// padding is required and any other byte is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zcb {

std::string base64Encode(std::string_view bytes);

// The decoded bytes, or nullopt for text that is not canonical padded Base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace zcb
