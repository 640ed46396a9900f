#include "platform/crypto.h"

#include "base/text.h"
#include "platform/crypto_impl.h"

namespace zcb::platform {

Sha256::Sha256(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  auto impl = startSha256();
  if (!impl) return fail(impl.error());
  return Sha256(std::move(*impl));
}

Result<void> Sha256::update(std::string_view bytes) { return impl_->update(bytes); }
Result<sha256Digest> Sha256::finish() { return impl_->finish(); }

Result<sha256Digest> sha256(std::string_view bytes) {
  auto hash = Sha256::create();
  if (!hash) return fail(hash.error());
  if (auto ok = hash->update(bytes); !ok) return fail(ok.error());
  return hash->finish();
}

std::string toHex(const sha256Digest& digest) { return hexDigits(digest); }

}  // namespace zcb::platform
