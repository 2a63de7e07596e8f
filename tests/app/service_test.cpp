// The application service put together over the scripted HTTPS server: the real API
// client, sign-in manager, route acquisition and engine, with the fake tunnel opener and
// the engine tests' scripted dialer standing in for the system tunnel and the protocols.
#include "app/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "../apiclient/test_server.h"
#include "../engine/harness.h"
#include "core/timefmt.h"
#include "deploy/deploy.h"
#include "secure/secure.h"
#include "signed_route.h"
#include "support/tempdir.h"
#include "tunnel/fake.h"

namespace ruvo::app {
namespace {

using apiclient::testing::TestServer;
using namespace std::chrono_literals;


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

  std::shared_ptr<Service> build() {
    Platform p;
    p.OpenStore = [this](const std::string&) -> Result<std::shared_ptr<secure::Store>> { return store_; };
    p.NewDialer = [this](std::function<Result<std::string>()>, Logger) { return dialer_; };
    p.Interfaces = [] { return Result<std::vector<netguard::Iface>>(std::vector<netguard::Iface>{}); };
    p.CAFile = server().CAFile();
    ServiceOptions o{.DataDir = dir_.path(), .LogDir = dir_.path()};
    auto s = Service::New(std::make_shared<tunnel::FakeOpener>(900), std::move(p), std::move(o));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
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

  ruvo::testing::TempDir dir_;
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
