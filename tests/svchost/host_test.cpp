// The service host over its real engine: the fake tunnel opener, the engine tests'
// scripted dialer and session watch, a recording guard, an in-memory route store and
// route envelopes signed with the development key for device "dev-1".
#include "svchost/host.h"

#include <gtest/gtest.h>

#include "app/signed_route.h"
#include "engine/choose.h"
#include "engine/harness.h"
#include "killswitch/firewall.h"
#include "support/tempdir.h"

namespace ruvo::svchost {
namespace {

using engine::testing::DialStep;
using engine::testing::QuietNetwork;
using engine::testing::RecordingGuard;
using engine::testing::ScriptedDialer;
using engine::testing::ScriptedWatch;

// ----- fixtures

class MemStore : public RouteStore {
 public:
  ruvo::Status Save(std::string_view body) override {
    std::lock_guard lk(mu);
    saves++;
    data = std::string(body);
    return Ok();
  }
  Result<std::optional<std::string>> Load() override {
    std::lock_guard lk(mu);
    return data;
  }
  ruvo::Status Clear() override {
    std::lock_guard lk(mu);
    clears++;
    data.reset();
    return Ok();
  }
  std::optional<std::string> Data() {
    std::lock_guard lk(mu);
    return data;
  }
  std::mutex mu;
  std::optional<std::string> data;
  int saves = 0, clears = 0;
};

// A guard that also takes the kill-switch mode and reports a persistent form.
class ModeGuard : public RecordingGuard, public ModeSetter, public PersistentReporter {
 public:
  void SetMode(bool ks, bool lan) override {
    std::lock_guard lk(mu);
    modes.emplace_back(ks, lan);
  }
  bool Persistent() override { return persistent.load(); }
  std::mutex mu;
  std::vector<std::pair<bool, bool>> modes;
  std::atomic<bool> persistent{false};
};

struct Ep {
  std::string node, host;
};

// A signed envelope with AmneziaWG endpoints in the given order.
std::string Envelope(Time now, const std::vector<Ep>& eps, Duration left = 3h, std::string device = "dev-1") {
  auto cred = [](const Ep& e) {
    return fmt::format(
        R"({{"nodeId":"{}","countryCode":"NL","protocol":"amneziawg","credentials":{{"kind":"amneziawg",)"
        R"("host":"{}","port":51820,"serverPublicKey":"AqpgF3WTiqMihs2Um03VnyHg1GO25slI5KyU0X3WL7c=",)"
        R"("address":"10.64.0.2/32","dns":["10.64.0.1"]}}}})",
        e.node, e.host);
  };
  std::string alts;
  for (size_t i = 1; i < eps.size(); ++i) alts += (i > 1 ? "," : "") + cred(eps[i]);
  const std::string manifest = fmt::format(
      R"({{"assignmentId":"asg-{}","deviceId":"{}","issuedAt":"{}","expiresAt":"{}","primary":{},)"
      R"("alternatives":[{}],"policy":{{}}}})",
      eps.front().node, device, FormatRFC3339UTC(now - 1min), FormatRFC3339UTC(now + left), cred(eps.front()), alts);
  auto canon = manifest::Canonicalize(manifest);
  return fmt::format(R"({{"manifest":{},"signature":{{"alg":"Ed25519","keyId":"k20260115","value":"{}"}}}})",
                     manifest, Base64URLEncode(app::testing::SignEd25519(*canon)));
}

const std::vector<Ep> kABC{{"node-a", "10.9.0.1"}, {"node-b", "10.9.0.2"}, {"node-c", "10.9.0.3"}};
const std::string kKey(32, '\x07');

// The members of a connect request a case sets.
struct Req {
  std::string envelope;
  std::vector<std::string> ids;
  bool killSwitch = false;
  int killSwitchHoldCapSec = 0;
  std::vector<std::string> doors;
  std::string account = "acc-1";
};

std::string ConnectText(const Req& q) {
  servicepipe::ConnectRequest r;
  r.envelope = q.envelope;
  r.deviceId = "dev-1";
  r.ids = q.ids;
  r.killSwitch = q.killSwitch;
  r.killSwitchHoldCapSec = q.killSwitchHoldCapSec;
  r.doors = q.doors;
  r.account = q.account;
  r.privateKey = kKey;
  return "connect:" + *servicepipe::EncodeConnectRequest(r);
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { clock.Set(SystemClockRef().Now()); }
  ~HostTest() override {
    if (host) host->Close();
  }

  Host& Make() {
    opener = std::make_shared<tunnel::FakeOpener>(900, clock);
    HostDeps d;
    d.opener = opener;
    d.dialerFactory = [this](KeySource ks) {
      keySource = std::move(ks);
      return dialer;
    };
    d.guard = guard;
    d.log = Logger(logs, &clock);
    d.clock = &clock;
    d.interfaces = [this]() -> Result<std::vector<netguard::Iface>> { return opener->Interfaces(lan); };
    d.store = store;
    d.launch = [this]() -> ruvo::Status {
      launches++;
      if (failLaunch) return Fail(Error::New("сеанс пользователя не найден"));
      return Ok();
    };
    d.expiryInterval = Duration(-1);
    d.ports.Background = [](std::function<void()> job) { job(); };
    d.ports.Sleep = [this](const Context& ctx, Duration dd) -> ruvo::Status {
      if (auto e = ctx.Err()) return Fail(*e);
      clock.Advance(dd);
      return Ok();
    };
    d.stages.Watch = watch;
    d.stages.Network = std::make_shared<QuietNetwork>();
    auto h = NewHost(std::move(d));
    EXPECT_TRUE(h) << (h ? "" : h.error().Message());
    host = std::move(*h);
    return *host;
  }

  servicepipe::Reply Send(const std::string& text) {
    auto r = servicepipe::DecodeReply(host->Handle(text));
    EXPECT_TRUE(r);
    return *r;
  }

  bool WaitState(const engine::State& s) {
    auto [q, cancel] = host->Engine()->Watch();
    const auto end = std::chrono::steady_clock::now() + 20s;
    bool met = false;
    while (!met && std::chrono::steady_clock::now() < end) {
      auto item = q->PopFor(200ms);
      met = (item && item->State == s) || host->Engine()->Snapshot().State == s;
    }
    cancel();
    return met;
  }

  bool Logged(std::string_view msg) { return logs->Has(msg); }

  ManualClock clock;
  std::shared_ptr<MemoryHandler> logs = std::make_shared<MemoryHandler>(Level::Debug);
  std::shared_ptr<tunnel::FakeOpener> opener;
  std::shared_ptr<ScriptedDialer> dialer = std::make_shared<ScriptedDialer>();
  std::shared_ptr<ScriptedWatch> watch = std::make_shared<ScriptedWatch>();
  std::shared_ptr<ModeGuard> guard = std::make_shared<ModeGuard>();
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  std::vector<netguard::Iface> lan{
      netguard::Iface{.Index = 2, .Name = "eth0", .Addrs = {*ParsePrefix("192.168.1.5/24")}, .Up = true}};
  KeySource keySource;
  std::atomic<int> launches{0};
  std::atomic<bool> failLaunch{false};
  std::unique_ptr<Host> host;
};

// ----- pick

TEST(PickTest, OrdersByIdsSkipsUnknownRepeatsAndLaterKeyWins) {
  auto ep = [](std::string node, std::string host, int port) {
    manifest::RouteEndpoint e;
    e.nodeId = std::move(node);
    e.protocol = "amneziawg";
    e.rawCreds = fmt::format(R"({{"host":"{}","port":{}}})", host, port);
    return e;
  };
  const std::vector<manifest::RouteEndpoint> eps{ep("a", "h1", 1), ep("b", "h2", 2), ep("a", "h1", 3)};
  auto got = pick(eps, {"b|h2", "x|y", "a|h1", "b|h2"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].nodeId, "b");
  EXPECT_EQ(got[1].rawCreds, eps[2].rawCreds);  // the later "a|h1" replaced the earlier one
  EXPECT_EQ(got[2].nodeId, "b");
  EXPECT_TRUE(pick(eps, {"x|y"}).empty());
}

// ----- connect

TEST_F(HostTest, AcceptedConnectSetsEngineGuardKeyAndStore) {
  Make();
  struct Case {
    int holdCapSec;
    Duration want;
  };
  const std::vector<Case> cases{{14, 60s}, {15, 15s}, {1800, 1800s}, {1801, 60s}, {0, 60s}};
  std::uint64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holdCapSec);
    const std::string text = ConnectText(
        {.envelope = Envelope(clock.Now(), kABC), .killSwitch = true, .killSwitchHoldCapSec = c.holdCapSec});
    auto r = Send(text);
    ASSERT_TRUE(r.accepted) << r.error;
    EXPECT_EQ(r.seq, ++seq);
    EXPECT_EQ(host->Engine()->KillSwitchHoldCap(), c.want);
    EXPECT_EQ(store->Data(), text.substr(8));  // the raw body, key included
  }
  EXPECT_TRUE(host->Engine()->KillSwitch());
  EXPECT_EQ(guard->modes.back(), std::make_pair(true, false));
  EXPECT_TRUE(host->Engine()->ManifestExpiryByHost());
  ASSERT_TRUE(keySource);
  EXPECT_EQ(*keySource(), kKey);
  EXPECT_TRUE(WaitState(engine::StateConnected));
  EXPECT_TRUE(Logged("служба: маршрут принят"));
}

