#include <openssl/evp.h>

#include "platform/crypto.h"

namespace zcb::platform {

class Sha256::Impl {
 public:
  ~Impl() { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  auto impl = std::make_unique<Impl>();
  impl->ctx = EVP_MD_CTX_new();
  if (impl->ctx == nullptr || EVP_DigestInit_ex(impl->ctx, EVP_sha256(), nullptr) != 1) {
    return failSystem("SHA-256: cannot initialise");
  }
  return Sha256(std::move(impl));
}

Result<void> Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1) return failSystem("SHA-256: update failed");
  return {};
}

Result<sha256Digest> Sha256::finish() {
  sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, digest.data(), &size) != 1 || size != digest.size()) {
    return failSystem("SHA-256: finish failed");
  }
  return digest;
}

}  // namespace zcb::platform
