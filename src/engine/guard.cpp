#include "engine/guard.h"

namespace ruvo::engine {

GuardControl::GuardControl(std::shared_ptr<tunnel::Guard> guard, Publisher& pub, Logger log,
                           std::function<std::vector<int>()> inboundPorts)
    : guard_(std::move(guard)),
      pub_(pub),
      log_(std::move(log)),
      inboundPorts_(std::move(inboundPorts)),
      nop_(tunnel::Query<tunnel::NopGuard>(guard_) != nullptr),
      killSwitchOnly_(tunnel::Query<engine::KillSwitchOnly>(guard_) != nullptr),
      live_(tunnel::Query<LiveTunnelGuard>(guard_)) {}

void GuardControl::StartCycle(bool killSwitch, Duration holdCap) {
  cycleKillSwitch_ = killSwitch;
  cycleHoldCap_ = holdCap.count();
}

Status GuardControl::Engage(int ifIndex, const std::vector<tunnel::Permit>& permits) {
  std::lock_guard lk(mu_);
  if (hold_ && hold_->holdReleased()) return Ok();
  if (auto st = guard_->Engage(ifIndex, permits); !st) return st;
  if (!nop_ && !on_.exchange(true)) {
    pub_.publishGuardFailed(false);
    log_.Info("закрытая сеть включена", {{"permits", permits.size()}});
    pub_.publishInternetClosed(true);
  }
  return Ok();
}

void GuardControl::EngageForDevice(int ifIndex, const std::vector<tunnel::Permit>& permits) {
  if (hold_) hold_->noteGuardTarget(ifIndex, permits);
  const bool released = hold_ && hold_->holdReleased();
  if (!(killSwitchOnly_ && !CycleKillSwitch()) && !released) {
    if (auto st = Engage(ifIndex, permits); !st) {
      log_.Warn("закрытая сеть не включена", {Attr::Err(st.error()), {"killSwitch", CycleKillSwitch()}});
      if (CycleKillSwitch() && !On()) {
        pub_.publishGuardFailed(true);
        if (hold_) hold_->retryGuard(ifIndex, permits);
      }
    }
  }
  if (On() && inboundPorts_) {
    if (const std::vector<int> ports = inboundPorts_(); !ports.empty())
      log_.Warn("закрытая сеть: входящие порты открыты переменной RUVO_GUARD_INBOUND_PORTS", {{"ports", ports}});
  }
}

void GuardControl::Release() {
  std::lock_guard lk(mu_);
  if (auto st = guard_->Release(); !st) {
    log_.Warn("закрытая сеть не снята", {Attr::Err(st.error())});
    return;
  }
  pub_.publishGuardFailed(false);
  if (on_.exchange(false)) {
    log_.Info("закрытая сеть снята");
    pub_.publishInternetClosed(false);
  }
}

std::optional<bool> GuardControl::TunnelUp() {
  if (!live_) return std::nullopt;
  return live_->TunnelUp();
}

void GuardControl::PublishFailure(const State& state, const Reason& reason, const std::string& message) {
  const bool engaged = On();
  std::optional<bool> tunnelUp;
  if (engaged) tunnelUp = TunnelUp();
  pub_.set(state, [&](Snapshot& s) {
    if (tunnelUp) s.TunnelUp = *tunnelUp;
    s.Reason = reason;
    s.Message = message;
    s.ConnectedAt.reset();
    s.Fail.clear();
  });
  if (state == StateError && live_ && engaged && hold_) hold_->watchTunnelUp();
}

}  // namespace ruvo::engine
