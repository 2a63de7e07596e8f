// Background work with an owner: single tasks, task groups and wait groups.
//
//   Task t = Go([] { loop(); });      // runs on its own thread
//   t.Done().WaitFor(3s);             // closed when the function returned
//   t.Join();                         // idempotent, from any thread but its own
//
//   TaskGroup bg;                     // owns fire-and-forget jobs of one component
//   bg.Go([self] { self->report(); });
//   bg.Close();                       // refuses new jobs and waits for every one started
//
//   WaitGroup reports;
//   reports.Add(1); bg.Go([&] { send(); reports.Done(); });
//   reports.WaitFor(5s);              // true when the count reached zero
//
// Nothing here detaches a thread: whoever starts work holds a handle or a group that
// waits for it. Dropping the last handle of a Task joins its thread, so a Task kept only
// as a temporary runs to completion before the statement ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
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

// Starts `fn` on a new thread. The last handle to go joins it (see above); a task that
// drops its own last handle from inside hands its thread to a process-wide joiner.
[[nodiscard]] Task Go(std::function<void()> fn);

// Owns a component's background jobs. Each Go starts a thread the group keeps; Wait
// returns once every job started so far (and every job those start) has returned. A job
// that waits on its own group waits for the others only. Finished threads are released
// as new jobs start, so a long-lived group does not grow.
class TaskGroup {
 public:
  TaskGroup();
  // Closes the group. Run from one of its own jobs (the job dropped the last reference
  // to the group's owner), it waits for the others and hands its own thread on.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn`; false (and `fn` is dropped unrun) once the group is closed.
  bool Go(std::function<void()> fn);
  void Wait();
  // Waits at most `d` (real time); true when every job has returned.
  bool WaitFor(Duration d);
  // Refuses new jobs from now on, then waits.
  void Close();
  // Refuses new jobs, then waits at most `d`; true when every job has returned. Jobs
  // still running after a false return are waited for by the destructor.
  bool CloseFor(Duration d);
  // Jobs started and not yet returned.
  std::size_t Running() const;

 private:
  struct State;
  // Shared with the jobs: a job may outlive the group object when it destroys the
  // group's owner itself.
  std::shared_ptr<State> st_;
};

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
