// The application service put together over the scripted HTTPS server: the real API
// client, sign-in manager, route acquisition and engine, with the fake tunnel opener and
// the engine tests' scripted dialer standing in for the system tunnel and the protocols.
#include "app/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "../apiclient/test_server.h"
#include "../engine/harness.h"
#include "config/leftover.h"
#include "core/timefmt.h"
#include "deploy/deploy.h"
#include "secure/secure.h"
#include "servicepipe/records.h"
#include "signed_route.h"
#include "support/tempdir.h"
#include "svcbackend/backend.h"
#include "tunnel/fake.h"

namespace ruvo::app {
namespace {

using apiclient::testing::TestServer;
using namespace std::chrono_literals;

// The fake tunnel that can also sweep the routes of our earlier tunnels, as the system
// opener does; it records each sweep and fails the named ones when told to.
class SweepingOpener : public tunnel::FakeOpener, public tunnel::LeftoverSweeper {
 public:
  SweepingOpener() : FakeOpener(900) {}
  Status ReapOurs(const Context&, const std::string& iface, const std::string& address) override {
    std::lock_guard lk(mu);
    sweeps.push_back(iface + "|" + address);
    if (!iface.empty() && failNamed) return Fail(Error::New("маршрут занят"));
    return Ok();
  }
  std::mutex mu;
  std::vector<std::string> sweeps;
  bool failNamed = false;
};

// The privileged service at the other end of the pipe: nothing runs until a connect,
// which it brings up at once on interface 77; "stop" takes the tunnel down again.
class FakeServicePipe : public servicepipe::Sender {
 public:
  Result<std::string> Send(const Context&, std::string_view request) override {
    std::lock_guard lk(mu);
    requests.emplace_back(request.substr(0, request.find(':') == std::string_view::npos ? request.size()
                                                                                          : request.find(':') + 1));
    if (request.starts_with("connect:")) {
      ++seq;
      live = true;
      return servicepipe::EncodeReply({true, seq, ""});
    }
    if (request == "stop") {
      live = false;
      return servicepipe::EncodeReply({true, 0, ""});
    }
    if (request == "status") {
      servicepipe::ServiceStatus st;
      st.seq = seq;
      st.live = live;
      st.snapshot.State = live ? engine::StateConnected : engine::StateIdle;
      if (live) {
        st.snapshot.InterfaceIndex = 77;
        st.snapshot.InterfaceName = "ruvo0";
      }
      return servicepipe::EncodeServiceStatus(st);
    }
    return servicepipe::EncodeReply({false, 0, "неизвестная команда"});
  }
  int count(std::string_view verb) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count(requests.begin(), requests.end(), verb));
  }
  std::mutex mu;
  std::vector<std::string> requests;
  std::uint64_t seq = 0;
  bool live = false;
};


