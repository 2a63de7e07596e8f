// A bounded queue (a buffered channel): non-blocking offer for publishers that must
// never stall, blocking receive for consumers, and close.
//
//   BoundedQueue<Snapshot> q(8);
//   q.TryPush(s);                 // false when full or closed: this update is missed
//   while (auto s = q.Pop()) ...  // nullopt once closed and drained
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace ruvo {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

  bool TryPush(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  // Blocks while full; false when the queue is closed or the context is done.
  bool Push(const Context& ctx, T v) {
    auto sub = ctx.Done().Subscribe([this] { wake(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || items_.size() < cap_ || ctx.IsDone(); });
    bool ok = !closed_ && items_.size() < cap_;
    if (ok) items_.push_back(std::move(v));
    lk.unlock();
    ctx.Done().Unsubscribe(sub);
    cv_.notify_all();
    return ok;
  }

  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    return popLocked();
  }

  // Waits for an item; nullopt once closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !items_.empty(); });
    auto v = popLocked();
    lk.unlock();
    cv_.notify_all();
    return v;
  }

  // Waits for an item at most `d`; nullopt on time-out or once closed and empty.
  std::optional<T> PopFor(Duration d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return closed_ || !items_.empty(); });
    auto v = popLocked();
    lk.unlock();
    cv_.notify_all();
    return v;
  }

  // Waits for an item until the context is done; nullopt then, or once closed and empty.
  std::optional<T> Pop(const Context& ctx) {
    auto sub = ctx.Done().Subscribe([this] { wake(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !items_.empty() || ctx.IsDone(); });
    auto v = popLocked();
    lk.unlock();
    ctx.Done().Unsubscribe(sub);
    cv_.notify_all();
    return v;
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  void wake() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace ruvo
