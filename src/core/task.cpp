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

bool TaskGroup::Go(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  reapLocked();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  jobs_.push_back(Job{std::thread([fn = std::move(fn), finished]() mutable {
                        fn();
                        fn = nullptr;  // captures go before the group can see the job end
                        finished->store(true);
                      }),
                      finished});
  return true;
}

void TaskGroup::reapLocked() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->finished->load()) {
      it->thread.join();  // returns at once: the job has ended
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Wait() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::list<Job> batch;
    {
      std::lock_guard lk(mu_);
      for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->thread.get_id() == self) {
          ++it;
          continue;
        }
        auto next = std::next(it);
        batch.splice(batch.end(), jobs_, it);
        it = next;
      }
    }
    if (batch.empty()) return;
    for (auto& j : batch) j.thread.join();
  }
}

void TaskGroup::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  Wait();
}

TaskGroup::~TaskGroup() {
  Close();
  for (auto& j : jobs_) handToJoiner(std::move(j.thread));  // only the calling job is left
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& j : jobs_)
    if (!j.finished->load()) ++n;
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
