#include "engine/holdcap.h"

#include <algorithm>

namespace ruvo::engine {

bool HoldCap::qualifies() { return guard().CycleKillSwitch() && !guard().KillSwitchOnly(); }

Duration HoldCap::cap() {
  const Duration c = guard().CycleHoldCap();
  return c > Duration::zero() ? c : Duration(60s);
}

// ----- the hold timer

void HoldCap::stopTimerLocked() {
  ++armSeq_;
  if (stop_) stop_->Stop();
  stop_.reset();
}

HoldCap::Arm HoldCap::rearmLocked(Duration d) {
  stopTimerLocked();
  return Arm{++armSeq_, std::max(d, Duration::zero()), pub().StopToken()};
}

std::optional<HoldCap::Arm> HoldCap::noteHoldOutageLocked() {
  if (since_ || released_.load()) return std::nullopt;
  since_ = host_.clock().Now();
  return rearmLocked(cap());
}

void HoldCap::arm(const Arm& a) {
  Timer t = host_.after(a.after, [this, a] { holdCapFired(a.token, a.gen); });
  guard().WithLock([&](GuardControl::Locked&) {
    if (armSeq_ == a.token)
      stop_ = t;
    else
      t.Stop();  // stopped or re-armed meanwhile
  });
}

void HoldCap::resumeHoldOutage() {
  if (!qualifies()) {
    stopHoldOutage();
    return;
  }
  const std::optional<Arm> a = guard().WithLock([&](GuardControl::Locked&) -> std::optional<Arm> {
    if (released_.load()) return std::nullopt;
    if (since_) return rearmLocked(cap() - (host_.clock().Now() - *since_));
    return noteHoldOutageLocked();  // connecting with the kill switch closes the internet until connected
  });
  if (a) arm(*a);
}

void HoldCap::stopHoldOutage() {
  guard().WithLock([&](GuardControl::Locked&) {
    stopTimerLocked();
    since_.reset();
    released_ = false;
  });
}

void HoldCap::trackTransition(const State& from, const State& to, std::uint64_t seq) {
  std::optional<Arm> a;
  bool reengage = false;
  guard().WithLock([&](GuardControl::Locked&) {
    if (seq <= seq_) return;
    seq_ = seq;
    if (to == StateConnected) {
      stopTimerLocked();
      since_.reset();
      reengage = released_.exchange(false);
    } else if (to == StateIdle && guard().Handoff()) {
      stopTimerLocked();  // the outage goes on across the hand-off
    } else if (to == StateIdle) {
      stopTimerLocked();
      since_.reset();
      released_ = false;
    } else if (from == StateConnected && qualifies()) {
      a = noteHoldOutageLocked();  // the session was lost
    }
  });
  if (a) arm(*a);
  if (reengage) reengageAfterHold();
}

void HoldCap::holdCapFired(std::uint64_t token, std::uint64_t gen) {
  const std::optional<Arm> again = guard().WithLock([&](GuardControl::Locked& g) -> std::optional<Arm> {
    if (token != armSeq_) return std::nullopt;
    stop_.reset();
    if (pub().StopToken() != gen || !since_ || released_.load() || pub().Connected()) return std::nullopt;
    if (auto st = g.Release(); !st) {
      host_.log().Warn("потолок kill switch: закрытая сеть не снята, повтор");
      return rearmLocked(5s);
    }
    released_ = true;
    since_.reset();
    host_.log().Info("kill switch: потолок — закрытая сеть снята, интернет без VPN, повторы в фоне",
                     {Attr::Dur("cap", cap())});
    if (g.SetOn(false)) pub().publishInternetClosed(false);
    return std::nullopt;
  });
  if (again) arm(*again);
}

void HoldCap::reengageAfterHold() {
  if (!qualifies()) return;
  int ifIndex;
  std::vector<tunnel::Permit> ex;
  {
    std::lock_guard lk(targetMu_);
    ifIndex = ifIndex_;
    ex = ex_;
  }
  if (auto st = guard().Engage(ifIndex, ex); !st) {
    host_.log().Warn("kill switch: закрытая сеть после потолка не вернулась");
    pub().publishGuardFailed(true);
    retryGuard(ifIndex, ex);
  }
}

void HoldCap::noteGuardTarget(int ifIndex, const std::vector<tunnel::Permit>& permits) {
  std::lock_guard lk(targetMu_);
  ifIndex_ = ifIndex;
  ex_ = permits;
}

// ----- retries of a failed engagement

void HoldCap::retryGuard(int ifIndex, const std::vector<tunnel::Permit>& permits) {
  const bool start = guard().WithLock([&](GuardControl::Locked&) {
    retryIf_ = ifIndex;
    retryEx_ = permits;
    return !guardRetry_.exchange(true);
  });
  if (start) scheduleRetry(pub().StopToken());
}

void HoldCap::scheduleRetry(std::uint64_t gen) {
  host_.after(host_.tunables().guardRetryStep, [this, gen] { retryStep(gen); });
}

void HoldCap::retryStep(std::uint64_t gen) {
  const bool again = guard().WithLock([&](GuardControl::Locked& g) {
    const auto [failed, state] = pub().read([](const Snapshot& s) { return std::make_pair(s.GuardFailed, s.State); });
    const bool active = state == StateConnected || state == StateFailover || state == StatePreparing ||
                        state == StateConnecting || state == StateReconnecting;
    if (released_.load() || pub().StopToken() != gen || guard().On() || !failed || !active) {
      guardRetry_ = false;
      return false;
    }
    if (auto st = g.Engage(retryIf_, retryEx_); st) {
      g.SetOn(true);
      host_.log().Info("закрытая сеть включена со второй попытки", {{"permits", retryEx_.size()}});
      pub().publishInternetClosed(true);
      pub().publishGuardFailed(false);
      guardRetry_ = false;
      return false;
    }
    return true;
  });
  if (again) scheduleRetry(gen);
}

// ----- tunnel-up watch

void HoldCap::watchTunnelUp() {
  if (tunnelUpWatch_.exchange(true)) return;
  tunnelUpWatchers_++;
  scheduleTunnelUp();
}

void HoldCap::scheduleTunnelUp() {
  host_.after(host_.tunables().tunnelUpStep, [this] { tunnelUpStep(); });
}

void HoldCap::tunnelUpStep() {
  auto holding = [&] { return guard().TellsTunnel() && guard().On() && pub().state() == StateError; };
  if (!holding()) {
    tunnelUpWatch_ = false;
    // A failure published meanwhile found the flag still set; take over its watch.
    if (!holding() || tunnelUpWatch_.exchange(true)) return;
  }
  if (const std::optional<bool> up = guard().TunnelUp()) pub().publishTunnelUp(*up);
  scheduleTunnelUp();
}

}  // namespace ruvo::engine
