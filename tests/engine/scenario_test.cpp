// Connect scenarios run against the fake tunnel, a scripted dialer and route source, and a
// manual clock: endpoint walks, fresh routes, the retry schedule, route reuse, stops,
// probes, the rises rule, VLESS returns, the service-driven mode and telemetry.
#include <gtest/gtest.h>

#include "apiclient/progress.h"
#include "harness.h"

namespace ruvo::engine {
namespace {

using namespace testing;

const std::string kA1 = "203.0.113.1", kA2 = "203.0.113.2", kB1 = "203.0.113.3", kC1 = "203.0.113.4";

bool IsConnected(const Snapshot& s) { return s.State == StateConnected; }

std::vector<Duration> RetryPauses(const Harness& h) {
  std::vector<Duration> out;
  for (const auto& r : h.Logged("автоповтор подключения после неудачи"))
    for (const auto& a : r.attrs)
      if (a.key == "pause") out.push_back(*ParseDuration(a.value.get<std::string>()));
  return out;
}

void ExpectPausesNear(const std::vector<Duration>& got, const std::vector<Duration>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_GE(got[i], want[i] * 8 / 10) << i;
    EXPECT_LE(got[i], want[i] * 12 / 10) << i;
  }
}

TEST(EngineScenario, WalksMethodsThenNodesThenAFreshRoute) {
  Harness h;
  const Time t0 = h.clock.Now();
  h.route->Push({MakeEnv({AwgEp("A", kA1), VlessEp("A", kA2), AwgEp("B", kB1, 66)}, t0)});
  h.route->Push({MakeEnv({AwgEp("C", kC1, 67)}, t0, 1h, "asg-2")});
  h.dialer->Script(kA1, {{DialStep::Refuse}});
  h.dialer->Script(kA2, {{DialStep::Timeout}});
  h.dialer->Script(kB1, {{DialStep::Refuse}});
  Engine& e = h.Start();
  e.SetAutoRetryDelays({});
  e.Connect(RoutePreference{.Mode = "auto"});
  ASSERT_TRUE(h.WaitUntil(IsConnected));

  // A1 fails: the other protocol of node A at once; A2 times out five times with back-off;
  // then B1; B1's first handshake failure asks for a route without A and B.
  EXPECT_EQ(h.dialer->Dials(), (std::vector<std::string>{kA1, kA2, kA2, kA2, kA2, kA2, kB1, kC1}));
  EXPECT_EQ(h.Sleeps(), (std::vector<Duration>{500ms, 1s, 2s, 4s, 500ms}));
  EXPECT_EQ(h.Count("reconnecting"), 4);
  const auto prefs = h.route->Prefs();
  ASSERT_EQ(prefs.size(), 2u);
  EXPECT_EQ(prefs[1].Retry, 1);
  EXPECT_EQ(prefs[1].ExcludeNodeIDs, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(prefs[1].AvoidNodeID, "A");
  EXPECT_TRUE(h.dialer->AllDialsCarriedQuicFlag());

  const Snapshot s = e.Snapshot();
  EXPECT_EQ(s.NodeID, "C");
  EXPECT_EQ(s.EndpointIndex, 0);
  EXPECT_EQ(s.EndpointCount, 1);
  // Every failed dial closed its device and the next dial opened a new one.
  EXPECT_EQ(s.InterfaceName, "fake908");
  EXPECT_EQ(h.opener->LiveCount(), 1);
  EXPECT_TRUE(s.ConnectedAt.has_value());

  // The tunnel-up report carries every tried method and the time to connect.
  ASSERT_TRUE(h.telemetry->WaitFor([](const RecordingTelemetry& t) { return !t.ups.empty(); }));
  {
    std::lock_guard lk(h.telemetry->mu);
    const auto& up = h.telemetry->ups[0];
    EXPECT_EQ(up.Host, kC1);
    ASSERT_EQ(up.Tried.size(), 8u);
    EXPECT_EQ(up.Tried[0].Outcome, "refused");
    EXPECT_EQ(up.Tried[1].Outcome, "timeout");
    EXPECT_EQ(up.Tried[7].Outcome, "ok");
    ASSERT_TRUE(up.Connect);
    EXPECT_EQ(up.Connect->Trigger, "auto");
    EXPECT_EQ(up.Connect->Round, 1);
    EXPECT_EQ(up.Connect->Index, 1);
  }

  e.Disconnect();
  EXPECT_EQ(e.Snapshot().State, StateIdle);
  EXPECT_EQ(e.Snapshot().Reason, ReasonUserRequested);
  EXPECT_EQ(h.opener->LiveCount(), 0);
  std::lock_guard lk(h.telemetry->mu);
  ASSERT_EQ(h.telemetry->samples.size(), 1u);
  EXPECT_EQ(h.telemetry->samples[0].AssignmentID, "asg-2");
  ASSERT_EQ(h.telemetry->disconnects.size(), 1u);
  EXPECT_EQ(h.telemetry->disconnects[0].Cause, "user");
  EXPECT_FALSE(h.telemetry->disconnects[0].Fail);
}

TEST(EngineScenario, ExclusionsThatLeaveNothingAreDroppedAndTriedNodesRevived) {
  Harness h;
  auto env = MakeEnv({AwgEp("B", kB1)}, h.clock.Now());
  h.route->Push({env});
  h.route->Push({nullptr, APIErr(503, "NODE_UNAVAILABLE")});
  h.route->Push({env});
  h.dialer->Script(kB1, {{DialStep::Refuse}, {DialStep::Up}});
  Engine& e = h.Start();
  e.Connect(std::nullopt);
  ASSERT_TRUE(h.WaitUntil(IsConnected));
  const auto prefs = h.route->Prefs();
  ASSERT_EQ(prefs.size(), 3u);
  EXPECT_EQ(prefs[1].Mode, "auto");
  EXPECT_EQ(prefs[1].ExcludeNodeIDs, (std::vector<std::string>{"B"}));
  EXPECT_TRUE(prefs[2].ExcludeNodeIDs.empty());
  EXPECT_TRUE(prefs[2].AvoidNodeID.empty());
  EXPECT_EQ(prefs[2].Retry, 1);
  EXPECT_EQ(h.Logged("исключения не оставили узлов — маршрут без исключений").size(), 1u);
  EXPECT_EQ(h.Logged("сервер вернул исключённый узел — пробуем его способы ещё раз").size(), 1u);
  EXPECT_EQ(h.dialer->Dials(), (std::vector<std::string>{kB1, kB1}));
}

TEST(EngineScenario, AtMostTwoFreshRoutesAndNoneWhenReusing) {
  Harness h;
  h.route->Push({MakeEnv({AwgEp("B", kB1)}, h.clock.Now())});
  h.dialer->Script(kB1, {{DialStep::Refuse}});
  Engine& e = h.Start();
  e.SetAutoRetryDelays({15s});
  e.Connect(std::nullopt);
  ASSERT_TRUE(h.WaitLoop());
  // Round 1: the first route and two fresh ones (the second revives the excluded node).
  // Round 2 reuses the route and may ask for none.
  EXPECT_EQ(h.route->Requests(), 3u);
  EXPECT_EQ(h.dialer->Dials().size(), 3u);
  EXPECT_EQ(h.Logged("повтор по прежнему маршруту — /route не раньше срока").size(), 1u);
  EXPECT_EQ(e.Snapshot().State, StateError);
  EXPECT_EQ(e.Snapshot().Reason, ReasonHandshakeFailed);
}

TEST(EngineScenario, RetrySchedule) {
  struct Case {
    std::string name;
    std::vector<Duration> delays;
    bool killSwitch;
    std::optional<Error> routeErr;  // none: a route whose only method is unsupported
    std::vector<Duration> pauses;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {"schedule then stop", {15s, 30s, 60s}, false, std::nullopt, {15s, 30s, 60s}, "attempts_exhausted"},
           {"empty schedule", {}, false, std::nullopt, {}, "attempts_exhausted"},
           {"kill switch repeats the last", {15s, 30s, 60s}, true, std::nullopt, {15s, 30s, 60s, 60s, 60s, 60s}, ""},
           {"not retryable", {15s}, false, APIErr(402, "ENTITLEMENT_INACTIVE"), {}, "entitlement_inactive"},
           {"api error without class", {15s}, false, APIErr(400, "VALIDATION_FAILED"), {}, "api_error"},
           {"api error with class", {15s}, false, Error::New("dial tcp: connection refused"), {15s}, "api_error"},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.routeErr)
      h.route->Push({nullptr, c.routeErr});
    else
      h.route->Push({MakeEnv({OtherEp("A", "wireguard")}, h.clock.Now())});
    Engine& e = h.Start();
    e.SetAutoRetryDelays(c.delays);
    e.SetKillSwitch(c.killSwitch);
    if (c.killSwitch)
      h.onSleep = [&](Duration) {
        if (RetryPauses(h).size() >= c.pauses.size()) h.eng->RequestStop();
      };
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitLoop());
    ExpectPausesNear(RetryPauses(h), c.pauses);
    if (!c.reason.empty()) {
      EXPECT_EQ(e.Snapshot().State, StateError);
      EXPECT_EQ(e.Snapshot().Reason.str(), c.reason);
    }
  }
}

