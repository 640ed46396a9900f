// Facts about the running system and process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zcb::platform {

// Whether this build is for Windows, and the name the host reports for the
// system it was built for.
#ifdef _WIN32
inline constexpr bool windowsBuild = true;
#else
inline constexpr bool windowsBuild = false;
#endif
inline constexpr std::string_view operatingSystem = windowsBuild ? "windows" : "linux";
inline constexpr std::string_view architecture = "amd64";

// The process environment as "NAME=value" entries, in the system's order.
std::vector<std::string> environmentList();

// Sets or, with an empty value, removes a variable of this process.
void setEnvironmentVariable(std::string_view name, std::string_view value);

// The program's arguments in UTF-8, the program name first. Windows hands
// main() text in the ANSI code page, so the wide command line is read instead.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The running executable's own path, with links resolved.
Result<std::string> executablePath();

// The user's home directory.
Result<std::string> homeDirectory();

// Calls `handler` once, on a thread of its own, when the system asks the
// process to end: SIGTERM or SIGHUP (a session that ends), or on Windows a
// closed console, a logoff or a shutdown. Call it before starting threads:
// on POSIX those signals are then held for the handler's thread alone.
void onEndRequested(std::function<void()> handler);

// A hint for a large buffer about to be filled whole: back it with huge pages
// where the system offers them, so that the first touch costs a few page
// faults instead of thousands. Small buffers and other systems: no effect.
void adviseLargeBuffer(char* data, std::size_t size);

}  // namespace zcb::platform