class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (deploy::Current().name != "development") GTEST_SKIP() << "signed with the development key";
    ASSERT_TRUE(server().Problem().empty()) << server().Problem();
    auto store = secure::OpenFile(dir_.path());
    ASSERT_TRUE(store);
    // A signed-in session whose device is registered already.
    ASSERT_TRUE((*store)->Set("session_v1", R"({"accessToken":"tok","refreshToken":"ref",)"
                                            R"("accessExpiry":"2099-01-01T00:00:00Z","userId":"u1",)"
                                            R"("email":"user@example.com","emailMasked":"u**r@example.com",)"
                                            R"("deviceId":"dev-1"})"));
    store_ = *store;
  }
  static TestServer& server() { return TestServer::Shared(); }

  std::shared_ptr<Service> build(std::shared_ptr<tunnel::Opener> opener = nullptr) {
    Platform p;
    p.OpenStore = [this](const std::string&) -> Result<std::shared_ptr<secure::Store>> { return store_; };
    p.NewDialer = [this](std::function<Result<std::string>()>, Logger) { return dialer_; };
    p.Interfaces = [] { return Result<std::vector<netguard::Iface>>(std::vector<netguard::Iface>{}); };
    p.CAFile = server().CAFile();
    ServiceOptions o{.DataDir = dir_.path(), .LogDir = dir_.path(), .Log = Logger(logs_)};
    if (!opener) opener = std::make_shared<tunnel::FakeOpener>(900);
    auto s = Service::New(std::move(opener), std::move(p), std::move(o));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }

  // The requests seen on a path, as their JSON bodies.
  std::vector<Json> bodies(std::string_view path) {
    std::vector<Json> out;
    for (const Json& r : server().Log())
      if (r.value("path", "") == path)
        if (auto b = ParseJson(r.value("body", ""))) out.push_back(*b);
    return out;
  }

  // The route requests seen, as their JSON bodies.
  std::vector<Json> routeRequests() {
    std::vector<Json> out;
    for (const Json& r : server().Log())
      if (r.value("path", "") == "/v1/vpn/route")
        if (auto b = ParseJson(r.value("body", ""))) out.push_back(*b);
    return out;
  }

  bool waitState(Service& s, const engine::State& want, Duration limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (s.Status().State == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Answers the route requests in order with routes to these countries.
  void scriptRoutes(std::vector<std::string> countries) {
    const Time now = SystemClockRef().Now();
    std::string steps;
    for (const std::string& c : countries)
      steps += fmt::format(R"({{"when":{{":path":"/v1/vpn/route"}},"status":200,"body":{}}},)",
                           Json(testing::SignedRoute({.now = now, .node = "node-" + c, .country = c})).dump());
    server().Script("[" + steps + R"({"when":{":path":"/v1/me"},"status":200,"times":-1,)" +
                    R"("body":{"user":{"id":"u1","email":"user@example.com"},"entitlement":{"status":"active"}}},)" +
                    R"({"when":{":path":"/v1/vpn/disconnect"},"status":204,"times":-1},)" +
                    R"({"when":{":path":"/v1/vpn/telemetry"},"status":204,"times":-1}])");
  }

  bool logged(std::string_view msg, std::optional<Level> level = std::nullopt) {
    return level ? logs_->Has(msg, *level) : logs_->Has(msg);
  }

  ruvo::testing::TempDir dir_;
  std::shared_ptr<MemoryHandler> logs_ = std::make_shared<MemoryHandler>(Level::Debug);
  ruvo::testing::EnvVar api_{"RUVO_API_URL", server().Base().c_str()};
  std::shared_ptr<secure::Store> store_;
  std::shared_ptr<engine::testing::ScriptedDialer> dialer_ = std::make_shared<engine::testing::ScriptedDialer>();
};

TEST_F(ServiceTest, ConnectsAndReconnectsOnceForTheLastOfTwoCountryChanges) {
  scriptRoutes({"NL", "AT"});
  auto svc = build();
  ASSERT_TRUE(svc);
  // A saved protocol counts only for testers: this user's request asks for "auto".
  svc->Settings().PreferredProtocol = "amneziawg";
  svc->Settings().ProtocolChosen = true;
  ASSERT_TRUE(svc->SetPreferredCountry("nl"));
  svc->Connect();
  ASSERT_TRUE(waitState(*svc, engine::StateConnected)) << svc->Status().Message;
  auto reqs = routeRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["preference"].value("protocol", ""), "auto");
  EXPECT_EQ(reqs[0]["preference"].value("countryCode", ""), "NL");
  EXPECT_EQ(svc->Status().Country, "NL");

  // A second connect while connected proceeds quietly; one while connecting is ignored.
  ASSERT_TRUE(svc->SetPreferredCountry("de"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(svc->SetPreferredCountry("at"));
  // Both changes' reconnect delays have passed once the request for the second country
  // arrives: a reconnect for the first would have come before it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until &&
         !(routeRequests().size() >= 2 && routeRequests().back()["preference"].value("countryCode", "") == "AT"))
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(waitState(*svc, engine::StateConnected));
  reqs = routeRequests();
  ASSERT_EQ(reqs.size(), 2u) << "one reconnect, for the second change";
  EXPECT_EQ(reqs[1]["preference"].value("countryCode", ""), "AT");
  EXPECT_EQ(svc->Status().Country, "AT");

  svc->Disconnect();
  EXPECT_TRUE(waitState(*svc, engine::StateIdle));
  svc->Shutdown();
}

TEST_F(ServiceTest, RouteRequestsNameTheVlessTransportOnlyWhenVlessCanBeDialled) {
  struct Case {
    std::string name;
    bool vless, service;
  };
  for (const Case& c : std::vector<Case>{{"in process, VLESS dialer", true, false},
                                         {"in process, no VLESS dialer", false, false},
                                         {"privileged service, VLESS dialer", true, true},
                                         {"privileged service, no VLESS dialer", false, true}}) {
    SCOPED_TRACE(c.name);
    dialer_ = std::make_shared<engine::testing::ScriptedDialer>();
    if (!c.vless) dialer_->Unsupported("vless-reality");
    std::shared_ptr<svcbackend::Backend> backend;
    if (c.service) backend = svcbackend::Backend::Make(std::make_shared<FakeServicePipe>());
    auto svc = build(backend);
    ASSERT_TRUE(svc);
    EXPECT_EQ(svc->API().RouteTransports(), c.vless ? std::vector<std::string>{"ws-tls"} : std::vector<std::string>{});
    if (backend) {
      // The service runs this same program: its engine dials what the registry here can.
      EXPECT_EQ(backend->Supports("vless-reality"), c.vless);
      EXPECT_TRUE(backend->Supports("amneziawg"));
    }
    svc->Shutdown();
  }
}

// Connect sweeps the routes of the tunnel a previous run left and gives its lease back.
// The route is refused for good, so the engine opens no device (and records none) after.
TEST_F(ServiceTest, LeftoverTunnelIsSweptByItsRulesAndItsLeaseReleased) {
  struct Case {
    std::string name;
    bool sweeper, failNamed;
    std::string iface;
    std::vector<std::string> sweeps;
    bool cleared;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"swept by name", true, false, "ruvo0", {"|", "ruvo0|10.64.0.2/32"}, true,
            "сняты leftover-маршруты нашего туннеля"},
           {"the named sweep fails", true, true, "ruvo0", {"|", "ruvo0|10.64.0.2/32"}, false,
            "наши leftover-маршруты не сняты"},
           {"a fake interface is never swept", true, false, "fake901", {"|"}, false, ""},
           {"the opener does not sweep", false, false, "ruvo0", {}, true,
            "leftover: маршруты снимает системное расширение, приложение их не трогает"},
       }) {
    SCOPED_TRACE(c.name);
    server().Script(R"([{"when":{":path":"/v1/vpn/route"},"status":403,"times":-1,)"
                    R"("body":{"error":{"code":"ENTITLEMENT_INACTIVE","message":"нет подписки"}}},)"
                    R"({"when":{":path":"/v1/me"},"status":200,"times":-1,"body":{"user":{"id":"u1"}}},)"
                    R"({"when":{":path":"/v1/vpn/disconnect"},"status":204,"times":-1}])");
    config::RememberLeftoverIn(dir_.path(), "asg-old", c.iface, "10.64.0.2/32");
    auto sweeper = std::make_shared<SweepingOpener>();
    sweeper->failNamed = c.failNamed;
    auto svc = c.sweeper ? build(sweeper) : build();
    ASSERT_TRUE(svc);
    svc->Connect();
    EXPECT_EQ(sweeper->sweeps, c.sweeps);
    EXPECT_EQ(config::LoadLeftoverIn(dir_.path()).IfName.empty(), c.cleared);
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line));
    }
    const auto released = bodies("/v1/vpn/disconnect");
    ASSERT_EQ(released.size(), 1u) << "the lease of the earlier tunnel is given back";
    EXPECT_EQ(released[0].value("assignmentId", ""), "asg-old");
    EXPECT_EQ(released[0].value("reason", ""), "user");
    ASSERT_TRUE(waitState(*svc, engine::StateError));
    svc->Shutdown();
    config::ClearLeftoverIn(dir_.path());
  }
}

