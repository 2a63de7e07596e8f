// The engine's dependencies (Ports), the protocol-session contract, the telemetry sink,
// and the optional capabilities the engine looks for on its ports.
//
// Capabilities follow the tunnel contracts' scheme: each is a small abstract class that
// an implementation also derives from, found at run time with tunnel::Query<Cap>(obj)
// (a dynamic_cast). For example a service-driven dialer derives from both Dialer and
// ListDialer; a guard that reports the tunnel while it holds derives from LiveTunnelGuard.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/signal.h"
#include "engine/records.h"
#include "manifest/manifest.h"
#include "netguard/netguard.h"
#include "tunnel/tunnel.h"

namespace ruvo::engine {

using manifest::Envelope;
using EnvelopePtr = std::shared_ptr<const Envelope>;
using DevicePtr = std::shared_ptr<tunnel::Device>;

// ---------------------------------------------------------------------------------------
// Protocol sessions.

class Session {
 public:
  virtual ~Session() = default;
  virtual Status Close() = 0;
  // Fires when the session ends.
  virtual Signal Done() = 0;
  // Why it ended (nullopt while it runs or when it ended cleanly).
  virtual std::optional<Error> Err() = 0;
  virtual Result<tunnel::Stats> Stats() = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// Session capability: leave the privileged service's tunnel running when this process
// lets go of it.
class Detacher {
 public:
  virtual ~Detacher() = default;
  virtual void Detach() = 0;
};

// Session capability: the path under the session is broken (nullopt: it is not).
class PathAware {
 public:
  virtual ~PathAware() = default;
  virtual std::optional<Error> PathBroken() = 0;
};

// Session capability: the session probes its own path (VLESS).
class PathProber {
 public:
  virtual ~PathProber() = default;
  virtual bool PathProbed() = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Brings up a protocol session to the endpoint over the open device.
  virtual Result<SessionPtr> Dial(const Context& ctx, const manifest::RouteEndpoint& ep, DevicePtr dev) = 0;
  virtual bool Supports(const std::string& protocol) = 0;
};

// Dialer capability of the service-driven mode: the privileged service tries the whole
// list itself and reports which candidate came up (its position in `endpoints`). `ids`
// holds the candidates' endpoint keys, in the same order.
class ListDialer {
 public:
  virtual ~ListDialer() = default;
  struct Up {
    SessionPtr session;
    int index = 0;
  };
  virtual Result<Up> DialList(const Context& ctx, const std::vector<manifest::RouteEndpoint>& endpoints,
                              const std::vector<std::string>& ids, DevicePtr dev, bool killSwitch) = 0;
};

// Dialer capability: check whether a VLESS endpoint passes again over the current device.
class ReturnProber {
 public:
  virtual ~ReturnProber() = default;
  virtual Status ProbeReturn(const Context& ctx, const manifest::RouteEndpoint& ep, DevicePtr dev) = 0;
};

// Dialer capability: whether the privileged service still holds a live tunnel.
class SystemTunnelLive {
 public:
  virtual ~SystemTunnelLive() = default;
  virtual bool LiveTunnel() = 0;
};

// ---------------------------------------------------------------------------------------
// Routes.

class RouteSource {
 public:
  virtual ~RouteSource() = default;
  // A verified envelope for the preference (which may be absent), or an error; API
  // failures arrive as apiclient::APIError values.
  virtual Result<EnvelopePtr> Route(const Context& ctx, const RoutePreference* pref) = 0;
};

// ---------------------------------------------------------------------------------------
// Telemetry.

// Reports connection outcomes (the application turns them into API calls). Every call
// runs as a job of its own under a time limit; its error is only logged.
class TelemetrySink {
 public:
  virtual ~TelemetrySink() = default;
  // Traffic of a session that ended.
  virtual Status Report(const Context& ctx, const TelemetrySample& sample) = 0;
  // A session came up.
  virtual Status TunnelUp(const Context& ctx, const TunnelUpReport& report) = 0;
  // A session ended, or a cycle ended without one.
  virtual Status Disconnected(const Context& ctx, const DisconnectReport& report) = 0;
};

// ---------------------------------------------------------------------------------------
// Guard capabilities.

// Guard capability: whether the tunnel is still up while the guard holds.
class LiveTunnelGuard {
 public:
  virtual ~LiveTunnelGuard() = default;
  virtual bool TunnelUp() = 0;
};

// Guard marker: a guard that exists only for the kill switch (the privileged service's
// guard proxy). It is not engaged in a cycle without the kill switch, and the privileged
// service sweeps bypass routes and caps holds itself.
class KillSwitchOnly {
 public:
  virtual ~KillSwitchOnly() = default;
};

// ---------------------------------------------------------------------------------------
// Records kept outside the engine.

// The record of a tunnel left running by a run of the program, kept in the settings
// directory so that the next run recognises its own adapter.
class LeftoverRecord {
 public:
  virtual ~LeftoverRecord() = default;
  // The identity of the recorded tunnel (index 0); an empty identity when none.
  virtual netguard::TunnelIdentity Load() = 0;
  // Replaces each field for which a non-empty value is given.
  virtual void Remember(const std::string& assignmentID, const std::string& ifaceName, const std::string& address) = 0;
};

// ---------------------------------------------------------------------------------------
// Ports.

struct Ports {
  // Required: verified route envelopes.
  std::shared_ptr<RouteSource> Route;
  // Required: opens the tunnel device.
  std::shared_ptr<tunnel::Opener> Opener;
  // Required: brings up protocol sessions.
  std::shared_ptr<engine::Dialer> Dialer;
  // Reports connection outcomes; absent: no telemetry.
  std::shared_ptr<TelemetrySink> Telemetry;
  // Required: the machine's interfaces now (the system enumeration in production).
  std::function<Result<std::vector<netguard::Iface>>()> Interfaces;
  // Current time and one-shot timers; the system clock when absent.
  ruvo::Clock* Clock = nullptr;
  // A monotonic reading: time since an arbitrary start that moves neither with changes
  // of the wall clock nor while the machine is suspended (CLOCK_MONOTONIC); the steady
  // clock when absent. Compared with the wall clock it reveals a sleep of the machine.
  std::function<Duration()> Monotonic;
  // Runs a short background job (a route renewal, a VLESS return test) and returns at
  // once; a new task when absent.
  std::function<void(std::function<void()>)> Background;
  // Waits the duration or returns the context's error; the clock's Sleep when absent.
  std::function<Status(const Context&, Duration)> Sleep;
  // The process logger when absent.
  std::optional<Logger> Log;
  // Told "tunnel-up", "tunnel-down", "handshake-fail", "method-slow", "method-failed",
  // "network-change", "route-retry".
  std::function<void(const std::string&)> OnPath;
  // Told when a cached route came up although VLESS had been refused before.
  std::function<void(const RoutePreference*, const std::string&)> OnRefusedVless;
  // Node reachability probe through the tunnel (address in text form). The owner passes
  // the DNS probe of the probe library (probe::ProbeThroughTunnel); absent: nodes are
  // taken as reachable.
  std::function<Status(const Context&, const std::string&)> Probe;
  // HTTP data probe through the tunnel (probe::ProbeData in the application); absent: no
  // data probe.
  std::function<Status(const Context&, const std::string&)> DataProbe;
  // Engages and releases the kill switch; a NopGuard when absent.
  std::shared_ptr<tunnel::Guard> Guard;
  // The local ports the guard leaves open for inbound connections, set through the
  // development variable RUVO_GUARD_INBOUND_PORTS (killswitch::GuardDevInboundPorts in
  // the application); named in a warning whenever the guard is engaged. Absent: none.
  std::function<std::vector<int>()> InboundPorts;
  // Removes bypass routes left by earlier runs and returns how many; absent with an
  // opener that installs no bypass routes of its own.
  std::function<Result<int>()> SweepBypass;
  // IPv4 addresses of a host name (for the routes that must bypass the tunnel); absent:
  // endpoint hosts given as names get no bypass route.
  std::function<Result<std::vector<Addr>>(const Context&, const std::string&)> LookupIPv4;
  // Prefixes of the API's entry points that must bypass the tunnel and stay open under
  // the kill switch, and their addresses; absent: none.
  std::function<std::vector<Prefix>()> EntryPrefixes;
  std::function<std::vector<Addr>()> EntryAddrs;
  // The TCP ports the API is dialled on at those entry points: the kill switch opens
  // them for these ports only. Absent or empty: for every protocol and port.
  std::function<std::vector<int>()> EntryPorts;
  // The leftover-tunnel record; absent: none is kept.
  std::shared_ptr<LeftoverRecord> Leftover;
};

}  // namespace ruvo::engine
