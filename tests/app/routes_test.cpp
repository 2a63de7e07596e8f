// Route acquisition against the scripted HTTPS server (tests/apiclient/server.py): the
// real API client, a file secret store in a temporary directory, and route answers
// signed here with the development route key.
#include "app/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../apiclient/test_server.h"
#include "apiclient/client.h"
#include "core/base64.h"
#include "core/timefmt.h"
#include "deploy/deploy.h"
#include "manifest/manifest.h"
#include "secure/secure.h"
#include "signed_route.h"
#include "support/tempdir.h"

namespace ruvo::app {
namespace {

using apiclient::testing::TestServer;
using namespace std::chrono_literals;

std::string routeBody(Time now, Duration left, std::string node, std::string kid = "k20260115") {
  return testing::SignedRoute({.now = now, .left = left, .node = std::move(node), .kid = std::move(kid)});
}

class FixedToken : public apiclient::TokenSource {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string("tok"); }
  Status Refresh(const Context&) override { return Ok(); }
};

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (deploy::Current().name != "development") GTEST_SKIP() << "signed with the development key";
    ASSERT_TRUE(server().Problem().empty()) << server().Problem();
    store_ = *secure::OpenFile(dir_.path());
    fresh();
  }

  // A new client on a new manual clock set to the real time: the client's estimate of
  // the server's clock starts afresh.
  void fresh() {
    api_.reset();
    // Whole seconds, so that a scripted Date header can match the clock exactly.
    clockPtr_ = std::make_unique<ManualClock>(std::chrono::floor<std::chrono::seconds>(SystemClockRef().Now()));
    api_ = std::make_unique<apiclient::Client>(
        server().Base(), std::vector<apiclient::Option>{apiclient::WithCAFile(server().CAFile()),
                                                        apiclient::WithTokens(&tokens_), apiclient::WithClock(clock_())});
  }
  ManualClock& clock_() { return *clockPtr_; }

  static TestServer& server() { return TestServer::Shared(); }

  RouteDeps deps() {
    return RouteDeps{
        .Store = store_,
        .DeviceID = [] { return std::string("dev-1"); },
        .API = api_.get(),
        .Clock = &clock_(),
        .Supports = [](const std::string& p) { return p == "amneziawg"; },
        .EnsureDevice = [](const Context&) -> Result<std::string> { return std::string("dev-1"); },
        .DeviceGeneration = [] { return std::uint64_t{1}; },
        .ReregisterStale = [this](const Context&, std::uint64_t) -> Result<std::string> {
          ++reregistered_;
          return std::string("dev-1");
        },
    };
  }

  std::size_t count(std::string_view path) {
    std::size_t n = 0;
    for (const Json& r : server().Log())
      if (r.value("path", "") == path) ++n;
    return n;
  }

  static std::string step(std::string_view path, int status, std::string body, double delay = 0, int times = 1,
                          std::string date = "") {
    const std::string headers = date.empty() ? "{}" : fmt::format(R"({{"Date":"{}"}})", date);
    return fmt::format(R"({{"when":{{":path":"{}"}},"status":{},"body":{},"delay":{},"times":{},"headers":{}}})",
                       path, status, Json(body).dump(), delay, times, headers);
  }

  // The HTTP date of an instant (whole seconds, UTC).
  static std::string httpDate(Time t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
  }

  ruvo::testing::TempDir dir_;
  std::unique_ptr<ManualClock> clockPtr_;
  FixedToken tokens_;
  std::shared_ptr<secure::Store> store_;
  std::unique_ptr<apiclient::Client> api_;
  std::atomic<int> reregistered_{0};
};

