// The request context: cancellation and deadlines shared by every wait of a
// request. A child context ends when its parent ends, when it is cancelled or
// when its own time limit passes; deadlines are checked when asked or waited
// on, so no timer thread is needed.
//
// Plain mutexes and condition variables only: the standard stop_token's
// callback hand-off relies on atomic waits that are unreliable in the mingw
// C++ runtime of the Windows build.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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

  // Ends the context and its children; later calls have no effect. Returns
  // only once every child has ended.
  void cancel();

  [[nodiscard]] bool done() const { return reason() != EndReason::none; }
  // Why the context ended, or none while it runs.
  [[nodiscard]] EndReason reason() const;
  // The earliest time limit of this context and its ancestors.
  [[nodiscard]] std::optional<clock::time_point> deadline() const { return deadline_; }

  // Sleeps for `duration`; returns true early when the context ends.
  bool sleepFor(clock::duration duration) const;

  // Calls `wake` once when the context is cancelled (by itself or an
  // ancestor), from the cancelling thread, or at once if it already was;
  // never after the watch is destroyed. `wake` must not touch the context.
  // Deadlines do not call it: waiters combine it with deadline().
  class endWatch {
   public:
    endWatch(const endWatch&) = delete;
    endWatch& operator=(const endWatch&) = delete;
    ~endWatch();

   private:
    friend class Context;
    endWatch(const Context& ctx, std::uint64_t id) : ctx_(ctx), id_(id) {}
    const Context& ctx_;
    std::uint64_t id_;
  };
  [[nodiscard]] std::unique_ptr<endWatch> watchEnd(std::function<void()> wake) const;

 private:
  struct Private {};

 public:
  Context(Private, std::shared_ptr<Context> parent, std::optional<clock::time_point> deadline);

 private:
  static std::shared_ptr<Context> makeChild(const std::shared_ptr<Context>& parent,
                                            std::optional<clock::time_point> deadline);
  void end(EndReason reason);

  const std::shared_ptr<Context> parent_;  // kept alive while children exist
  const std::optional<clock::time_point> deadline_;
  // One lock per context, taken parent before child when ending a tree.
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  EndReason reason_ = EndReason::none;
  std::vector<Context*> children_;
  mutable std::uint64_t nextWatch_ = 0;
  mutable std::vector<std::pair<std::uint64_t, std::function<void()>>> watches_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace zcb
