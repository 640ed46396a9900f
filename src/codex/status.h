// What the installed Codex CLI can do: the probe commands, the runtime state
// they add up to, the preflight of a real run and the "status" report.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "codex/errors.h"
#include "core/json.h"
#include "core/runner.h"

namespace zcb::codex {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds statusCommandLimit = 12s;

struct statusCommandOutput {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = -1;
};

struct codexRuntimeState {
  bool LoggedIn = false;
  std::string AuthMethod;  // "ChatGPT", "API Key" or "已登录" when logged in
  bool RuntimeCompatible = false;
  bool ImageGenerationReady = false;
  std::string Issue;  // the one sentence that explains what is missing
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

// Runs one short probe under its own time limit with the Codex environment.
// Cancellation wins over the time limit; a non-zero exit is no error here.
Result<statusCommandOutput> runStatusCommand(const ContextPtr& ctx, const std::string& path,
                                             std::vector<std::string> arguments,
                                             std::chrono::milliseconds limit = statusCommandLimit);

// "path:mtime-ns:size", or the path alone when the file cannot be queried.
std::string codexProcessCacheKey(const std::string& path);

// The judgements on probe output, apart so that they can be checked alone.
codexRuntimeState readCodexLoginState(const statusCommandOutput& loginStatus);
bool readCodexCompatibility(const statusCommandOutput& help, const statusCommandOutput& execHelp,
                            const statusCommandOutput& features);
// Fills ImageGenerationReady and Issue from the other members.
codexRuntimeState completeRuntimeState(codexRuntimeState state);

Result<codexRuntimeState> getCodexLoginState(const ContextPtr& ctx, const std::string& path);
// Cached per executable (path, modification time, size) for the process.
Result<bool> getCodexStaticCapabilities(const ContextPtr& ctx, const std::string& path);
Result<codexRuntimeState> getCodexRuntimeState(const ContextPtr& ctx, const std::string& path);
Result<void> validateCodexRuntimeState(const codexRuntimeState& state, bool imageGenerationRequired);
Result<codexExecutionPreflight> prepareCodexExecution(const ContextPtr& ctx, bool imageGenerationRequired);

// The Codex members of the "status" report; the host adds its identity.
Result<json> getStatus(const ContextPtr& ctx);

}  // namespace zcb::codex