TEST_F(ServiceTest, StaleLeaseAnswers) {
  struct Case {
    int status;
    std::string code;
    bool quiet;  // logged at debug level only: the lease is gone already
  };
  for (const Case& c : std::vector<Case>{{404, "NOT_FOUND", true}, {400, "VALIDATION_FAILED", true}, {500, "INTERNAL", false}}) {
    SCOPED_TRACE(c.code);
    logs_ = std::make_shared<MemoryHandler>(Level::Debug);
    server().Script(fmt::format(
        R"([{{"when":{{":path":"/v1/vpn/route"}},"status":403,"times":-1,)"
        R"("body":{{"error":{{"code":"ENTITLEMENT_INACTIVE","message":"нет подписки"}}}}}},)"
        R"({{"when":{{":path":"/v1/me"}},"status":200,"times":-1,"body":{{"user":{{"id":"u1"}}}}}},)"
        R"({{"when":{{":path":"/v1/vpn/disconnect"}},"status":{},"body":{{"error":{{"code":"{}","message":"x"}}}}}}])",
        c.status, c.code));
    config::RememberLeftoverIn(dir_.path(), "asg-old", "ruvo0", "10.64.0.2/32");
    auto svc = build();
    ASSERT_TRUE(svc);
    svc->Connect();
    ASSERT_EQ(bodies("/v1/vpn/disconnect").size(), 1u) << "asked once, never again";
    EXPECT_EQ(logged("старая аренда уже отпущена", Level::Debug), c.quiet);
    EXPECT_EQ(logged("старый lease не освобождён", Level::Warn), !c.quiet);
    ASSERT_TRUE(waitState(*svc, engine::StateError));
    EXPECT_EQ(bodies("/v1/vpn/disconnect").size(), 1u);
    svc->Shutdown();
  }
}

