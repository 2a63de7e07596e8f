// The core's event loops: one epoll set per loop thread, a small fixed pool of them per
// instance, never a thread per connection.
//
//   LoopPool pool(2);                       // two threads, started at once
//   Loop& l = pool.Next();                  // round robin
//   l.Post([] { ... });                     // any thread; runs on l's thread
//   l.Watch(fd, EPOLLIN, &handler);         // loop thread only
//   auto id = l.AddTimer(5s, [] { ... });   // loop thread only
//   pool.Stop();                            // runs what is queued, then joins every thread
//
// Ownership: a Loop's thread is started and joined by its LoopPool. Everything watched
// or timed on a loop is touched only on that loop's thread. Post after Stop drops the
// task (destroyed on the posting thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/unique_fd.h"

namespace ruvo::proxycore {

class FdHandler {
 public:
  virtual ~FdHandler() = default;
  // The epoll events that became ready for the watched descriptor.
  virtual void OnFdEvents(std::uint32_t events) = 0;
};

class Loop {
 public:
  using WatchId = std::uint64_t;
  using TimerId = std::uint64_t;

  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Queues `fn` for the loop thread; false (and `fn` dropped) once the loop has stopped.
  bool Post(std::function<void()> fn);
  bool InLoop() const { return std::this_thread::get_id() == thread_id_.load(); }

  // Loop thread only. Watch registers `fd` (level-triggered) and returns the id for
  // Modify and Unwatch; after Unwatch no event reaches the handler, even one already
  // collected in the same round.
  WatchId Watch(int fd, std::uint32_t events, FdHandler* h);
  void Modify(WatchId id, std::uint32_t events);
  void Unwatch(WatchId id);

  TimerId AddTimer(Duration after, std::function<void()> fn);
  void CancelTimer(TimerId id);

  // Runs the loop on the calling thread until Stop.
  void Run();
  // Any thread: ends Run after the tasks already queued have run.
  void Stop();

 private:
  void wake();
  void runPosted();
  int nextTimeoutMs();
  void runTimers();

  UniqueFd epfd_;
  UniqueFd wakefd_;
  std::atomic<std::thread::id> thread_id_{};

  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
  bool stopping_ = false;
  bool stopped_ = false;

  struct Watched {
    int fd;
    FdHandler* h;
  };
  WatchId next_watch_ = 1;
  std::unordered_map<WatchId, Watched> watches_;

  using Clk = std::chrono::steady_clock;
  TimerId next_timer_ = 1;
  std::multimap<Clk::time_point, TimerId> timer_order_;
  std::unordered_map<TimerId, std::pair<Clk::time_point, std::function<void()>>> timers_;
};

class LoopPool {
 public:
  // Starts `threads` loops (at least one).
  explicit LoopPool(unsigned threads);
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  Loop& Next();
  std::size_t Size() const { return loops_.size(); }
  Loop& At(std::size_t i) { return *loops_[i]; }
  // A handle that stays valid after the pool is gone (Post then does nothing).
  std::shared_ptr<Loop> Share(std::size_t i) { return loops_[i]; }
  std::size_t NextIndex() { return next_.fetch_add(1) % loops_.size(); }
  // Stops every loop and joins its thread; safe to call again.
  void Stop();

 private:
  std::vector<std::shared_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::once_flag stopped_;
};

}  // namespace ruvo::proxycore
