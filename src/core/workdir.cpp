#include "core/workdir.h"

#include <mutex>

namespace zcb {

Result<platform::TempDirectory> makeWorkDirectory(std::string_view prefix) {
  // Once per host: a request makes at most a few directories, and listing the
  // temporary folder is the costly part.
  static std::once_flag swept;
  std::call_once(swept, [] { platform::removeAbandonedTempDirectories(workDirectoryPrefixes); });
  return platform::TempDirectory::createHeld(prefix);
}

}  // namespace zcb