TEST_F(RoutesTest, ConcurrentConnectsShareOneFetchAndAStopEndsOnlyTheWait) {
  const std::string body = routeBody(clock_().Now(), 3h, "node-a");
  server().Script("[" + step("/v1/vpn/route", 200, body, 0.6, -1) + "]");
  Routes routes(deps());
  const engine::RoutePreference pref{.Mode = "auto", .Protocol = "auto"};

  Result<engine::EnvelopePtr> first = Fail(ErrCanceled), second = Fail(ErrCanceled);
  std::thread a([&] { first = routes.Route(Background(), &pref); });
  std::this_thread::sleep_for(100ms);
  std::thread b([&] { second = routes.Route(Background(), &pref); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(count("/v1/vpn/route"), 1u);
  EXPECT_EQ(*first, *second) << "both waiters get the same envelope";
  EXPECT_EQ((*first)->manifest.primary.nodeId, "node-a");

  // A stop ends the caller's wait at once; the fetch goes on and the next connect joins it.
  routes.DeleteCache();
  server().Script("[" + step("/v1/vpn/route", 200, body, 1.0, -1) + "]");
  auto [ctx, cancel] = WithCancel(Background());
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto stopped = routes.Route(ctx, &pref);
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), ErrCanceled));
  auto joined = routes.Route(Background(), &pref);
  ASSERT_TRUE(joined);
  EXPECT_EQ(count("/v1/vpn/route"), 1u) << "the second connect joined the fetch in flight";

  // After DropStale the next connect starts a fetch of its own.
  routes.DeleteCache();
  server().Script("[" + step("/v1/vpn/route", 200, body, 1.0, -1) + "]");
  auto [ctx2, cancel2] = WithTimeout(Background(), 200ms);
  EXPECT_FALSE(routes.Route(ctx2, &pref));
  cancel2();
  routes.DropStale("stop");
  ASSERT_TRUE(routes.Route(Background(), &pref));
  EXPECT_EQ(count("/v1/vpn/route"), 2u);
}

TEST_F(RoutesTest, CachedRouteRules) {
  // A route saved now is re-read after `age` with `left` remaining at that time.
  struct Case {
    const char* name;
    Duration age;
    Duration left;
    bool askServer;
    bool expectAPI;
  };
  const Case cases[] = {
      {"5h59m old, 90 min left: no API call", 5h + 59min, 90min, false, false},
      {"5h59m old, 89 min left: the API first", 5h + 59min, 89min, false, true},
      {"6h old: the API first", 6h, 5h, false, true},
      {"recent session: the API first", 1min, 5h, true, true},
  };
  const engine::RoutePreference pref{.Mode = "auto", .Protocol = "auto"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store_->Delete(kRouteCacheKey);
    fresh();
    const Time saved = clock_().Now();
    // The server's clock agrees with ours to the second, so the edges below are exact.
    server().Script("[" + step("/v1/vpn/route", 200, routeBody(saved, c.age + c.left, "node-a"), 0, 1, httpDate(saved)) +
                    "]");
    Routes routes(deps());
    ASSERT_TRUE(routes.Route(Background(), &pref));
    ASSERT_EQ(api_->ClockOffset(), std::make_pair(Duration{}, true));
    clock_().Advance(c.age);
    // The server's clock has not moved: its answer is stamped with the real time.
    server().Script("[" + step("/v1/vpn/route", 200, routeBody(SystemClockRef().Now(), 3h, "node-b"), 0, 1) + "]");
    routes.SetAskServer(c.askServer);
    auto r = routes.Route(Background(), &pref);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(count("/v1/vpn/route"), c.expectAPI ? 1u : 0u);
    EXPECT_EQ((*r)->fromCache, !c.expectAPI);
    if (c.askServer) {
      // The node of the cached primary endpoint is excluded from the new request.
      auto log = server().Log();
      ASSERT_FALSE(log.empty());
      auto req = ParseJson(log.back().value("body", ""));
      ASSERT_TRUE(req);
      EXPECT_EQ((*req)["excludeNodeIds"], Json::array({"node-a"}));
      EXPECT_FALSE(routes.AskServer()) << "a fresh answer clears the flag";
    }
  }

  // A country with one node: the exclusion leaves the server nothing to issue, and the
  // request goes again without it.
  fresh();
  (void)store_->Delete(kRouteCacheKey);
  server().Script("[" + step("/v1/vpn/route", 200, routeBody(clock_().Now(), 5h, "node-a")) + "]");
  Routes routes(deps());
  ASSERT_TRUE(routes.Route(Background(), &pref));
  server().Script(
      "[" + step("/v1/vpn/route", 503, R"({"error":{"code":"NODE_UNAVAILABLE","message":"none","details":{"countryDown":true}}})") +
      "," + step("/v1/vpn/route", 200, routeBody(clock_().Now(), 5h, "node-a")) + "]");
  routes.SetAskServer(true);
  auto r = routes.Route(Background(), &pref);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE((*r)->fromCache);
  auto log = server().Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ((*ParseJson(log[0].value("body", "")))["excludeNodeIds"], Json::array({"node-a"}));
  EXPECT_FALSE(ParseJson(log[1].value("body", ""))->contains("excludeNodeIds"));
}

