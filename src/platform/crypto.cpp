#include "platform/crypto.h"

#include "base/text.h"

namespace zcb::platform {

Result<sha256Digest> sha256(std::string_view bytes) {
  auto hash = Sha256::create();
  if (!hash) return fail(hash.error());
  if (auto ok = hash->update(bytes); !ok) return fail(ok.error());
  return hash->finish();
}

std::string toHex(const sha256Digest& digest) { return hexDigits(digest); }

}  // namespace zcb::platform
