// What a child process needs from the system, behind the rules of
// process.cpp (when to stop, how long to drain, when to give up on output).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"

namespace zcb::platform {

// The hooks are called by the waiting thread alone, but for stopTree(),
// endChild() and noteExit(), which stop() may call from any thread: those run
// under mu_, as do the waiter's own uses of what they touch.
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
  // Sets exited_ and the exit code once the child has exited; never blocks.
  // The exited child stays known to the system until finishOutput(), so
  // that its ID, and its group's, cannot pass to another process meanwhile.
  virtual void noteExit() = 0;
  // Ends the child's tree. With `actionFirst` (a stop action runs and the
  // child has no tree of its own) the child itself is left for endChild().
  virtual void stopTree(bool actionFirst) = 0;
  // Ends the child alone.
  virtual void endChild() = 0;
  // Ends the child alone and waits until it has exited.
  virtual void endChildAndWait() = 0;
  // True when every output collected in memory has reached its end.
  virtual bool drained() = 0;
  // True when an output has passed its sink's limit.
  virtual bool overLimit() = 0;
  // How often overLimit() must be asked for outputs that wake no wait
  // (files); nothing when every limited output wakes the wait itself.
  [[nodiscard]] virtual std::optional<std::chrono::milliseconds> limitLookPeriod() const = 0;
  // Called once, under mu_, when the wait ends and the child has exited:
  // keep what was read, read no more, end what is left of the child's tree
  // and let the system forget the child.
  virtual void finishOutput() = 0;
  // Services input and output until the child exits, wake() is called,
  // output progresses or `until` passes, whichever is first.
  virtual Result<void> block(std::optional<time_point> until) = 0;
  // Makes a running block() return; called from any thread.
  virtual void wake() = 0;

  // For the destructors of the implementations, before their handles go:
  // waits for a stop action still running.
  void joinStopAction();

  // True once wait() has returned the outcome.
  [[nodiscard]] bool finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

  std::chrono::milliseconds grace_{};
  bool exited_ = false;
  ProcessOutcome outcome_;
  mutable std::mutex mu_;

 private:
  void stopLocked();

  bool stopped_ = false;
  bool finished_ = false;
  std::optional<time_point> graceEnd_;
  std::optional<time_point> nextLimitLook_;
  std::function<void(std::int64_t pid)> stopAction_;
  std::thread stopActionThread_;
};

// Starts a child on this system; defined by process_posix.cpp or process_win32.cpp.
Result<std::unique_ptr<Process::Impl>> startProcess(ProcessSpec& spec);

}  // namespace zcb::platform
