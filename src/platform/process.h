// Child processes started with an explicit argument vector and environment,
// never through a shell. Each child gets its own process group (a Job Object
// on Windows) so that stopping it also ends everything it started.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/stdio.h"

namespace zcb::platform {

// Where the child's standard input comes from.
struct InputSource {
  enum class Kind {
    empty,   // an input that is at its end at once
    memory,  // `data`, written while the caller waits
    stream,  // a pipe the caller writes through Process::input()
  };
  Kind kind = Kind::empty;
  std::string data;

  static InputSource empty() { return {}; }
  static InputSource memory(std::string bytes) { return {Kind::memory, std::move(bytes)}; }
  static InputSource stream() { return {Kind::stream, {}}; }
};

// What a child may write into memory before it is stopped: far above what
// any tool's reply or probe prints.
inline constexpr std::size_t defaultOutputLimit = std::size_t{16} << 20;

// Where one of the child's output streams goes. Memory and files are bounded:
// a child that writes past `limit` is stopped with its whole tree.
struct OutputSink {
  enum class Kind {
    discard,  // the null device
    memory,   // collected while the caller waits; see Process::output()
    file,     // created or truncated at `path` with permission bits `mode`
    stream,   // a pipe the caller reads through Process::stdoutStream()
    inherit,  // the host's own stream
  };
  Kind kind = Kind::discard;
  std::filesystem::path path;
  unsigned mode = 0600;
  std::uint64_t limit = 0;  // bytes, for memory and file

  static OutputSink discard() { return {}; }
  static OutputSink memory(std::size_t limit = defaultOutputLimit) { return {Kind::memory, {}, 0, limit}; }
  static OutputSink file(std::filesystem::path at, unsigned bits, std::uint64_t limit) {
    return {Kind::file, std::move(at), bits, limit};
  }
  static OutputSink stream() { return {Kind::stream, {}, 0, 0}; }
  static OutputSink inherit() { return {Kind::inherit, {}, 0, 0}; }
};

// Every member has its default, so that a caller names only what it sets.
struct ProcessSpec {
  std::string program = {};                   // a path; no search is done here
  std::vector<std::string> arguments = {};    // without the program name
  std::vector<std::string> environment = {};  // complete list of "NAME=value"
  std::filesystem::path workingDirectory = {};  // empty: the host's own
  InputSource standardInput = {};
  OutputSink standardOutput = {};
  OutputSink standardError = {};
  // After the child exits or is stopped, its output is read at most this much
  // longer: a grandchild that keeps the pipe open cannot hang the host.
  std::chrono::milliseconds outputGrace{1000};
  // A child normally gets its own group so that stop() reaches everything it
  // starts; false keeps it in ours, as an ordinary program's children are.
  bool ownProcessGroup = true;
  // A child normally dies with the host when the host is killed outright (on
  // Linux with the thread that started it); false leaves it running, as an
  // ordinary program's helpers are.
  bool endsWithParent = true;
  // Called once with the child's ID, on a thread of its own, when a child
  // that is still running is stopped: for a stop that needs more than ending
  // the child's own tree. Where the system could not give the child a tree
  // of its own, the child itself is ended only after the action, which may
  // need it alive to find its descendants. The output grace does not wait
  // for it; the Process waits for it when destroyed, so it must end by itself.
  std::function<void(std::int64_t pid)> stopAction = {};
};

struct ProcessOutcome {
  int exitCode = -1;            // -1 when ended by a signal or never reaped
  bool contextEnded = false;    // the context ended before the child exited
  bool outputAbandoned = false; // the grace ran out with output still open
  bool outputLimitExceeded = false;  // it wrote past a sink's limit and was stopped
};

class Process {
 public:
  class Impl;

  static Result<Process> start(ProcessSpec spec);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Stops a child that is still running and reaps it.
  ~Process();

  [[nodiscard]] std::int64_t pid() const;

  // Waits until the child has exited and its output is drained, or the
  // context ends or an output passes its limit (then the child is stopped and
  // reaped, within the grace), or `until` passes: then it returns nullopt and
  // may be called again. When it returns the outcome, whatever the child
  // started in its own group (Job Object) is ended too: nothing outlives the run.
  Result<std::optional<ProcessOutcome>> wait(const Context& ctx,
                                             std::optional<Context::clock::time_point> until = std::nullopt);

  // Waits to the end on a context that never ends.
  Result<ProcessOutcome> wait();

  // Ends the child and everything it started. Safe to call at any time, also
  // from another thread while wait() runs.
  void stop();

  // Collected output of a `memory` sink.
  [[nodiscard]] const std::string& standardOutput() const;
  [[nodiscard]] const std::string& standardError() const;
  // The collected standard output moved out, once the child has ended: spares
  // a copy of a large output that the caller keeps.
  [[nodiscard]] std::string takeStandardOutput();

  // The pipes of `stream` kinds; valid until the Process is destroyed.
  OutputStream& input();
  void closeInput();
  InputStream& outputStream();
  void closeOutputStream();

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zcb::platform
