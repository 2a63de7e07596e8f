// Seams between the connect cycle and the parts of the engine that are separate
// components: the session watch with its quality rule, the kill-switch hold cap with
// guard retries, the return to VLESS, and the analysis of the machine's networks
// (conflicts and foreign VPNs). The cycle calls them only through these interfaces.
//
// The network analysis must be supplied (it lives in the application layer, beside the
// network guard). The other three default to the engine's own implementations (Watcher
// in watch.h, HoldCap in holdcap.h, VlessReturns in vless_return.h), each made with the
// StageHost below, which is all they see of the engine; tests may hand in scripted ones.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/records.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/netip.h"
#include "tunnel/permit.h"
#include "engine/ports.h"
#include "engine/publisher.h"
#include "netguard/netguard.h"

namespace ruvo::engine {

class GuardControl;

// Internal tunables, fixed at construction.
struct Tunables {
  Duration idleSilence = 60s;        // silence that sends a node probe when the user sends little
  Duration guardRetryStep = 30s;     // interval of retries of a failed kill-switch engagement
  Duration tunnelUpStep = 3s;        // interval of the tunnel-up watch
  Duration routeRefreshRetry = 60s;  // pause after an early route renewal that delivered nothing
};

// Starts a job owned by the engine: it keeps the engine alive while it runs and is
// waited for at shutdown. False when the engine is shutting down (nothing started).
using Spawn = std::function<bool(std::function<void()>)>;

// ---------------------------------------------------------------------------------------
// What the engine lends its stages: time, jobs, the route source, the dialer and probes,
// the machine's network, and for the hold cap the snapshot and the guard. A stage is
// handed one at construction and reaches nothing else of the engine.

class StageHost {
 public:
  virtual ~StageHost() = default;

  // ----- time and jobs
  virtual Clock& clock() = 0;
  // The Monotonic port: compared with the wall clock it reveals a sleep of the machine.
  virtual Duration monotonic() = 0;
  // The Sleep port: waits the duration or returns the context's error.
  virtual Status sleep(const Context& ctx, Duration d) = 0;
  // Runs `fn` once after `d` on the engine clock, unless the engine is gone by then.
  virtual Timer after(Duration d, std::function<void()> fn) = 0;
  // Runs a short job in the background (the Background port, or a job of the engine).
  virtual void background(std::function<void()> job) = 0;
  virtual const Logger& log() const = 0;
  virtual const Tunables& tunables() const = 0;

  // ----- the route, the dialer and the probes
  virtual Result<EnvelopePtr> route(const Context& ctx, const RoutePreference* pref) = 0;
  // Set by the privileged host: it renews the route before expiry, not the engine.
  virtual bool manifestExpiryByHost() const = 0;
  virtual std::shared_ptr<engine::Dialer> dialer() = 0;
  // The node probe through the tunnel under a 5 s limit; success without a Probe port.
  virtual Status probeNode(const Context& ctx, const Addr& addr) = 0;
  // The DataProbe port; empty when there is none.
  virtual const std::function<Status(const Context&, const std::string&)>& dataProbe() = 0;

  // ----- the machine
  virtual std::string physicalFingerprint() = 0;
  virtual void logOSTunnel(const std::string& event, const DevicePtr& dev) = 0;

