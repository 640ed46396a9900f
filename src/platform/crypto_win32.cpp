/*
 * Computes SHA-256 through the Windows CNG API. startSha256 hands out an object only once both the
 * provider and the hash object exist, so update and finish use the hash handle without checking
 * it. Any number of update calls may come first; a single finish then ends the hash, which was not
 * created as reusable.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "platform/crypto_impl.h"

namespace zcb::platform {

namespace {

class BCryptSha256 final : public Sha256::Impl {
 public:
  BCryptSha256() = default;
  BCryptSha256(const BCryptSha256&) = delete;
  BCryptSha256& operator=(const BCryptSha256&) = delete;
  ~BCryptSha256() override {
    // The hash goes before the provider it was created from. The null checks cover a start that
    // failed halfway.
    if (hash_ != nullptr) ::BCryptDestroyHash(hash_);
    if (algorithm_ != nullptr) ::BCryptCloseAlgorithmProvider(algorithm_, 0);
  }

  bool start() {
    return BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
           BCRYPT_SUCCESS(::BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0));
  }

  Result<void> update(std::string_view bytes) override {
    while (!bytes.empty()) {
      // BCryptHashData takes a 32-bit length, so large input goes in pieces of at most 1 GiB: 2.5
      // GiB takes three calls.
      const auto chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
      auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));  // the API never writes through it
      if (!BCRYPT_SUCCESS(::BCryptHashData(hash_, data, chunk, 0))) return failSystem("SHA-256: update failed");
      bytes.remove_prefix(chunk);
    }
    return {};
  }

  Result<sha256Digest> finish() override {
    sha256Digest digest{};
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash_, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
      return failSystem("SHA-256: finish failed");
    }
    return digest;
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Sha256::Impl>> startSha256() {
  auto impl = std::make_unique<BCryptSha256>();
  if (!impl->start()) return failSystem("SHA-256: cannot initialise");
  return impl;
}

}  // namespace zcb::platform
