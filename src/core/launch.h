// How a tool the user installed is started, for every provider. Most tools
// are programs and start as they are. On Windows npm and pnpm install a tool
// as a ".cmd" launcher: the host reads the tool's script from it and starts
// node itself, so that no command interpreter parses the tool's path or
// arguments. Any other ".cmd" or ".bat" runs through the interpreter in the
// one safe way: the command line in a variable, each element quoted, and a
// quote or line break, which would end the quoting, refused. No batch file
// ever goes to the system as if it were a program: Windows would hand the
// host's own command line to the interpreter, which splits it at "&".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "platform/process.h"
#include "platform/system.h"

namespace zcb {

// How an executable is started, decided from the file alone. Every member
// has its default, so that a caller names only what it sets.
struct toolLauncher {
  std::string program = {};  // the tool itself, node, or the batch file the interpreter runs
  std::vector<std::string> leadingArguments = {};  // before the caller's: node's options, the script, pnpm's options
  std::optional<std::string> nodePath = {};        // pnpm's NODE_PATH, before an inherited one
  bool throughInterpreter = false;                 // `program` is a batch file
  std::string startError = {};                     // why nothing can start: no node for an npm launcher
};

// `system` is the identity the launch is made for (the build's own, or
// another in tests of the Windows rules); `env` is the host's, where node
// and the interpreter are looked for.
toolLauncher findToolLauncher(const environmentEntries& env, const std::string& executable,
                              std::string_view system = platform::operatingSystem);

// A command made and not yet run.
struct toolCommand {
  // The program, arguments, environment and, on the interpreter's path, the
  // stop action that ends the interpreter's whole tree; the caller adds the
  // rest.
  platform::ProcessSpec process = {};
  std::optional<std::string> batchCommand = {};  // the variable's value, on the interpreter's path
  std::string startError = {};     // the program cannot start here (the launcher's error, no interpreter)
  std::string argumentError = {};  // an argument the interpreter's path cannot pass
};

// `environment` is the child's; `batchVariable` the name under which the
// interpreter finds its command line; `host` the host's own environment,
// where the interpreter and taskkill are looked for.
toolCommand newToolCommand(const environmentEntries& host, const toolLauncher& launcher,
                           const std::vector<std::string>& arguments, environmentEntries environment,
                           std::string_view batchVariable);

// A tool that shows it cannot run on this machine: the system could not
// start it (or what runs it), or it failed having written nothing at all, as
// a program missing a system library does on Windows. No working CLI ends a
// probe that way.
bool cannotRunHere(bool started, int exitCode, std::string_view standardOutput, std::string_view standardError);

// Ends the interpreter's whole tree with the system's taskkill, under a limit
// of its own: the request's context has ended when it runs.
void killProcessTree(const environmentEntries& host, std::int64_t pid);

}  // namespace zcb
