// The connection engine: the state machine that turns a route manifest into a live
// tunnel and keeps it alive. Callers drive it with Connect and the stop operations and
// follow it through Snapshot and Watch.
//
//   auto eng = Engine::New(std::move(ports), std::move(stages));   // Result<shared_ptr<Engine>>
//   auto [queue, cancel] = (*eng)->Watch();
//   (*eng)->MarkConnect("tap", clock.Now());
//   (*eng)->Connect(RoutePreference{.Mode = "auto"});
//   ...
//   (*eng)->Disconnect();
//
// One background task per Connect runs the retry loop and its cycles; telemetry sends and
// device closing run as further tasks. Every control operation may be called from any
// thread; none waits for the cycle while holding a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/records.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/signal.h"
#include "core/task.h"
#include "engine/choose.h"
#include "engine/ports.h"
#include "engine/publisher.h"
#include "engine/stages.h"

namespace ruvo::engine {

struct Cycle;
class HoldCap;
class CycleWatcher;
class CycleVless;

// Internal tunables, fixed at construction.
struct Tunables {
  Duration idleSilence = 60s;        // silence that sends a node probe when the user sends little
  Duration guardRetryStep = 30s;     // interval of retries of a failed kill-switch engagement
  Duration tunnelUpStep = 3s;        // interval of the tunnel-up watch
  Duration routeRefreshRetry = 60s;  // pause after an early route renewal that delivered nothing
};

// Why and when a connect was asked for; used once for the time-to-connect report.
struct ConnectStart {
  std::string trigger;
  Time at{};
  bool sent = false;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Fills the defaults, takes the baseline of interfaces that are not ours, and starts
  // in "idle". Fails when a required port is missing or the interfaces cannot be read.
  static Result<std::shared_ptr<Engine>> New(Ports ports, Stages stages = {});
  ~Engine();

  // ----- state (published vocabulary)
  engine::Snapshot Snapshot() const { return pub_.Snapshot(); }
  std::pair<std::shared_ptr<Publisher::WatchQueue>, std::function<void()>> Watch() { return pub_.Watch(); }
  netguard::Baseline Baseline() const { return baseline_; }

  // ----- settings, read when a cycle starts unless noted
  void SetAutoRetryDelays(std::vector<Duration> delays);
  std::vector<Duration> AutoRetryDelays() const;
  void SetKillSwitch(bool on);
  bool KillSwitch() const;
  // 0 counts as 60 s.
  void SetKillSwitchHoldCap(Duration cap);
  Duration KillSwitchHoldCap() const;
  void SetAllowLanAccessPref(bool allow);
  bool AllowLanAccessPref() const;
  // Set by the privileged host: the engine then leaves route renewal before expiry to it.
  void SetManifestExpiryByHost(bool on);
  bool ManifestExpiryByHost() const;

  // ----- control
  // Why and when the next connect was asked for ("tap" when the user pressed Connect).
  void MarkConnect(std::string trigger, Time at);
  // Starts a connect; returns at once.
  void Connect(std::optional<RoutePreference> pref);
  // Stop without waiting.
  void RequestStop();
  // Stop and wait a little for the cycle and the reports.
  void Disconnect();
  // Stop the cycle but keep the kill switch engaged for a hand-off of up to 10 s.
  void DisconnectKeepGuard();
  // Stop, then show "error" with the given reason and message.
  void StopWithReason(const Reason& reason, const std::string& message);
  // Stops and waits at most `timeout` for the cycle, the reports and every other job the
  // engine started. True means nothing the engine started still runs, so its ports may
  // go; false means something outlived the limit (the engine's destructor waits for it).
  // Connect after a shutdown does nothing.
  bool Shutdown(Duration timeout);
  // As Shutdown, but a live tunnel and its guard stay with the privileged service.
  bool ShutdownKeepTunnel(Duration timeout);
  bool KeepsTunnelOnExit();
  // True at once if no cycle ever ran, else whether the current cycle ends within d.
  bool WaitFor(Duration d);
  void Wait();
  std::uint64_t StopToken() const { return pub_.stopGen.load(); }
  // Publishes a failure state.
  void Fail(const State& state, const Reason& reason, const std::string& message);