TEST_F(HostTest, RefusedConnectChangesNothing) {
  Make();
  std::vector<std::string> many(33, "203.0.113.5");
  struct Case {
    std::string name, text, want;
  };
  const std::vector<Case> cases{
      {"not json", "connect:{", "разбор запроса"},
      {"other device", ConnectText({.envelope = Envelope(clock.Now(), kABC, 3h, "dev-2")}),
       "маршрут не прошёл проверку: device_mismatch"},
      {"expired", ConnectText({.envelope = Envelope(clock.Now() - 4h, kABC)}), "маршрут не прошёл проверку: "},
      {"ids unknown", ConnectText({.envelope = Envelope(clock.Now(), kABC), .ids = {"node-x|10.9.0.9"}}),
       "в маршруте нет присланных способов"},
      {"33 doors", ConnectText({.envelope = Envelope(clock.Now(), kABC), .doors = many}), "слишком много адресов API"},
      {"door /24", ConnectText({.envelope = Envelope(clock.Now(), kABC), .doors = {"203.0.113.0/24"}}),
       "адрес API — только отдельный адрес"},
      {"door text", ConnectText({.envelope = Envelope(clock.Now(), kABC), .doors = {"api.example"}}),
       "адрес API не разобран"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(c.text);
    EXPECT_FALSE(r.accepted);
    EXPECT_TRUE(r.error.starts_with(c.want)) << r.error;
  }
  EXPECT_EQ(store->saves, 0);
  auto st = host->Status();
  EXPECT_EQ(st.seq, 0u);
  EXPECT_FALSE(st.live);
  EXPECT_TRUE(dialer->Dials().empty());
  EXPECT_EQ(host->Route(Background(), nullptr).error().Message(), "служба: маршрута нет — откройте Ruvo");
  EXPECT_EQ(host->privateKey().error().Message(), "служба: ключа устройства нет — откройте Ruvo");
}

TEST_F(HostTest, SingleAddressDoorsBypassTheTunnel) {
  Make();
  for (const std::string door : {"203.0.113.5", "203.0.113.5/32"}) {
    SCOPED_TRACE(door);
    auto r = Send(ConnectText({.envelope = Envelope(clock.Now(), kABC), .doors = {door}}));
    ASSERT_TRUE(r.accepted) << r.error;
    ASSERT_TRUE(WaitState(engine::StateConnected));
    const auto excl = opener->LastConfig().ExcludeRoutes;
    EXPECT_NE(std::find(excl.begin(), excl.end(), *ParsePrefix("203.0.113.5/32")), excl.end());
  }
}

TEST_F(HostTest, IdsReorderTheEndpoints) {
  Make();
  auto r = Send(ConnectText({.envelope = Envelope(clock.Now(), kABC), .ids = {"node-b|10.9.0.2", "node-a|10.9.0.1"}}));
  ASSERT_TRUE(r.accepted) << r.error;
  auto env = host->Route(Background(), nullptr);
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)->manifest.primary.nodeId, "node-b");
  ASSERT_EQ((*env)->manifest.alternatives.size(), 1u);
  EXPECT_EQ((*env)->manifest.alternatives[0].nodeId, "node-a");
  ASSERT_TRUE(WaitState(engine::StateConnected));
  EXPECT_EQ(dialer->Dials().front(), "10.9.0.2");
  EXPECT_EQ(host->Status().activeId, "node-b|10.9.0.2");
}

