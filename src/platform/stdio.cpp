/*
 * Loops over partial reads until the buffer is full: 3 bytes, then 5, fill a buffer of 8.
 */
#include "platform/stdio.h"

namespace zcb::platform {

Result<std::size_t> readFull(InputStream& in, std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = in.read(buffer.subspan(filled));
    if (!got) return fail(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  return filled;
}

}  // namespace zcb::platform
