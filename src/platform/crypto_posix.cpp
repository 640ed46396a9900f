#include <openssl/evp.h>

#include "platform/crypto_impl.h"

namespace zcb::platform {

namespace {

class OpenSSLSha256 final : public Sha256::Impl {
 public:
  OpenSSLSha256() : ctx_(EVP_MD_CTX_new()) {}
  OpenSSLSha256(const OpenSSLSha256&) = delete;
  OpenSSLSha256& operator=(const OpenSSLSha256&) = delete;
  ~OpenSSLSha256() override { EVP_MD_CTX_free(ctx_); }

  bool start() { return ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }

  Result<void> update(std::string_view bytes) override {
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) return failSystem("SHA-256: update failed");
    return {};
  }

  Result<sha256Digest> finish() override {
    sha256Digest digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_, digest.data(), &size) != 1 || size != digest.size()) {
      return failSystem("SHA-256: finish failed");
    }
    return digest;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

Result<std::unique_ptr<Sha256::Impl>> startSha256() {
  auto impl = std::make_unique<OpenSSLSha256>();
  if (!impl->start()) return failSystem("SHA-256: cannot initialise");
  return impl;
}

}  // namespace zcb::platform
