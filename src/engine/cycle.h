// One connect cycle: it takes a route, walks its endpoints until a session is up and
// verified, watches the session, and decides what to do when the watch ends — switch
// method or endpoint, refresh the route, rebuild the tunnel, reconnect, or give up; then
// it cleans up and reports. The retry loop makes one Cycle per round; the Cycle owns its
// working state and runs every step on the loop's task.
//
//   Cycle c(parts, ctx, gen, pref, start, round);
//   EnvelopePtr used = c.Run(reuse);   // the route it started from; null when none came
//
// What it uses of the engine (CycleParts) lives longer than the cycle: the snapshot, the
// guard, the devices, the route requests, the reports and the stages.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/choose.h"
#include "engine/devices.h"
#include "engine/guard.h"
#include "engine/ports.h"
#include "engine/publisher.h"
#include "engine/reports.h"
#include "engine/route.h"
#include "engine/stages.h"

namespace ruvo::engine {

// Why and when a connect was asked for; used once for the time-to-connect report.
struct ConnectStart {
  std::string trigger;
  Time at{};
  bool sent = false;
};

// Per-cycle statistics for telemetry.
struct CycleStats {
  static constexpr size_t kMaxAttempts = 16;

  std::string assignment;  // of the session that came up; empty until then
  bool failed = false;
  std::string failReason;  // the classification of the last failure, or "data_probe_failed"
  std::deque<Attempt> attempts;
  std::optional<Time> upAt;  // when a session first came up
  std::int64_t maxUp = 0;
  std::int64_t maxDown = 0;
  int reconnects = 0;
  std::int64_t lastDown = 0;

  void markFailed(const std::string& reason) {
    failed = true;
    failReason = reason;
  }
  void addAttempt(Attempt a) {
    attempts.push_back(std::move(a));
    while (attempts.size() > kMaxAttempts) attempts.pop_front();
  }
  std::vector<Attempt> takeAttempts() {
    std::vector<Attempt> out(attempts.begin(), attempts.end());
    attempts.clear();
    return out;
  }
  void observe(const tunnel::Stats& st) {
    lastDown = st.BytesDown;
    maxUp = std::max(maxUp, st.BytesUp);
    maxDown = std::max(maxDown, st.BytesDown);
  }
};

// The parts of the engine a cycle works with.
struct CycleParts {
  const Ports& ports;  // the dialer, the data probe, OnPath, OnRefusedVless
  const Stages& stages;
  Publisher& pub;
  GuardControl& guard;
  Devices& devices;
  RouteRequests& routes;
  Reports& reports;
  Clock& clock;
  const Logger& log;
  const std::function<Status(const Context&, Duration)>& sleep;
};

class Cycle {
 public:
  Cycle(CycleParts parts, Context ctx, std::uint64_t gen, std::optional<RoutePreference> pref, ConnectStart& start,
        int round);
  Cycle(const Cycle&) = delete;
  Cycle& operator=(const Cycle&) = delete;

  // Runs the cycle on `reuse`, or on a fresh route when it is null; returns the route it
  // started from (null when the route request failed or a stop came first).
  EnvelopePtr Run(EnvelopePtr reuse);

 private:
  enum class Next { Continue, Stop };
  // A dialled session and the endpoint it came up on.
  struct Dialled {
    SessionPtr session;
    manifest::RouteEndpoint ep;
  };

  // ----- the endpoint loop (cycle.cpp)
  void endpointLoop();
  // Opens the cycle's device for `ep`; false when the cycle must go on or stop as `next`.
  bool ensureDevice(const manifest::RouteEndpoint& ep, const DetectResult& report, Next& next);
  Result<Dialled> dial(const manifest::RouteEndpoint& ep);
  Result<ListDialer::Up> serviceDial();
  Next dialFailure(const manifest::RouteEndpoint& ep, const Error& err, Time dialStart,
                   const std::optional<std::set<int>>& indexesBefore);
  Next serviceDialFailure(const Error& err, const std::optional<std::set<int>>& indexesBefore);
  bool holdNative(const Error& err);
  bool blockIfForeignVPN(const Error& err, const manifest::RouteEndpoint& ep);

  // ----- a session is up, and after its watch (session.cpp)
  Next afterSession(const manifest::RouteEndpoint& ep, SessionPtr sess, Time dialStart);
  std::pair<bool, std::optional<Error>> probeData(const manifest::RouteEndpoint& ep);
  bool refusedVlessAtUp() const;
  Next dispatch(const manifest::RouteEndpoint& ep, WatchOutcome out, Time upAt, bool detached);
  void adoptEnvelope(EnvelopePtr env);

  // ----- choosing what comes next (cycle.cpp)
  bool takeNextOrFresh(const std::string& message);
  bool moveTo(int target, const std::string& message);
  bool handleFailure(const std::optional<Error>& err);

  // ----- publishing
  // "failover" to the method or endpoint at `target`: the cycle moves there with a fresh
  // attempt count; an unset reason leaves the one shown; `also` edits more fields.
  void failoverTo(int target, const std::optional<Reason>& reason, const std::string& message,
                  const Mutation& also = {});
  // A switch of method after the session was up: as failoverTo, with the reconnects.
  void methodSwitch(int target, const Reason& reason, const std::string& message);
  void fail(const State& state, const Reason& reason, const std::string& message) {
    p_.guard.PublishFailure(state, reason, message);
  }

  // ----- the device, the clean-up and the reports
  void closeDevice();
  void forgetDevice();
  void cleanup();
  void tunnelUpReport(const manifest::RouteEndpoint& ep, Time up, std::optional<ConnectTime> ct);

  Time now() const { return p_.clock.Now(); }
  bool current() const { return p_.pub.Current(gen_); }
  bool cancelled() const { return ctx_.IsDone(); }
  int count() const { return static_cast<int>(eps_.size()); }
  const RoutePreference* prefPtr() const { return pref_ ? &*pref_ : nullptr; }
  bool supports(const std::string& protocol) const { return p_.ports.Dialer->Supports(protocol); }
  Supports supportsFn() const {
    return [d = p_.ports.Dialer](const std::string& protocol) { return d->Supports(protocol); };
  }
  void onPath(const std::string& ev) const {
    if (p_.ports.OnPath) p_.ports.OnPath(ev);
  }
  Status sleep(Duration d) const { return p_.sleep(ctx_, d); }

  CycleParts p_;
  const Context ctx_;
  const std::uint64_t gen_;
  const std::optional<RoutePreference> pref_;
  ConnectStart& start_;  // the retry loop's start record
  const int round_;

  EnvelopePtr env_;  // the route in use
  std::vector<manifest::RouteEndpoint> eps_;
  int index_ = 0;
  int attempt_ = 0;
  int maxAttempts_ = 5;
  manifest::ConnectionPolicy policy_;

  TriedSet tried_;
  // Rises: how often each method came up without carrying data (two exclude it).
  std::map<std::string, int> rises_;
  int fresh_ = 0;  // fresh routes asked for in this cycle

  std::unique_ptr<CycleWatch> watch_;
  std::unique_ptr<CycleVlessReturn> vless_;
  int fallbackIndex_ = -1;  // where a return to VLESS came from, while it is tried

  CycleStats stats_;
  DevicePtr dev_;
  bool serviceMode_ = false;
  bool probesOff_ = false;
  int firstProbeFail_ = -1;
  std::vector<netguard::TunnelIdentity> ours_;
};

}  // namespace ruvo::engine