  // ----- for the engine's own components (hold cap, session watch) and their tests
  const Stages& stages() const { return stages_; }
  const Tunables& tunables() const { return tunables_; }
  Publisher& publisher() { return pub_; }
  Clock& clock() { return *clock_; }
  const Logger& log() const { return log_; }
  const Ports& ports() const { return ports_; }
  bool guardOn() const { return guardOn_.load(); }
  bool guardHandoff() const { return guardHandoff_.load(); }
  bool cycleKillSwitch() const { return cycleKillSwitch_.load(); }
  Duration cycleHoldCap() const { return Duration(cycleHoldCap_.load()); }
  Status engageGuard(int ifIndex, const std::vector<Prefix>& permits);
  void releaseGuard();
  // The physical network fingerprint: up, non-loopback interfaces that are not foreign
  // tunnels, their IPv4 prefixes that are not link-local ("name=prefix", sorted, joined
  // with ","); empty when the interfaces cannot be read.
  std::string physicalFingerprint();

 private:
  friend class HoldCap;
  friend class CycleWatcher;
  friend class CycleVless;

  Engine(Ports ports, Stages stages);

  enum class Pause { Slept, Woke, Cancelled };
  enum class Next { Continue, Stop };

  Time now() { return clock_->Now(); }
  Duration mono() { return ports_.Monotonic(); }
  // Runs a short job in the background (the Background port, or a new task).
  void background(std::function<void()> job);
  // The node probe through the tunnel under a 5 s limit; success without a Probe port.
  Status probeNode(const Context& ctx, const Addr& addr);
  Status sleep(const Context& ctx, Duration d) { return sleep_(ctx, d); }
  double rnd();
  Duration jitter(Duration d) { return std::chrono::duration_cast<Duration>(d * (0.8 + 0.4 * rnd())); }
  bool genCurrent(std::uint64_t gen) const { return pub_.stopGen.load() == gen; }
  void onPath(const std::string& ev);

  // ----- connect and stop (engine.cpp)
  void retryLoop(Context ctx, std::uint64_t gen, std::optional<RoutePreference> pref,
                 std::vector<Duration> delays);
  Pause sleepWithWake(const Context& ctx, Duration d);
  ConnectStart takePendingStart();
  void internalDisconnect();
  void publishUserIdle();
  std::optional<Signal> currentDone();
  bool cycleLive();
  void stopHandoffTimer();
  bool stopBackground(Duration timeout);
  void fail(const State& state, const Reason& reason, const std::string& message);

  // ----- route request (route.cpp)
  std::string beginRoute(const RoutePreference* pref);
  Result<EnvelopePtr> requestRoute(const Context& ctx, const RoutePreference* pref);
  Result<EnvelopePtr> fetchRoute(const Context& ctx, const RoutePreference* pref);
  void routeFailed(const Error& err, const std::string& fingerprintBefore);

  // ----- cycle (cycle.cpp)
  EnvelopePtr runCycle(const Context& ctx, std::uint64_t gen, const std::optional<RoutePreference>& pref,
                       EnvelopePtr reuse, ConnectStart& start, int round);
  void endpointLoop(Cycle& c);
  Next dialFailure(Cycle& c, const manifest::RouteEndpoint& ep, const Error& err, Time dialStart,
                   const std::optional<std::set<int>>& indexesBefore);
  Next serviceDialFailure(Cycle& c, const Error& err, const std::optional<std::set<int>>& indexesBefore);
  Result<ListDialer::Up> serviceDial(Cycle& c);
  Next afterSession(Cycle& c, const manifest::RouteEndpoint& ep, SessionPtr sess, Time dialStart);
  Next dispatch(Cycle& c, const manifest::RouteEndpoint& ep, WatchOutcome out, Time upAt, bool detached);
  bool takeNextOrFresh(Cycle& c, const std::string& message);
  bool moveTo(Cycle& c, int target, const std::string& message);
  bool handleFailure(Cycle& c, const std::optional<Error>& err);
  void adoptEnvelope(Cycle& c, EnvelopePtr env);
  bool holdNative(Cycle& c, const Error& err);
  bool refusedVlessAtUp(const Cycle& c);
  std::pair<bool, std::optional<Error>> probeData(const Context& ctx, const manifest::RouteEndpoint& ep);
  void cycleCleanup(Cycle& c);
  void tunnelUpReport(const std::string& assignment, Time up, const manifest::RouteEndpoint& ep,
                      std::vector<Attempt> attempts, std::optional<ConnectTime> ct);
  void sendDisconnectedTried(const std::string& assignment, const FailCause& fail, std::vector<Attempt> attempts);

