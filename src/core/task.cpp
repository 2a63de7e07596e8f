#include "core/task.h"

#include <vector>

namespace ruvo {
namespace {

// Joins threads whose last Task handle was dropped by the task itself, which cannot
// join its own thread. One thread, started on first use and kept for the life of the
// process; each thread handed to it has already finished its work or is about to.
class Joiner {
 public:
  static Joiner& Get() {
    static Joiner* j = new Joiner();  // lives for the process: tasks may end during exit
    return *j;
  }

  void Hand(std::thread t) {
    {
      std::lock_guard lk(mu_);
      pending_.push_back(std::move(t));
      if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !pending_.empty(); });
      std::vector<std::thread> batch;
      batch.swap(pending_);
      lk.unlock();
      for (auto& t : batch) t.join();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> pending_;
  std::thread worker_;
};

void handToJoiner(std::thread t) { Joiner::Get().Hand(std::move(t)); }

}  // namespace

struct Task::State {
  std::mutex mu;
  std::thread thread;
  Signal done;
  ~State() {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
      handToJoiner(std::move(thread));
    else
      thread.join();
  }
};

Signal Task::Done() const { return st_ ? st_->done : ClosedSignal(); }

void Task::Join() const {
  if (!st_) return;
  std::lock_guard lk(st_->mu);
  if (!st_->thread.joinable() || st_->thread.get_id() == std::this_thread::get_id()) return;
  st_->thread.join();
}

Task Go(std::function<void()> fn) {
  Task t;
  t.st_ = std::make_shared<Task::State>();
  Signal done = t.st_->done;
  std::lock_guard lk(t.st_->mu);
  t.st_->thread = std::thread([fn = std::move(fn), done]() mutable {
    fn();
    fn = nullptr;  // release captures before announcing the end
    done.Close();
  });
  return t;
}

struct TaskGroup::State {
  struct Job {
    std::thread thread;
    bool finished = false;
  };
  mutable std::mutex mu;
  std::condition_variable finishedCv;
  bool closed = false;
  std::list<Job> jobs;

  // Joins and forgets jobs that have returned; the caller holds `mu`.
  void reapLocked() {
    for (auto it = jobs.begin(); it != jobs.end();) {
      if (it->finished) {
        it->thread.join();  // returns at once: the job has ended
        it = jobs.erase(it);
      } else {
        ++it;
      }
    }
  }
  bool othersFinishedLocked(std::thread::id self) const {
    for (const auto& j : jobs)
      if (!j.finished && j.thread.get_id() != self) return false;
    return true;
  }
};

TaskGroup::TaskGroup() : st_(std::make_shared<State>()) {}

bool TaskGroup::Go(std::function<void()> fn) {
  std::lock_guard lk(st_->mu);
  if (st_->closed) return false;
  st_->reapLocked();
  auto& job = st_->jobs.emplace_back();
  auto it = std::prev(st_->jobs.end());
  // The node stays in the list until the job is joined, so the job may mark it.
  job.thread = std::thread([st = st_, it, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // captures go before the group can see the job end
    std::lock_guard lk(st->mu);
    it->finished = true;
    st->finishedCv.notify_all();
  });
  return true;
}

void TaskGroup::Wait() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::list<State::Job> batch;
    {
      std::lock_guard lk(st_->mu);
      for (auto it = st_->jobs.begin(); it != st_->jobs.end();) {
        auto next = std::next(it);
        if (it->thread.get_id() != self) batch.splice(batch.end(), st_->jobs, it);
        it = next;
      }
    }
    if (batch.empty()) return;
    // Jobs still running mark their nodes under the lock; the nodes stay valid here
    // until each thread is joined.
    for (auto& j : batch) j.thread.join();
  }
}

bool TaskGroup::WaitFor(Duration d) {
  const auto self = std::this_thread::get_id();
  {
    std::unique_lock lk(st_->mu);
    if (!st_->finishedCv.wait_for(lk, d, [&] { return st_->othersFinishedLocked(self); })) return false;
  }
  Wait();  // every job has returned: the joins are immediate
  return true;
}

void TaskGroup::Close() {
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
  }
  Wait();
}

bool TaskGroup::CloseFor(Duration d) {
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
  }
  return WaitFor(d);
}

TaskGroup::~TaskGroup() {
  Close();
  std::lock_guard lk(st_->mu);
  for (auto& j : st_->jobs) handToJoiner(std::move(j.thread));  // only the calling job is left
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lk(st_->mu);
  std::size_t n = 0;
  for (const auto& j : st_->jobs)
    if (!j.finished) ++n;
  return n;
}

void WaitGroup::Add(int n) {
  // Notify under the lock: a waiter that owns the group may destroy it as soon as it
  // sees zero, so the condition variable must not be touched after the lock is released.
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(Duration d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return count_ <= 0; });
}

}  // namespace ruvo
