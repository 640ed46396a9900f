#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/random.h"

namespace zcb::platform {

Result<std::vector<std::uint8_t>> randomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    const auto got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failSystem(std::string("getrandom: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace zcb::platform