  // ----- device and network (device.cpp)
  struct ConflictCheck {
    std::optional<netguard::Conflict> blocking;
    DetectResult report;
  };
  ConflictCheck checkConflicts(const std::optional<netguard::TunnelIdentity>& own,
                               const std::vector<netguard::TunnelIdentity>& ours, const manifest::RouteEndpoint& ep,
                               const manifest::ConnectionPolicy& policy);
  Result<DevicePtr> openDevice(const Context& ctx, const Cycle& c, const manifest::RouteEndpoint& ep,
                               const DetectResult& report);
  Result<DevicePtr> openWithTimeout(const Context& ctx, Duration timeout, const tunnel::Config& cfg);
  std::vector<Prefix> endpointExcludes(const Context& ctx, const manifest::RouteEndpoint& ep);
  void closeDevice(const DevicePtr& dev);
  // Closes the cycle's device and forgets it.
  void closeCycleDevice(Cycle& c);
  void publishMethodSwitch(const Cycle& c, const engine::Reason& reason, const std::string& message);
  // Forgets the cycle's device without closing it (it stays with the privileged service).
  void forgetCycleDevice(Cycle& c);
  void attachLive(const DevicePtr& dev);
  void dropLive();
  std::optional<std::set<int>> interfaceIndexes();
  std::vector<netguard::TunnelIdentity> noteAppearedOurs(std::vector<netguard::TunnelIdentity> ours,
                                                         const std::optional<std::set<int>>& before,
                                                         const manifest::RouteEndpoint& ep);
  bool blockIfForeignVPN(Cycle& c, const Error& err, const manifest::RouteEndpoint& ep);
  std::vector<netguard::TunnelIdentity> leftoverIdentities();
  void rememberLeftover(const std::string& assignment, const DevicePtr& dev);
  void sweepLeftoverBypass();
  void logBypass(const DevicePtr& dev);
  void logOSTunnel(const std::string& event, const DevicePtr& dev);
  std::vector<netguard::Iface> interfacesOrEmpty();

  // ----- dependencies
  Ports ports_;
  Stages stages_;
  const Tunables tunables_{};
  Clock* clock_;
  Logger log_;
  std::function<Status(const Context&, Duration)> sleep_;
  bool nopGuard_ = false;

  Publisher pub_;
  netguard::Baseline baseline_;

  mutable std::mutex settingsMu_;
  std::vector<Duration> autoRetryDelays_{15s, 30s, 60s};
  bool killSwitch_ = false;
  Duration killSwitchHoldCap_{};
  bool allowLanAccessPref_ = true;
  bool manifestExpiryByHost_ = false;

  std::mutex startMu_;  // makes Connect calls sequential
  std::mutex runMu_;    // guards cancel_ and done_
  CancelFunc cancel_;
  std::optional<Signal> done_;
  std::atomic<std::uint64_t> connectSeq_{0};
  std::mutex pendingMu_;
  std::optional<ConnectStart> pendingStart_;
  WaitGroup reports_;

  std::mutex liveMu_;
  DevicePtr live_;
  std::atomic<bool> keepLive_{false};

  std::mutex guardMu_;
  std::atomic<bool> guardOn_{false};
  std::atomic<bool> guardHandoff_{false};
  std::atomic<bool> cycleKillSwitch_{false};
  std::atomic<Duration::rep> cycleHoldCap_{0};

  std::mutex handoffMu_;
  std::optional<Timer> handoffStop_;

  std::mutex rndMu_;
  std::mt19937_64 rng_;

  // Every thread the engine starts (the cycle, the adapter opening, device closing and
  // reports). Declared last so that it is destroyed first: the members those jobs use
  // are still whole while it waits. Shutdown closes it and waits.
  TaskGroup bg_;
};

}  // namespace ruvo::engine