TEST_F(HostTest, AnotherAccountWithoutKillSwitchLiftsTheGuardSameAccountKeepsIt) {
  Make();
  ASSERT_TRUE(Send(ConnectText({.envelope = Envelope(clock.Now(), kABC), .killSwitch = true})).accepted);
  ASSERT_TRUE(WaitState(engine::StateConnected));
  ASSERT_GE(guard->engaged.load(), 1);

  const int released = guard->released.load();
  ASSERT_TRUE(Send(ConnectText({.envelope = Envelope(clock.Now(), kABC), .killSwitch = true})).accepted);
  EXPECT_EQ(guard->released.load(), released) << "same account: the internet stays closed across the change";
  EXPECT_FALSE(Logged("служба: список другого аккаунта — прежний туннель снимается"));
  ASSERT_TRUE(WaitState(engine::StateConnected));

  ASSERT_TRUE(
      Send(ConnectText({.envelope = Envelope(clock.Now(), kABC), .killSwitch = false, .account = "acc-2"})).accepted);
  EXPECT_GT(guard->released.load(), released);
  EXPECT_TRUE(Logged("служба: список другого аккаунта — прежний туннель снимается"));
  EXPECT_EQ(host->Status().account, "acc-2");
}

// ----- retry and stop

TEST_F(HostTest, RetryKeepsTheSequenceWhileWorkingAndRestartsAfterAnError) {
  Make();
  EXPECT_EQ(Send("retry").error, "маршрута нет");

  dialer->Script("10.9.0.1", {{DialStep::Hang}});
  ASSERT_TRUE(Send(ConnectText({.envelope = Envelope(clock.Now(), {kABC[0]})})).accepted);
  ASSERT_TRUE(WaitState(engine::StateConnecting));
  auto r = Send("retry");
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.seq, 1u);

  dialer->Script("10.9.0.1", {{DialStep::Refuse}});
  host->Engine()->SetAutoRetryDelays({});
  ASSERT_TRUE(Send(ConnectText({.envelope = Envelope(clock.Now(), {kABC[0]})})).accepted);  // seq 2
  ASSERT_TRUE(WaitState(engine::StateError));
  const size_t dials = dialer->Dials().size();
  r = Send("retry");
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.seq, 3u);
  dialer->Script("10.9.0.1", {{DialStep::Up}});
  EXPECT_TRUE(WaitState(engine::StateConnected));
  EXPECT_GT(dialer->Dials().size(), dials);
}

