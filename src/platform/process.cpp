#include "platform/process.h"

#include "platform/process_impl.h"

namespace zcb::platform {

Result<std::optional<ProcessOutcome>> Process::Impl::wait(const Context& ctx, std::optional<time_point> until) {
  if (finished_) return outcome_;
  const auto watch = ctx.watchEnd([this] { wake(); });
  const auto finish = [this] {
    finished_ = true;
    finishOutput();
    return std::optional<ProcessOutcome>(outcome_);
  };
  while (true) {
    const auto now = Context::clock::now();
    if (!reaped_) reapIfExited();
    if (ctx.done() && !stopped_) {
      // After an exit this still ends grandchildren that hold our output.
      if (!reaped_) outcome_.contextEnded = true;
      stop();
      if (!graceEnd_) graceEnd_ = now + grace_;
    }
    // The grace runs from the stop or, without one, from the exit.
    if (reaped_ && !graceEnd_) graceEnd_ = now + grace_;
    if (reaped_ && drained()) return finish();
    if (graceEnd_ && now >= *graceEnd_) {
      if (!reaped_) killAndReap();
      outcome_.outputAbandoned = !drained();
      return finish();
    }
    if (until && now >= *until) return std::optional<ProcessOutcome>();

    std::optional<time_point> next = until;
    for (const auto limit : {ctx.done() ? std::nullopt : ctx.deadline(), graceEnd_}) {
      if (limit && (!next || *limit < *next)) next = limit;
    }
    if (auto blocked = block(next); !blocked) return fail(blocked.error());
  }
}

void Process::Impl::stop() {
  if (finished_) return;
  if (stopAction_ && !stopped_ && !reaped_) stopActionThread_ = std::thread(std::move(stopAction_), pid());
  stopped_ = true;
  stopTree();
}

Process::Impl::~Impl() {
  if (stopActionThread_.joinable()) stopActionThread_.join();
}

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
