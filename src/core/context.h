// Contexts carry cancellation, a deadline and typed values down a call tree.
//
//   auto [ctx, cancel] = WithTimeout(Background(), 5s);
//   if (ctx.Done().WaitFor(1s)) ...;           // closed on cancel or deadline
//   Is(*ctx.Err(), ErrDeadlineExceeded);       // after the deadline
//
//   static const ContextKey kQuicBlocked{"quic-blocked"};
//   Context c2 = WithValue(ctx, kQuicBlocked, true);
//   const bool* v = c2.Value<bool>(kQuicBlocked);
//
// A child is cancelled with its parent; cancelling a child leaves the parent alone.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "core/signal.h"

namespace ruvo {

// "context canceled" and "context deadline exceeded", matched by identity.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

// A typed-value key; keys compare by address.
struct ContextKey {
  const char* name;
};

class Context {
 public:
  // Closed once the context is cancelled or its deadline passes.
  Signal Done() const;
  // ErrCanceled / ErrDeadlineExceeded (or a wrapper of them) once done; else nullopt.
  std::optional<Error> Err() const;
  bool IsDone() const { return Done().IsClosed(); }
  std::optional<Time> Deadline() const;

  // The nearest value stored under `key` along the parent chain with type T.
  template <class T>
  const T* Value(const ContextKey& key) const {
    const std::any* a = findValue(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  // Remaining time before the deadline by `clock` (nullopt without a deadline).
  std::optional<Duration> Remaining(Clock& clock) const;

  struct Impl;
  explicit Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  const std::any* findValue(const ContextKey& key) const;
  std::shared_ptr<Impl> impl_;
};

// Cancels its context (with ErrCanceled); safe to call many times and from any thread.
using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Cancels with `cause` instead of ErrCanceled when `cancel` is called.
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline,
                                            Clock& clock = SystemClockRef());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Clock& clock = SystemClockRef());
Context WithValue(const Context& parent, const ContextKey& key, std::any value);
// A context with the parent's values that is never cancelled by the parent.
Context WithoutCancel(const Context& parent);

}  // namespace ruvo
