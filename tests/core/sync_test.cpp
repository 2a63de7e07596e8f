#include <gtest/gtest.h>

#include <atomic>

#include "core/queue.h"
#include "core/task.h"

namespace ruvo {
namespace {

TEST(Signal, CloseOnceSubscribersAndWaitAny) {
  Signal a, b;
  int calls = 0;
  auto id = a.Subscribe([&] { calls++; });
  auto gone = a.Subscribe([&] { calls += 100; });
  a.Unsubscribe(gone);
  EXPECT_TRUE(a.Close());
  EXPECT_FALSE(a.Close());
  EXPECT_EQ(calls, 1);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(a.Subscribe([&] { calls++; }), 0u);  // already closed: runs at once
  EXPECT_EQ(calls, 2);

  EXPECT_EQ(WaitAny({b, a}), 1);
  Signal c, d;
  EXPECT_EQ(WaitAny({c, d}, 10ms), -1);
  Task t = Go([d] { d.Close(); });
  EXPECT_EQ(WaitAny({c, d}), 1);
  t.Join();
}

TEST(BoundedQueue, OfferNeverBlocksAndCloseDrains) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));  // full: missed, not blocked
  EXPECT_EQ(*q.Pop(), 1);
  q.Close();
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(*q.Pop(), 2);
  EXPECT_FALSE(q.Pop().has_value());
  EXPECT_FALSE(q.PopFor(1ms).has_value());
}

TEST(BoundedQueue, PopWakesOnContextAndProducer) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = WithCancel(Background());
  Task t = Go([&q, ctx = ctx] { EXPECT_FALSE(q.Pop(ctx).has_value()); });
  cancel();
  t.Join();

  Task p = Go([&q] { q.Push(Background(), 5); });
  EXPECT_EQ(*q.Pop(Background()), 5);
  p.Join();
}

TEST(Task, JoinDoneAndWaitGroup) {
  std::atomic<int> n{0};
  WaitGroup wg;
  std::vector<Task> ts;
  for (int i = 0; i < 4; ++i) {
    wg.Add(1);
    ts.push_back(Go([&] {
      n++;
      wg.Done();
    }));
  }
  EXPECT_TRUE(wg.WaitFor(5s));
  for (auto& t : ts) {
    t.Join();
    t.Join();
    EXPECT_TRUE(t.Done().IsClosed());
  }
  EXPECT_EQ(n.load(), 4);
  WaitGroup stuck;
  stuck.Add(1);
  EXPECT_FALSE(stuck.WaitFor(1ms));
  EXPECT_TRUE(Task().Done().IsClosed());
}

}  // namespace
}  // namespace ruvo

namespace ruvo {
namespace {

// The last Done may race with the waiter destroying the group it owns.
TEST(WaitGroup, OwnerMayDestroyRightAfterWait) {
  for (int i = 0; i < 200; ++i) {
    auto wg = std::make_unique<WaitGroup>();
    wg->Add(1);
    WaitGroup* raw = wg.get();
    Task t = Go([raw] { raw->Done(); });
    wg->Wait();
    wg.reset();
    t.Join();
  }
}

}  // namespace
}  // namespace ruvo

namespace ruvo {
namespace {

// After Unsubscribe returns, a callback started by a concurrent Close has finished, so
// the subscriber may free what the callback touches.
TEST(Signal, UnsubscribeWaitsForARunningCallback) {
  for (int i = 0; i < 100; ++i) {
    Signal s;
    auto flag = std::make_unique<std::atomic<int>>(0);
    std::atomic<int>* raw = flag.get();
    auto id = s.Subscribe([raw] {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      raw->store(1);
    });
    Task closer = Go([s] { s.Close(); });
    s.Unsubscribe(id);
    flag.reset();  // must not be touched by the callback any more
    closer.Join();
  }
  // A callback may unsubscribe from its own signal without waiting for itself.
  Signal self;
  Signal::SubscriptionId myId = 0;
  std::atomic<bool> ran{false};
  myId = self.Subscribe([&] {
    self.Unsubscribe(myId);
    ran = true;
  });
  self.Close();
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace ruvo
