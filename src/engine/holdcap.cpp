#include "engine/holdcap.h"

#include <algorithm>

#include "engine/engine.h"

namespace ruvo::engine {

bool HoldCap::qualifies() const {
  return e_.cycleKillSwitch_.load() && tunnel::Query<KillSwitchOnly>(e_.ports_.Guard) == nullptr;
}

Duration HoldCap::cap() const {
  const Duration c = e_.cycleHoldCap();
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
  return Arm{++armSeq_, std::max(d, Duration::zero()), e_.pub_.stopGen.load()};
}

std::optional<HoldCap::Arm> HoldCap::noteHoldOutageLocked() {
  if (since_ || released_.load()) return std::nullopt;
  since_ = e_.now();
  return rearmLocked(cap());
}

void HoldCap::arm(const Arm& a) {
  std::weak_ptr<Engine> weak = e_.weak_from_this();
  Timer t = e_.clock_->AfterFunc(a.after, [this, weak, a] {
    if (auto e = weak.lock()) holdCapFired(a.token, a.gen);
  });
  std::lock_guard lk(e_.guardMu_);
  if (armSeq_ == a.token)
    stop_ = t;
  else
    t.Stop();  // stopped or re-armed meanwhile
}

void HoldCap::resumeHoldOutage() {
  if (!qualifies()) {
    stopHoldOutage();
    return;
  }
  std::optional<Arm> a;
  {
    std::lock_guard lk(e_.guardMu_);
    if (released_.load()) return;
    if (since_)
      a = rearmLocked(cap() - (e_.now() - *since_));
    else
      a = noteHoldOutageLocked();  // connecting with the kill switch closes the internet until connected
  }
  if (a) arm(*a);
}

void HoldCap::stopHoldOutage() {
  std::lock_guard lk(e_.guardMu_);
  stopTimerLocked();
  since_.reset();
  released_ = false;
}

void HoldCap::trackTransition(const State& from, const State& to, std::uint64_t seq) {
  std::optional<Arm> a;
  bool reengage = false;
  {
    std::lock_guard lk(e_.guardMu_);
    if (seq <= seq_) return;
    seq_ = seq;
    if (to == StateConnected) {
      stopTimerLocked();
      since_.reset();
      reengage = released_.exchange(false);
    } else if (to == StateIdle && e_.guardHandoff_.load()) {
      stopTimerLocked();  // the outage goes on across the hand-off
    } else if (to == StateIdle) {
      stopTimerLocked();
      since_.reset();
      released_ = false;
    } else if (from == StateConnected && qualifies()) {
      a = noteHoldOutageLocked();  // the session was lost
    }
  }
  if (a) arm(*a);
  if (reengage) reengageAfterHold();
}

void HoldCap::holdCapFired(std::uint64_t token, std::uint64_t gen) {
  std::optional<Arm> again;
  {
    std::lock_guard lk(e_.guardMu_);
    if (token != armSeq_) return;
    stop_.reset();
    if (e_.pub_.stopGen.load() != gen || !since_ || released_.load() || e_.pub_.connectedNow.load()) return;
    if (auto st = e_.ports_.Guard->Release(); !st) {
      e_.log_.Warn("потолок kill switch: закрытая сеть не снята, повтор");
      again = rearmLocked(5s);
    } else {
      released_ = true;
      since_.reset();
      e_.log_.Info("kill switch: потолок — закрытая сеть снята, интернет без VPN, повторы в фоне",
                   {Attr::Dur("cap", cap())});
      if (e_.guardOn_.exchange(false)) e_.pub_.publishInternetClosed(false);
    }
  }
  if (again) arm(*again);
}

void HoldCap::reengageAfterHold() {
  if (!qualifies()) return;
  int ifIndex;
  std::vector<Prefix> ex;
  {
    std::lock_guard lk(targetMu_);
    ifIndex = ifIndex_;
    ex = ex_;
  }
  if (auto st = e_.engageGuard(ifIndex, ex); !st) {
    e_.log_.Warn("kill switch: закрытая сеть после потолка не вернулась");
    e_.pub_.publishGuardFailed(true);
    retryGuard(ifIndex, ex);
  }
}

void HoldCap::noteGuardTarget(int ifIndex, const std::vector<Prefix>& permits) {
  std::lock_guard lk(targetMu_);
  ifIndex_ = ifIndex;
  ex_ = permits;
}

// ----- retries of a failed engagement

void HoldCap::retryGuard(int ifIndex, const std::vector<Prefix>& permits) {
  bool start;
  {
    std::lock_guard lk(e_.guardMu_);
    retryIf_ = ifIndex;
    retryEx_ = permits;
    start = !guardRetry_.exchange(true);
  }
  if (start) scheduleRetry(e_.pub_.stopGen.load());
}

void HoldCap::scheduleRetry(std::uint64_t gen) {
  std::weak_ptr<Engine> weak = e_.weak_from_this();
  e_.clock_->AfterFunc(e_.tunables_.guardRetryStep, [this, weak, gen] {
    if (auto e = weak.lock()) retryStep(gen);
  });
}

void HoldCap::retryStep(std::uint64_t gen) {
  {
    std::lock_guard lk(e_.guardMu_);
    const auto [failed, state] =
        e_.pub_.read([](const Snapshot& s) { return std::make_pair(s.GuardFailed, s.State); });
    const bool active = state == StateConnected || state == StateFailover || state == StatePreparing ||
                        state == StateConnecting || state == StateReconnecting;
    if (released_.load() || e_.pub_.stopGen.load() != gen || e_.guardOn_.load() || !failed || !active) {
      guardRetry_ = false;
      return;
    }
    if (auto st = e_.ports_.Guard->Engage(retryIf_, retryEx_); st) {
      e_.guardOn_ = true;
      e_.log_.Info("закрытая сеть включена со второй попытки", {{"permits", retryEx_.size()}});
      e_.pub_.publishInternetClosed(true);
      e_.pub_.publishGuardFailed(false);
      guardRetry_ = false;
      return;
    }
  }
  scheduleRetry(gen);
}

// ----- tunnel-up watch

void HoldCap::watchTunnelUp() {
  if (tunnelUpWatch_.exchange(true)) return;
  tunnelUpWatchers_++;
  scheduleTunnelUp();
}

void HoldCap::scheduleTunnelUp() {
  std::weak_ptr<Engine> weak = e_.weak_from_this();
  e_.clock_->AfterFunc(e_.tunables_.tunnelUpStep, [this, weak] {
    if (auto e = weak.lock()) tunnelUpStep();
  });
}

void HoldCap::tunnelUpStep() {
  auto* live = tunnel::Query<LiveTunnelGuard>(e_.ports_.Guard);
  auto holding = [&] { return live && e_.guardOn_.load() && e_.pub_.state() == StateError; };
  if (!holding()) {
    tunnelUpWatch_ = false;
    // A failure published meanwhile found the flag still set; take over its watch.
    if (!holding() || tunnelUpWatch_.exchange(true)) return;
  }
  e_.pub_.publishTunnelUp(live->TunnelUp());
  scheduleTunnelUp();
}

}  // namespace ruvo::engine
