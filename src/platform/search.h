// Finding a program by name along the search path, as a shell would, but never
// in the current directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zcb::platform {

// `name` as given when it holds a directory part, else the first match in the
// absolute directories of `searchPath` (the PATH value). On Windows a name
// without an extension is tried with each extension of `pathExt` (the PATHEXT
// value; ".com;.exe;.bat;.cmd" when empty); elsewhere a match must be an
// executable regular file.
std::optional<std::filesystem::path> findExecutable(std::string_view name, std::string_view searchPath,
                                                    std::string_view pathExt);

}  // namespace zcb::platform
