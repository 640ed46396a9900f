// Which Doubao CLI to start, the environment every Doubao child gets, how a
// command is made (".cmd" and ".bat" launchers through the command
// interpreter on Windows) and run, and why a run's context ended.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/config.h"
#include "core/progress.h"
#include "core/world.h"
#include "platform/process.h"
#include "platform/system.h"

namespace zcb::doubao {

inline constexpr std::string_view runningStage = "doubao-running";
// The variable that carries the quoted command line to the interpreter.
inline constexpr std::string_view batchCommandVariable = "ZARVELO_DOUBAO_BATCH_COMMAND";

// The CLI ships for 64-bit systems only (and arm64 on macOS); decided on the
// identity the host was built for.
bool isDoubaoPlatformSupported(std::string_view system = platform::operatingSystem,
                               std::string_view architecture = platform::architecture);

// The absolute path of the executable, or "doubao_cli_not_installed".
Result<std::string> resolveDoubaoBinary(const world& world);

// The executable of a real run, or why there is none.
Result<std::string> prepareDoubaoExecution(const world& world);

// The world's environment with the configured network variables, as the
// configuration reads now.
environmentEntries doubaoEnvironment(const world& world);

// A command made and not yet run: the child as the platform starts it, with
// the Doubao environment, its outputs collected (bounded), its stop and its
// grace. The caller may still give it a working directory and an input.
struct doubaoCommand {
  platform::ProcessSpec process;
  bool batch = false;         // runs through the interpreter; stopped with its whole tree
  std::string startError;     // why the CLI cannot start here; empty when it can
  std::string argumentError;  // an argument the interpreter's path cannot pass
};

doubaoCommand newDoubaoCommand(const world& world, const std::string& path, std::vector<std::string> arguments,
                               std::string_view system = platform::operatingSystem);

struct doubaoCapture {
  std::string standardOutput = {};  // kept whatever the outcome, up to its limit
  std::string standardError = {};
  std::optional<Error> runError = {};  // could not start, a non-zero exit, or output left open
  bool outputTooLarge = false;    // stopped for writing without end: its output cannot be trusted
  bool started = false;           // a process ran
  bool startFailed = false;       // the system could not start the CLI, or what runs it
  bool contextEnded = false;      // cut short by a cancel or a time limit
  int exitCode = -1;
};

// The CLI shows that it cannot run on this machine (see cannotRunHere); a
// run cut short by its context does not.
bool cannotRunHere(const doubaoCapture& capture);

// Runs the command to its end under `ctx`; with `progress`, sends a
// "doubao-running" heartbeat every `heartbeat`.
doubaoCapture captureDoubaoCommand(const ContextPtr& ctx, doubaoCommand command,
                                   const progressReporter* progress = nullptr,
                                   std::chrono::milliseconds heartbeat = std::chrono::seconds(15));

// "doubao_cancelled" or "doubao_timeout" for a context that ended, else nothing.
std::optional<bridgeError> doubaoContextError(const Context& ctx);

}  // namespace zcb::doubao
