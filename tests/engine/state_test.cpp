// Engine vocabulary, snapshot JSON, descriptions and the publish mechanism.
#include <gtest/gtest.h>

#include <thread>

#include "core/timefmt.h"
#include "engine/publisher.h"

namespace ruvo::engine {
namespace {

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(EngineState, PredicatesAndTransitionTable) {
  struct Case {
    State s;
    bool active, terminal;
  };
  for (const Case& c : std::vector<Case>{{StateIdle, false, true},
                                         {StatePreparing, true, false},
                                         {StateConnecting, true, false},
                                         {StateConnected, false, false},
                                         {StateReconnecting, true, false},
                                         {StateFailover, true, false},
                                         {StateDisconnecting, false, false},
                                         {StateBlocked, false, true},
                                         {StateError, false, true}}) {
    EXPECT_EQ(c.s.Active(), c.active) << c.s.str();
    EXPECT_EQ(c.s.Terminal(), c.terminal) << c.s.str();
    EXPECT_TRUE(TransitionAllowed(c.s, c.s)) << c.s.str();
  }
  EXPECT_TRUE(TransitionAllowed(StateIdle, StatePreparing));
  EXPECT_FALSE(TransitionAllowed(StateIdle, StateConnected));
  EXPECT_FALSE(TransitionAllowed(StateDisconnecting, StateError));
  EXPECT_TRUE(TransitionAllowed(StateError, StatePreparing));
}

TEST(EngineState, FreshSnapshotJsonHasExactlyTheNineKeys) {
  ManualClock clock(*ParseRFC3339("2026-12-15T07:00:00.500Z"));
  Publisher pub(clock, Logger());
  Json j = SnapshotJson(pub.Snapshot());
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"state", "since", "attempt", "maxAttempts", "endpointIndex",
                                                 "endpointCount", "reconnects", "bytesUp", "bytesDown"}));
  EXPECT_EQ(j["state"], "idle");
  // RFC 3339 with the zone offset; the fraction's trailing zeros dropped.
  const std::string since = j["since"];
  EXPECT_NE(since.find(":00.5"), std::string::npos) << since;
  EXPECT_EQ(*ParseRFC3339(since), clock.Now());
}

TEST(EngineState, FullSnapshotJsonRoundTripsInFieldOrder) {
  Snapshot s;
  s.State = StateError;
  s.Since = *ParseRFC3339("2026-12-15T07:00:00Z");
  s.Reason = ReasonAPIError;
  s.Message = "нет связи";
  s.NodeID = "n1";
  s.Country = "LV";
  s.City = "Riga";
  s.Protocol = "amneziawg";
  s.ConnectedAt = s.Since;
  s.ManifestExpiresAt = s.Since + 1h;
  s.InternetClosed = s.TunnelUp = s.GuardFailed = true;
  s.Conflicts = {netguard::Conflict{.Kind = "existing_vpn", .Fatal = true}};
  s.InterfaceName = "ruvo0";
  s.InterfaceIndex = 7;
  s.SpeedLimitMbps = 0;  // present although zero
  s.Steps = {StepNetwork, CountryStep("")};
  s.APITry = APITry{2, 5};
  s.Fail = "network";
  s.APISilentSinceMs = 123;
  s.ForeignVPN = "Other";
  s.OfferedCountry = "DE";
  Json j = SnapshotJson(s);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{
                         "state", "since", "reason", "message", "nodeId", "country", "city", "protocol",
                         "attempt", "maxAttempts", "endpointIndex", "endpointCount", "reconnects", "connectedAt",
                         "manifestExpiresAt", "internetClosed", "tunnelUp", "guardFailed", "bytesUp",
                         "bytesDown", "conflicts", "interfaceName", "interfaceIndex", "speedLimitMbps", "steps",
                         "apiTry", "fail", "apiSilentSinceMs", "foreignVpn", "offeredCountry"}));
  EXPECT_EQ(j["steps"], Json({"network", "country:"}));
  EXPECT_EQ(j["apiTry"], Json({{"n", 2}, {"of", 5}}));
  Snapshot back = SnapshotFromJson(j);
  EXPECT_EQ(SnapshotJson(back), j);
}

