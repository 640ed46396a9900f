// What the installed Codex CLI can do: the probe commands and what the host
// keeps of them per executable, the runtime state they add up to, and the
// preflight of a real run. The status report, the model catalogue and the
// exec runner all sit on this.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "codex/errors.h"
#include "core/json.h"
#include "core/launch.h"
#include "core/runner.h"
#include "core/world.h"

namespace zcb::codex {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds statusCommandLimit = 12s;

// What the host learns about one Codex executable, kept for the process.
// A miss and the later store are separate steps, which is harmless: two
// callers that miss at once both compute the same value, the later one stays.
template <class Value>
class processCache {
 public:
  std::optional<Value> find(const std::string& key) {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  void store(const std::string& key, Value value) {
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(key, std::move(value));
  }

 private:
  std::mutex mu_;
  std::map<std::string, Value> entries_;
};

// "path:mtime-ns:size", or the path alone when the file cannot be queried:
// a replaced or updated executable is probed again.
std::string codexProcessCacheKey(const std::string& path);

struct statusCommandOutput {
  std::string Stdout = {};
  std::string Stderr = {};
  int ExitCode = -1;
  // Why the program could not be started; empty when it ran. Only the first
  // probe of a check reads this as the CLI's state: for the others it is a
  // system error (see ran()).
  std::string StartFailure = {};
};

// The CLI shows that it cannot run on this machine: it could not be started,
// or it failed having written nothing at all.
bool cannotRunHere(const statusCommandOutput& probe);

// A probe that ran, or its start failure as the system error.
Result<statusCommandOutput> ran(Result<statusCommandOutput> probe);

struct codexRuntimeState {
  bool LoggedIn = false;
  std::string AuthMethod;  // "ChatGPT", "API Key" or "已登录" when logged in
  bool RuntimeCompatible = false;
  bool ImageGenerationReady = false;
  std::string Issue;  // the one sentence that explains what is missing
  bool Starts = true;  // false when the CLI cannot run on this machine
};

struct codexExecutionPreflight {
  std::string Codex;
  codexRuntimeState Runtime;
};

// Every Codex child ends with this error when the request is cancelled.
bridgeError codexCancelledError();

// A Codex child whose context ended: cancelled, or `timedOut`.
childEndErrors codexEndErrors(codexFailure timedOut);

// How long a Codex child's output is read after it ended or was stopped.
inline constexpr std::chrono::milliseconds codexOutputGrace{1000};

// The variable that carries the quoted command line to the interpreter, for
// a Codex installed behind a launcher of the user's own.
inline constexpr std::string_view codexBatchCommandVariable = "ZARVELO_CODEX_BATCH_COMMAND";

// A Codex child as `path` is started (see core/launch.h), with the Codex
// environment; the caller adds its outputs and input.
toolCommand newCodexCommand(const world& world, const toolLauncher& launcher, const std::vector<std::string>& arguments);

// Runs one short probe under its own time limit with the Codex environment.
// Cancellation wins over the time limit; a non-zero exit is no error here,
// and neither is a program that cannot be started (see StartFailure).
Result<statusCommandOutput> runStatusCommand(const ContextPtr& ctx, const world& world, const std::string& path,
                                             std::vector<std::string> arguments,
                                             std::chrono::milliseconds limit = statusCommandLimit);

// The judgements on probe output, apart so that they can be checked alone.
codexRuntimeState readCodexLoginState(const statusCommandOutput& loginStatus);
bool readCodexCompatibility(const statusCommandOutput& help, const statusCommandOutput& execHelp,
                            const statusCommandOutput& features);
// The state of a CLI that cannot run here; nothing else is known of it.
codexRuntimeState cannotStartState();
// Fills ImageGenerationReady and Issue from the other members.
codexRuntimeState completeRuntimeState(codexRuntimeState state);

Result<codexRuntimeState> getCodexLoginState(const ContextPtr& ctx, const world& world, const std::string& path);
// Cached per executable (path, modification time, size) for the process.
Result<bool> getCodexStaticCapabilities(const ContextPtr& ctx, const world& world, const std::string& path);
Result<codexRuntimeState> getCodexRuntimeState(const ContextPtr& ctx, const world& world, const std::string& path);
Result<void> validateCodexRuntimeState(const codexRuntimeState& state, bool imageGenerationRequired);
Result<codexExecutionPreflight> prepareCodexExecution(const ContextPtr& ctx, const world& world,
                                                      bool imageGenerationRequired);

}  // namespace zcb::codex
