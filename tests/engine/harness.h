// Test fixtures for the engine's scenario tests: a scripted route source, a scripted
// dialer whose sessions come up, fail, carry bytes or hang on command, a scripted session
// watch, a conflict-free network analysis, a recording guard and telemetry sink, a manual
// clock with a sleep port that moves it (so pauses of minutes run instantly), and a
// recorder of every published state (taken from the engine's "состояние" log lines,
// which are written synchronously for every publish).
//
// The engine's own session watch ticks through the Sleep port, so with the real watch
// the clock runs as fast as the watch works; sessions whose counters are functions of
// the clock (LiveSession) and an onSleep hook script what happens when. Background jobs
// run on the spot, so their results are ready at the watch's next look.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "apiclient/errors.h"
#include "core/timefmt.h"
#include "engine/engine.h"
#include "engine/errors.h"
#include "tunnel/fake.h"

namespace ruvo::engine::testing {

// ----- manifests

inline manifest::RouteEndpoint AwgEp(const std::string& node, const std::string& host, int net = 64,
                                     bool probe = true) {
  manifest::RouteEndpoint ep;
  ep.nodeId = node;
  ep.protocol = "amneziawg";
  ep.countryCode = "LV";
  ep.tunnelNetwork = fmt::format("10.{}.0.0/24", net);
  ep.rawCreds = fmt::format(
      R"({{"host":"{}","port":51820,"address":"10.{}.0.2/32","dns":["10.{}.0.1"]{}}})", host, net, net,
      probe ? fmt::format(R"(,"probeUrl":"http://10.{}.0.1/probe")", net) : "");
  return ep;
}

inline manifest::RouteEndpoint VlessEp(const std::string& node, const std::string& host, int net = 65) {
  manifest::RouteEndpoint ep;
  ep.nodeId = node;
  ep.protocol = "vless-reality";
  ep.countryCode = "LV";
  ep.tunnelNetwork = fmt::format("10.{}.0.0/24", net);
  ep.rawCreds = fmt::format(R"({{"host":"{}","port":443}})", host);
  return ep;
}

inline manifest::RouteEndpoint OtherEp(const std::string& node, const std::string& protocol) {
  manifest::RouteEndpoint ep;
  ep.nodeId = node;
  ep.protocol = protocol;
  ep.rawCreds = "{}";
  return ep;
}

inline EnvelopePtr MakeEnv(std::vector<manifest::RouteEndpoint> eps, Time now, Duration ttl = 1h,
                           std::string assignment = "asg-1") {
  auto env = std::make_shared<manifest::Envelope>();
  env->manifest.assignmentId = std::move(assignment);
  env->manifest.issuedAt = now;
  env->manifest.expiresAt = now + ttl;
  env->manifest.primary = eps.front();
  env->manifest.alternatives.assign(eps.begin() + 1, eps.end());
  return env;
}

inline Error APIErr(int status, std::string code, Duration retryAfter = {}) {
  return apiclient::MakeError(apiclient::APIError{.Status = status, .Code = std::move(code), .RetryAfter = retryAfter});
}

// ----- route source

class ScriptedRoute : public RouteSource {
 public:
  // Each request takes the next answer; the last one repeats. A null envelope with no
  // error means: hang until the request is cancelled.
  struct Answer {
    EnvelopePtr env;
    std::optional<Error> err;
  };
  void Push(Answer a) {
    std::lock_guard lk(mu_);
    answers_.push_back(std::move(a));
  }
  Result<EnvelopePtr> Route(const Context& ctx, const RoutePreference* pref) override {
    Answer a;
    {
      std::lock_guard lk(mu_);
      prefs_.push_back(pref ? *pref : RoutePreference{.Mode = "<none>"});
      requested_.notify_all();
      if (answers_.empty()) return ruvo::Fail(Error::New("нет ответа в сценарии"));
      a = answers_.front();
      if (answers_.size() > 1) answers_.pop_front();
    }
    if (onRequest) onRequest(ctx, static_cast<int>(Requests()));
    if (!a.env && !a.err) {
      ctx.Done().Wait();
      return ruvo::Fail(*ctx.Err());
    }
    if (a.err) return ruvo::Fail(*a.err);
    return a.env;
  }
  std::vector<RoutePreference> Prefs() {
    std::lock_guard lk(mu_);
    return prefs_;
  }
  size_t Requests() {
    std::lock_guard lk(mu_);
    return prefs_.size();
  }
  // Waits (real time, generous bound) until `n` requests have arrived.
  bool WaitRequests(size_t n, Duration bound = 20s) {
    std::unique_lock lk(mu_);
    return requested_.wait_for(lk, bound, [&] { return prefs_.size() >= n; });
  }
  // Runs on the requesting task with the request's context and the request number.
  std::function<void(const Context&, int)> onRequest;

 private:
  std::mutex mu_;
  std::condition_variable requested_;
  std::deque<Answer> answers_;
  std::vector<RoutePreference> prefs_;
};

// ----- sessions and dialer

class TestSession : public Session {
 public:
  explicit TestSession(std::int64_t down = 0) { stats_.BytesDown = down; }
  Status Close() override {
    closed_ = true;
    done_.Close();
    return Ok();
  }
  Signal Done() override { return done_; }
  std::optional<Error> Err() override {
    std::lock_guard lk(mu_);
    return err_;
  }
  Result<tunnel::Stats> Stats() override {
    std::lock_guard lk(mu_);
    return stats_;
  }
  void End(std::optional<Error> err) {
    {
      std::lock_guard lk(mu_);
      err_ = std::move(err);
    }
    done_.Close();
  }
  bool Closed() const { return closed_.load(); }

 private:
  std::mutex mu_;
  Signal done_;
  std::optional<Error> err_;
  tunnel::Stats stats_;
  std::atomic<bool> closed_{false};
};

// A session whose counters and handshake are functions of the clock's time.
class LiveSession : public Session {
 public:
  LiveSession(Clock& clock, std::function<tunnel::Stats(Time)> stats) : clock_(clock), stats_(std::move(stats)) {}
  Status Close() override {
    done_.Close();
    return Ok();
  }
  Signal Done() override { return done_; }
  std::optional<Error> Err() override {
    std::lock_guard lk(mu_);
    return err_;
  }
  Result<tunnel::Stats> Stats() override {
    if (failStats) return ruvo::Fail(Error::New("счётчики недоступны"));
    return stats_(clock_.Now());
  }
  void End(std::optional<Error> err) {
    {
      std::lock_guard lk(mu_);
      err_ = std::move(err);
    }
    done_.Close();
  }
  std::atomic<bool> failStats{false};

 private:
  Clock& clock_;
  std::function<tunnel::Stats(Time)> stats_;
  std::mutex mu_;
  Signal done_;
  std::optional<Error> err_;
};

// A live session that reports the state of its path (AmneziaWG).
class PathSession : public LiveSession, public PathAware {
 public:
  PathSession(Clock& clock, std::function<tunnel::Stats(Time)> stats, std::function<std::optional<Error>(Time)> broken)
      : LiveSession(clock, std::move(stats)), clock_(clock), broken_(std::move(broken)) {}
  std::optional<Error> PathBroken() override { return broken_(clock_.Now()); }

 private:
  Clock& clock_;
  std::function<std::optional<Error>(Time)> broken_;
};

// ... and probes its own path (VLESS).
class ProbedPathSession : public PathSession, public PathProber {
 public:
  using PathSession::PathSession;
  bool PathProbed() override { return true; }
};

class DetachableSession : public TestSession, public Detacher {
 public:
  void Detach() override { detached = true; }
  std::atomic<bool> detached{false};
};

// What one dial of a host does.
struct DialStep {
  enum Kind { Up, Refuse, Timeout, Hang } kind = Up;
  std::int64_t down = 1 << 20;  // bytes the session reports received
};

class ScriptedDialer : public Dialer {
 public:
  // Makes the session of every later successful dial (instead of a TestSession).
  std::function<SessionPtr(const std::string& host)> makeSession;

  // Steps per endpoint host; the last step repeats. Hosts without a script come up.
  void Script(const std::string& host, std::vector<DialStep> steps) {
    std::lock_guard lk(mu_);
    scripts_[host] = std::deque<DialStep>(steps.begin(), steps.end());
  }
  void Unsupported(const std::string& protocol) {
    std::lock_guard lk(mu_);
    unsupported_.insert(protocol);
  }
  bool Supports(const std::string& protocol) override {
    std::lock_guard lk(mu_);
    return !unsupported_.contains(protocol) && (protocol == "amneziawg" || protocol == "vless-reality");
  }
  Result<SessionPtr> Dial(const Context& ctx, const manifest::RouteEndpoint& ep, DevicePtr) override {
    const std::string host = endpointHost(ep);
    if (onDial) onDial(host);
    DialStep step;
    {
      std::lock_guard lk(mu_);
      dials_.push_back(host);
      auto& q = scripts_[host];
      if (!q.empty()) {
        step = q.front();
        if (q.size() > 1) q.pop_front();
      }
      quic_.push_back(ctx.Value<bool>(manifest::quicBlockedKey) != nullptr);
    }
    switch (step.kind) {
      case DialStep::Refuse:
        return ruvo::Fail(Error::New("dial udp " + host + ": connection refused"));
      case DialStep::Timeout:
        return ruvo::Fail(Wrap(ErrDeadlineExceeded, "рукопожатие"));
      case DialStep::Hang:
        ctx.Done().Wait();
        return ruvo::Fail(*ctx.Err());
      case DialStep::Up:
        break;
    }
    if (makeSession) return makeSession(host);
    auto s = std::make_shared<TestSession>(step.down);
    std::lock_guard lk(mu_);
    sessions_.push_back(s);
    return SessionPtr(s);
  }
  std::vector<std::string> Dials() {
    std::lock_guard lk(mu_);
    return dials_;
  }
  std::shared_ptr<TestSession> LastSession() {
    std::lock_guard lk(mu_);
    return sessions_.empty() ? nullptr : sessions_.back();
  }
  // Runs at the start of every dial, on the dialling task.
  std::function<void(const std::string&)> onDial;
  bool AllDialsCarriedQuicFlag() {
    std::lock_guard lk(mu_);
    return std::all_of(quic_.begin(), quic_.end(), [](bool b) { return b; });
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<DialStep>> scripts_;
  std::set<std::string> unsupported_;
  std::vector<std::string> dials_;
  std::vector<bool> quic_;
  std::vector<std::shared_ptr<TestSession>> sessions_;
};

// ----- session watch

// Returns the scripted outcomes in order; with none left it waits for the session to end
// (Ended) or the cycle to stop (Stopped).
class ScriptedWatch : public SessionWatch {
 public:
  void Push(WatchOutcome o) {
    std::lock_guard lk(mu_);
    outcomes_.push_back(std::move(o));
  }
  std::unique_ptr<CycleWatch> forCycle() override { return std::make_unique<Cycle>(this); }
  int Watches() {
    std::lock_guard lk(mu_);
    return watches_;
  }
  // Waits (real time, generous bound) until `n` watches have started.
  bool WaitWatches(int n, Duration bound = 20s) {
    std::unique_lock lk(mu_);
    return started_.wait_for(lk, bound, [&] { return watches_ >= n; });
  }
  std::vector<WatchRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  struct Cycle : CycleWatch {
    explicit Cycle(ScriptedWatch* w) : w(w) {}
    WatchOutcome watch(const Context& ctx, const WatchRequest& req) override {
      std::optional<WatchOutcome> o;
      {
        std::lock_guard lk(w->mu_);
        w->watches_++;
        w->requests_.push_back(req);
        w->started_.notify_all();
        if (!w->outcomes_.empty()) {
          o = w->outcomes_.front();
          w->outcomes_.pop_front();
        }
      }
      if (o) return *o;
      WaitAny({ctx.Done(), req.session->Done()});
      if (ctx.IsDone()) return WatchOutcome{.kind = WatchKind::Stopped};
      return WatchOutcome{.kind = WatchKind::Ended, .err = req.session->Err()};
    }
    void resetQuality() override {}
    ScriptedWatch* w;
  };
  std::mutex mu_;
  std::condition_variable started_;
  std::deque<WatchOutcome> outcomes_;
  int watches_ = 0;
  std::vector<WatchRequest> requests_;
};

// ----- machine network

// No conflicts unless scripted; a point-to-point interface counts as a foreign tunnel; a
// conflict is described by its kind and first interface name.
class QuietNetwork : public NetworkAnalysis {
 public:
  DetectResult Detect(const DetectInput& in) override {
    std::lock_guard lk(mu);
    inputs.push_back(in);
    return detect ? detect(in) : DetectResult{};
  }
  std::vector<netguard::Conflict> ForeignTunnels(const std::vector<netguard::Iface>&,
                                                 const std::vector<netguard::TunnelIdentity>&) override {
    std::lock_guard lk(mu);
    return foreign;
  }
  bool LooksLikeForeignTunnel(const netguard::Iface& ifc) override { return ifc.PointToPoint; }
  std::string ForeignVPNName(const std::vector<netguard::Conflict>& cs) override {
    return cs.empty() ? "" : cs.front().ForeignInterfaceName;
  }
  std::string Describe(const netguard::Conflict& c) override { return c.Kind + " " + c.ForeignInterfaceName; }

  std::mutex mu;
  std::function<DetectResult(const DetectInput&)> detect;
  std::vector<netguard::Conflict> foreign;
  std::vector<DetectInput> inputs;
};

// ----- guard and telemetry

class RecordingGuard : public tunnel::Guard {
 public:
  Status Engage(int, const std::vector<tunnel::Permit>& permits) override {
    {
      std::lock_guard lk(permitsMu);
      lastPermits = permits;
    }
    engaged++;
    if (failEngage) return ruvo::Fail(Error::New("фильтр отклонён"));
    return Ok();
  }
  std::atomic<bool> failEngage{false};
  Status Release() override {
    released++;
    return Ok();
  }
  std::atomic<int> engaged{0};
  std::atomic<int> released{0};
  // What the last Engage permitted.
  std::vector<tunnel::Permit> LastPermits() {
    std::lock_guard lk(permitsMu);
    return lastPermits;
  }
  std::mutex permitsMu;
  std::vector<tunnel::Permit> lastPermits;
};

class RecordingTelemetry : public TelemetrySink {
 public:
  // Waits (real time, generous bound) until `pred` holds over the records; it is checked
  // under the lock each time a report arrives.
  bool WaitFor(const std::function<bool(const RecordingTelemetry&)>& pred, Duration bound = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, bound, [&] { return pred(*this); });
  }
  std::condition_variable cv;
  Status Disconnected(const Context& ctx, const DisconnectReport& r) override {
    if (onDisconnect) {
      if (auto st = onDisconnect(ctx); !st) return st;
    }
    std::lock_guard lk(mu);
    disconnects.push_back(r);
    cv.notify_all();
    return Ok();
  }
  Status Report(const Context& ctx, const TelemetrySample& s) override {
    if (onReport) {
      if (auto st = onReport(ctx); !st) return st;
    }
    std::lock_guard lk(mu);
    samples.push_back(s);
    cv.notify_all();
    return Ok();
  }
  // Run before a sample or a disconnect notice is recorded, on the reporting task; an
  // error fails the report.
  std::function<Status(const Context&)> onReport;
  std::function<Status(const Context&)> onDisconnect;
  Status TunnelUp(const Context&, const TunnelUpReport& r) override {
    std::lock_guard lk(mu);
    ups.push_back(r);
    cv.notify_all();
    return Ok();
  }
  std::mutex mu;
  std::vector<DisconnectReport> disconnects;
  std::vector<TelemetrySample> samples;
  std::vector<TunnelUpReport> ups;
};

class KillSwitchOnlyGuard : public RecordingGuard, public KillSwitchOnly {};

// ----- published states

struct Published {
  std::string state, reason, msg;
  int attempt = 0, endpointIndex = 0;
};

// ----- the harness

class Harness {
 public:
  Harness() {
    opener = std::make_shared<tunnel::FakeOpener>(900, clock);
    ports.Route = route;
    ports.Opener = opener;
    ports.Dialer = dialer;
    ports.Telemetry = telemetry;
    ports.Guard = guard;
    ports.Clock = &clock;
    ports.Log = Logger(logs, &clock);
    ports.Interfaces = [this]() -> Result<std::vector<netguard::Iface>> {
      std::lock_guard lk(netMu);
      return opener->Interfaces(lan);
    };
    ports.Monotonic = [this] { return Duration(clock.Now().time_since_epoch()) - Duration(suspended.load()); };
    ports.Background = [](std::function<void()> job) { job(); };
    ports.Sleep = [this](const Context& ctx, Duration d) -> Status {
      if (auto e = ctx.Err()) return ruvo::Fail(*e);
      {
        std::lock_guard lk(sleepMu);
        sleeps.push_back(d);
      }
      if (onSleep) onSleep(d);
      clock.Advance(d);
      if (auto e = ctx.Err()) return ruvo::Fail(*e);
      return Ok();
    };
    stages.Watch = watch;
    stages.Network = network;
  }
  ~Harness() {
    if (!eng) return;
    // Shutdown returns once nothing the engine started still runs, so the fixtures the
    // ports point at (the clock above all) may go right after it.
    eng->Shutdown(10s);
    EXPECT_EQ(eng.use_count(), 1) << "a job of the engine outlived its shutdown";
    eng.reset();
  }

  // The machine sleeps for d: the wall clock moves, the monotonic reading does not.
  void Suspend(Duration d) {
    suspended += d.count();
    clock.Advance(d);
  }

  Engine& Start() {
    auto e = Engine::New(ports, stages);
    EXPECT_TRUE(e) << (e ? "" : e.error().Message());
    eng = *e;
    return *eng;
  }

  // Waits (real time, generous bound) for the retry loop to end.
  bool WaitLoop() { return eng->WaitFor(20s); }

  // Waits for a condition on the engine's snapshot.
  // Every published snapshot is seen through Watch; the current one is read again after
  // each, since a full watch queue drops items rather than block the engine.
  bool WaitUntil(const std::function<bool(const Snapshot&)>& pred, Duration bound = 20s) {
    auto [queue, cancel] = eng->Watch();
    const auto end = std::chrono::steady_clock::now() + bound;
    bool met = false;
    while (!met) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) break;
      auto item = queue->PopFor(left);
      met = (item && pred(*item)) || pred(eng->Snapshot());
      if (!item && !met) break;
    }
    cancel();
    return met;
  }

  std::vector<Published> States() const {
    std::vector<Published> out;
    for (const auto& r : logs->Records()) {
      if (r.msg != "состояние") continue;
      Published p;
      p.state = r.attrs[0].value.get<std::string>();
      p.reason = r.attrs[1].value.get<std::string>();
      p.msg = r.attrs[2].value.get<std::string>();
      p.attempt = r.attrs[4].value.get<int>();
      p.endpointIndex = r.attrs[5].value.get<int>();
      out.push_back(p);
    }
    return out;
  }
  int Count(const std::string& state, const std::string& msg = "") const {
    int n = 0;
    for (const auto& p : States())
      if (p.state == state && (msg.empty() || p.msg == msg)) n++;
    return n;
  }
  std::vector<Record> Logged(std::string_view msg) const {
    std::vector<Record> out;
    for (const auto& r : logs->Records())
      if (r.msg == msg) out.push_back(r);
    return out;
  }
  std::vector<Duration> Sleeps() {
    std::lock_guard lk(sleepMu);
    return sleeps;
  }

  ManualClock clock;
  std::shared_ptr<MemoryHandler> logs = std::make_shared<MemoryHandler>(Level::Debug);
  std::shared_ptr<ScriptedRoute> route = std::make_shared<ScriptedRoute>();
  std::shared_ptr<ScriptedDialer> dialer = std::make_shared<ScriptedDialer>();
  std::shared_ptr<tunnel::FakeOpener> opener;
  std::shared_ptr<RecordingGuard> guard = std::make_shared<RecordingGuard>();
  std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
  std::shared_ptr<ScriptedWatch> watch = std::make_shared<ScriptedWatch>();
  std::shared_ptr<QuietNetwork> network = std::make_shared<QuietNetwork>();
  std::mutex netMu;
  std::vector<netguard::Iface> lan{netguard::Iface{
      .Index = 2, .Name = "eth0", .Addrs = {*ParsePrefix("192.168.1.5/24")}, .Up = true}};
  std::mutex sleepMu;
  std::vector<Duration> sleeps;
  std::function<void(Duration)> onSleep;
  std::atomic<Duration::rep> suspended{0};
  Ports ports;
  Stages stages;
  std::shared_ptr<Engine> eng;
};

}  // namespace ruvo::engine::testing
