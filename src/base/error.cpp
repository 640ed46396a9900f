/*
 * Reads the text out of either kind of error and builds bridgeError records that own copies of the
 * strings viewed.
 */
#include "base/error.h"

namespace zcb {

const std::string& Error::text() const noexcept {
  if (const auto* bridge = std::get_if<bridgeError>(&value_)) return bridge->Message;
  // With the bridgeError case ruled out, the variant holds a systemError here.
  return std::get<systemError>(value_).text;
}

bridgeError newBridgeError(std::string_view message, std::string_view code) {
  return bridgeError{.Message = std::string(message), .Code = std::string(code), .SupportCode = {}, .Subtype = {}};
}

bridgeError newBridgeError(const failureKind& kind) {
  return bridgeError{.Message = std::string(kind.message),
                     .Code = std::string(kind.code),
                     .SupportCode = {},
                     .Subtype = std::string(kind.subtype)};
}

}  // namespace zcb