TEST_F(RoutesTest, CacheFallbackWhenTheAPIIsSilentAndDeletionOnFinalRefusal) {
  const engine::RoutePreference pref{.Mode = "auto", .Protocol = "auto"};
  Routes routes(deps());
  server().Script("[" + step("/v1/vpn/route", 200, routeBody(clock_().Now(), 50min, "node-a")) + "]");
  ASSERT_TRUE(routes.Route(Background(), &pref));

  // Under 90 minutes left the API is asked; a connection that drops unanswered falls
  // back to the copy.
  server().Script(R"([{"when":{":path":"/v1/vpn/route"},"drop":true,"times":-1}])");
  auto r = routes.Route(Background(), &pref);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE((*r)->fromCache);

  // A final refusal deletes the copy and is returned.
  server().Script("[" + step("/v1/vpn/route", 402, R"({"error":{"code":"PAYMENT_REQUIRED","message":"pay"}})", 0, -1) +
                  "]");
  auto refused = routes.Route(Background(), &pref);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(apiclient::IsAPICode(refused.error(), "PAYMENT_REQUIRED"));
  EXPECT_FALSE(store_->Get(kRouteCacheKey)) << "the copy is gone";
}

TEST_F(RoutesTest, RevokedDeviceReregistersOnceAndRejectedManifestsAreReportedOnce) {
  const engine::RoutePreference pref{.Mode = "auto", .Protocol = "auto"};
  Routes routes(deps());
  server().Script("[" + step("/v1/vpn/route", 403, R"({"error":{"code":"DEVICE_REVOKED","message":"revoked"}})") +
                  "," + step("/v1/vpn/route", 200, routeBody(clock_().Now(), 3h, "node-a")) + "]");
  auto r = routes.Route(Background(), &pref);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(reregistered_.load(), 1);
  EXPECT_EQ(count("/v1/vpn/route"), 2u);

  // An answer signed with a key nobody knows: refused, and told to the server once per
  // assignment.
  routes.DeleteCache();
  const std::string unknown = routeBody(clock_().Now(), 3h, "node-a", "k29990101");
  server().Script("[" + step("/v1/vpn/route", 200, unknown, 0, -1) + "," +
                  step("/v1/vpn/disconnect", 204, "", 0, -1) + "]");
  for (int i = 0; i < 2; ++i) {
    auto bad = routes.Route(Background(), &pref);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(Is(bad.error(), manifest::ErrUnknownKey));
  }
  ASSERT_TRUE(server().WaitForRequests(3, 5s));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(count("/v1/vpn/disconnect"), 1u);
  for (const Json& req : server().Log()) {
    if (req.value("path", "") != "/v1/vpn/disconnect") continue;
    EXPECT_EQ(req["headers"].value("x-ruvo-fail", ""), "MANIFEST_UNKNOWN_KEY;k29990101");
  }
}

