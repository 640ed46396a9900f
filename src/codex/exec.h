// Every real piece of work goes through one `codex exec` run: a locked-down
// command line, the prompt on standard input, output into files in the
// request's directory, heartbeats while it runs, a time limit and the
// request's cancellation.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "codex/probes.h"
#include "core/progress.h"
#include "core/runner.h"

namespace zcb::codex {

inline constexpr std::size_t stderrTailBytes = 24576;

struct codexExecOptions {
  std::string Prompt;
  std::filesystem::path WorkDir;
  std::vector<std::filesystem::path> Images;
  std::string Model;            // empty: Codex's default model
  std::string ReasoningEffort;  // empty: none passed
  std::filesystem::path OutputSchema;
  std::string Sandbox;
  std::chrono::milliseconds Timeout{};
  bool JSONEvents = false;
  bool ImageGeneration = false;
  // The product's period; tests may pass a shorter one.
  std::chrono::milliseconds Heartbeat = heartbeatPeriod;
};

struct codexExecResult {
  std::string LastMessage;  // set only on success
  std::string StderrTail;   // empty when cancelled, timed out or never started
  int ExitCode = 0;         // the child's status when it failed, -1 when unknown
  std::filesystem::path EventLog;  // its JSON events with --json; empty when no run was started
  bool Started = false;            // a CLI process was started
  bool WaitingForNetwork = false;  // stopped because the CLI said it waits for the network
};

// The result stands beside the error: a failed run still has its tail.
struct codexExecOutcome {
  codexExecResult Result;
  std::optional<Error> Failure;
};

// Runs the CLI that `preflight` found ready for the work.
codexExecOutcome runCodexExec(const ContextPtr& ctx, const world& world, const progressReporter& progress,
                              const codexExecutionPreflight& preflight, const codexExecOptions& options);

// The arguments after the executable, in the order the CLI expects them.
// `quotesPass`: false on the command interpreter's path, which refuses a
// double quote; the reasoning effort then goes unquoted, which the CLI reads
// as the same string (a value that is no TOML is taken literally).
std::vector<std::string> codexExecArguments(const codexExecOptions& options, bool quotesPass = true);

}  // namespace zcb::codex
