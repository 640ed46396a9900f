#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zcb {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsTheContextAndItsChildrenOnce) {
  auto root = Context::withCancel(Context::background());
  auto child = Context::withCancel(root);
  auto grandchild = Context::withTimeout(child, 1h);
  EXPECT_FALSE(grandchild->done());
  root->cancel();
  root->cancel();
  for (const auto& ctx : {root, child, grandchild}) EXPECT_EQ(ctx->reason(), EndReason::cancelled);
}

TEST(Context, CancellingAChildLeavesTheParentRunning) {
  auto root = Context::withCancel(Context::background());
  auto child = Context::withCancel(root);
  child->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_FALSE(root->done());
  // A child made from an ended parent starts ended.
  root->cancel();
  EXPECT_EQ(Context::withCancel(root)->reason(), EndReason::cancelled);
}

TEST(Context, DeadlinesAreReportedApartFromCancellation) {
  auto root = Context::withCancel(Context::background());
  auto limited = Context::withTimeout(root, 20ms);
  EXPECT_FALSE(limited->done());
  EXPECT_TRUE(limited->sleepFor(10s));  // wakes at the deadline, not after 10 s
  EXPECT_EQ(limited->reason(), EndReason::deadlineExceeded);
  EXPECT_FALSE(root->done());
  // Cancelling after the deadline keeps the first cause.
  root->cancel();
  EXPECT_EQ(limited->reason(), EndReason::deadlineExceeded);
}

TEST(Context, ChildInheritsTheEarlierDeadline) {
  auto parent = Context::withTimeout(Context::background(), 10ms);
  auto child = Context::withTimeout(parent, 1h);
  ASSERT_TRUE(child->deadline().has_value());
  EXPECT_EQ(*child->deadline(), *parent->deadline());
  EXPECT_TRUE(child->sleepFor(10s));
  EXPECT_EQ(child->reason(), EndReason::deadlineExceeded);
}

TEST(Context, SleepWakesPromptlyOnCancelFromAnotherThread) {
  auto ctx = Context::withCancel(Context::background());
  auto child = Context::withTimeout(ctx, 1h);
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  const auto start = Context::clock::now();
  EXPECT_TRUE(child->sleepFor(1h));
  EXPECT_LT(Context::clock::now() - start, 5s);
  EXPECT_EQ(child->reason(), EndReason::cancelled);
  canceller.join();
}

TEST(Context, SleepWithoutEndReturnsFalse) {
  auto ctx = Context::withCancel(Context::background());
  EXPECT_FALSE(ctx->sleepFor(1ms));
}

TEST(Context, ConcurrentCancelsAndChildrenAreSafe) {
  // Children made, cancelled and destroyed while other threads cancel the root:
  // every child that exists when the root ends must end too.
  for (int round = 0; round < 50; ++round) {
    auto root = Context::withCancel(Context::background());
    std::atomic<bool> go{false};
    std::atomic<int> unended{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          auto child = Context::withTimeout(root, 1h);
          if (i % 7 == 0) child->cancel();
        }
        root->cancel();
        auto late = Context::withCancel(root);
        if (!late->done()) ++unended;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(unended, 0);
    EXPECT_EQ(root->reason(), EndReason::cancelled);
  }
}

TEST(Context, WatchesAreCalledOnceOnCancelAndNeverAfterRemoval) {
  auto root = Context::withCancel(Context::background());
  auto child = Context::withTimeout(root, 1h);
  std::atomic<int> woken{0};
  std::atomic<int> removedWoken{0};
  const auto watch = child->watchEnd([&] { ++woken; });
  { const auto removed = child->watchEnd([&] { ++removedWoken; }); }
  root->cancel();
  root->cancel();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(removedWoken, 0);
  // On a context that has already ended, the watch fires at once.
  int late = 0;
  const auto lateWatch = child->watchEnd([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, WatchesSurviveRacingRemovalAndCancel) {
  for (int round = 0; round < 200; ++round) {
    auto ctx = Context::withCancel(Context::background());
    std::atomic<int> calls{0};
    std::thread canceller([&] { ctx->cancel(); });
    for (int i = 0; i < 20; ++i) {
      const auto watch = ctx->watchEnd([&] { ++calls; });
    }
    canceller.join();
    EXPECT_LE(calls, 20);
  }
}

}  // namespace
}  // namespace zcb