// The API is silent, the cached copy is used, and a refresh goes on in the background:
// an answer that the route is still being prepared is asked again at once, then after
// its retry-after hint held to 1-10 s, four tries at most.
TEST_F(RoutesTest, BackgroundRefreshAfterTheCacheFallback) {
  const engine::RoutePreference pref{.Mode = "auto", .Protocol = "auto"};
  const std::string inProgress = R"({"error":{"code":"ROUTE_IN_PROGRESS","message":"готовим","details":{"reason":"route_in_progress"}}})";
  struct Case {
    std::string name, retryAfter;
    int answered;  // the try that gets the route; 0: none does
    int tries;
    Duration waited;
  };
  for (const Case& c : std::vector<Case>{{"hint of 3 s", "3", 0, 4, 6s},
                                         {"a hint above 10 s waits 10 s", "30", 0, 4, 20s},
                                         {"no hint waits 1 s", "", 0, 4, 2s},
                                         {"the second try gets it", "3", 2, 2, 0s}}) {
    SCOPED_TRACE(c.name);
    (void)store_->Delete(kRouteCacheKey);
    fresh();
    clock_().SetAutoAdvance(true);
    auto logs = std::make_shared<MemoryHandler>(Level::Debug);
    RouteDeps d = deps();
    d.Log = Logger(logs);
    Routes routes(std::move(d));
    server().Script("[" + step("/v1/vpn/route", 200, routeBody(clock_().Now(), 50min, "node-a")) + "]");
    ASSERT_TRUE(routes.Route(Background(), &pref));

    const std::string hint = c.retryAfter.empty() ? "{}" : fmt::format(R"({{"Retry-After":"{}"}})", c.retryAfter);
    // A gateway's page instead of the API: the API did not answer, and the copy is used.
    std::string steps = "[" + step("/v1/vpn/route", 502, "<html>bad gateway</html>") + ",";
    for (int t = 1; t <= 4; ++t) {
      if (t == c.answered)
        steps += step("/v1/vpn/route", 200, routeBody(clock_().Now(), 3h, "node-b")) + ",";
      else
        steps += fmt::format(R"({{"when":{{":path":"/v1/vpn/route"}},"status":503,"headers":{},"body":{}}},)", hint,
                             inProgress);
    }
    server().Script(steps + step("/v1/vpn/route", 500, "{}", 0, -1) + "]");
    auto r = routes.Route(Background(), &pref);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE((*r)->fromCache);
    const Time fellBack = clock_().Now();

    ASSERT_TRUE(server().WaitForRequests(1 + c.tries, 10s));
    const auto until = std::chrono::steady_clock::now() + 10s;
    const std::string_view endLine =
        c.answered ? "начатая выдача маршрута забрана в фоне" : "сервер готовит маршрут — забираем повтором";
    auto ended = [&] {
      if (c.answered) return logs->Has(endLine);
      size_t n = 0;
      for (const auto& rec : logs->Records()) n += rec.msg == endLine;
      return n == 3;
    };
    while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);  // a fifth try would be on its way by now
    EXPECT_EQ(count("/v1/vpn/route"), static_cast<size_t>(1 + c.tries));
    EXPECT_EQ(clock_().Now() - fellBack, c.waited);
    if (c.answered) {
      // The refresh filled the cache: the next connect takes the new route without the API.
      clock_().SetAutoAdvance(false);
      auto next = routes.Route(Background(), &pref);
      ASSERT_TRUE(next);
      EXPECT_EQ((*next)->manifest.primary.nodeId, "node-b");
      EXPECT_TRUE((*next)->fromCache);
    }
  }
}

// A refresh that the server refuses for good deletes the copy; a refusal of access
// also stops the tunnel, but only the connection it was started for, and only while
// one is up or coming up.
TEST_F(RoutesTest, LateDenialStopsOnlyTheConnectionItWasFor) {
  const engine::RoutePreference pref{.Mode = "auto", .Protocol = "auto"};
  struct Case {
    std::string name;
    engine::State state;
    bool otherConnection;
    int status;
    std::string code;
    bool stops;
  };
  for (const Case& c : std::vector<Case>{
           {"connected", engine::StateConnected, false, 402, "PAYMENT_REQUIRED", true},
           {"reconnecting", engine::StateReconnecting, false, 403, "DEVICE_REVOKED", true},
           {"stopped meanwhile", engine::StateIdle, false, 402, "PAYMENT_REQUIRED", false},
           {"another connection by now", engine::StateConnected, true, 402, "PAYMENT_REQUIRED", false},
           {"final but not a denial", engine::StateConnected, false, 403, "PROTOCOL_NOT_ALLOWED", false},
       }) {
    SCOPED_TRACE(c.name);
    (void)store_->Delete(kRouteCacheKey);
    fresh();
    auto logs = std::make_shared<MemoryHandler>(Level::Debug);
    std::atomic<std::uint64_t> stopToken{5};
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> stops;
    RouteDeps d = deps();
    d.Log = Logger(logs);
    d.StopToken = [&] { return stopToken.load(); };
    d.EngineState = [&] { return c.state; };
    d.StopWithReason = [&](const engine::Reason& r, const std::string& m) {
      std::lock_guard lk(mu);
      stops.emplace_back(r.str(), m);
    };
    Routes routes(std::move(d));
    server().Script("[" + step("/v1/vpn/route", 200, routeBody(clock_().Now(), 50min, "node-a")) + "]");
    ASSERT_TRUE(routes.Route(Background(), &pref));

    // The refusal comes late enough for the test to start another connection first.
    server().Script("[" + step("/v1/vpn/route", 502, "<html>bad gateway</html>") + "," +
                    step("/v1/vpn/route", c.status,
                         fmt::format(R"({{"error":{{"code":"{}","message":"оплатите доступ"}}}})", c.code), 0.3, -1) +
                    "]");
    ASSERT_TRUE(routes.Route(Background(), &pref));
    if (c.otherConnection) stopToken++;
    // The refresh deletes the copy first, then decides on the stop.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (store_->Get(kRouteCacheKey) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(store_->Get(kRouteCacheKey)) << "a final refusal deletes the copy";
    std::this_thread::sleep_for(200ms);
    std::lock_guard lk(mu);
    ASSERT_EQ(stops.size(), c.stops ? 1u : 0u);
    if (c.stops) {
      EXPECT_EQ(stops[0].first, c.code == "DEVICE_REVOKED" ? "api_error" : "entitlement_inactive");
      EXPECT_EQ(stops[0].second, "оплатите доступ");
      EXPECT_TRUE(logs->Has("поздний отказ доступа — туннель снят", Level::Warn));
    }
    EXPECT_EQ(logs->Has("поздний отказ доступа — подключение уже другое, туннель не трогаем"), c.otherConnection);
  }
}

