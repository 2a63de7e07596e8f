#include <gtest/gtest.h>

#include <atomic>

#include "core/context.h"
#include "core/task.h"

namespace ruvo {
namespace {

TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grand, cancelGrand] = WithTimeout(child, std::chrono::hours(1));
  cancelChild();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grand.Done().WaitFor(1s));
  EXPECT_TRUE(Is(*grand.Err(), ErrCanceled));
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(parent.Err());
  cancelParent();
  cancelParent();  // harmless
  EXPECT_EQ(parent.Err()->Message(), "context canceled");
}

TEST(Context, DeadlineOnRealAndManualClocks) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(ctx.Done().WaitFor(5s));
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");

  ManualClock clock;
  auto [mctx, mcancel] = WithTimeout(Background(), 30s, clock);
  EXPECT_EQ(*mctx.Remaining(clock), 30s);
  clock.Advance(29s);
  EXPECT_FALSE(mctx.IsDone());
  clock.Advance(1s);
  EXPECT_TRUE(mctx.IsDone());
  EXPECT_TRUE(Is(*mctx.Err(), ErrDeadlineExceeded));

  // A child cannot outlive its parent's deadline.
  auto [late, lc] = WithTimeout(ctx, std::chrono::hours(1));
  EXPECT_TRUE(late.IsDone());
}

TEST(Context, ValuesAndWithoutCancel) {
  static const ContextKey kFlag{"flag"};
  static const ContextKey kOther{"other"};
  auto [base, cancel] = WithCancel(Background());
  Context v = WithValue(base, kFlag, true);
  auto [child, cc] = WithCancel(v);
  ASSERT_NE(child.Value<bool>(kFlag), nullptr);
  EXPECT_TRUE(*child.Value<bool>(kFlag));
  EXPECT_EQ(child.Value<int>(kFlag), nullptr);  // wrong type
  EXPECT_EQ(child.Value<bool>(kOther), nullptr);
  Context detached = WithoutCancel(child);
  cancel();
  EXPECT_TRUE(child.IsDone());
  EXPECT_FALSE(detached.IsDone());
  EXPECT_TRUE(*detached.Value<bool>(kFlag));
}

TEST(Context, CancelCauseAndConcurrentCancel) {
  const Error cause = Error::New("стоп");
  auto [ctx, cancel] = WithCancelCause(Background());
  cancel(cause);
  EXPECT_TRUE(Is(*ctx.Err(), cause));

  auto [c2, cancel2] = WithCancel(Background());
  std::vector<Task> ts;
  for (int i = 0; i < 8; ++i) ts.push_back(Go([&, cancel2 = cancel2] { cancel2(); }));
  for (auto& t : ts) t.Join();
  EXPECT_TRUE(c2.IsDone());
}

TEST(Clock, ManualTimersFireInOrderAndStop) {
  ManualClock clock;
  std::vector<int> fired;
  clock.AfterFunc(2s, [&] { fired.push_back(2); });
  clock.AfterFunc(1s, [&] { fired.push_back(1); });
  Timer t3 = clock.AfterFunc(3s, [&] { fired.push_back(3); });
  EXPECT_TRUE(t3.Stop());
  EXPECT_FALSE(t3.Stop());
  clock.Advance(5s);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Clock, SleepReturnsContextErrorAndAutoAdvance) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  Task t = Go([&, ctx = ctx] {
    auto st = clock.Sleep(ctx, std::chrono::hours(1));
    EXPECT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrCanceled));
  });
  cancel();
  t.Join();
  clock.SetAutoAdvance(true);
  Time before = clock.Now();
  EXPECT_TRUE(clock.Sleep(Background(), 90s));
  EXPECT_EQ(clock.Now() - before, 90s);

  auto [c2, cancel2] = WithCancel(Background());
  EXPECT_TRUE(SystemClockRef().Sleep(c2, 1ms));
  cancel2();
  EXPECT_FALSE(SystemClockRef().Sleep(c2, 10s));
}

TEST(Clock, SystemAfterFuncRunsAndStops) {
  std::atomic<int> n{0};
  Signal s;
  SystemClockRef().AfterFunc(5ms, [&] {
    n++;
    s.Close();
  });
  Timer never = SystemClockRef().AfterFunc(std::chrono::hours(1), [&] { n += 100; });
  EXPECT_TRUE(s.WaitFor(5s));
  EXPECT_TRUE(never.Stop());
  EXPECT_EQ(n.load(), 1);
}

// Timer handles and contexts may outlive the manual clock they were armed on (a job
// releasing its context after a test's clock is gone): stopping them then is harmless.
TEST(Clock, HandlesOutliveTheManualClock) {
  Timer t;
  std::optional<Context> ctx;
  CancelFunc cancel;
  {
    ManualClock clock;
    t = clock.AfterFunc(1s, [] {});
    auto [c, cf] = WithTimeout(Background(), 1s, clock);
    ctx = c;
    cancel = cf;
  }
  EXPECT_FALSE(t.Stop());
  cancel();
  ctx.reset();  // the context's own timer is stopped in its destructor
}

// Actions of the system clock run on a pool: one that blocks does not hold up another.
TEST(Clock, SystemActionsDoNotWaitForABlockedOne) {
  // A worker that has run an action before and now waits idle, then two actions due at
  // nearly the same instant (the timer thread hands both out in one pass, before the idle
  // worker wakes), the first of which blocks.
  Signal warm;
  SystemClockRef().AfterFunc(0ms, [warm] { warm.Close(); });
  ASSERT_TRUE(warm.WaitFor(10s));
  Signal release, second;
  SystemClockRef().AfterFunc(20ms, [release] { release.Wait(); });
  SystemClockRef().AfterFunc(20ms, [second] { second.Close(); });
  EXPECT_TRUE(second.WaitFor(10s));
  release.Close();
}

}  // namespace
}  // namespace ruvo

namespace ruvo {
namespace {

// Cancelling a context whose deadline is the earliest timer removes that timer while the
// timer thread waits on it; the thread must not touch the removed entry.
TEST(Context, CancelBeforeEarliestDeadline) {
  for (int i = 0; i < 50; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::hours(1) - std::chrono::seconds(i));
    cancel();
    EXPECT_TRUE(ctx.IsDone());
  }
  auto [late, lc] = WithTimeout(Background(), 5ms);
  EXPECT_TRUE(late.Done().WaitFor(5s));
}

}  // namespace
}  // namespace ruvo
