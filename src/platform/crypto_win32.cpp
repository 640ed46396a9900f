#include <windows.h>
#include <bcrypt.h>

#include "platform/crypto.h"

namespace zcb::platform {

class Sha256::Impl {
 public:
  ~Impl() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
    if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  auto impl = std::make_unique<Impl>();
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&impl->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(::BCryptCreateHash(impl->algorithm, &impl->hash, nullptr, 0, nullptr, 0, 0))) {
    return failSystem("SHA-256: cannot initialise");
  }
  return Sha256(std::move(impl));
}

Result<void> Sha256::update(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));  // the API never writes through it
    if (!BCRYPT_SUCCESS(::BCryptHashData(impl_->hash, data, chunk, 0))) return failSystem("SHA-256: update failed");
    bytes.remove_prefix(chunk);
  }
  return {};
}

Result<sha256Digest> Sha256::finish() {
  sha256Digest digest{};
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(impl_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    return failSystem("SHA-256: finish failed");
  }
  return digest;
}

}  // namespace zcb::platform
