// What a SHA-256 needs from the system's or the library's implementation.
#pragma once

#include <memory>
#include <string_view>

#include "platform/crypto.h"

namespace zcb::platform {

class Sha256::Impl {
 public:
  virtual ~Impl() = default;
  virtual Result<void> update(std::string_view bytes) = 0;
  virtual Result<sha256Digest> finish() = 0;
};

// Defined by crypto_posix.cpp or crypto_win32.cpp.
Result<std::unique_ptr<Sha256::Impl>> startSha256();

}  // namespace zcb::platform
