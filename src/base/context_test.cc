/*
 * Checks how a context ends and who learns of it: descendants, callbacks and blocked waiters. The
 * tests build small trees from Context::Background(), end a node by cancel or deadline, then read
 * Done, Err, Wait and Deadline. The first error a context records is expected to stay. Tests on
 * the real clock pair short timeouts with much longer wait limits; the last three use a FakeClock,
 * whose time moves only through Advance.
 */
#include "src/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "src/base/clock.h"
#include "src/base/deadline.h"
#include "src/testing/fake_clock.h"

namespace quorvane::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  // Wait returns false when its own time runs out first, so a short limit is enough here.
  EXPECT_FALSE(bg.Wait(milliseconds(1)));
  bool ran = false;
  CancelCallback cb = bg.OnCancel([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  // The cancelled node has a parent above, a grandchild below and a sibling beside it, so one call
  // shows every direction.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  cancel_parent();  // Idempotent.
  EXPECT_TRUE(sibling.Done());
  // With no time to block, the true result has to come from the state already recorded.
  EXPECT_TRUE(parent.Wait(seconds(0)));
}

TEST(ContextTest, ChildOfDoneParentStartsDone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // The child's own 10 seconds never matter: it takes over the parent's error, so ErrCanceled is
  // expected and not ErrDeadlineExceeded.
  auto [child, cancel_child] = WithTimeout(parent, seconds(10));
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
}

TEST(ContextTest, DeadlinesFireOnTheirOwn) {
  // Nobody polls this context: the timer must cancel it and run callbacks.
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(20));
  std::promise<void> fired;
  // A second run would make set_value throw, so this also guards against double firing. If the 20
  // ms have already passed, the callback runs at registration and the promise is still fulfilled.
  CancelCallback cb = ctx.OnCancel([&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(seconds(10)),
            std::future_status::ready);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  cancel();  // After the deadline the cancel does not change the error.
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, TimeLeftIsCappedAndNeverNegative) {
  using std::chrono::hours;
  EXPECT_EQ(TimeLeft(Context::Background(), milliseconds(1500)),
            milliseconds(1500));
  auto [past, cancel_past] =
      WithDeadline(Context::Background(),
                   std::chrono::steady_clock::now() - seconds(1));
  // The deadline lies one second back, so about -1000 ms remain and the result is raised to 0.
  EXPECT_EQ(TimeLeft(past, milliseconds(1500)), milliseconds(0));
  auto [far, cancel_far] = WithTimeout(Context::Background(), hours(1));
  EXPECT_EQ(TimeLeft(far, milliseconds(1500)), milliseconds(1500));
  // The cap of two hours is above the time left, so the true remainder comes back. The lower bound
  // of 50 minutes leaves room for a slow run, and rounding up cannot pass one hour because an hour
  // is a whole number of milliseconds.
  const milliseconds left = TimeLeft(far, hours(2));
  EXPECT_GT(left, std::chrono::minutes(50));
  EXPECT_LE(left, hours(1));
}

TEST(ContextTest, DeadlineCases) {
  // Read once so that the exact deadline now + 60 s can be compared below.
  const auto now = std::chrono::steady_clock::now();
  {
    SCOPED_TRACE("passed deadline is done at once");
    auto [ctx, cancel] = WithDeadline(Context::Background(), now - seconds(1));
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  }
  {
    SCOPED_TRACE("earlier parent deadline is inherited");
    auto [parent, cancel_parent] =
        WithTimeout(Context::Background(), milliseconds(30));
    auto [child, cancel_child] = WithTimeout(parent, seconds(3600));
    EXPECT_EQ(child.Deadline(), parent.Deadline());
    // The child asked for 3600 s but ends with its parent after about 30 ms, well inside this
    // limit.
    EXPECT_TRUE(child.Wait(seconds(10)));
    EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  }
  {
    SCOPED_TRACE("later parent deadline is not");
    auto [parent, cancel_parent] =
        WithTimeout(Context::Background(), seconds(3600));
    auto [child, cancel_child] = WithDeadline(parent, now + seconds(60));
    EXPECT_EQ(child.Deadline(), now + seconds(60));
    EXPECT_FALSE(child.Wait(milliseconds(1)));
    // The child's own deadline is still about a minute away, so ErrCanceled can only have come
    // from the parent.
    cancel_parent();
    EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  }
  {
    SCOPED_TRACE("huge timeouts saturate");
    // Adding the largest duration to the current time would overflow. A sum that wrapped into the
    // past would make the context done at once, which the two checks below rule out.
    auto [ctx, cancel] =
        WithTimeout(Context::Background(), Context::Duration::max());
    EXPECT_FALSE(ctx.Done());
    EXPECT_FALSE(ctx.Wait(milliseconds(1)));
  }
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread holds its own copy of the cancel handle. Being declared after ctx, the jthread is
  // joined before ctx and cancel are destroyed.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(10));
    cancel();
  });
  EXPECT_TRUE(ctx.Wait(seconds(30)));
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
}

