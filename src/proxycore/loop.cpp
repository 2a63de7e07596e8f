#include "proxycore/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ruvo::proxycore {

Loop::Loop()
    : epfd_(::epoll_create1(EPOLL_CLOEXEC)), wakefd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!epfd_ || !wakefd_) std::abort();  // out of descriptors at start: nothing sensible to do
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, wakefd_.get(), &ev);
}

Loop::~Loop() = default;

bool Loop::Post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    posted_.push_back(std::move(fn));
  }
  wake();
  return true;
}

void Loop::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakefd_.get(), &one, sizeof one);
}

Loop::WatchId Loop::Watch(int fd, std::uint32_t events, FdHandler* h) {
  const WatchId id = next_watch_++;
  watches_[id] = Watched{fd, h};
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  ::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, fd, &ev);
  return id;
}

void Loop::Modify(WatchId id, std::uint32_t events) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  ::epoll_ctl(epfd_.get(), EPOLL_CTL_MOD, it->second.fd, &ev);
}

void Loop::Unwatch(WatchId id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  ::epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
  watches_.erase(it);
}

Loop::TimerId Loop::AddTimer(Duration after, std::function<void()> fn) {
  const TimerId id = next_timer_++;
  const auto at = Clk::now() + std::chrono::duration_cast<Clk::duration>(after);
  timer_order_.emplace(at, id);
  timers_.emplace(id, std::make_pair(at, std::move(fn)));
  return id;
}

void Loop::CancelTimer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  auto [lo, hi] = timer_order_.equal_range(it->second.first);
  for (auto o = lo; o != hi; ++o) {
    if (o->second == id) {
      timer_order_.erase(o);
      break;
    }
  }
  timers_.erase(it);
}

int Loop::nextTimeoutMs() {
  if (timer_order_.empty()) return -1;
  const auto d = timer_order_.begin()->first - Clk::now();
  if (d <= Clk::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

void Loop::runTimers() {
  const auto now = Clk::now();
  while (!timer_order_.empty() && timer_order_.begin()->first <= now) {
    const TimerId id = timer_order_.begin()->second;
    timer_order_.erase(timer_order_.begin());
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    auto fn = std::move(it->second.second);
    timers_.erase(it);
    fn();
  }
}

void Loop::runPosted() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lk(mu_);
    batch.swap(posted_);
  }
  for (auto& fn : batch) fn();
}

void Loop::Run() {
  thread_id_.store(std::this_thread::get_id());
  epoll_event evs[64];
  for (;;) {
    const int n = ::epoll_wait(epfd_.get(), evs, 64, nextTimeoutMs());
    if (n < 0 && errno != EINTR) std::abort();
    for (int i = 0; i < n; ++i) {
      const WatchId id = evs[i].data.u64;
      if (id == 0) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wakefd_.get(), &v, sizeof v);
        continue;
      }
      auto it = watches_.find(id);
      if (it == watches_.end()) continue;  // unwatched earlier in this round
      it->second.h->OnFdEvents(evs[i].events);
    }
    runTimers();
    runPosted();
    bool stop;
    {
      std::lock_guard lk(mu_);
      stop = stopping_ && posted_.empty();
      if (stop) stopped_ = true;
    }
    if (stop) break;
  }
  // Timers still armed belong to work that was told to stop; drop them here, on the
  // loop thread, where their captures were made.
  timers_.clear();
  timer_order_.clear();
}

void Loop::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake();
}

LoopPool::LoopPool(unsigned threads) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) loops_.push_back(std::make_shared<Loop>());
  for (auto& l : loops_) threads_.emplace_back([lp = l.get()] { lp->Run(); });
}

LoopPool::~LoopPool() { Stop(); }

Loop& LoopPool::Next() { return *loops_[next_.fetch_add(1) % loops_.size()]; }

void LoopPool::Stop() {
  std::call_once(stopped_, [this] {
    for (auto& l : loops_) l->Stop();
    for (auto& t : threads_) t.join();
  });
}

}  // namespace ruvo::proxycore
