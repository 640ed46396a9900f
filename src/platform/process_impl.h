// What a child process needs from the system, behind the rules of
// process.cpp (when to stop, how long to drain, when to give up on output).
#pragma once

#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"

namespace zcb::platform {

class Process::Impl {
 public:
  using time_point = Context::clock::time_point;

  virtual ~Impl();

  Result<std::optional<ProcessOutcome>> wait(const Context& ctx, std::optional<time_point> until);
  void stop();
  void setStopAction(std::function<void(std::int64_t pid)> action) { stopAction_ = std::move(action); }

  [[nodiscard]] virtual std::int64_t pid() const = 0;
  [[nodiscard]] virtual const std::string& standardOutput() const = 0;
  [[nodiscard]] virtual const std::string& standardError() const = 0;
  [[nodiscard]] virtual std::string takeStandardOutput() = 0;
  virtual OutputStream& input() = 0;
  virtual void closeInput() = 0;
  virtual InputStream& outputStream() = 0;
  virtual void closeOutputStream() = 0;

 protected:
  // Sets reaped_ and the exit code once the child has exited; never blocks.
  virtual void reapIfExited() = 0;
  // Ends the child and, with its own group, everything it started.
  virtual void stopTree() = 0;
  // Ends the child alone and waits until it is gone.
  virtual void killAndReap() = 0;
  // True when every output collected in memory has reached its end.
  virtual bool drained() = 0;
  // Called once when the wait ends: keep what was read, read no more.
  virtual void finishOutput() = 0;
  // Services input and output until the child exits, wake() is called,
  // output progresses or `until` passes, whichever is first.
  virtual Result<void> block(std::optional<time_point> until) = 0;
  // Makes a running block() return; called from any thread.
  virtual void wake() = 0;

  // True once wait() has returned the outcome.
  [[nodiscard]] bool finished() const { return finished_; }

  std::chrono::milliseconds grace_{};
  bool reaped_ = false;
  ProcessOutcome outcome_;

 private:
  bool stopped_ = false;
  bool finished_ = false;
  std::optional<time_point> graceEnd_;
  std::function<void(std::int64_t pid)> stopAction_;
  std::thread stopActionThread_;
};

// Starts a child on this system; defined by process_posix.cpp or process_win32.cpp.
Result<std::unique_ptr<Process::Impl>> startProcess(ProcessSpec& spec);

}  // namespace zcb::platform