// On exit a tunnel held by the privileged service stays up; one of this process goes.
TEST_F(ServiceTest, ShutdownKeepsTheServicesTunnelOnly) {
  for (bool service : {true, false}) {
    SCOPED_TRACE(service ? "privileged service" : "in process");
    logs_ = std::make_shared<MemoryHandler>(Level::Debug);
    scriptRoutes({"NL"});
    auto pipe = std::make_shared<FakeServicePipe>();
    auto fake = std::make_shared<tunnel::FakeOpener>(900);
    std::shared_ptr<tunnel::Opener> opener = fake;
    if (service) opener = svcbackend::Backend::Make(pipe);
    auto svc = build(opener);
    ASSERT_TRUE(svc);
    std::optional<Time> keptUntil;
    svc->OnExitKeepTunnel = [&](Time t) { keptUntil = t; };
    svc->Connect();
    ASSERT_TRUE(waitState(*svc, engine::StateConnected)) << svc->Status().Message;
    const std::optional<Time> expires = svc->Status().ManifestExpiresAt;
    ASSERT_TRUE(expires);
    EXPECT_EQ(svc->KeepsTunnelOnExit(), service);
    svc->Shutdown();
    if (service) {
      ASSERT_TRUE(keptUntil);
      EXPECT_EQ(*keptUntil, *expires);
      EXPECT_EQ(pipe->count("stop"), 0) << "the service's tunnel and kill switch stay";
      EXPECT_TRUE(pipe->live);
      EXPECT_TRUE(logged("выход: VPN продолжает работать без приложения"));
    } else {
      EXPECT_FALSE(keptUntil);
      EXPECT_EQ(fake->LiveCount(), 0) << "the process's own tunnel is closed";
      EXPECT_FALSE(logged("выход: VPN продолжает работать без приложения"));
    }
  }
}

TEST(ServiceRules, AskServerTestersAndHoldCap) {
  const Time now = *ParseRFC3339("2026-12-15T12:00:00Z");
  auto ago = [&](Duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>((now - d).time_since_epoch()).count(); };
  EXPECT_TRUE(AskServerAfter(engine::StateIdle, ago(10min), now));
  EXPECT_FALSE(AskServerAfter(engine::StateIdle, ago(20min), now));
  EXPECT_FALSE(AskServerAfter(engine::StateIdle, 0, now));
  EXPECT_TRUE(AskServerAfter(engine::StateError, 0, now));
  EXPECT_FALSE(AskServerAfter(engine::StateIdle, ago(-1min), now)) << "a stop stamped in the future";

  const std::string_view tester = deploy::Current().testers.empty() ? "" : deploy::Current().testers[0];
  if (!tester.empty()) {
    const std::string t(tester);
    const auto at = t.find('@');
    EXPECT_TRUE(IsTester("  " + t + " "));
    EXPECT_TRUE(IsTester(t.substr(0, at) + "+label" + t.substr(at)));
    EXPECT_FALSE(IsTester("+x" + t)) << "a plus sign first is not a label";
  }
  EXPECT_FALSE(IsTester(""));
  EXPECT_FALSE(IsTester("someone@example.com"));
}

}  // namespace
}  // namespace ruvo::app
