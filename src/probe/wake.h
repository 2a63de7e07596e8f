// Waiting on a socket under a context: an eventfd that the context's cancellation
// signals sits beside the socket in poll, so a cancel ends the wait at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/context.h"
#include "core/unique_fd.h"

namespace ruvo::probe {

enum class WaitResult { Ready, Timeout, Cancelled };

// The time a probe under this context may take: the context's remaining time, or 5 s
// when it has no deadline.
Duration LimitOf(const Context& ctx);

class CancelWake {
 public:
  explicit CancelWake(const Context& ctx);
  ~CancelWake();
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

  bool ok() const;
  // Waits until `fd` reports one of `events` (fd < 0: only a cancellation or the time
  // counts), the context is done, or `until` passes.
  WaitResult Wait(int fd, short events, std::chrono::steady_clock::time_point until);

 private:
  // Shared with the cancellation callback, which may run on another thread after the
  // wait has ended.
  struct State {
    std::mutex mu;
    UniqueFd fd;
  };
  Context ctx_;
  std::shared_ptr<State> st_;
  std::uint64_t sub_ = 0;
};

}  // namespace ruvo::probe
