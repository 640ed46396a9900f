#include <windows.h>
#include <bcrypt.h>

#include "platform/random.h"

namespace zcb::platform {

Result<std::vector<std::uint8_t>> randomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  if (count == 0) return bytes;
  const NTSTATUS status =
      ::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) return failSystem("BCryptGenRandom failed: " + std::to_string(status));
  return bytes;
}

}  // namespace zcb::platform