TEST(EngineScenario, ScheduleRestartsAfterASessionCameUp) {
  Harness h;
  auto env = MakeEnv({AwgEp("A", kA1)}, h.clock.Now());
  std::const_pointer_cast<manifest::Envelope>(env)->manifest.policy.reconnect.maxAttempts = 1;
  h.route->Push({env});
  h.dialer->Script(kA1, {{DialStep::Timeout}, {DialStep::Up}, {DialStep::Timeout}});
  h.watch->Push(WatchOutcome{.kind = WatchKind::Ended, .err = Error::New("сессия оборвалась")});
  Engine& e = h.Start();
  e.Connect(std::nullopt);
  ASSERT_TRUE(h.WaitLoop());
  ExpectPausesNear(RetryPauses(h), {15s, 15s, 30s, 60s});
  // After the session came up the route is not reused: the third round asks afresh.
  EXPECT_EQ(h.route->Requests(), 2u);
  EXPECT_EQ(e.Snapshot().Reason, ReasonAttemptsExhausted);
}

TEST(EngineScenario, RouteReuseBetweenRounds) {
  struct Case {
    std::string name;
    Duration ttl;
    Duration delay;
    int event;  // 0 none, 1 network change during the pause, 2 wall-clock jump
    size_t requests;
    std::string log;
  };
  for (const Case& c : std::vector<Case>{
           {"reused", 1h, 15s, 0, 1, ""},
           {"expires within 600 s", 9min, 15s, 0, 2, ""},
           {"network changed", 1h, 15s, 1, 2, "автоповтор раньше паузы: сменилась сеть"},
           {"machine slept", 1h, 15s, 2, 2, "автоповтор раньше паузы: компьютер проснулся"},
           {"reuse deadline passed", 1h, 16min, 0, 2, ""},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.route->Push({MakeEnv({OtherEp("A", "wireguard")}, h.clock.Now(), c.ttl)});
    bool fired = false;
    h.onSleep = [&](Duration) {
      if (fired || RetryPauses(h).empty()) return;
      fired = true;
      if (c.event == 1) {
        std::lock_guard lk(h.netMu);
        h.lan[0].Addrs = {*ParsePrefix("10.1.2.3/16")};
      } else if (c.event == 2) {
        h.clock.Advance(1h);
      }
    };
    Engine& e = h.Start();
    e.SetAutoRetryDelays({c.delay});
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitLoop());
    EXPECT_EQ(h.route->Requests(), c.requests);
    if (!c.log.empty()) {
      EXPECT_EQ(h.Logged(c.log).size(), 1u);
    }
  }
}

TEST(EngineScenario, DisconnectWhilePreparing) {
  Harness h;
  h.route->Push({});  // the route request hangs until cancelled
  Engine& e = h.Start();
  e.SetKillSwitch(true);
  e.Connect(RoutePreference{.CountryCode = "LV"});
  // Preparing is published before the request goes out: wait for the request itself,
  // so the stop lands while it hangs.
  ASSERT_TRUE(h.route->WaitRequests(1));
  const Snapshot prep = e.Snapshot();
  EXPECT_EQ(prep.State, StatePreparing);
  EXPECT_EQ(prep.Country, "LV");
  EXPECT_EQ(prep.Steps, (std::vector<Step>{StepNetwork, CountryStep("LV")}));
  e.Disconnect();
  EXPECT_TRUE(h.WaitLoop());
  EXPECT_EQ(e.Snapshot().State, StateIdle);
  EXPECT_EQ(e.Snapshot().Reason, ReasonUserRequested);
  EXPECT_EQ(h.route->Requests(), 1u);
  EXPECT_TRUE(h.dialer->Dials().empty());
  EXPECT_EQ(h.guard->released.load(), 1);  // by the loop's exit
  EXPECT_TRUE(RetryPauses(h).empty());
}

