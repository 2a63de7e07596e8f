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
// The engine is the owner of its parts and the control operations over them:
//   Publisher      the snapshot, its watchers and the generations (publisher.h)
//   GuardControl   the kill switch: engaging, releasing, hand-off, flags (guard.h)
//   Devices        the tunnel device and the machine's network around it (devices.h)
//   RouteRequests  the route request of each cycle (route.h)
//   Reports        telemetry jobs (reports.h)
//   Cycle          one round of the retry loop, made per round (cycle.h)
//   the stages     session watch, hold cap, VLESS return, network analysis (stages.h),
//                  which see the engine only through a StageHost
//
// One background job per Connect runs the retry loop and its cycles; telemetry sends and
// device closing run as further jobs of the engine's task group. Every control operation
// may be called from any thread; none waits for the cycle while holding a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/signal.h"
#include "core/task.h"
#include "engine/cycle.h"
#include "engine/devices.h"
#include "engine/guard.h"
#include "engine/ports.h"
#include "engine/publisher.h"
#include "engine/records.h"
#include "engine/reports.h"
#include "engine/route.h"
#include "engine/stages.h"

namespace ruvo::engine {

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Fills the defaults, takes the baseline of interfaces that are not ours, and starts
  // in "idle". Fails when a required port is missing or the interfaces cannot be read.
  static Result<std::shared_ptr<Engine>> New(Ports ports, Stages stages = {});
  ~Engine();

  // ----- state (published vocabulary)
  engine::Snapshot Snapshot() const { return pub_.Snapshot(); }
  std::pair<std::shared_ptr<Publisher::WatchQueue>, std::function<void()>> Watch() { return pub_.Watch(); }
  netguard::Baseline Baseline() const { return devices_.Baseline(); }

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
  std::uint64_t StopToken() const { return pub_.StopToken(); }
  // Publishes a failure state.
  void Fail(const State& state, const Reason& reason, const std::string& message);

  // ----- the machine
  // Whether names are resolved through the tunnel's server (for the diagnostics).
  DNSState DNSInTunnel() { return devices_.DNSInTunnel(); }
  // The physical network fingerprint (devices.h).
  std::string PhysicalFingerprint() { return devices_.PhysicalFingerprint(); }

  // The stages in use (the defaults filled in), for their tests.
  const Stages& stages() const { return stages_; }

 private:
  class Host;  // the StageHost handed to the stages

  Engine(Ports ports, Stages stages);

  enum class Pause { Slept, Woke, Cancelled };

  // ----- jobs and small helpers
  // A job of the engine's task group that keeps the engine alive while it runs.
  bool spawn(std::function<void()> job);
  // A short job through the Background port, or a job of the engine.
  void background(std::function<void()> job);
  double rnd();
  Duration jitter(Duration d) { return std::chrono::duration_cast<Duration>(d * (0.8 + 0.4 * rnd())); }
  CycleParts cycleParts();

  // ----- connect and stop
  void retryLoop(Context ctx, std::uint64_t gen, std::optional<RoutePreference> pref, std::vector<Duration> delays);
  Pause sleepWithWake(const Context& ctx, Duration d);
  ConnectStart takePendingStart();
  void internalDisconnect();
  // "idle" after a stop: the session and the interface forgotten.
  void publishStopped();
  std::optional<Signal> currentDone();
  bool cycleLive();
  void stopHandoffTimer();
  bool stopBackground(Duration timeout);

  // ----- dependencies and parts, in the order they are made
  Ports ports_;
  Stages stages_;
  const Tunables tunables_{};
  Logger log_;
  Publisher pub_;
  GuardControl guard_;
  Devices devices_;
  RouteRequests routes_;
  Reports reports_;
  std::unique_ptr<Host> host_;

  // ----- settings
  mutable std::mutex settingsMu_;
  std::vector<Duration> autoRetryDelays_{15s, 30s, 60s};
  bool killSwitch_ = false;
  Duration killSwitchHoldCap_{};
  bool allowLanAccessPref_ = true;
  bool manifestExpiryByHost_ = false;

  // ----- the running cycle
  std::mutex startMu_;  // makes Connect calls sequential
  std::mutex runMu_;    // guards cancel_ and done_
  CancelFunc cancel_;
  std::optional<Signal> done_;
  std::atomic<std::uint64_t> connectSeq_{0};
  std::mutex pendingMu_;
  std::optional<ConnectStart> pendingStart_;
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
