// The request context: cancellation and deadlines shared by every wait of a
// request. A child context ends when its parent ends, when it is cancelled or
// when its own time limit passes; deadlines are checked when asked or waited
// on, so no timer thread is needed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace zcb {

enum class EndReason { none, cancelled, deadlineExceeded };

class Context {
 public:
  using clock = std::chrono::steady_clock;

  // A context that never ends on its own; cancel() still ends it.
  static std::shared_ptr<Context> background();
  // A child that ends with its parent or when cancelled.
  static std::shared_ptr<Context> withCancel(const std::shared_ptr<Context>& parent);
  // A child that also ends when `limit` has passed from now.
  static std::shared_ptr<Context> withTimeout(const std::shared_ptr<Context>& parent, clock::duration limit);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Ends the context and its children; later calls have no effect.
  void cancel();

  [[nodiscard]] bool done() const { return reason() != EndReason::none; }
  // Why the context ended, or none while it runs.
  [[nodiscard]] EndReason reason() const;
  // The earliest time limit of this context and its ancestors.
  [[nodiscard]] std::optional<clock::time_point> deadline() const { return deadline_; }

  // Requested when the context is cancelled (by itself or an ancestor), not
  // when a deadline passes: waits combine it with deadline().
  [[nodiscard]] std::stop_token stopToken() const { return stop_.get_token(); }

  // Sleeps for `duration`; returns true early when the context ends.
  bool sleepFor(clock::duration duration) const;

  // Waits on `cv` until `ready()` holds, the context ends or `until` passes.
  // Returns ready().
  template <class Lock, class Pred>
  bool waitUntil(Lock& lock, std::condition_variable_any& cv, Pred ready,
                 std::optional<clock::time_point> until = std::nullopt) const {
    const auto limit = earliest(until);
    if (!limit) return cv.wait(lock, stopToken(), ready);
    return cv.wait_until(lock, stopToken(), *limit, ready);
  }

 private:
  struct Private {};

 public:
  Context(Private, std::optional<clock::time_point> deadline);

 private:
  static std::shared_ptr<Context> makeChild(const std::shared_ptr<Context>& parent,
                                            std::optional<clock::time_point> deadline);
  void end(EndReason reason);
  [[nodiscard]] std::optional<clock::time_point> earliest(std::optional<clock::time_point> until) const;

  std::optional<clock::time_point> deadline_;
  std::mutex endMu_;  // held through propagation, so a second cancel() returns only once all has ended
  std::atomic<EndReason> reason_{EndReason::none};
  std::stop_source stop_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace zcb
