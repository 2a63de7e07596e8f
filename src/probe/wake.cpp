#include "probe/wake.h"

#include "probe/probe.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ruvo::probe {

Duration LimitOf(const Context& ctx) {
  auto left = ctx.Remaining(SystemClockRef());
  if (!left) return kDefaultLimit;
  return std::max(*left, Duration::zero());
}

CancelWake::CancelWake(const Context& ctx) : ctx_(ctx), st_(std::make_shared<State>()) {
  st_->fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!st_->fd) return;
  std::weak_ptr<State> weak = st_;
  sub_ = ctx_.Done().Subscribe([weak] {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard lk(st->mu);
    if (!st->fd) return;
    const std::uint64_t one = 1;
    (void)!::write(st->fd.get(), &one, sizeof(one));
  });
}

CancelWake::~CancelWake() {
  if (sub_) ctx_.Done().Unsubscribe(sub_);
  std::lock_guard lk(st_->mu);
  st_->fd.reset();
}

bool CancelWake::ok() const { return static_cast<bool>(st_->fd); }

WaitResult CancelWake::Wait(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (ctx_.IsDone()) return WaitResult::Cancelled;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return WaitResult::Timeout;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd fds[2] = {{st_->fd.get(), POLLIN, 0}, {fd, events, 0}};
    const int n = ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(ms, 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Timeout;
    }
    if (fds[0].revents != 0) return WaitResult::Cancelled;
    if (fd >= 0 && fds[1].revents != 0) return WaitResult::Ready;
  }
}

}  // namespace ruvo::probe
