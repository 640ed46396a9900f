#include "base/context.h"

#include <algorithm>

namespace zcb {

Context::Context(Private, std::shared_ptr<Context> parent, std::optional<clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  if (!parent_) return;
  std::lock_guard lock(parent_->mu_);
  std::erase(parent_->children_, this);
}

std::shared_ptr<Context> Context::background() { return std::make_shared<Context>(Private{}, nullptr, std::nullopt); }

std::shared_ptr<Context> Context::withCancel(const std::shared_ptr<Context>& parent) {
  return makeChild(parent, parent->deadline_);
}

std::shared_ptr<Context> Context::withTimeout(const std::shared_ptr<Context>& parent, clock::duration limit) {
  const auto own = clock::now() + limit;
  return makeChild(parent, parent->deadline_ ? std::min(*parent->deadline_, own) : own);
}

std::shared_ptr<Context> Context::makeChild(const std::shared_ptr<Context>& parent,
                                            std::optional<clock::time_point> deadline) {
  auto child = std::make_shared<Context>(Private{}, parent, deadline);
  EndReason ended = EndReason::none;
  {
    std::lock_guard lock(parent->mu_);
    if (parent->reason_ == EndReason::none) {
      parent->children_.push_back(child.get());
    } else {
      ended = parent->reason_;
    }
  }
  if (ended != EndReason::none) child->end(ended);
  return child;
}

void Context::cancel() { end(EndReason::cancelled); }

void Context::end(EndReason reason) {
  std::lock_guard lock(mu_);
  if (reason_ != EndReason::none) return;
  // A deadline that passed before the cancel is the earlier cause.
  const bool expired = deadline_ && clock::now() >= *deadline_;
  reason_ = expired ? EndReason::deadlineExceeded : reason;
  ended_.notify_all();
  // Under the lock: a watch or child being removed waits until this is done.
  for (const auto& [id, wake] : watches_) wake();
  for (Context* child : children_) child->end(reason_);
}

EndReason Context::reason() const {
  std::lock_guard lock(mu_);
  if (reason_ != EndReason::none) return reason_;
  if (deadline_ && clock::now() >= *deadline_) return EndReason::deadlineExceeded;
  return EndReason::none;
}

bool Context::sleepFor(clock::duration duration) const {
  auto until = clock::now() + duration;
  if (deadline_) until = std::min(until, *deadline_);
  std::unique_lock lock(mu_);
  ended_.wait_until(lock, until, [&] { return reason_ != EndReason::none; });
  lock.unlock();
  return done();
}

std::unique_ptr<Context::endWatch> Context::watchEnd(std::function<void()> wake) const {
  std::unique_lock lock(mu_);
  if (reason_ != EndReason::none) {
    lock.unlock();
    wake();
    return std::unique_ptr<endWatch>(new endWatch(*this, 0));
  }
  const auto id = ++nextWatch_;
  watches_.emplace_back(id, std::move(wake));
  return std::unique_ptr<endWatch>(new endWatch(*this, id));
}

Context::endWatch::~endWatch() {
  std::lock_guard lock(ctx_.mu_);
  std::erase_if(ctx_.watches_, [&](const auto& watch) { return watch.first == id_; });
}

}  // namespace zcb
