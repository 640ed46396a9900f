#include "platform/crypto.h"

namespace zcb::platform {

Result<sha256Digest> sha256(std::string_view bytes) {
  auto hash = Sha256::create();
  if (!hash) return fail(hash.error());
  if (auto ok = hash->update(bytes); !ok) return fail(ok.error());
  return hash->finish();
}

std::string toHex(const sha256Digest& digest) {
  constexpr std::string_view hex = "0123456789abcdef";
  std::string out;
  for (const auto byte : digest) {
    out += hex[byte >> 4];
    out += hex[byte & 0x0F];
  }
  return out;
}

}  // namespace zcb::platform
