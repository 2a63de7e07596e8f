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

namespace ruvo {
namespace {

// The group waits for every job, including jobs that jobs start while it waits, and
// refuses new ones once closed.
TEST(TaskGroup, WaitsForNestedJobsAndRefusesAfterClose) {
  std::atomic<int> ran{0};
  TaskGroup g;
  Signal release;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(g.Go([&] {
      release.Wait();
      ran++;
      g.Go([&] { ran++; });  // started while the owner waits
    }));
  EXPECT_EQ(g.Running(), 3u);
  Task closer = Go([&] { g.Close(); });
  EXPECT_FALSE(closer.Done().WaitFor(20ms));  // held by the jobs
  release.Close();
  closer.Join();
  // Jobs that started before the close counted; a nested start after it was refused
  // or ran, and either way nothing is left running.
  EXPECT_GE(ran.load(), 3);
  EXPECT_EQ(g.Running(), 0u);
  bool late = false;
  EXPECT_FALSE(g.Go([&] { late = true; }));
  EXPECT_FALSE(late);
}

// A job that drops the last reference to its group's owner destroys the group on the
// group's own thread: the other jobs are still waited for, and nothing crashes.
TEST(TaskGroup, OwnerDestroyedFromItsOwnJob) {
  struct Owner {
    struct Tail {
      Signal gone;
      ~Tail() { gone.Close(); }
    } tail;  // destroyed last, after the group has waited
    std::atomic<int>* finished = nullptr;
    TaskGroup bg;
  };
  std::atomic<int> finished{0};
  Signal other, gone, go;
  {
    auto owner = std::make_shared<Owner>();
    owner->finished = &finished;
    gone = owner->tail.gone;
    owner->bg.Go([o = owner.get(), other] {
      other.Wait();
      o->finished->fetch_add(1);
    });
    owner->bg.Go([keep = owner, go] { go.Wait(); });
  }
  go.Close();     // the second job now holds the last reference and drops it
  other.Close();  // lets the first job end, which the group's destructor waits for
  // The second job's end destroys the owner; its group waits for the first job.
  ASSERT_TRUE(gone.WaitFor(10s));
  EXPECT_EQ(finished.load(), 1);
}

// Dropping the last handle of a task joins it; the task's captures are released first.
TEST(Task, LastHandleJoins) {
  std::atomic<bool> done{false};
  Signal entered, release;
  // Another thread lets the task finish once it runs; the scope's end must wait for it.
  Task releaser = Go([entered, release] {
    entered.Wait();
    release.Close();
  });
  {
    Task t = Go([&] {
      entered.Close();
      release.Wait();
      done = true;
    });
  }
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace ruvo
