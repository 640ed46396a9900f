/*
 * Brings a child's exit, its remaining output, the context, the output limits and the caller's
 * time limit together in one loop that ends in a stored outcome. Each pass of wait() judges the
 * state under mu_, then sleeps in block() until the nearest time or a wake(). stop() may come from
 * another thread: it marks the stop under the same mutex, then wakes the loop.
 */
#include "platform/process.h"

#include "platform/process_impl.h"

namespace zcb::platform {

Result<std::optional<ProcessOutcome>> Process::Impl::wait(const Context& ctx, std::optional<time_point> until) {
  if (finished()) return outcome_;
  const auto watch = ctx.watchEnd([this] { wake(); });
  // Under mu_ only.
  const auto finish = [this] {
    finished_ = true;
    finishOutput();
    return std::optional<ProcessOutcome>(outcome_);
  };
  while (true) {
    const auto now = Context::clock::now();
    if (const auto period = limitLookPeriod(); period && (!nextLimitLook_ || now >= *nextLimitLook_)) {
      nextLimitLook_ = now + *period;
    }
    const bool overflowing = overLimit();
    {
      std::lock_guard lock(mu_);
      if (!exited_) noteExit();
      if (overflowing) outcome_.outputLimitExceeded = true;
      // noteExit() ran first, so a child that had already exited is not reported as cut short by
      // the context.
      if (ctx.done() && !exited_) outcome_.contextEnded = true;
      if ((ctx.done() || overflowing) && !stopped_) {
        // After an exit this still ends grandchildren that hold our output.
        stopLocked();
        // Set only once, so a later event cannot extend it: with a grace of 1000 ms, an exit at 0
        // s and a context end at 0.4 s still finish by 1 s.
        if (!graceEnd_) graceEnd_ = now + grace_;
      }
      // The grace runs from the stop or, without one, from the exit.
      if (exited_ && !graceEnd_) graceEnd_ = now + grace_;
      if (exited_ && drained()) return finish();
      if (graceEnd_ && now >= *graceEnd_) {
        if (!exited_) endChildAndWait();
        outcome_.outputAbandoned = !drained();
        return finish();
      }
    }
    // Checked after the outcome, so a finished child wins over a passed `until`. This ends only
    // the call; the child runs on.
    if (until && now >= *until) return std::optional<ProcessOutcome>();

    std::optional<time_point> next = until;
    // Once the context is done its deadline is left out: a time already past would keep block()
    // from sleeping through the grace.
    for (const auto limit : {ctx.done() ? std::nullopt : ctx.deadline(), graceEnd_, nextLimitLook_}) {
      if (limit && (!next || *limit < *next)) next = limit;
    }
    if (auto blocked = block(next); !blocked) return fail(blocked.error());
  }
}

void Process::Impl::stop() {
  {
    std::lock_guard lock(mu_);
    stopLocked();
  }
  wake();
}

// The caller holds mu_. Repeated stops return early, so the action runs at most once.
void Process::Impl::stopLocked() {
  if (finished_ || stopped_) return;
  stopped_ = true;
  const bool action = stopAction_ && !exited_;
  if (action) {
    // The action runs without mu_, so wait() can go on meanwhile; the state is therefore checked
    // again under the lock before the child is ended.
    stopActionThread_ = std::thread([this, run = std::move(stopAction_), id = pid()] {
      run(id);
      std::lock_guard lock(mu_);
      if (!finished_ && !exited_) endChild();
    });
  }
  stopTree(action);
}

void Process::Impl::joinStopAction() {
  if (stopActionThread_.joinable()) stopActionThread_.join();
}

// The action's thread uses this object, and destroying a joinable std::thread would terminate the
// program.
Process::Impl::~Impl() { joinStopAction(); }

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::start(ProcessSpec spec) {
  auto impl = startProcess(spec);
  if (!impl) return fail(impl.error());
  (*impl)->setStopAction(std::move(spec.stopAction));
  return Process(std::move(*impl));
}

Result<std::optional<ProcessOutcome>> Process::wait(const Context& ctx, std::optional<Context::clock::time_point> until) {
  return impl_->wait(ctx, until);
}

Result<ProcessOutcome> Process::wait() {
  const auto forever = Context::background();
  auto outcome = impl_->wait(*forever, std::nullopt);
  if (!outcome) return fail(outcome.error());
  // Without an `until` the optional always holds a value, so both layers can be unwrapped.
  return **outcome;
}

std::int64_t Process::pid() const { return impl_->pid(); }
void Process::stop() { impl_->stop(); }
const std::string& Process::standardOutput() const { return impl_->standardOutput(); }
const std::string& Process::standardError() const { return impl_->standardError(); }
std::string Process::takeStandardOutput() { return impl_->takeStandardOutput(); }
OutputStream& Process::input() { return impl_->input(); }
void Process::closeInput() { impl_->closeInput(); }
InputStream& Process::outputStream() { return impl_->outputStream(); }
void Process::closeOutputStream() { impl_->closeOutputStream(); }

}  // namespace zcb::platform
