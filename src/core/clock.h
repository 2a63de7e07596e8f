// Injectable time: wall-clock reading, one-shot timers and sleeping under a context.
// Production code takes a Clock& (SystemClockRef() by default); tests hand in a
// ManualClock so that pauses of minutes run instantly.
//
//   Timer t = clock.AfterFunc(10s, [] { release(); });
//   t.Stop();                                    // true when it stopped the action
//   if (auto st = clock.Sleep(ctx, 2s); !st) ... // the context's error when cancelled
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/error.h"
#include "core/signal.h"

namespace ruvo {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

class Context;

// A one-shot timer's handle. Stop prevents the action if it has not started yet.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::function<bool()> stop) : stop_(std::move(stop)) {}
  // True when this call prevented the action from running.
  bool Stop() const { return stop_ ? stop_() : false; }

 private:
  std::function<bool()> stop_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Runs `fn` once after `d`. The system clock runs it on the process's small timer
  // pool, so it may block briefly but must not wait for other timers for long; the
  // manual clock runs it on the thread that advances time. A Timer handle may outlive
  // its clock: stopping it then does nothing.
  virtual Timer AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Waits `d`, or returns the context's error as soon as it is done.
  virtual Status Sleep(const Context& ctx, Duration d);
  // A signal that closes after `d`.
  Signal After(Duration d);
};

// The process clock: system wall time and real timers.
Clock& SystemClockRef();

// Test clock: time moves only when told. Timers fire (in due order, on the thread that
// advances) when Advance passes their instant. With auto-advance on, Sleep moves the
// clock forward by the requested duration instead of waiting.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start = Time{} + std::chrono::hours(24 * 365 * 56));
  ~ManualClock() override;
  Time Now() override;
  Timer AfterFunc(Duration d, std::function<void()> fn) override;
  Status Sleep(const Context& ctx, Duration d) override;

  void Advance(Duration d);
  void Set(Time t);
  void SetAutoAdvance(bool on);
  // Number of timers armed and not yet fired or stopped.
  size_t PendingTimers();

 private:
  struct State;
  void fireDue();
  std::shared_ptr<State> st_;
};

}  // namespace ruvo