TEST(EngineScenario, StopWithReasonShowsTheReason) {
  for (bool stopFirst : {false, true}) {
    Harness h;
    h.route->Push({MakeEnv({AwgEp("A", kA1)}, h.clock.Now())});
    Engine& e = h.Start();
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitUntil(IsConnected));
    if (stopFirst) e.Disconnect();
    e.StopWithReason(ReasonEntitlementInactive, "Подписка закончилась");
    const Snapshot s = e.Snapshot();
    EXPECT_EQ(s.State, StateError);
    EXPECT_EQ(s.Reason, ReasonEntitlementInactive);
    EXPECT_EQ(s.Message, "Подписка закончилась");
    EXPECT_FALSE(s.ConnectedAt);
    EXPECT_EQ(h.opener->LiveCount(), 0);
  }
}

TEST(EngineScenario, UnsupportedProtocolsAndHostlessEndpoints) {
  {
    Harness h;
    h.route->Push({MakeEnv({OtherEp("A", "wireguard"), OtherEp("B", "openvpn"), OtherEp("C", "ikev2")}, h.clock.Now())});
    Engine& e = h.Start();
    e.SetAutoRetryDelays({});
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitLoop());
    EXPECT_EQ(h.Count("failover", "узел использует протокол wireguard, переходим к следующему"), 1);
    EXPECT_EQ(h.Count("failover", "узел использует протокол openvpn, переходим к следующему"), 1);
    EXPECT_EQ(e.Snapshot().Reason, ReasonAttemptsExhausted);
    EXPECT_EQ(e.Snapshot().Message, "ни один из выданных узлов не использует поддерживаемый протокол");
    EXPECT_EQ(h.opener->LiveCount(), 0);
  }
  {
    // An AmneziaWG endpoint without a host is skipped without dialling.
    Harness h;
    manifest::RouteEndpoint hostless = AwgEp("A", "");
    h.route->Push({MakeEnv({hostless, AwgEp("A", kA2, 66)}, h.clock.Now())});
    Engine& e = h.Start();
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitUntil(IsConnected));
    EXPECT_EQ(h.dialer->Dials(), (std::vector<std::string>{kA2}));
    EXPECT_EQ(h.Logged("узел пропущен: нет живого адреса").size(), 1u);
    EXPECT_EQ(e.Snapshot().EndpointIndex, 1);
  }
}

TEST(EngineScenario, DataProbe) {
  struct Case {
    std::string name;
    std::optional<Error> probe;
    std::vector<std::string> dials;
    int probes;
    bool dataStep;
  };
  for (const Case& c : std::vector<Case>{
           {"passes", std::nullopt, {kA1}, 1, true},
           {"no probe on the node", ErrNoProbe, {kA1}, 1, false},
           {"short body counts as no probe", Join({ErrNoProbe, ErrProbeCut}), {kA1}, 1, false},
           {"fails everywhere: second pass without probes", ErrProbeSilent, {kA1, kB1, kA1}, 2, false},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::atomic<int> probes{0};
    std::vector<std::string> urls;
    h.ports.DataProbe = [&](const Context&, const std::string& url) -> Status {
      probes++;
      urls.push_back(url);
      if (c.probe) return ruvo::Fail(*c.probe);
      return Ok();
    };
    h.route->Push({MakeEnv({AwgEp("A", kA1), AwgEp("B", kB1, 66)}, h.clock.Now())});
    Engine& e = h.Start();
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitUntil(IsConnected));
    EXPECT_EQ(h.dialer->Dials(), c.dials);
    EXPECT_EQ(probes.load(), c.probes);
    EXPECT_EQ(urls.front(), "http://10.64.0.1/probe");
    EXPECT_EQ(e.Snapshot().HasStep(StepData), c.dataStep);
    EXPECT_EQ(e.Snapshot().EndpointIndex, 0);
    if (c.probes == 2) {
      EXPECT_EQ(h.Logged("проба данных не прошла нигде — второй проход без пробы").size(), 1u);
      EXPECT_EQ(h.Count("failover", "данных через туннель нет"), 2);
      ASSERT_TRUE(h.telemetry->WaitFor([](const RecordingTelemetry& t) { return !t.ups.empty(); }));
      std::lock_guard lk(h.telemetry->mu);
      std::vector<std::string> outcomes;
      for (const auto& a : h.telemetry->ups[0].Tried) outcomes.push_back(a.Outcome);
      EXPECT_EQ(outcomes, (std::vector<std::string>{"cut", "cut", "ok"}));
    }
  }
}

TEST(EngineScenario, MethodThatRisesWithoutDataIsExcluded) {
  Harness h;
  h.route->Push({MakeEnv({AwgEp("A", kA1), VlessEp("A", kA2)}, h.clock.Now())});
  h.dialer->Script(kA1, {{DialStep::Up, 100}});
  h.watch->Push(WatchOutcome{.kind = WatchKind::Ended, .err = Error::New("сессия оборвалась")});
  h.watch->Push(WatchOutcome{.kind = WatchKind::Ended, .err = Error::New("сессия оборвалась")});
  Engine& e = h.Start();
  e.Connect(std::nullopt);
  ASSERT_TRUE(h.WaitUntil([](const Snapshot& s) { return s.State == StateConnected && s.EndpointIndex == 1; }));
  EXPECT_EQ(h.dialer->Dials(), (std::vector<std::string>{kA1, kA1, kA2}));
  EXPECT_EQ(h.Logged("способ поднимается, но данных нет — следующий").size(), 1u);
  EXPECT_EQ(h.Count("failover", "данных через туннель нет"), 1);
  EXPECT_EQ(e.Snapshot().Reconnects, 2);
}

