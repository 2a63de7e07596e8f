// The engine's side of the kill switch beyond engaging and releasing it: retries of a
// failed engagement, the tunnel-up watch while the guard holds in "error", and the hold
// cap — a ceiling on how long the kill switch may keep the machine offline while the
// engine fails to reconnect, after which the internet is reopened and reconnect attempts
// go on in the background. The engine creates one HoldCap for its lifetime and tells it
// of every state change.
//
// It sees the engine only through its StageHost. Timing uses the host's timers on the
// engine clock, so a manual clock drives it in tests. Its fields are guarded by the guard
// lock (GuardControl::WithLock), which also serialises engaging and releasing; timers are
// armed outside that lock and recognised by a token, so a timer that fires at once or
// after being superseded is harmless.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/netip.h"
#include "engine/guard.h"
#include "engine/stages.h"

namespace ruvo::engine {

class HoldCap final : public KillSwitchHold {
 public:
  explicit HoldCap(StageHost& host) : host_(host) {}

  void resumeHoldOutage() override;
  void stopHoldOutage() override;
  bool holdReleased() override { return released_.load(); }
  void noteGuardTarget(int ifIndex, const std::vector<tunnel::Permit>& permits) override;
  void retryGuard(int ifIndex, const std::vector<tunnel::Permit>& permits) override;
  void watchTunnelUp() override;
  void trackTransition(const State& from, const State& to, std::uint64_t seq) override;

  // Number of tunnel-up watches started so far.
  int tunnelUpWatchers() const { return tunnelUpWatchers_.load(); }

 private:
  struct Arm {
    std::uint64_t token = 0;
    Duration after{};
    std::uint64_t gen = 0;
  };

  // Cycles with the kill switch and a guard that is not kill-switch-only.
  bool qualifies();
  // The cycle's cap; not positive counts as 60 s.
  Duration cap();
  // The rest take the guard lock unless their name ends in Locked.
  std::optional<Arm> noteHoldOutageLocked();
  Arm rearmLocked(Duration d);
  void stopTimerLocked();
  void arm(const Arm& a);
  void holdCapFired(std::uint64_t token, std::uint64_t gen);
  void reengageAfterHold();
  void scheduleRetry(std::uint64_t gen);
  void retryStep(std::uint64_t gen);
  void scheduleTunnelUp();
  void tunnelUpStep();

  GuardControl& guard() { return host_.guard(); }
  Publisher& pub() { return host_.publisher(); }

  StageHost& host_;

  // Guarded by the guard lock.
  std::optional<Time> since_;  // start of the outage being timed
  std::optional<Timer> stop_;  // the hold timer
  std::uint64_t armSeq_ = 0;   // token of the timer that may act
  std::uint64_t seq_ = 0;      // last state-change sequence number seen
  std::atomic<bool> released_{false};  // written under the guard lock, read without it
  int retryIf_ = 0;
  std::vector<tunnel::Permit> retryEx_;
  std::atomic<bool> guardRetry_{false};

  // The last guard target, for re-engagement after a hold.
  std::mutex targetMu_;
  int ifIndex_ = 0;
  std::vector<tunnel::Permit> ex_;

  std::atomic<bool> tunnelUpWatch_{false};
  std::atomic<int> tunnelUpWatchers_{0};
};

}  // namespace ruvo::engine
