// Windows passes a child one command-line string that the child splits again
// (CommandLineToArgvW rules). This is the quoting that survives that split.
// Pure text, so both builds test it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zcb::platform {

// One argument, quoted only when it must be: empty, or holding white space or
// a quote. Backslashes are doubled only where a quote follows them.
std::string quoteWindowsArgument(std::string_view argument);

// The program followed by its arguments, each quoted, separated by spaces.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace zcb::platform
