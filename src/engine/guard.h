// The engine's side of the kill switch: engaging the guard for a new device and
// releasing it, the snapshot flags that follow it (InternetClosed, GuardFailed,
// TunnelUp), the hand-off that keeps it across a reconnect, and the running cycle's
// kill-switch settings.
//
//   GuardControl g(ports.Guard, pub, log, ports.InboundPorts);
//   g.setHold(stages.Hold.get());
//   g.StartCycle(/*killSwitch=*/true, /*holdCap=*/60s);
//   g.EngageForDevice(ifIndex, permits);     // after a device opened
//   g.Release();                              // the cycle ended, or a stop
//
// One lock, the guard lock, serialises engaging, releasing, the guard retry and every
// decision of the hold cap, which works under it through WithLock. Publishing a flag
// takes the snapshot lock after the guard lock; nothing takes them the other way round.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/netip.h"
#include "engine/publisher.h"
#include "engine/stages.h"
#include "tunnel/tunnel.h"

namespace ruvo::engine {

class GuardControl {
 public:
  // `inboundPorts` names the local ports the guard leaves open for inbound connections
  // (the development variable RUVO_GUARD_INBOUND_PORTS); may be empty.
  GuardControl(std::shared_ptr<tunnel::Guard> guard, Publisher& pub, Logger log,
               std::function<std::vector<int>()> inboundPorts);
  GuardControl(const GuardControl&) = delete;
  GuardControl& operator=(const GuardControl&) = delete;

  // The hold cap, set once while the engine is wired, before any cycle.
  void setHold(KillSwitchHold* hold) { hold_ = hold; }

  // ----- settings of the running cycle, copied when it starts
  void StartCycle(bool killSwitch, Duration holdCap);
  bool CycleKillSwitch() const { return cycleKillSwitch_.load(); }
  // Not positive: unset (the hold cap counts it as 60 s).
  Duration CycleHoldCap() const { return Duration(cycleHoldCap_.load()); }

  // ----- flags
  // The guard is engaged by this engine.
  bool On() const { return on_.load(); }
  // Keep the guard engaged across a stop and the next connect.
  bool Handoff() const { return handoff_.load(); }
  void SetHandoff(bool v) { handoff_.store(v); }
  // The guard exists only for the kill switch (the privileged service's guard proxy): it
  // is not engaged in a cycle without the kill switch, and the service caps holds and
  // sweeps bypass routes itself.
  bool KillSwitchOnly() const { return killSwitchOnly_; }

  // ----- engaging and releasing
  // Engages the guard for the tunnel with this index, letting `permits` bypass it;
  // nothing while the hold cap has released it. The first engagement clears GuardFailed,
  // logs and shows InternetClosed (never for the do-nothing guard).
  Status Engage(int ifIndex, const std::vector<tunnel::Permit>& permits);
  // A device opened: remembers the target for the hold cap and engages unless the guard
  // is kill-switch-only in a cycle without the kill switch or the hold cap released it.
  // A failed engagement with the kill switch shows GuardFailed and is retried in the
  // background; ports left open inbound are named in a warning.
  void EngageForDevice(int ifIndex, const std::vector<tunnel::Permit>& permits);
  // Lifts the guard; a failure is logged and the guard counts as still engaged.
  void Release();

  // ----- failures
  // Publishes a failure state with its reason and message (no ConnectedAt, no Fail).
  // With the guard engaged and able to tell, TunnelUp shows whether the tunnel is still
  // up, and in "error" the hold cap follows it.
  void PublishFailure(const State& state, const Reason& reason, const std::string& message);
  // What the guard says about the tunnel while it holds (LiveTunnelGuard); nullopt when
  // it cannot tell.
  std::optional<bool> TunnelUp();
  bool TellsTunnel() const { return live_ != nullptr; }

  // ----- the hold cap's access under the guard lock
  class Locked {
   public:
    // The guard port alone: no flag, no log, no publish.
    Status Engage(int ifIndex, const std::vector<tunnel::Permit>& permits) { return g_.guard_->Engage(ifIndex, permits); }
    Status Release() { return g_.guard_->Release(); }
    // Sets the engaged flag and returns its previous value.
    bool SetOn(bool on) { return g_.on_.exchange(on); }

   private:
    friend class GuardControl;
    explicit Locked(GuardControl& g) : g_(g) {}
    GuardControl& g_;
  };
  template <class F>
  decltype(auto) WithLock(F&& fn) {
    std::lock_guard lk(mu_);
    Locked l(*this);
    return fn(l);
  }

 private:
  std::shared_ptr<tunnel::Guard> guard_;
  Publisher& pub_;
  Logger log_;
  std::function<std::vector<int>()> inboundPorts_;
  const bool nop_;
  const bool killSwitchOnly_;
  LiveTunnelGuard* const live_;
  KillSwitchHold* hold_ = nullptr;

  std::mutex mu_;  // the guard lock
  std::atomic<bool> on_{false};
  std::atomic<bool> handoff_{false};
  std::atomic<bool> cycleKillSwitch_{false};
  std::atomic<Duration::rep> cycleHoldCap_{0};
};

}  // namespace ruvo::engine