TEST(EngineScenario, FailedVlessReturnGoesBackWithoutMarkingVless) {
  Harness h;
  h.route->Push({MakeEnv({VlessEp("A", kA1), AwgEp("A", kA2)}, h.clock.Now())});
  h.dialer->Script(kA1, {{DialStep::Refuse}, {DialStep::Refuse}, {DialStep::Up}});
  h.watch->Push(WatchOutcome{.kind = WatchKind::ReturnToVless});
  h.watch->Push(WatchOutcome{.kind = WatchKind::ReturnToVless});
  Engine& e = h.Start();
  e.Connect(std::nullopt);
  ASSERT_TRUE(h.WaitUntil([&](const Snapshot& s) { return IsConnected(s) && h.dialer->Dials().size() == 5; }));
  EXPECT_EQ(h.dialer->Dials(), (std::vector<std::string>{kA1, kA2, kA1, kA2, kA1}));
  EXPECT_EQ(h.Count("failover", "возврат на VLESS"), 2);
  EXPECT_EQ(h.Count("failover", "возврат на VLESS не поднялся"), 1);
  EXPECT_EQ(e.Snapshot().EndpointIndex, 0);
  EXPECT_EQ(e.Snapshot().Protocol, "vless-reality");
}

TEST(EngineScenario, NetworkChangeRebuildsAfterAPause) {
  Harness h;
  h.route->Push({MakeEnv({AwgEp("A", kA1)}, h.clock.Now())});
  h.watch->Push(WatchOutcome{.kind = WatchKind::Rebuild, .err = Error::New("сеть изменилась: пересобираем туннель"),
                             .reset = true});
  Engine& e = h.Start();
  e.Connect(std::nullopt);
  ASSERT_TRUE(h.WaitUntil([&](const Snapshot& s) { return IsConnected(s) && h.dialer->Dials().size() == 2; }));
  EXPECT_EQ(h.Count("reconnecting", "Пересобираем туннель"), 1);
  EXPECT_EQ(h.Sleeps(), (std::vector<Duration>{700ms}));
  // The log line of a publish follows its snapshot.
  EXPECT_TRUE(h.WaitUntil(IsConnected));
  EXPECT_EQ(e.Snapshot().InterfaceName, "fake902");  // the tunnel was rebuilt
}

// ----- service-driven mode

class ServiceDevice : public tunnel::Device, public tunnel::SystemOwned {
 public:
  explicit ServiceDevice(DevicePtr inner) : inner_(std::move(inner)) {}
  Status Close() override { return inner_->Close(); }
  tunnel::TunnelIdentity Identity() const override { return inner_->Identity(); }
  Result<tunnel::Stats> Stats() override { return inner_->Stats(); }

 private:
  DevicePtr inner_;
};

class ServiceOpener : public tunnel::Opener {
 public:
  explicit ServiceOpener(std::shared_ptr<tunnel::FakeOpener> inner) : inner_(std::move(inner)) {}
  std::string Kind() const override { return "winsvc"; }
  Result<DevicePtr> Open(const Context& ctx, const tunnel::Config& cfg) override {
    auto d = inner_->Open(ctx, cfg);
    if (!d) return d;
    return DevicePtr(std::make_shared<ServiceDevice>(*d));
  }

 private:
  std::shared_ptr<tunnel::FakeOpener> inner_;
};

class ScriptedListDialer : public Dialer, public ListDialer, public SystemTunnelLive {
 public:
  bool Supports(const std::string& p) override { return p == "amneziawg" || p == "vless-reality"; }
  Result<SessionPtr> Dial(const Context&, const manifest::RouteEndpoint&, DevicePtr) override {
    return ruvo::Fail(Error::New("не используется"));
  }
  Result<Up> DialList(const Context&, const std::vector<manifest::RouteEndpoint>& eps, const std::vector<std::string>& ids,
                      DevicePtr, bool ks) override {
    std::lock_guard lk(mu);
    calls.push_back({ids, ks});
    if (err) return ruvo::Fail(*err);
    EXPECT_EQ(eps.size(), ids.size());
    session = std::make_shared<DetachableSession>();
    return Up{session, reportIndex};
  }
  bool LiveTunnel() override { return true; }

  std::mutex mu;
  std::optional<Error> err;
  int reportIndex = 0;
  std::shared_ptr<DetachableSession> session;
  std::vector<std::pair<std::vector<std::string>, bool>> calls;
};

struct ServiceHarness : Harness {
  std::shared_ptr<ScriptedListDialer> list = std::make_shared<ScriptedListDialer>();
  ServiceHarness() {
    ports.Opener = std::make_shared<ServiceOpener>(opener);
    ports.Dialer = list;
    route->Push({MakeEnv({AwgEp("A", kA1), AwgEp("B", kB1, 66)}, clock.Now())});
  }
  std::shared_ptr<DetachableSession> Session() {
    std::lock_guard lk(list->mu);
    return list->session;
  }
};

TEST(EngineServiceMode, ListDialAndSessionEnd) {
  ServiceHarness h;
  h.list->reportIndex = 1;
  Engine& e = h.Start();
  e.SetKillSwitch(true);
  e.SetAutoRetryDelays({});
  e.Connect(std::nullopt);
  ASSERT_TRUE(h.WaitUntil(IsConnected));
  EXPECT_EQ(e.Snapshot().EndpointIndex, 1);
  EXPECT_EQ(e.Snapshot().NodeID, "B");
  EXPECT_TRUE(e.Snapshot().InternetClosed);
  {
    std::lock_guard lk(h.list->mu);
    ASSERT_EQ(h.list->calls.size(), 1u);
    EXPECT_EQ(h.list->calls[0].first, (std::vector<std::string>{"A|" + kA1, "B|" + kB1}));
    EXPECT_TRUE(h.list->calls[0].second);
  }
  ASSERT_TRUE(h.watch->WaitWatches(1));
  EXPECT_TRUE(h.watch->Requests()[0].fingerprint.empty());  // no network watching in service mode
  EXPECT_FALSE(h.watch->Requests()[0].probeAddr);
  EXPECT_TRUE(e.KeepsTunnelOnExit());

  // With the kill switch on, a session that ends by itself means the protection broke.
  h.Session()->End(std::nullopt);
  ASSERT_TRUE(h.WaitLoop());
  EXPECT_EQ(e.Snapshot().Reason, ReasonProtectionLost);
  EXPECT_EQ(e.Snapshot().Message, ErrProtectionLost.Message());
  EXPECT_EQ(h.opener->LiveCount(), 0);
}

