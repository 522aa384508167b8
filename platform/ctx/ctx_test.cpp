/*
 * Checks how cancellation travels through a tree of contexts and reaches the stop tokens taken
 * from them. The tests derive contexts from Background, take tokens before, after or during a
 * cancel, and compare Err with what the tokens report. Counters incremented by stop callbacks show
 * that a token is stopped once, however often or from wherever the cancel comes. Other tests cover
 * lifetimes, deadlines and an empty cancel function.
 */
#include "platform/ctx/ctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The value is a shared_ptr so that a test can watch through a weak_ptr when the context holding
// it is destroyed.
inline const ctx::Key<std::shared_ptr<int>> kHeld{"held"};

TEST(Cancel, ATokenAskedForAfterTheCancelIsStopped) {
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  EXPECT_FALSE(c.Err());
  cancel();
  EXPECT_EQ(c.Err(), ctx::Canceled);
  std::stop_token t = c.StopToken();
  EXPECT_TRUE(t.stop_possible());
  EXPECT_TRUE(t.stop_requested());
  int ran = 0;
  std::stop_callback cb(t, [&] { ran++; });
  EXPECT_EQ(ran, 1);  // registered on a stopped token: runs at once
}

// The callback calls back into the context that is being cancelled. This would hang if cancel ran
// callbacks while holding a lock that StopToken or Err also takes.
TEST(Cancel, CallbacksRunOnceAndMayAskTheContextAgain) {
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  int ran = 0;
  bool stopped_inside = false;
  ctx::Context seen = c;
  std::stop_callback cb(c.StopToken(), [&] {
    ran++;
    stopped_inside = seen.StopToken().stop_requested() && seen.Err() == ctx::Canceled;
  });
  EXPECT_EQ(ran, 0);
  cancel();
  cancel();
  ctx::CancelFunc copy = cancel;
  copy();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(stopped_inside);
}

TEST(Cancel, ReachesLinkedChildrenOnlyDownwards) {
  auto [parent, cancel_parent] = ctx::Context::Background().WithCancel();
  auto [linked, cancel_linked] = parent.WithCancel();
  auto [unlinked, cancel_unlinked] = parent.WithCancelUnlinked();
  // An hour is far longer than the test runs, so only an explicit cancel can end this context.
  auto [grandchild, cancel_grandchild] = linked.WithTimeout(core::Hour);
  int linked_ran = 0, grandchild_ran = 0;
  std::stop_callback a(linked.StopToken(), [&] { linked_ran++; });
  std::stop_callback b(grandchild.StopToken(), [&] { grandchild_ran++; });

  cancel_linked();  // a child's cancel leaves its parent
  EXPECT_FALSE(parent.Err());
  EXPECT_EQ(grandchild.Err(), ctx::Canceled);
  EXPECT_EQ(grandchild_ran, 1);

  // Created after its sibling was cancelled, to show that the parent still passes its own cancel
  // on to new children.
  auto [second, cancel_second] = parent.WithCancel();
  cancel_parent();
  EXPECT_EQ(parent.Err(), ctx::Canceled);
  EXPECT_EQ(second.Err(), ctx::Canceled);
  EXPECT_TRUE(second.StopToken().stop_requested());
  EXPECT_FALSE(unlinked.Err());  // its maker ends it
  EXPECT_FALSE(unlinked.StopToken().stop_requested());
  cancel_unlinked();
  EXPECT_EQ(unlinked.Err(), ctx::Canceled);
  // Still 1 after the parent's cancel, which also reaches a context that was stopped before.
  EXPECT_EQ(linked_ran, 1);
  EXPECT_EQ(grandchild_ran, 1);
  cancel_second();
  cancel_grandchild();
}

TEST(Cancel, AKeptCancelHoldsNeitherTheContextNorItsParentButStillStopsItsTokens) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  ctx::CancelFunc cancel;
  std::stop_token token;
  {
    // Moving held in leaves no strong reference in the test itself, so watch expires exactly when
    // the last context lets go of the value.
    ctx::Context parent = ctx::Context::Background().WithValue(kHeld, std::move(held));
    auto [c, cf] = parent.WithCancel();
    ASSERT_NE(c.Value(kHeld), nullptr);
    token = c.StopToken();
    cancel = cf;
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(token.stop_requested());
  cancel();
  EXPECT_TRUE(token.stop_requested());
}

TEST(Cancel, AnEmptyCancelDoesNothing) {
  ctx::CancelFunc none;
  EXPECT_FALSE(none);
  none();
  ctx::CancelFunc cleared = ctx::Context::Background().WithCancel().second;
  EXPECT_TRUE(cleared);
  cleared = nullptr;
  EXPECT_FALSE(cleared);
}

TEST(Cancel, DeadlineIsTheNearerOfTheParentsAndItsOwn) {
  auto [parent, cancel_parent] = ctx::Context::Background().WithTimeout(core::Hour);
  // Asks for two hours under a parent that has one, so the parent's deadline is the one it must
  // report.
  auto [later, cancel_later] = parent.WithTimeout(2 * core::Hour);
  auto [past, cancel_past] = parent.WithDeadline(core::Now().Add(-core::Second));
  ASSERT_TRUE(parent.Deadline() && later.Deadline() && past.Deadline());
  EXPECT_EQ(later.Deadline()->UnixNano(), parent.Deadline()->UnixNano());
  EXPECT_EQ(past.Err(), ctx::DeadlineExceeded);
  EXPECT_FALSE(parent.Err());
  cancel_past();
  // The explicit cancel replaces the passed deadline as the reported reason.
  EXPECT_EQ(past.Err(), ctx::Canceled);
  cancel_later();
  cancel_parent();
}

// Tokens asked for on many threads while another cancels: each is stopped once the cancel has
// returned, and each callback ran exactly once, whichever came first.
TEST(Cancel, TokensAskedForWhileItCancelsAreAllStopped) {
  for (int round = 0; round < 200; round++) {
    auto [c, cancel] = ctx::Context::Background().WithCancel();
    constexpr int kThreads = 4;
    std::atomic<int> ran{0};
    std::atomic<bool> go{false};
    // Sized before the threads start, so each thread writes its own slot and the vector never
    // reallocates under them.
    std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> cbs(kThreads);
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; i++)
      ts.emplace_back([&, i, c = c] {
        while (!go.load()) std::this_thread::yield();
        cbs[i] = std::make_unique<std::stop_callback<std::function<void()>>>(c.StopToken(),
                                                                             std::function<void()>([&] { ran++; }));
      });
    // Opening the gate right before the cancel lets registrations land on either side of it. Late
    // ones run their callback inside the constructor, on their own thread, hence the atomic
    // counter.
    go.store(true);
    cancel();
    for (auto& t : ts) t.join();
    EXPECT_TRUE(c.StopToken().stop_requested());
    ASSERT_EQ(ran.load(), kThreads) << "round " << round;
  }
}

}  // namespace
