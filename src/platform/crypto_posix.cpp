#include <dlfcn.h>
#include <openssl/evp.h>

#include <optional>

#include "platform/crypto_impl.h"

namespace zcb::platform {

namespace {

// libcrypto is loaded when the first hash starts, not at every start of the
// host: relocating it costs each start about a millisecond, and only a
// self-update hashes anything.
struct cryptoLibrary {
  decltype(&::EVP_MD_CTX_new) newContext = nullptr;
  decltype(&::EVP_MD_CTX_free) freeContext = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_DigestInit_ex) init = nullptr;
  decltype(&::EVP_DigestUpdate) update = nullptr;
  decltype(&::EVP_DigestFinal_ex) final = nullptr;
};

template <class Function>
bool resolve(void* library, const char* name, Function& into) {
  into = reinterpret_cast<Function>(::dlsym(library, name));
  return into != nullptr;
}

std::optional<cryptoLibrary> loadCrypto() {
  void* library = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  cryptoLibrary lib;
  const bool complete = resolve(library, "EVP_MD_CTX_new", lib.newContext) &&
                        resolve(library, "EVP_MD_CTX_free", lib.freeContext) &&
                        resolve(library, "EVP_sha256", lib.sha256) &&
                        resolve(library, "EVP_DigestInit_ex", lib.init) &&
                        resolve(library, "EVP_DigestUpdate", lib.update) &&
                        resolve(library, "EVP_DigestFinal_ex", lib.final);
  if (!complete) return std::nullopt;
  return lib;
}

const cryptoLibrary* loadedCrypto() {
  static const std::optional<cryptoLibrary> lib = loadCrypto();
  return lib ? &*lib : nullptr;
}

class OpenSSLSha256 final : public Sha256::Impl {
 public:
  explicit OpenSSLSha256(const cryptoLibrary& lib) : lib_(lib), ctx_(lib.newContext()) {}
  OpenSSLSha256(const OpenSSLSha256&) = delete;
  OpenSSLSha256& operator=(const OpenSSLSha256&) = delete;
  ~OpenSSLSha256() override { lib_.freeContext(ctx_); }

  bool start() { return ctx_ != nullptr && lib_.init(ctx_, lib_.sha256(), nullptr) == 1; }

  Result<void> update(std::string_view bytes) override {
    if (lib_.update(ctx_, bytes.data(), bytes.size()) != 1) return failSystem("SHA-256: update failed");
    return {};
  }

  Result<sha256Digest> finish() override {
    sha256Digest digest{};
    unsigned int size = 0;
    if (lib_.final(ctx_, digest.data(), &size) != 1 || size != digest.size()) {
      return failSystem("SHA-256: finish failed");
    }
    return digest;
  }

 private:
  const cryptoLibrary& lib_;
  EVP_MD_CTX* ctx_;
};

}  // namespace

Result<std::unique_ptr<Sha256::Impl>> startSha256() {
  const auto* lib = loadedCrypto();
  if (lib == nullptr) return failSystem("SHA-256: libcrypto (libcrypto.so.3) could not be loaded");
  auto impl = std::make_unique<OpenSSLSha256>(*lib);
  if (!impl->start()) return failSystem("SHA-256: cannot initialise");
  return impl;
}

}  // namespace zcb::platform