TEST(EngineServiceMode, AllSilentHoldsOnlyWithKillSwitchAndGuard) {
  for (bool ks : {true, false}) {
    SCOPED_TRACE(ks);
    ServiceHarness h;
    h.list->err = Wrap(ErrAllSilent, "служба");
    Engine& e = h.Start();
    e.SetKillSwitch(ks);
    e.SetAutoRetryDelays({});
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitLoop());
    const Snapshot s = e.Snapshot();
    EXPECT_EQ(s.State, StateError);
    EXPECT_EQ(s.Reason, ReasonAttemptsExhausted);
    if (ks) {
      EXPECT_EQ(s.Message, ErrAllSilent.Message());
      EXPECT_EQ(h.opener->LiveCount(), 1);  // left with the service
    } else {
      EXPECT_EQ(s.Message, "служба: " + ErrAllSilent.Message());
      EXPECT_EQ(h.opener->LiveCount(), 0);
    }
  }
}

TEST(EngineServiceMode, ShutdownKeepTunnelDetaches) {
  ServiceHarness h;
  Engine& e = h.Start();
  e.Connect(std::nullopt);
  ASSERT_TRUE(h.WaitUntil(IsConnected));
  EXPECT_TRUE(e.ShutdownKeepTunnel(10s));
  EXPECT_TRUE(h.Session()->detached.load());
  EXPECT_FALSE(h.Session()->Closed());
  EXPECT_EQ(h.opener->LiveCount(), 1);
  EXPECT_EQ(h.guard->released.load(), 0);
}

// ----- telemetry, connect start, guard hand-off, construction

TEST(EngineScenario, FailureReportAndConnectTrigger) {
  struct Case {
    Duration markAge;
    std::string trigger;
  };
  for (const Case& c : std::vector<Case>{{5s, "tap"}, {61s, "auto"}}) {
    Harness h;
    auto env = MakeEnv({AwgEp("A", kA1)}, h.clock.Now());
    std::const_pointer_cast<manifest::Envelope>(env)->manifest.policy.reconnect.maxAttempts = 1;
    h.route->Push({env});
    h.dialer->Script(kA1, {{DialStep::Timeout}, {DialStep::Up}});
    Engine& e = h.Start();
    e.SetAutoRetryDelays({15s});
    e.MarkConnect("tap", h.clock.Now() - c.markAge);
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitUntil(IsConnected));
    ASSERT_TRUE(h.telemetry->WaitFor(
        [](const RecordingTelemetry& t) { return !t.ups.empty() && !t.disconnects.empty(); }));
    std::lock_guard lk(h.telemetry->mu);
    const auto& d = h.telemetry->disconnects[0];
    EXPECT_EQ(d.AssignmentID, "asg-1");
    EXPECT_EQ(d.Cause, "error");
    EXPECT_EQ(d.Fail, (FailCause{"attempts_exhausted", "timeout"}));
    ASSERT_EQ(d.Tried.size(), 1u);
    EXPECT_EQ(d.Tried[0].Outcome, "timeout");
    ASSERT_TRUE(h.telemetry->ups[0].Connect);
    EXPECT_EQ(h.telemetry->ups[0].Connect->Trigger, c.trigger);
    EXPECT_EQ(h.telemetry->ups[0].Connect->Round, 2);
    EXPECT_TRUE(h.telemetry->ups[0].Tried.size() == 1 && h.telemetry->ups[0].Tried[0].Outcome == "ok");
  }
}

// The end-of-session sample and the disconnect notice each have their own time limit:
// whichever of them hangs, the other goes out meanwhile, and the hanging one ends at its
// own 5 s.
TEST(EngineScenario, SessionEndReportsDoNotShareATimeLimit) {
  for (bool sampleHangs : {true, false}) {
    SCOPED_TRACE(sampleHangs ? "the sample hangs" : "the notice hangs");
    Harness h;
    h.route->Push({MakeEnv({AwgEp("A", kA1)}, h.clock.Now())});
    Signal hanging;
    auto hang = [hanging](const Context& ctx) -> Status {
      hanging.Close();
      ctx.Done().Wait();  // until its own 5 s run out
      return ruvo::Fail(*ctx.Err());
    };
    if (sampleHangs)
      h.telemetry->onReport = hang;
    else
      h.telemetry->onDisconnect = hang;
    Engine& e = h.Start();
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitUntil(IsConnected));
    e.RequestStop();
    ASSERT_TRUE(h.telemetry->WaitFor([&](const RecordingTelemetry& t) {
      return sampleHangs ? !t.disconnects.empty() : !t.samples.empty();
    }));
    {
      std::lock_guard lk(h.telemetry->mu);
      if (sampleHangs) {
        EXPECT_EQ(h.telemetry->disconnects[0].Cause, "user");
        EXPECT_TRUE(h.telemetry->samples.empty());
      } else {
        EXPECT_EQ(h.telemetry->samples[0].AssignmentID, "asg-1");
        EXPECT_TRUE(h.telemetry->disconnects.empty());
      }
    }
    ASSERT_TRUE(hanging.WaitFor(20s));  // its limit is armed on the test clock
    h.clock.Advance(5s);
    EXPECT_TRUE(e.Shutdown(10s));
    EXPECT_EQ(h.Logged(sampleHangs ? "телеметрия не отправлена" : "уведомление об отключении не отправлено").size(),
              1u);
  }
}

TEST(EngineScenario, GuardHandOffAcrossAReconnect) {
  for (bool reconnect : {true, false}) {
    SCOPED_TRACE(reconnect);
    Harness h;
    h.route->Push({MakeEnv({AwgEp("A", kA1)}, h.clock.Now())});
    Engine& e = h.Start();
    e.SetKillSwitch(true);
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitUntil(IsConnected));
    EXPECT_TRUE(e.Snapshot().InternetClosed);
    e.DisconnectKeepGuard();
    ASSERT_TRUE(h.WaitLoop());
    EXPECT_EQ(h.guard->released.load(), 0);
    if (reconnect) {
      e.Connect(std::nullopt);
      ASSERT_TRUE(h.WaitUntil([&](const Snapshot& s) { return IsConnected(s) && h.dialer->Dials().size() == 2; }));
      h.clock.Advance(11s);
      EXPECT_EQ(h.guard->released.load(), 0);
      EXPECT_TRUE(e.Snapshot().InternetClosed);
    } else {
      h.clock.Advance(11s);  // the hand-off timer fires on this thread
      EXPECT_EQ(h.guard->released.load(), 1);
      EXPECT_FALSE(e.Snapshot().InternetClosed);
      EXPECT_EQ(h.Logged("закрытая сеть снята: подключение не началось").size(), 1u);
    }
  }
}