TEST(EngineState, Describe) {
  struct Case {
    State state;
    std::string message, city, country;
    int attempt, max;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {StateConnected, "", "Riga", "LV", 0, 0, "Подключено — Riga, LV"},
           {StateConnected, "", "", "LV", 0, 0, "Подключено — LV"},
           {StateConnected, "", "", "", 0, 0, "Подключено"},
           {StateReconnecting, "", "", "", 2, 5, "Восстанавливаем связь (2 из 5)…"},
           {StateError, "узлы не выданы", "", "", 0, 0, "Ошибка: узлы не выданы"},
           {StateError, "", "", "", 0, 0, "Ошибка подключения"},
           {StateBlocked, "", "", "", 0, 0, "Подключение невозможно"},
           {StateBlocked, "Включён другой VPN", "", "", 0, 0, "Включён другой VPN"},
           {StatePreparing, "Переподключаемся", "", "", 0, 0, "Нет связи с сервером"},
           {StatePreparing, "", "", "", 0, 0, "Получаем маршрут…"},
           {StateFailover, "", "", "", 0, 0, "Переключаемся на запасной узел…"},
           {StateConnecting, "", "", "", 0, 0, "Подключаемся…"},
           {StateDisconnecting, "", "", "", 0, 0, "Отключаемся…"},
           {StateIdle, "", "", "", 0, 0, "Отключено"},
           {State("weird"), "", "", "", 0, 0, "Отключено"},
       }) {
    Snapshot s;
    s.State = c.state;
    s.Message = c.message;
    s.City = c.city;
    s.Country = c.country;
    s.Attempt = c.attempt;
    s.MaxAttempts = c.max;
    EXPECT_EQ(Describe(s), c.want);
  }
}

struct Recorder : TransitionListener {
  Publisher* pub = nullptr;
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> seen;
  void trackTransition(const State& from, const State& to, std::uint64_t seq) override {
    seen.emplace_back(from.str(), to.str(), seq);
    pub->Snapshot();  // runs outside the snapshot lock: calling back must not deadlock
  }
};

class PublisherTest : public ::testing::Test {
 protected:
  ManualClock clock;
  std::shared_ptr<MemoryHandler> logs = std::make_shared<MemoryHandler>();
  Publisher pub{clock, Logger(logs, &clock)};
};

TEST_F(PublisherTest, WatcherGetsCurrentStateFirstThenChanges) {
  pub.set(StatePreparing);
  pub.set(StateConnecting);
  pub.set(StateConnected, [](Snapshot& s) { s.NodeID = "n1"; });
  auto [q, cancel] = pub.Watch();
  auto first = q->TryPop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->State, StateConnected);
  EXPECT_EQ(first->NodeID, "n1");
  pub.set(StateReconnecting);
  auto second = q->TryPop();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->State, StateReconnecting);
  cancel();
  cancel();  // harmless
  EXPECT_TRUE(q->Closed());
  pub.set(StateFailover);
  EXPECT_FALSE(q->TryPop());
}

TEST_F(PublisherTest, SlowWatcherMissesUpdatesOthersDoNot) {
  auto [slow, cancelSlow] = pub.Watch();
  auto [fast, cancelFast] = pub.Watch();
  std::vector<Snapshot> got;
  ASSERT_TRUE(fast->TryPop());  // the initial snapshot
  for (int i = 1; i <= 20; i++) {
    pub.publishStats(i, i);
    got.push_back(*fast->TryPop());
  }
  EXPECT_EQ(slow->Size(), 8u);
  EXPECT_EQ(slow->TryPop()->BytesUp, 0);  // the initial one, then the first seven updates
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(got.back().BytesUp, 20);
  cancelSlow();
  cancelFast();
}

TEST_F(PublisherTest, SameStateSetPublishesWithoutCountingAChange) {
  Recorder rec;
  rec.pub = &pub;
  pub.setTransitionListener(&rec);
  pub.set(StatePreparing);
  pub.set(StateConnecting);
  clock.Advance(1s);
  pub.set(StateConnected, [&](Snapshot& s) { s.ConnectedAt = clock.Now(); });
  const Snapshot before = pub.Snapshot();
  const auto seq = pub.transSeq();
  EXPECT_EQ(pub.UpCount(), 1u);
  EXPECT_TRUE(pub.Connected());

  auto [q, cancel] = pub.Watch();
  q->TryPop();
  clock.Advance(5s);
  pub.set(StateConnected, [&](Snapshot& s) { s.ConnectedAt = clock.Now(); });
  const Snapshot after = pub.Snapshot();
  EXPECT_EQ(after.Since, before.Since);
  EXPECT_EQ(pub.transSeq(), seq);
  EXPECT_EQ(pub.UpCount(), 1u);
  EXPECT_NE(after.ConnectedAt, before.ConnectedAt);
  auto pushed = q->TryPop();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->ConnectedAt, after.ConnectedAt);
  ASSERT_EQ(rec.seen.size(), 3u);
  EXPECT_EQ(rec.seen[2], std::make_tuple(std::string("connecting"), std::string("connected"), std::uint64_t{3}));

  pub.set(StateReconnecting);
  EXPECT_FALSE(pub.Connected());
  cancel();
  pub.setTransitionListener(nullptr);
}

