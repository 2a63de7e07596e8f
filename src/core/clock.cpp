#include "core/clock.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "core/context.h"

namespace ruvo {
namespace {

// The process's timer service: one thread that waits for the earliest steady-clock
// instant, and a small pool of workers that run the actions due. Actions of
// AfterFunc may block for a while (an engine step engaging the firewall), so they never
// run on the timer thread itself; the pool grows on demand up to kMaxWorkers and queues
// beyond that. Context deadlines only close a signal and run on the timer thread.
//
// The service lives for the whole process and is never destroyed: timers may fire while
// the process exits, and a forked child must not try to join its parent's threads. Its
// threads hold nothing of any component; components own their timers and stop them when
// they shut down, and a stopped timer's action never runs afterwards.
class TimerService {
 public:
  static constexpr std::size_t kMaxWorkers = 4;

  static TimerService& Get() {
    static TimerService* q = new TimerService();
    return *q;
  }

  // With `onTimerThread` the action runs on the timer thread itself (short, non-blocking
  // actions only).
  std::uint64_t Add(std::chrono::steady_clock::time_point at, std::function<void()> fn, bool onTimerThread) {
    std::uint64_t id;
    {
      std::lock_guard lk(mu_);
      if (!timer_.joinable()) timer_ = std::thread([this] { runTimers(); });
      id = next_++;
      byTime_.emplace(at, id);
      fns_.emplace(id, Entry{at, std::move(fn), onTimerThread});
    }
    cv_.notify_one();
    return id;
  }

  bool Remove(std::uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = fns_.find(id);
    if (it == fns_.end()) return false;
    auto range = byTime_.equal_range(it->second.at);
    for (auto r = range.first; r != range.second; ++r)
      if (r->second == id) {
        byTime_.erase(r);
        break;
      }
    fns_.erase(it);
    return true;
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::function<void()> fn;
    bool onTimerThread;
  };

  TimerService() = default;

  void runTimers() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = byTime_.begin();
      auto now = std::chrono::steady_clock::now();
      if (first->first > now) {
        // Copy the instant: Remove may erase this node while we wait.
        const auto at = first->first;
        cv_.wait_until(lk, at);
        continue;
      }
      std::uint64_t id = first->second;
      byTime_.erase(first);
      auto it = fns_.find(id);
      Entry e = std::move(it->second);
      fns_.erase(it);
      if (e.onTimerThread) {
        lk.unlock();
        e.fn();
        e.fn = nullptr;
        lk.lock();
        continue;
      }
      ready_.push_back(std::move(e.fn));
      // A worker counted idle may not have woken yet for an action queued earlier, so
      // compare with the queue, not with zero: otherwise two actions due together can
      // both go to one idle worker, and the second waits behind the first however long
      // that one blocks.
      if (ready_.size() > idle_ && workers_.size() < kMaxWorkers) workers_.emplace_back([this] { runWorker(); });
      workCv_.notify_one();
    }
  }

  void runWorker() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      workCv_.wait(lk, [&] { return !ready_.empty(); });
      --idle_;
      auto fn = std::move(ready_.front());
      ready_.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;  // captures go before the worker takes the lock again
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;      // the timer thread: new earliest instant
  std::condition_variable workCv_;  // the workers: actions ready
  std::uint64_t next_ = 1;
  std::multimap<std::chrono::steady_clock::time_point, std::uint64_t> byTime_;
  std::map<std::uint64_t, Entry> fns_;
  std::deque<std::function<void()>> ready_;
  std::size_t idle_ = 0;
  std::thread timer_;
  std::vector<std::thread> workers_;
};

class SystemClock : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }

  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    auto at = std::chrono::steady_clock::now() + d;
    auto id = TimerService::Get().Add(at, std::move(fn), false);
    return Timer([id] { return TimerService::Get().Remove(id); });
  }

  Status Sleep(const Context& ctx, Duration d) override {
    if (d <= Duration::zero()) {
      if (auto e = ctx.Err()) return Fail(*e);
      return Ok();
    }
    if (ctx.Done().WaitFor(d)) return Fail(*ctx.Err());
    return Ok();
  }
};

}  // namespace

Status Clock::Sleep(const Context& ctx, Duration d) {
  Signal s = After(d);
  if (WaitAny({ctx.Done(), s}) == 0) return Fail(*ctx.Err());
  return Ok();
}

Signal Clock::After(Duration d) {
  Signal s;
  AfterFunc(d, [s] { s.Close(); });
  return s;
}

Clock& SystemClockRef() {
  static SystemClock* c = new SystemClock();
  return *c;
}

// Internal hook for contexts: a timer whose action runs directly on the timer thread.
Timer internalSystemTimer(Duration d, std::function<void()> fn) {
  auto id = TimerService::Get().Add(std::chrono::steady_clock::now() + d, std::move(fn), true);
  return Timer([id] { return TimerService::Get().Remove(id); });
}

struct ManualClock::State {
  std::mutex mu;
  Time now;
  bool autoAdvance = false;
  std::uint64_t seq = 0;
  std::multimap<Time, std::pair<std::uint64_t, std::function<void()>>> timers;
};

ManualClock::ManualClock(Time start) : st_(std::make_shared<State>()) { st_->now = start; }

ManualClock::~ManualClock() = default;

Time ManualClock::Now() {
  std::lock_guard lk(st_->mu);
  return st_->now;
}

Timer ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::uint64_t id;
  {
    std::lock_guard lk(st_->mu);
    id = ++st_->seq;
    st_->timers.emplace(st_->now + d, std::make_pair(id, std::move(fn)));
  }
  if (d <= Duration::zero()) fireDue();
  // The handle may outlive the clock (a context released after the test's clock is
  // gone): it holds the timer table weakly and finds nothing to stop then.
  std::weak_ptr<State> weak = st_;
  return Timer([weak, id] {
    auto st = weak.lock();
    if (!st) return false;
    std::lock_guard lk(st->mu);
    for (auto it = st->timers.begin(); it != st->timers.end(); ++it)
      if (it->second.first == id) {
        st->timers.erase(it);
        return true;
      }
    return false;
  });
}

Status ManualClock::Sleep(const Context& ctx, Duration d) {
  if (auto e = ctx.Err()) return Fail(*e);
  bool autoAdv;
  {
    std::lock_guard lk(st_->mu);
    autoAdv = st_->autoAdvance;
  }
  if (autoAdv) {
    Advance(d);
    if (auto e = ctx.Err()) return Fail(*e);
    return Ok();
  }
  return Clock::Sleep(ctx, d);
}

void ManualClock::Advance(Duration d) {
  {
    std::lock_guard lk(st_->mu);
    st_->now += d;
  }
  fireDue();
}

void ManualClock::Set(Time t) {
  {
    std::lock_guard lk(st_->mu);
    st_->now = t;
  }
  fireDue();
}

void ManualClock::SetAutoAdvance(bool on) {
  std::lock_guard lk(st_->mu);
  st_->autoAdvance = on;
}

size_t ManualClock::PendingTimers() {
  std::lock_guard lk(st_->mu);
  return st_->timers.size();
}

void ManualClock::fireDue() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(st_->mu);
      auto it = st_->timers.begin();
      if (it == st_->timers.end() || it->first > st_->now) return;
      fn = std::move(it->second.second);
      st_->timers.erase(it);
    }
    fn();
  }
}

}  // namespace ruvo
