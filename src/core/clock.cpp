#include "core/clock.h"

#include <condition_variable>
#include <thread>

#include "core/context.h"

namespace ruvo {
namespace {

// One background thread that fires timers in order of their steady-clock instant.
// Actions run on that thread, so they must be short; AfterFunc hands user actions
// to a thread of their own.
class TimerQueue {
 public:
  static TimerQueue& Get() {
    static TimerQueue* q = new TimerQueue();  // never destroyed: timers may fire during exit
    return *q;
  }

  std::uint64_t Add(std::chrono::steady_clock::time_point at, std::function<void()> fn) {
    std::uint64_t id;
    {
      std::lock_guard lk(mu_);
      id = next_++;
      byTime_.emplace(at, id);
      fns_.emplace(id, std::make_pair(at, std::move(fn)));
    }
    cv_.notify_one();
    return id;
  }

  bool Remove(std::uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = fns_.find(id);
    if (it == fns_.end()) return false;
    auto range = byTime_.equal_range(it->second.first);
    for (auto r = range.first; r != range.second; ++r)
      if (r->second == id) {
        byTime_.erase(r);
        break;
      }
    fns_.erase(it);
    return true;
  }

 private:
  TimerQueue() { std::thread([this] { run(); }).detach(); }

  void run() {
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
      auto fn = std::move(it->second.second);
      fns_.erase(it);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ = 1;
  std::multimap<std::chrono::steady_clock::time_point, std::uint64_t> byTime_;
  std::map<std::uint64_t, std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> fns_;
};

class SystemClock : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }

  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    auto at = std::chrono::steady_clock::now() + d;
    auto id = TimerQueue::Get().Add(at, [fn = std::move(fn)]() mutable {
      std::thread(std::move(fn)).detach();
    });
    return Timer([id] { return TimerQueue::Get().Remove(id); });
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
  auto id = TimerQueue::Get().Add(std::chrono::steady_clock::now() + d, std::move(fn));
  return Timer([id] { return TimerQueue::Get().Remove(id); });
}

ManualClock::ManualClock(Time start) : now_(start) {}

Time ManualClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

Timer ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = ++seq_;
    timers_.emplace(now_ + d, std::make_pair(id, std::move(fn)));
  }
  if (d <= Duration::zero()) fireDue();
  return Timer([this, id] {
    std::lock_guard lk(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->second.first == id) {
        timers_.erase(it);
        return true;
      }
    return false;
  });
}

Status ManualClock::Sleep(const Context& ctx, Duration d) {
  if (auto e = ctx.Err()) return Fail(*e);
  bool autoAdv;
  {
    std::lock_guard lk(mu_);
    autoAdv = auto_;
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
    std::lock_guard lk(mu_);
    now_ += d;
  }
  fireDue();
}

void ManualClock::Set(Time t) {
  {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  fireDue();
}

void ManualClock::SetAutoAdvance(bool on) {
  std::lock_guard lk(mu_);
  auto_ = on;
}

size_t ManualClock::PendingTimers() {
  std::lock_guard lk(mu_);
  return timers_.size();
}

void ManualClock::fireDue() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first > now_) return;
      fn = std::move(it->second.second);
      timers_.erase(it);
    }
    fn();
  }
}

}  // namespace ruvo
