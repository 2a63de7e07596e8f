// Close-once signals: a one-way "done" flag that any number of threads can wait on,
// poll, or subscribe to. Copies share one state.
//
//   Signal done;
//   std::thread t([done] { work(); done.Close(); });
//   done.WaitFor(std::chrono::seconds(5));   // true once closed
//   int which = WaitAny({a, b}, 2s);          // index of the first closed, -1 on time-out
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ruvo {

class Signal {
 public:
  using Callback = std::function<void()>;
  using SubscriptionId = std::uint64_t;

  Signal();

  // Closes the signal; true on the first call, false afterwards. Subscribers run on the
  // closing thread, outside the signal's lock.
  bool Close() const;
  bool IsClosed() const;

  void Wait() const;
  // Waits at most `d` of real time; true when the signal closed.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Runs `cb` once when the signal closes; at once (on this thread) if it already has.
  // Returns 0 in that case, else an id for Unsubscribe.
  SubscriptionId Subscribe(Callback cb) const;
  // Removes a subscription. When the signal is closing on another thread, waits until
  // its callbacks have returned, so that after Unsubscribe no callback still runs and the
  // subscriber may free what its callback uses. Never call it holding a lock that a
  // callback of this signal takes.
  void Unsubscribe(SubscriptionId id) const;

  bool SameAs(const Signal& o) const { return st_ == o.st_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    bool callbacksDone = false;    // Close has run every callback
    std::thread::id closer;        // the thread running them
    SubscriptionId next = 1;
    std::map<SubscriptionId, Callback> subs;
  };
  std::shared_ptr<State> st_;
};

// A signal that is already closed.
Signal ClosedSignal();

// Waits until one of the signals closes. Returns its index, or -1 when `timeout`
// (real time) passes first. No timeout waits for ever.
int WaitAny(const std::vector<Signal>& signals,
            std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

}  // namespace ruvo
