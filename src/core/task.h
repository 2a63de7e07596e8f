// Background tasks and wait groups.
//
//   Task t = Go([] { loop(); });      // runs on its own thread
//   t.Done().WaitFor(3s);             // closed when the function returned
//   t.Join();                         // idempotent, from any thread but its own
//
//   WaitGroup reports;
//   reports.Add(1); Go([&] { send(); reports.Done(); });
//   reports.WaitFor(5s);              // true when the count reached zero
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/signal.h"

namespace ruvo {

class Task {
 public:
  Task() = default;
  Signal Done() const;
  // Waits for the function to return and releases its thread. Calling it from the task
  // itself, or on an empty Task, returns at once.
  void Join() const;
  bool Valid() const { return st_ != nullptr; }

 private:
  friend Task Go(std::function<void()> fn);
  struct State;
  std::shared_ptr<State> st_;
};

// Starts `fn` on a new thread. A task nobody joins is detached when its last handle goes.
Task Go(std::function<void()> fn);

class WaitGroup {
 public:
  void Add(int n);
  void Done() { Add(-1); }
  void Wait();
  // Real-time wait; true when the count is zero.
  bool WaitFor(Duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
};

}  // namespace ruvo