TEST_F(PublisherTest, StaleCycleCannotOverwriteStopButIdleLands) {
  pub.set(StatePreparing);
  pub.AdvanceStop();  // a stop request after the cycle began
  for (const State& s : {StateConnecting, StateFailover, StateError, StateConnected, StateBlocked}) {
    pub.set(s, [](Snapshot& snap) { snap.Message = "старый цикл"; });
    EXPECT_EQ(pub.state(), StatePreparing) << s.str();
  }
  pub.note([](Snapshot& s) { s.AddStep(StepAccount); });
  EXPECT_FALSE(pub.Snapshot().HasStep(StepAccount));
  pub.set(StateIdle, [](Snapshot& s) { s.Reason = ReasonUserRequested; });
  EXPECT_EQ(pub.state(), StateIdle);
  EXPECT_TRUE(pub.Snapshot().Message.empty());

  pub.BeginCycle(pub.StopToken());  // a new cycle
  pub.set(StatePreparing);
  pub.note([](Snapshot& s) { s.AddStep(StepAccount); });
  EXPECT_TRUE(pub.Snapshot().HasStep(StepAccount));
  pub.set(StateConnecting);
  pub.note([](Snapshot& s) { s.AddStep(StepServer); });  // only while preparing
  EXPECT_FALSE(pub.Snapshot().HasStep(StepServer));
}

TEST_F(PublisherTest, DisallowedTransitionIsLoggedAndApplied) {
  pub.set(StateConnected, [](Snapshot& s) {
    s.NodeID = "n1";
    s.InterfaceName = "ruvo0";
  });
  EXPECT_EQ(pub.state(), StateConnected);
  bool found = false;
  for (const auto& r : logs->Records()) {
    if (r.msg != "недопустимый переход состояния") continue;
    found = true;
    EXPECT_EQ(r.level, Level::Error);
    ASSERT_EQ(r.attrs.size(), 2u);
    EXPECT_EQ(r.attrs[0].key, "from");
    EXPECT_EQ(r.attrs[0].value, "idle");
    EXPECT_EQ(r.attrs[1].value, "connected");
  }
  EXPECT_TRUE(found);
  const auto recs = logs->Records();
  const auto& last = recs.back();
  EXPECT_EQ(last.msg, "состояние");
  std::vector<std::string> keys;
  for (const auto& a : last.attrs) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "reason", "message", "nodeId", "attempt", "endpointIndex", "iface"}));
  EXPECT_EQ(last.attrs[6].value, "ruvo0");
}

// The snapshot's message has a key of its own in the written line: the line's "msg"
// stays the record's.
TEST_F(PublisherTest, StateLineKeepsItsMessage) {
  pub.set(StatePreparing, [](Snapshot& s) { s.Message = "Переподключаемся"; });
  const auto recs = logs->Records();
  ASSERT_FALSE(recs.empty());
  auto line = ParseJson(FormatRecordJson(recs.back()));
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["msg"], "состояние");
  EXPECT_EQ((*line)["message"], "Переподключаемся");
}

TEST_F(PublisherTest, FlagPublishersSuppressUnchangedValues) {
  auto [q, cancel] = pub.Watch();
  q->TryPop();
  pub.publishTunnelUp(true);  // not in "error": nothing
  pub.publishStats(0, 0);     // unchanged: nothing
  pub.publishGuardFailed(false);
  pub.publishInternetClosed(false);
  EXPECT_EQ(q->Size(), 0u);
  EXPECT_FALSE(pub.Snapshot().TunnelUp);

  pub.publishInternetClosed(true);
  pub.publishGuardFailed(true);
  EXPECT_EQ(q->Size(), 2u);
  pub.set(StateError);
  q->TryPop(), q->TryPop(), q->TryPop();
  pub.publishTunnelUp(true);
  pub.publishTunnelUp(true);
  EXPECT_EQ(q->Size(), 1u);
  EXPECT_TRUE(pub.Snapshot().TunnelUp);
  cancel();
}

TEST_F(PublisherTest, ConcurrentPublishersAndWatchers) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      auto [q, cancel] = pub.Watch();
      while (q->TryPop()) {
      }
      cancel();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; w++)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 300; i++) {
        pub.set(i % 2 ? StatePreparing : StateIdle);
        pub.publishStats(w, i);
        pub.note([](Snapshot& s) { s.AddStep(StepServer); });
      }
    });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_TRUE(pub.state() == StateIdle || pub.state() == StatePreparing);
}

}  // namespace
}  // namespace ruvo::engine
