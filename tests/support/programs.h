// The programs built beside the test executables, found at run time so that
// the same tests run natively and under Wine.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// Around the steps that test_child, started without arguments, finds at
// the end of its own file: a copy with steps appended is a program that
// does what a test wants when run as a browser runs the host.
inline constexpr std::string_view appendedStepsMarker = "\n--test_child steps--\n";

// test_child's bytes with `steps` appended (each ends with a NUL byte).
inline std::string testChildWithSteps(const std::vector<std::string>& steps) {
  auto bytes = platform::readFile(platform::pathFromUTF8(siblingProgram("test_child")));
  if (!bytes) throw std::runtime_error(bytes.error().text());
  std::string program = std::move(*bytes);
  program += appendedStepsMarker;
  for (const auto& step : steps) program += step + '\0';
  program += appendedStepsMarker;
  return program;
}

}  // namespace zcb::testing