TEST(EngineScenario, NewNeedsInterfacesAndRequiredPorts) {
  Harness h;
  h.ports.Interfaces = []() -> Result<std::vector<netguard::Iface>> { return ruvo::Fail(Error::New("нет доступа")); };
  auto e = Engine::New(h.ports, h.stages);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "снимок интерфейсов: нет доступа");
  Ports noRoute = h.ports;
  noRoute.Route = nullptr;
  EXPECT_FALSE(Engine::New(noRoute, h.stages));

  // An interface holding the old fixed tunnel address is ours, not foreign.
  Harness h2;
  h2.lan.push_back(netguard::Iface{.Index = 7, .Name = "ruvo0", .Addrs = {*ParsePrefix("10.8.1.18/32")}, .Up = true});
  Engine& eng = h2.Start();
  EXPECT_EQ(eng.Baseline().ForeignCount(), 1);
  EXPECT_EQ(eng.Baseline().ForeignNames(), (std::vector<std::string>{"eth0"}));
}

}  // namespace
}  // namespace ruvo::engine

namespace ruvo::engine {
namespace {

using namespace testing;

TEST(EngineRoute, ProgressNotesAndRetries) {
  Harness h;
  h.route->Push({nullptr, APIErr(503, "SERVICE_UNAVAILABLE", 3s)});
  h.route->Push({nullptr, Error::New("dial tcp: connection refused")});
  h.route->Push({MakeEnv({AwgEp("A", kA1)}, h.clock.Now())});
  std::optional<APITry> seenTry;
  h.route->onRequest = [&](const Context& ctx, int n) {
    apiclient::NoteAccount(ctx);
    apiclient::NoteDoor(ctx, "a.example", 3);
    apiclient::NoteDoor(ctx, "b.example", 3);
    if (n == 3) {
      seenTry = h.eng->Snapshot().APITry;
      apiclient::NoteAnswer(ctx);
    }
  };
  Engine& e = h.Start();
  e.Connect(RoutePreference{.Mode = "auto"});
  ASSERT_TRUE(h.WaitUntil(IsConnected));
  EXPECT_EQ(seenTry, (APITry{2, 3}));
  const auto sleeps = h.Sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], 3s);  // the server's retry-after hint
  EXPECT_GE(sleeps[1], 1600ms);
  EXPECT_LE(sleeps[1], 2400ms);
  EXPECT_EQ(h.Count("preparing", "Сервер готовит подключение"), 1);
  EXPECT_EQ(h.Count("preparing", "Переподключаемся"), 1);
  const Snapshot s = e.Snapshot();
  EXPECT_EQ(s.Steps, (std::vector<Step>{StepNetwork, CountryStep(""), StepAccount, StepServer, StepRoute, StepKeys,
                                        StepDevice}));
  EXPECT_FALSE(s.APITry);
  EXPECT_EQ(h.Logged("маршрут не получен").size(), 2u);
}

TEST(EngineRoute, CountryMismatchIsNotConnectedSilently) {
  Harness h;
  manifest::RouteEndpoint de = AwgEp("A", kA1);
  de.countryCode = "de";
  h.route->Push({MakeEnv({de}, h.clock.Now())});
  Engine& e = h.Start();
  e.Connect(RoutePreference{.Mode = "country", .CountryCode = "LV"});
  ASSERT_TRUE(h.WaitLoop());
  const Snapshot s = e.Snapshot();
  EXPECT_EQ(s.Reason, ReasonCountryMismatch);
  EXPECT_EQ(s.Message, "Выбранная страна сейчас недоступна");
  EXPECT_EQ(s.OfferedCountry, "de");
  EXPECT_TRUE(h.dialer->Dials().empty());
  EXPECT_EQ(h.Logged("сервер выдал другую страну — не подключаемся молча").size(), 1u);

  // The same code in another case is no mismatch.
  Harness h2;
  manifest::RouteEndpoint lv = AwgEp("A", kA1);
  lv.countryCode = "lv";
  h2.route->Push({MakeEnv({lv}, h2.clock.Now())});
  h2.Start().Connect(RoutePreference{.Mode = "country", .CountryCode = "LV"});
  EXPECT_TRUE(h2.WaitUntil(IsConnected));
}

class GatedOpener : public tunnel::Opener {
 public:
  explicit GatedOpener(std::shared_ptr<tunnel::FakeOpener> inner) : inner_(std::move(inner)) {}
  std::string Kind() const override { return "fake"; }
  Result<DevicePtr> Open(const Context&, const tunnel::Config& cfg) override {
    entered.Close();
    release.Wait();  // ignores the context, like an adapter that hangs in the system
    return inner_->Open(Background(), cfg);
  }
  Signal entered, release;

 private:
  std::shared_ptr<tunnel::FakeOpener> inner_;
};