// A cached route whose VLESS endpoint refused: one fetch past the cache per assignment,
// at most one every 300 s, and never for the assignment such a fetch brought.
TEST_F(RoutesTest, RefreshAfterRefusedVless) {
  const engine::RoutePreference pref{.Mode = "auto", .Protocol = "auto"};
  const std::string fetched = "7d3b2a10-0c4e-4f5a-8b6c-9e1d2f3a4b5c";
  auto logs = std::make_shared<MemoryHandler>(Level::Debug);
  RouteDeps d = deps();
  d.Log = Logger(logs);
  Routes routes(std::move(d));
  server().Script("[" +
                  step("/v1/vpn/route", 200,
                       testing::SignedRoute({.now = clock_().Now(), .node = "node-b", .assignment = fetched}), 0, -1) +
                  "]");
  auto refreshed = [&](size_t want) {
    if (!server().WaitForRequests(want, 5s)) return false;
    std::this_thread::sleep_for(200ms);
    return count("/v1/vpn/route") == want;
  };

  routes.RefreshAfterRefusedVless(&pref, "asg-1");
  EXPECT_TRUE(refreshed(1));
  EXPECT_TRUE(logs->Has("VLESS из памяти отказал, подключились запасным — фоновый маршрут мимо памяти"));
  routes.RefreshAfterRefusedVless(&pref, "asg-1");  // the same assignment: never again
  clock_().Advance(299s);
  routes.RefreshAfterRefusedVless(&pref, "asg-2");  // too soon after the last one
  EXPECT_TRUE(refreshed(1));
  clock_().Advance(1s);
  routes.RefreshAfterRefusedVless(&pref, fetched);  // brought by such a fetch
  EXPECT_TRUE(refreshed(1));
  routes.RefreshAfterRefusedVless(&pref, "asg-2");
  EXPECT_TRUE(refreshed(2));
  EXPECT_TRUE(store_->Get(kRouteCacheKey)) << "the fetched route is the new copy";

  // A fetch that fails says so.
  clock_().Advance(300s);
  server().Script("[" + step("/v1/vpn/route", 500, R"({"error":{"code":"INTERNAL","message":"x"}})", 0, -1) + "]");
  routes.RefreshAfterRefusedVless(&pref, "asg-3");
  ASSERT_TRUE(server().WaitForRequests(1, 5s));
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!logs->Has("фоновый маршрут не выдан") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs->Has("фоновый маршрут не выдан", Level::Warn));
}

TEST(RouteKeys, CacheAndJoinKeys) {
  const engine::RoutePreference country{.CountryCode = "NL"};
  const engine::RoutePreference retry{.Mode = "auto", .AvoidNodeID = "n1", .ExcludeNodeIDs = {"n2", "n3"}, .Retry = 2};
  EXPECT_EQ(CachePrefKey(nullptr), "auto||auto");
  EXPECT_EQ(JoinPrefKey(nullptr), "auto||auto");
  EXPECT_EQ(CachePrefKey(&country), "country|NL|auto");
  EXPECT_EQ(JoinPrefKey(&country), "country|NL|auto||");
  EXPECT_EQ(JoinPrefKey(&retry), "auto||auto|n1|2|x:n2,n3");
  EXPECT_EQ(AppBuildText(), "2.0.11+2612082023");

  const CachedRoute c{.DeviceID = "dev-1", .PrefKey = "auto||auto", .Body = R"({"a": [1, 2.50]})",
                      .SavedAt = *ParseRFC3339("2026-12-15T10:00:00Z"), .AppBuild = "2.0.11+2612082023"};
  auto back = DecodeCachedRoute(EncodeCachedRoute(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Body, c.Body) << "the body is kept byte for byte";
  EXPECT_EQ(back->SavedAt, c.SavedAt);
  EXPECT_EQ(back->Net, "");
}

}  // namespace
}  // namespace ruvo::app
