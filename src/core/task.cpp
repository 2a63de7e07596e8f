#include "core/task.h"

namespace ruvo {

struct Task::State {
  std::mutex mu;
  std::thread thread;
  Signal done;
  ~State() {
    if (thread.joinable()) thread.detach();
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