TEST(EngineDevice, OpenFailures) {
  {
    Harness h;
    h.opener->SetFailOpen(Wrap(tunnel::ErrNeedPrivileges, "CreateAdapter"));
    h.route->Push({MakeEnv({AwgEp("A", kA1)}, h.clock.Now())});
    Engine& e = h.Start();
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitLoop());
    EXPECT_EQ(e.Snapshot().Reason, ReasonNeedPrivileges);
    EXPECT_EQ(e.Snapshot().Message, "CreateAdapter: tunnel: нужны привилегии для создания туннеля");
  }
  {
    // The text shown passes through the log redaction.
    Harness h;
    h.opener->SetFailOpen(Wrap(tunnel::ErrNeedPrivileges, "helper: Authorization: Bearer abc.def"));
    h.route->Push({MakeEnv({AwgEp("A", kA1)}, h.clock.Now())});
    Engine& e = h.Start();
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitLoop());
    EXPECT_EQ(e.Snapshot().Message,
              "helper: Authorization: Bearer [redacted]: tunnel: нужны привилегии для создания туннеля");
  }
  {
    Harness h;
    h.opener->SetFailOpen(Error::New("boom"));
    h.route->Push({MakeEnv({AwgEp("A", kA1)}, h.clock.Now())});
    Engine& e = h.Start();
    e.SetAutoRetryDelays({});
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitLoop());
    EXPECT_EQ(e.Snapshot().Reason, ReasonAttemptsExhausted);
    EXPECT_EQ(e.Snapshot().Message, "все узлы (1) и попытки (5) исчерпаны: настройка адаптера: boom");
    int setupRetries = 0;
    for (const auto& p : h.States())
      if (p.state == "reconnecting" && p.reason == "tunnel_setup") setupRetries++;
    EXPECT_EQ(setupRetries, 4);
  }
  {
    // An adapter that takes too long: the tunnel_setup message at 45 s, and the device
    // that arrives later is closed at once.
    Harness h;
    auto gated = std::make_shared<GatedOpener>(h.opener);
    h.ports.Opener = gated;
    h.route->Push({MakeEnv({AwgEp("A", kA1)}, h.clock.Now())});
    Engine& e = h.Start();
    e.Connect(std::nullopt);
    ASSERT_TRUE(gated->entered.WaitFor(20s));
    h.clock.Advance(45s);
    ASSERT_TRUE(h.WaitLoop());
    EXPECT_EQ(e.Snapshot().Reason, ReasonTunnelSetup);
    EXPECT_EQ(e.Snapshot().Message,
              "Система не даёт создать сетевой адаптер VPN. Проверьте, не спрашивает ли антивирус разрешение, или "
              "перезагрузите компьютер и нажмите Подключить");
    gated->release.Close();
    // The abandoned opening runs on as a job of the engine; shutting down waits for it,
    // and it closed what it got.
    ASSERT_TRUE(e.Shutdown(10s));
    auto d = h.opener->DeviceAt(901);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->Closed());
  }
}

TEST(EngineDevice, ConfigurationAndGuard) {
  struct Case {
    std::string name;
    bool killSwitchOnly, killSwitch, failEngage;
    int engaged;
    bool internetClosed, guardFailed;
    std::vector<int> inbound;  // ports the guard leaves open inbound
    bool inboundWarned;
  };
  const std::vector<int> dev = {8080, 22};
  for (const Case& c : std::vector<Case>{
           {"kill switch on", false, true, false, 1, true, false, dev, true},
           {"kill switch on, no inbound ports", false, true, false, 1, true, false, {}, false},
           {"engagement fails", false, true, true, 1, false, true, dev, false},
           {"kill-switch-only guard, switch off", true, false, false, 0, false, false, dev, false},
           {"kill-switch-only guard, switch on", true, true, false, 1, true, false, dev, true},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.killSwitchOnly) {
      h.guard = std::make_shared<KillSwitchOnlyGuard>();
      h.ports.Guard = h.guard;
    }
    h.guard->failEngage = c.failEngage;
    h.ports.InboundPorts = [&c] { return c.inbound; };
    h.route->Push({MakeEnv({VlessEp("A", kA1)}, h.clock.Now())});
    Engine& e = h.Start();
    e.SetKillSwitch(c.killSwitch);
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitUntil(IsConnected));
    EXPECT_EQ(h.guard->engaged.load(), c.engaged);
    EXPECT_EQ(e.Snapshot().InternetClosed, c.internetClosed);
    EXPECT_EQ(e.Snapshot().GuardFailed, c.guardFailed);
    EXPECT_EQ(h.Logged("закрытая сеть не включена").size(), c.failEngage ? 1u : 0u);
    const auto warned = h.Logged("закрытая сеть: входящие порты открыты переменной RUVO_GUARD_INBOUND_PORTS");
    ASSERT_EQ(warned.size(), c.inboundWarned ? 1u : 0u);
    if (c.inboundWarned) {
      EXPECT_EQ(warned[0].level, Level::Warn);
      ASSERT_EQ(warned[0].attrs.size(), 1u);
      EXPECT_EQ(warned[0].attrs[0].key, "ports");
      EXPECT_EQ(warned[0].attrs[0].value, Json(dev));
    }
    const tunnel::Config cfg = h.opener->LastConfig();
    EXPECT_EQ(cfg.NameHint, "ruvo0");
    EXPECT_EQ(cfg.MTU, 1280);
    ASSERT_EQ(cfg.Addresses.size(), 1u);
    EXPECT_EQ(cfg.Addresses[0].String(), "10.65.0.1/24");
    EXPECT_NE(std::find(cfg.ExcludeRoutes.begin(), cfg.ExcludeRoutes.end(), *ParsePrefix(kA1 + "/32")),
              cfg.ExcludeRoutes.end());
  }
}

// A device that says whether its DNS step took hold, around a fake one.
class DNSDevice : public tunnel::Device, public tunnel::DNSReporter {
 public:
  DNSDevice(DevicePtr inner, std::optional<Error> dnsErr) : inner_(std::move(inner)), dnsErr_(std::move(dnsErr)) {}
  Status Close() override { return inner_->Close(); }
  tunnel::TunnelIdentity Identity() const override { return inner_->Identity(); }
  Result<tunnel::Stats> Stats() override { return inner_->Stats(); }
  std::optional<Error> DNSApplied() override { return dnsErr_; }

 private:
  DevicePtr inner_;
  std::optional<Error> dnsErr_;
};

class DNSOpener : public tunnel::Opener {
 public:
  DNSOpener(std::shared_ptr<tunnel::FakeOpener> inner, std::optional<Error> dnsErr)
      : inner_(std::move(inner)), dnsErr_(std::move(dnsErr)) {}
  std::string Kind() const override { return "fake"; }
  Result<DevicePtr> Open(const Context& ctx, const tunnel::Config& cfg) override {
    auto d = inner_->Open(ctx, cfg);
    if (!d) return d;
    return DevicePtr(std::make_shared<DNSDevice>(*d, dnsErr_));
  }

 private:
  std::shared_ptr<tunnel::FakeOpener> inner_;
  std::optional<Error> dnsErr_;
};

