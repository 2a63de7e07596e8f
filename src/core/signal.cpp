#include "core/signal.h"

namespace ruvo {

Signal::Signal() : st_(std::make_shared<State>()) {}

bool Signal::Close() const {
  // Hold the state for the whole call: a waiter woken here may drop the last handle.
  std::shared_ptr<State> st = st_;
  std::map<SubscriptionId, Callback> subs;
  {
    std::lock_guard lk(st->mu);
    if (st->closed) return false;
    st->closed = true;
    st->closer = std::this_thread::get_id();
    subs.swap(st->subs);
    // Notify under the lock so the condition variable cannot be destroyed mid-call.
    st->cv.notify_all();
  }
  for (auto& [id, cb] : subs) cb();
  subs.clear();  // release what the callbacks captured before announcing the end
  std::lock_guard lk(st->mu);
  st->callbacksDone = true;
  st->cv.notify_all();
  return true;
}

bool Signal::IsClosed() const {
  std::lock_guard lk(st_->mu);
  return st_->closed;
}

void Signal::Wait() const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->closed; });
}

bool Signal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lk(st_->mu);
  if (d <= std::chrono::nanoseconds::zero()) return st_->closed;
  return st_->cv.wait_for(lk, d, [&] { return st_->closed; });
}

Signal::SubscriptionId Signal::Subscribe(Callback cb) const {
  {
    std::lock_guard lk(st_->mu);
    if (!st_->closed) {
      SubscriptionId id = st_->next++;
      st_->subs.emplace(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

void Signal::Unsubscribe(SubscriptionId id) const {
  if (id == 0) return;
  std::shared_ptr<State> st = st_;
  std::unique_lock lk(st->mu);
  if (st->subs.erase(id) > 0 || !st->closed) return;
  // Closing: the callback may be running right now. Wait for the closer to finish,
  // unless this is the closer itself (a callback unsubscribing from its own signal).
  if (st->closer == std::this_thread::get_id()) return;
  st->cv.wait(lk, [&] { return st->callbacksDone; });
}

Signal ClosedSignal() {
  Signal s;
  s.Close();
  return s;
}

int WaitAny(const std::vector<Signal>& signals, std::optional<std::chrono::nanoseconds> timeout) {
  for (size_t i = 0; i < signals.size(); ++i)
    if (signals[i].IsClosed()) return static_cast<int>(i);

  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  auto w = std::make_shared<Waiter>();
  std::vector<Signal::SubscriptionId> ids;
  ids.reserve(signals.size());
  for (const auto& s : signals)
    ids.push_back(s.Subscribe([w] {
      {
        std::lock_guard lk(w->mu);
        w->fired = true;
      }
      w->cv.notify_all();
    }));
  {
    std::unique_lock lk(w->mu);
    if (timeout)
      w->cv.wait_for(lk, *timeout, [&] { return w->fired; });
    else
      w->cv.wait(lk, [&] { return w->fired; });
  }
  for (size_t i = 0; i < signals.size(); ++i) signals[i].Unsubscribe(ids[i]);
  for (size_t i = 0; i < signals.size(); ++i)
    if (signals[i].IsClosed()) return static_cast<int>(i);
  return -1;
}

}  // namespace ruvo
