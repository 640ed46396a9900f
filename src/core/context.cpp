#include "core/context.h"

#include <algorithm>

namespace zcb {

Context::Context(Private, std::optional<clock::time_point> deadline) : deadline_(deadline) {}

Context::~Context() = default;

std::shared_ptr<Context> Context::background() { return std::make_shared<Context>(Private{}, std::nullopt); }

std::shared_ptr<Context> Context::withCancel(const std::shared_ptr<Context>& parent) {
  return makeChild(parent, parent->deadline_);
}

std::shared_ptr<Context> Context::withTimeout(const std::shared_ptr<Context>& parent, clock::duration limit) {
  const auto own = clock::now() + limit;
  return makeChild(parent, parent->deadline_ ? std::min(*parent->deadline_, own) : own);
}

std::shared_ptr<Context> Context::makeChild(const std::shared_ptr<Context>& parent,
                                            std::optional<clock::time_point> deadline) {
  auto child = std::make_shared<Context>(Private{}, deadline);
  // The link lives in the child, so a dead child never gets a late callback:
  // the stop_callback destructor unregisters it (or waits for a running one).
  Context* raw = child.get();
  const Context* up = parent.get();
  child->parentLink_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent->stopToken(), std::function<void()>([raw, up] { raw->end(up->reason_.load()); }));
  // A parent that is ending right now may not have reached its stop request yet.
  if (const auto ended = parent->reason_.load(); ended != EndReason::none) child->end(ended);
  return child;
}

void Context::cancel() { end(EndReason::cancelled); }

void Context::end(EndReason reason) {
  std::lock_guard lock(endMu_);
  if (reason_.load() != EndReason::none) return;
  // A deadline that passed before the cancel is the earlier cause.
  const bool expired = deadline_ && clock::now() >= *deadline_;
  reason_.store(expired ? EndReason::deadlineExceeded : (reason == EndReason::none ? EndReason::cancelled : reason));
  // Children end in the callbacks run here, each under its own lock.
  stop_.request_stop();
}

EndReason Context::reason() const {
  if (const auto ended = reason_.load(); ended != EndReason::none) return ended;
  if (deadline_ && clock::now() >= *deadline_) return EndReason::deadlineExceeded;
  return EndReason::none;
}

std::optional<Context::clock::time_point> Context::earliest(std::optional<clock::time_point> until) const {
  if (!deadline_) return until;
  if (!until) return deadline_;
  return std::min(*deadline_, *until);
}

bool Context::sleepFor(clock::duration duration) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const auto until = clock::now() + duration;
  waitUntil(lock, cv, [] { return false; }, until);
  return done();
}

}  // namespace zcb