TEST_F(HostTest, StopForgetsTheRouteAndReportsPersistentKillSwitchAsLive) {
  Make();
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent);
    guard->persistent = persistent;
    ASSERT_TRUE(Send(ConnectText({.envelope = Envelope(clock.Now(), kABC), .killSwitch = true})).accepted);
    ASSERT_TRUE(WaitState(engine::StateConnected));
    EXPECT_TRUE(host->Status().live);

    EXPECT_EQ(host->Handle("stop"), R"({"accepted":true})");
    auto st = host->Status();
    EXPECT_EQ(st.live, persistent);
    EXPECT_EQ(st.snapshot.InternetClosed, persistent);
    EXPECT_FALSE(store->Data());
    EXPECT_FALSE(host->privateKey());
    EXPECT_FALSE(host->Route(Background(), nullptr));
  }
}

TEST_F(HostTest, DiagnoseAndUnknownCommands) {
  Make();
  EXPECT_EQ(host->Handle("reboot"), R"({"accepted":false,"error":"неизвестная команда"})");
  auto d = servicepipe::DecodeDiagnose(host->Handle("diagnose"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status.snapshot.State, engine::StateIdle);
  auto s = servicepipe::DecodeServiceStatus(host->Handle("status"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->live);
}

// ----- the status feed

TEST_F(HostTest, FeedStreamsStatusUntilItsContextEnds) {
  Make();
  auto [ctx, cancel] = WithCancel(Background());
  auto q = host->Feed(ctx);
  auto first = q->PopFor(20s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(servicepipe::DecodeServiceStatus(*first));

  ASSERT_TRUE(Send(ConnectText({.envelope = Envelope(clock.Now(), kABC)})).accepted);
  bool sawLive = false;
  for (int i = 0; i < 50 && !sawLive; ++i) {
    auto p = q->PopFor(1s);
    if (p) sawLive = servicepipe::DecodeServiceStatus(*p)->live;
  }
  EXPECT_TRUE(sawLive);
  cancel();
  while (q->PopFor(5s)) {
  }
  EXPECT_TRUE(q->Closed());
}

// ----- restore

TEST_F(HostTest, RestoreReconnectsAValidStoredRouteAndFailsOpenOnAnExpiredOne) {
  Make();
  EXPECT_FALSE(host->Restore());  // nothing stored

  store->data = ConnectText({.envelope = Envelope(clock.Now(), kABC)}).substr(8);
  EXPECT_TRUE(host->Restore());
  EXPECT_TRUE(Logged("служба: туннель поднят по сохранённому маршруту"));
  EXPECT_TRUE(WaitState(engine::StateConnected));
  EXPECT_EQ(store->saves, 0) << "a restored route is stored already";
  host->Close();

  // The stored envelope expired while the service was down.
  store = std::make_shared<MemStore>();
  dialer = std::make_shared<ScriptedDialer>();
  Make();
  store->data = ConnectText({.envelope = Envelope(clock.Now() - 2h, kABC, 90min)}).substr(8);
  const int released = guard->released.load();
  EXPECT_FALSE(host->Restore());
  EXPECT_FALSE(store->Data());
  EXPECT_GT(guard->released.load(), released);
  EXPECT_TRUE(dialer->Dials().empty());
  EXPECT_TRUE(logs->Has("служба: сохранённый маршрут истёк — туннель и закрытая сеть сняты, маршрут стёрт", Level::Warn));
}

// ----- expiry

TEST_F(HostTest, CheckExpiryLaunchesTheWindowOnceThenFailsOpen) {
  Make();
  ASSERT_TRUE(Send(ConnectText({.envelope = Envelope(clock.Now(), kABC, 50min), .killSwitch = true})).accepted);
  ASSERT_TRUE(WaitState(engine::StateConnected));

  clock.Advance(10s);
  host->CheckExpiry();
  EXPECT_EQ(launches.load(), 0) << "the window spoke 10 s ago";

  failLaunch = true;
  clock.Advance(21s);
  host->CheckExpiry();
  EXPECT_EQ(launches.load(), 1);
  EXPECT_TRUE(logs->Has("служба: окно не запущено", Level::Warn));

  failLaunch = false;
  host->CheckExpiry();  // the failed start is tried again
  host->CheckExpiry();
  host->CheckExpiry();
  EXPECT_EQ(launches.load(), 2);
  EXPECT_TRUE(host->Status().live);

  clock.Advance(50min);
  host->CheckExpiry();
  EXPECT_FALSE(host->Status().live);
  EXPECT_FALSE(store->Data());
  EXPECT_FALSE(host->Route(Background(), nullptr));
  EXPECT_TRUE(logs->Has("служба: маршрут истёк, окно не продлило — туннель и закрытая сеть сняты, маршрут стёрт",
                        Level::Warn));
}

TEST_F(HostTest, CheckExpiryLeavesAFarExpiryAlone) {
  Make();
  ASSERT_TRUE(Send(ConnectText({.envelope = Envelope(clock.Now(), kABC, 3h)})).accepted);
  clock.Advance(5min);
  host->CheckExpiry();
  EXPECT_EQ(launches.load(), 0);
  EXPECT_TRUE(store->Data());
}

// ----- the guard wrapper over the service's firewall guard

class FakeFirewall : public killswitch::Firewall {
 public:
  Result<bool> PersistentPresent() override { return persistent.load(); }
  ruvo::Status InstallPersistent(const killswitch::FilterSet&) override {
    persistent = true;
    return Ok();
  }
  ruvo::Status RemovePersistent() override {
    persistent = false;
    return Ok();
  }
  std::unique_ptr<killswitch::DynamicSession> NewSession() override {
    struct S : killswitch::DynamicSession {
      ruvo::Status Apply(const killswitch::FilterSet&) override { return Ok(); }
      ruvo::Status Close() override { return Ok(); }
    };
    return std::make_unique<S>();
  }
  std::atomic<bool> persistent{false};
};

TEST(StoppingGuardTest, ForwardsToTheServiceGuardAndIgnoresEngageAndReleaseOnceStopping) {
  testing::TempDir dir;
  auto fw = std::make_shared<FakeFirewall>();
  auto sg = std::make_shared<killswitch::ServiceGuard>(fw, dir / "guard.json", true, false,
                                                       [] { return std::vector<int>{}; });
  StoppingGuard g(sg);
  g.SetMode(true, false);
  ASSERT_TRUE(g.Engage(901, {}));
  EXPECT_TRUE(g.Persistent());
  EXPECT_TRUE(fw->persistent.load());

  g.SetStopping();
  EXPECT_TRUE(g.Release());
  EXPECT_TRUE(fw->persistent.load()) << "the kill switch stays for the next start";
  EXPECT_TRUE(g.RestoreOnStart().Held);
}

}  // namespace
}  // namespace ruvo::svchost