  // ----- the snapshot and the guard (the hold cap)
  virtual Publisher& publisher() = 0;
  virtual GuardControl& guard() = 0;
};

// ---------------------------------------------------------------------------------------
// Session watch.

// What the watch returns, by number.
enum class WatchKind : int {
  Ended = 0,          // the session ended by itself, or its handshake went stale
  RefreshRoute = 1,   // a fresh route is needed; may carry the new envelope
  Stopped = 2,        // the cycle's context was cancelled
  Rebuild = 3,        // the network changed, or the path stayed broken
  MethodSilent = 4,   // the method stopped carrying data; `fallback` applies when no other method exists
  ReturnToVless = 5,  // a VLESS return is due
  MethodSlow = 6,     // the quality rule wants another method
};

struct WatchOutcome {
  WatchKind kind = WatchKind::Ended;
  std::optional<Error> err;
  bool reset = false;  // forget the cycle's bookkeeping (tried set, rises, quality)
  WatchKind fallback = WatchKind::Ended;
  EnvelopePtr env;  // a pre-fetched envelope for RefreshRoute
};

// Inputs of the quality rule (present only in local mode with a data-probe port).
struct QualityInputs {
  std::string dataProbeURL;
  int slowTargets = 0;
  std::string host;
  std::string protocol;
  std::function<bool()> hasSlowTarget;
};

struct WatchRequest {
  const RoutePreference* pref = nullptr;
  SessionPtr session;
  DevicePtr device;
  EnvelopePtr env;                  // the route in use (expiry)
  std::optional<Addr> probeAddr;    // node probe address; none in service mode
  std::string fingerprint;          // physical network at dial time; empty in service mode
  std::optional<QualityInputs> quality;
  std::function<bool(Time)> vlessReturnDue;  // empty: no return check
  // Hands each statistics reading to the engine, which publishes the counters and keeps
  // them in the cycle statistics.
  std::function<void(const tunnel::Stats&)> onStats;
};

// One cycle's watch; it keeps the cycle's quality rule between sessions.
class CycleWatch {
 public:
  virtual ~CycleWatch() = default;
  // Runs on the cycle's task until something has to change.
  virtual WatchOutcome watch(const Context& ctx, const WatchRequest& req) = 0;
  // Starts the quality rule afresh (fresh route, cleared bookkeeping).
  virtual void resetQuality() = 0;
};

class SessionWatch {
 public:
  virtual ~SessionWatch() = default;
  virtual std::unique_ptr<CycleWatch> forCycle() = 0;
};

// ---------------------------------------------------------------------------------------
// Kill-switch hold cap and guard retries. Told of every state change (TransitionListener).
// Its decisions that must not interleave with an engagement or a release run under the
// guard lock (GuardControl::WithLock).

class KillSwitchHold : public TransitionListener {
 public:
  // A connect started: resume or start timing an outage for a qualifying cycle.
  virtual void resumeHoldOutage() = 0;
  // Stop timing and forget a release by the cap.
  virtual void stopHoldOutage() = 0;
  // The cap released the guard: device opening must not engage it.
  virtual bool holdReleased() = 0;
  // Remembers the guard target for re-engagement after a hold.
  virtual void noteGuardTarget(int ifIndex, const std::vector<tunnel::Permit>& permits) = 0;
  // Retries a failed engagement in the background.
  virtual void retryGuard(int ifIndex, const std::vector<tunnel::Permit>& permits) = 0;
  // Follows the guard's tunnel-up report while in "error" with the guard engaged.
  virtual void watchTunnelUp() = 0;
};

// ---------------------------------------------------------------------------------------
// Return to VLESS.

struct VlessReturnInput {
  const std::vector<manifest::RouteEndpoint>* endpoints = nullptr;
  int index = 0;
  DevicePtr device;
  bool serviceMode = false;
  SessionPtr session;
};

class CycleVlessReturn {
 public:
  virtual ~CycleVlessReturn() = default;
  // Called each time a session comes up; returns the check the watch polls every second
  // (true: a return is due), or an empty function when no check applies.
  virtual std::function<bool(Time)> prepare(const Context& ctx, const VlessReturnInput& in) = 0;
  // The cycle moved back to VLESS now.
  virtual void noteReturned(Time now) = 0;
};

class VlessReturn {
 public:
  virtual ~VlessReturn() = default;
  virtual std::unique_ptr<CycleVlessReturn> forCycle() = 0;
};

// ---------------------------------------------------------------------------------------
// Analysis of the machine's networks.

struct DetectInput {
  Prefix TunnelNetwork;  // possibly invalid
  Prefix OwnAddress;     // possibly invalid
  std::vector<netguard::Iface> Interfaces;
  std::optional<netguard::TunnelIdentity> Own;
  std::vector<netguard::TunnelIdentity> Leftovers;
  netguard::Baseline Baseline;
  bool AllowLan = false;
};

struct DetectResult {
  std::vector<netguard::Conflict> Conflicts;
  bool Fatal = false;
  std::vector<Prefix> Excludes;  // local networks to route outside the tunnel
  std::vector<int> OwnIndexes;
};

class NetworkAnalysis {
 public:
  virtual ~NetworkAnalysis() = default;
  // Address conflicts between the tunnel and the local networks or foreign tunnels.
  virtual DetectResult Detect(const DetectInput& in) = 0;
  // The foreign VPNs present among the interfaces (no baseline).
  virtual std::vector<netguard::Conflict> ForeignTunnels(const std::vector<netguard::Iface>& ifaces,
                                                         const std::vector<netguard::TunnelIdentity>& leftovers) = 0;
  virtual bool LooksLikeForeignTunnel(const netguard::Iface& ifc) = 0;
  // A name to show for a foreign VPN; empty when none says anything.
  virtual std::string ForeignVPNName(const std::vector<netguard::Conflict>& conflicts) = 0;
  // The user-facing sentence of a conflict.
  virtual std::string Describe(const netguard::Conflict& c) = 0;
};

struct Stages {
  std::shared_ptr<SessionWatch> Watch;      // the engine's Watcher when absent
  std::shared_ptr<KillSwitchHold> Hold;     // the engine's HoldCap when absent
  std::shared_ptr<VlessReturn> Vless;       // the engine's VlessReturns when absent
  std::shared_ptr<NetworkAnalysis> Network;  // required
};

}  // namespace ruvo::engine
