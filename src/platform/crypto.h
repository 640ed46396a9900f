// SHA-256 from the system's or a vetted library's implementation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zcb::platform {

using sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  class Impl;

  static Result<Sha256> create();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  Result<void> update(std::string_view bytes);
  Result<sha256Digest> finish();

 private:
  explicit Sha256(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Result<sha256Digest> sha256(std::string_view bytes);

// Lower-case hexadecimal.
std::string toHex(const sha256Digest& digest);

}  // namespace zcb::platform