TEST(ContextTest, CallbacksRunOnceAndCanBeUnregistered) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Atomic because the callback runs on whichever of the racing threads cancels first.
  std::atomic<int> runs{0}, removed_runs{0};
  CancelCallback kept = ctx.OnCancel([&] { ++runs; });
  CancelCallback removed = ctx.OnCancel([&] { ++removed_runs; });
  removed.Reset();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([cancel = cancel] { cancel(); });
  // Destroying a jthread joins it, so the counts read below are final.
  threads.clear();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(removed_runs.load(), 0);
  // Registered after cancellation: runs at once on this thread.
  bool late = false;
  CancelCallback after = ctx.OnCancel([&] { late = true; });
  EXPECT_TRUE(late);
}

// Children dropped or cancelled before their parent detach from it; ASan
// reports any callback left pointing at a destroyed child.
TEST(ContextTest, ChildrenDetachUnderConcurrency) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  std::atomic<int> child_callbacks{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread copies the parent handles but shares the counter by reference; the counter
    // outlives the threads because they are joined before the test ends.
    threads.emplace_back([&, t, parent = parent,
                          cancel_parent = cancel_parent] {
      for (int i = 0; i < 300; ++i) {
        // Timeouts cycle through 0, 1 and 2 ms, so some children start out done while others
        // expire around the time they are cancelled or dropped.
        auto [child, cancel_child] = WithTimeout(parent, milliseconds(i % 3));
        CancelCallback cb = child.OnCancel([&] { ++child_callbacks; });
        if (i % 2 == 0) cancel_child();
        // Halfway through, one thread ends the shared parent while the others are still attaching
        // and detaching children. Children made later start done, and their callbacks run at
        // registration.
        if (i == 150 && t == 0) cancel_parent();
      }
    });
  }
  threads.clear();
  EXPECT_TRUE(parent.Done());
  // At most once per child; the cancelled half surely ran.
  EXPECT_LE(child_callbacks.load(), 4 * 300);
  // Even values of i cancel explicitly, 150 of 300 per thread, which gives at least 600 runs. An
  // odd child may be dropped before its timer fires, so it is not counted on.
  EXPECT_GE(child_callbacks.load(), 4 * 150);
}

// Deadlines on a fake clock move only with it: no sleeping in tests that
// exercise timeouts.
TEST(ContextTest, DeadlineOnAFakeClockFiresWhenTimeIsMoved) {
  testing::FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(30), clock);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The fake clock stands still between the two reads, so the comparison can be exact.
  EXPECT_EQ(*ctx.Deadline(), clock.MonoNow() + seconds(30));
  std::atomic<int> fired{0};
  CancelCallback on_cancel = ctx.OnCancel([&] { ++fired; });
  // A child with a later deadline on the same clock inherits the earlier.
  auto [child, cancel_child] = WithTimeout(ctx, seconds(60), clock);
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());

  clock.Advance(seconds(29));
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Wait(milliseconds(1)));
  EXPECT_EQ(fired.load(), 0);

  // 29 + 1 lands exactly on the 30 s deadline, so reaching it counts as expiry; passing it is not
  // required.
  clock.Advance(seconds(1));
  EXPECT_EQ(fired.load(), 1);  // Ran on the advancing thread.
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  cancel();
  cancel_child();
}

TEST(ContextTest, FakeDeadlineWakesAWaiterAndCancelUnschedules) {
  testing::FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(5), clock);
  // Advance may run before or after this thread enters Wait, and Wait must return true either way.
  std::thread waiter([ctx = ctx] { EXPECT_TRUE(ctx.Wait(seconds(60))); });
  clock.Advance(seconds(5));
  waiter.join();

  // Cancelled before its deadline: moving time later changes nothing.
  auto [early, cancel_early] =
      WithTimeout(Context::Background(), seconds(5), clock);
  cancel_early();
  clock.Advance(seconds(10));
  EXPECT_TRUE(Is(early.Err(), ErrCanceled));
  cancel();
}

// A context whose handles are all gone leaves no call behind on the clock.
TEST(ContextTest, DroppedContextUnschedulesItsDeadline) {
  // Declared outside the block so that the clock outlives the context and can still be advanced.
  testing::FakeClock clock;
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(5), clock);
  }
  clock.Advance(seconds(10));  // Would touch freed memory under ASan.
}

}  // namespace
}  // namespace quorvane::base
