// The programs built beside the test executables, found at run time so that
// the same tests run natively and under Wine.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/system.h"

namespace zcb::testing {

inline std::string siblingProgram(std::string_view name) {
  auto self = platform::executablePath();
  if (!self) throw std::runtime_error(self.error().text());
  std::string file(name);
  if constexpr (platform::windowsBuild) file += ".exe";
  return platform::pathToUTF8(platform::pathFromUTF8(*self).parent_path() / platform::pathFromUTF8(file));
}

}  // namespace zcb::testing