TEST(EngineDevice, DNSInTunnel) {
  struct Case {
    std::string name;
    bool reports;
    std::optional<Error> dnsErr;
    DNSState want;
  };
  const DNSState down{false, "туннель не поднят"};
  for (const Case& c : std::vector<Case>{
           {"a device that does not report its DNS", false, std::nullopt, {true, ""}},
           {"DNS in force", true, std::nullopt, {true, ""}},
           {"the DNS step failed", true, Error::New("настройка DNS: exit status 1 (boom)"),
            {false, "настройка DNS: exit status 1 (boom)"}},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.reports) h.ports.Opener = std::make_shared<DNSOpener>(h.opener, c.dnsErr);
    h.route->Push({MakeEnv({AwgEp("A", kA1)}, h.clock.Now())});
    Engine& e = h.Start();
    EXPECT_EQ(e.DNSInTunnel(), down);
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitUntil(IsConnected));
    EXPECT_EQ(e.DNSInTunnel(), c.want);
    e.Disconnect();
    EXPECT_EQ(e.DNSInTunnel(), down);
    EXPECT_EQ(h.opener->LiveCount(), 0);
  }
}

TEST(EngineDevice, ConflictsAndForeignVPNs) {
  const netguard::Conflict vpn{.Kind = "existing_vpn", .ForeignInterfaceName = "Proton", .Fatal = true};
  {
    Harness h;
    h.network->detect = [&](const DetectInput&) { return DetectResult{.Conflicts = {vpn}, .Fatal = true}; };
    h.route->Push({MakeEnv({AwgEp("A", kA1)}, h.clock.Now())});
    Engine& e = h.Start();
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitLoop());
    EXPECT_EQ(e.Snapshot().State, StateBlocked);
    EXPECT_EQ(e.Snapshot().Reason, ReasonExistingVPNConflict);
    EXPECT_EQ(e.Snapshot().Message, "existing_vpn Proton");
    EXPECT_EQ(e.Snapshot().Conflicts.size(), 1u);
    EXPECT_TRUE(h.dialer->Dials().empty());
  }
  for (bool everywhere : {false, true}) {
    // The own address inside a local network: the next endpoint, or blocked at the last.
    Harness h;
    h.network->detect = [&](const DetectInput& in) {
      DetectResult r;
      if (everywhere || in.OwnAddress.String() == "10.64.0.2/32")
        r.Conflicts.push_back({.Kind = "own_address_in_local_net", .ForeignInterfaceName = "eth0", .Fatal = true});
      return r;
    };
    h.route->Push({MakeEnv({AwgEp("A", kA1), AwgEp("B", kB1, 66)}, h.clock.Now())});
    Engine& e = h.Start();
    e.Connect(std::nullopt);
    if (everywhere) {
      ASSERT_TRUE(h.WaitLoop());
      EXPECT_EQ(e.Snapshot().State, StateBlocked);
      EXPECT_EQ(e.Snapshot().Reason, ReasonOwnAddressInLocalNet);
    } else {
      ASSERT_TRUE(h.WaitUntil(IsConnected));
      EXPECT_EQ(e.Snapshot().EndpointIndex, 1);
    }
    EXPECT_EQ(h.Count("failover", "own_address_in_local_net eth0"), 1);
  }
  {
    // A dial fails while another VPN is up.
    Harness h;
    h.network->foreign = {netguard::Conflict{.Kind = "existing_vpn", .ForeignInterfaceName = "Proton"}};
    h.route->Push({MakeEnv({AwgEp("A", kA1)}, h.clock.Now())});
    h.dialer->Script(kA1, {{DialStep::Refuse}});
    Engine& e = h.Start();
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitLoop());
    const Snapshot s = e.Snapshot();
    EXPECT_EQ(s.State, StateBlocked);
    EXPECT_EQ(s.Message, "Включён другой VPN — «Proton». Отключите его, чтобы Ruvo подключился");
    EXPECT_EQ(s.ForeignVPN, "Proton");
    EXPECT_EQ(h.opener->LiveCount(), 0);
  }
  {
    // An adapter with our own address that appeared during a failed dial is ours on the
    // next attempt.
    Harness h;
    h.route->Push({MakeEnv({AwgEp("A", kA1)}, h.clock.Now())});
    h.dialer->Script(kA1, {{DialStep::Refuse}, {DialStep::Up}});
    h.dialer->onDial = [&](const std::string&) {
      std::lock_guard lk(h.netMu);
      if (h.lan.size() == 1)
        h.lan.push_back(netguard::Iface{.Index = 50, .Name = "awg-left", .Addrs = {*ParsePrefix("10.64.0.2/32")}, .Up = true});
    };
    Engine& e = h.Start();
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitUntil(IsConnected));
    EXPECT_EQ(h.Logged("после неудачной попытки остался наш туннель — на повторе он не чужой").size(), 1u);
    std::lock_guard lk(h.network->mu);
    const auto& last = h.network->inputs.back().Leftovers;
    EXPECT_TRUE(std::any_of(last.begin(), last.end(), [](const auto& id) { return id.InterfaceName == "awg-left"; }));
  }
}

TEST(EngineDevice, AnInterfaceThatIsNotOursIsLeftOpen) {
  Harness h;
  // Index 901 existed before the engine started; the fake opener gives that index out.
  h.lan.push_back(netguard::Iface{.Index = 901, .Name = "corp-vpn", .Up = true});
  h.route->Push({MakeEnv({AwgEp("A", kA1)}, h.clock.Now())});
  Engine& e = h.Start();
  e.Connect(std::nullopt);
  ASSERT_TRUE(h.WaitUntil(IsConnected));
  e.Disconnect();
  EXPECT_EQ(h.opener->LiveCount(), 1);
  EXPECT_GE(h.Logged("отказ закрывать интерфейс: он не наш").size(), 1u);
}

TEST(EngineStop, ShutdownReportsACycleThatDoesNotEnd) {
  Harness h;
  Signal gate;
  h.route->onRequest = [&](const Context&, int) { gate.Wait(); };  // ignores cancellation
  h.route->Push({nullptr, Error::New("нет сети")});
  Engine& e = h.Start();
  e.Connect(std::nullopt);
  ASSERT_TRUE(h.route->WaitRequests(1));  // the request is in, and will ignore the stop
  EXPECT_FALSE(e.Shutdown(50ms));
  gate.Close();
  EXPECT_TRUE(e.Shutdown(20s));
  EXPECT_EQ(e.Snapshot().State, StateIdle);
}

}  // namespace
}  // namespace ruvo::engine
