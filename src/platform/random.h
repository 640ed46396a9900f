#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"

namespace zcb::platform {

// Bytes from the operating system's cryptographic random source.
Result<std::vector<std::uint8_t>> randomBytes(std::size_t count);

}  // namespace zcb::platform
