// The request machinery against a real local HTTPS server: headers, foreign replies and
// retries, API error decoding, token renewal, transport failures, cancellation, the
// server clock, door notes and path resets, connection reuse and the door dialer seam.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "apiclient/client.h"
#include "apiclient/idempotency.h"
#include "apiclient/test_server.h"
#include "core/timefmt.h"
#include "support/loopback.h"

namespace ruvo::apiclient {
namespace {

using testing::TestServer;
using namespace std::chrono_literals;

TestServer& S() { return TestServer::Shared(); }

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(S().Problem(), ""); }
};

// Pauses between soft retries, recorded instead of waited.
struct Sleeps {
  std::mutex mu;
  std::vector<Duration> d;
  Option opt() {
    return WithSleep([this](const Context&, Duration x) -> Status {
      std::lock_guard lk(mu);
      d.push_back(x);
      return Ok();
    });
  }
  size_t count() {
    std::lock_guard lk(mu);
    return d.size();
  }
};

class Tokens : public TokenSource {
 public:
  Result<std::string> AccessToken(const Context&) override {
    std::lock_guard lk(mu);
    if (accessErr) return Fail(*accessErr);
    return token;
  }
  Status Refresh(const Context&) override {
    if (beforeRefresh) beforeRefresh();
    std::lock_guard lk(mu);
    ++refreshes;
    if (refreshErr) return Fail(*refreshErr);
    token = next;
    return Ok();
  }
  std::mutex mu;
  std::string token = "t1";
  std::string next = "t2";
  int refreshes = 0;
  std::optional<Error> accessErr, refreshErr;
  std::function<void()> beforeRefresh;  // runs outside the lock
};

class RejectingTokens : public Tokens, public RejectedRefresher, public SessionRejecter {
 public:
  Status RefreshRejected(const Context&, const std::string& rejected) override {
    std::lock_guard lk(mu);
    rejectedTokens.push_back(rejected);
    token = next;
    return Ok();
  }
  void RejectSession(const std::string& reason) override {
    std::lock_guard lk(mu);
    reasons.push_back(reason);
  }
  std::vector<std::string> rejectedTokens, reasons;
};

std::string header(const Json& logged, const char* name) {
  const Json& h = logged["headers"];
  auto it = h.find(name);
  return it == h.end() ? std::string("<absent>") : it->get<std::string>();
}

TEST_F(ClientTest, HeadersQueryBodyAndDecoding) {
  S().Script(R"([{"status":200,"body":{"user":{"id":"u1"},"killSwitch":true}},
                 {"status":200,"body":""}])");
  Tokens tok;
  std::string consent = "v2;2026-01-02T03:04:05Z", link = "wifi";
  Client api(S().Base() + "/", {WithCAFile(S().CAFile()), WithTokens(&tok), WithUserAgent(AppUserAgent()),
                                WithDistribution("site"), WithConsent([&] { return consent; }),
                                WithLink([&] { return link; })});
  EXPECT_EQ(api.BaseURL(), S().Base());
  Me me;
  auto r = api.Do(Background(),
                  Request{.method = "GET", .path = "/v1/me", .auth = true, .query = {{"deviceId", "d1"}},
                          .header = {{"X-Extra", "1"}, {"Accept", "text/plain"}}},
                  Into(me));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(me.User.ID, "u1");
  EXPECT_EQ(me.KillSwitch, true);

  consent = "";
  link = "ethernet";
  auto r2 = api.Do(Background(), Request{.method = "POST", .path = "/v1/support/messages", .body = Json{{"a", 1}},
                                         .idempotency = "k 1\t2"},
                   Into(me));
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(*r2, "");

  auto log = S().Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/v1/me?deviceId=d1");
  EXPECT_EQ(header(log[0], "accept"), "text/plain");  // a request header replaces the default
  EXPECT_EQ(header(log[0], "user-agent"), "RuvoVPN-Desktop/2.0.11 (linux; build 2612082023)");
  EXPECT_EQ(header(log[0], "x-extra"), "1");
  EXPECT_EQ(header(log[0], "x-ruvo-distribution"), "site");
  EXPECT_EQ(header(log[0], "x-ruvo-data-consent"), "v2;2026-01-02T03:04:05Z");
  EXPECT_EQ(header(log[0], "x-ruvo-link"), "wifi");
  EXPECT_EQ(header(log[0], "authorization"), "Bearer t1");
  EXPECT_EQ(header(log[0], "content-type"), "<absent>");
  EXPECT_EQ(header(log[0], "idempotency-key"), "<absent>");

  EXPECT_EQ(log[1]["body"], R"({"a":1})");
  EXPECT_EQ(header(log[1], "accept"), "application/json");
  EXPECT_EQ(header(log[1], "content-type"), "application/json");
  EXPECT_EQ(header(log[1], "idempotency-key"), "k12");
  EXPECT_EQ(header(log[1], "authorization"), "<absent>");
  EXPECT_EQ(header(log[1], "x-ruvo-link"), "<absent>");
  EXPECT_EQ(header(log[1], "x-ruvo-data-consent"), "<absent>");
  EXPECT_EQ(header(log[1], "x-ruvo-client-capabilities"), "<absent>");

  // A line break in any header (a token stored before tokens were checked, a consent
  // value edited by hand) would start a header of its own: such a request is not sent.
  S().Script(R"([{"status":200,"body":{},"times":-1}])");
  for (auto set : std::vector<std::function<void()>>{[&] { tok.token = "t1\r\nX-Injected: 1"; },
                                                      [&] { consent = "v2\nX-Injected: 1"; }}) {
    tok.token = "t1";
    consent = "v2";
    set();
    auto bad = api.Do(Background(), Request{.method = "GET", .path = "/v1/me", .auth = true});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Message().find("заголовок с переводом строки не отправлен"), std::string::npos)
        << bad.error().Message();
  }
  EXPECT_TRUE(S().Log().empty());
}

TEST_F(ClientTest, RouteRequestHeadersAndLimit) {
  S().Script(R"([{"status":200,"body":{},"times":-1}])");
  Client api(S().Base(), {WithCAFile(S().CAFile())});
  ASSERT_TRUE(api.Do(Background(), Request{.method = "POST", .path = "/v1/vpn/route", .body = Json::object()}));
  // A caller's deadline 5 s away (its context is timed by a clock that is never
  // advanced: the client reads only the deadline).
  ManualClock callerClock(SystemClockRef().Now());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5), callerClock);
  ASSERT_TRUE(api.Do(ctx, Request{.method = "POST", .path = "/v1/vpn/route", .body = Json::object()}));
  ASSERT_TRUE(api.Do(Background(), Request{.method = "GET", .path = "/v1/vpn/route"}));
  auto log = S().Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(header(log[0], "x-ruvo-client-capabilities"), "route-retry-503");
  long wait = std::stol(header(log[0], "x-ruvo-wait-ms"));
  EXPECT_GT(wait, 30000);  // the route request's own 35 s limit
  EXPECT_LE(wait, 35000);
  long shorter = std::stol(header(log[1], "x-ruvo-wait-ms"));
  EXPECT_LE(shorter, 5000);  // the caller's nearer deadline
  EXPECT_GT(shorter, 0);
  EXPECT_EQ(header(log[2], "x-ruvo-client-capabilities"), "<absent>");
  EXPECT_EQ(header(log[2], "x-ruvo-wait-ms"), "<absent>");
}

TEST_F(ClientTest, ForeignRepliesAPIErrorsAndRetries) {
  const std::string html404 = R"({"status":404,"body":"<html>blocked</html>","times":-1})";
  const std::string html502 = R"({"status":502,"body":"<html>bad gateway</html>","times":-1})";
  struct Case {
    std::string name;
    std::string steps;
    Request req;
    size_t requests;
    size_t sleeps;
    std::string apiCode;  // expected API error code
    int foreign;          // expected foreign status
  };
  const Request get{.method = "GET", .path = "/v1/locations"};
  const Request getRetry{.method = "GET", .path = "/v1/locations", .retry = true};
  const Request post{.method = "POST", .path = "/v1/support/messages", .body = Json::object(), .retry = true};
  Request postKey = post;
  postKey.idempotency = "k";
  Request foreignOk = get;
  foreignOk.acceptForeign = true;
  for (const Case& c : std::vector<Case>{
           {"html 404 is foreign and repeated once at once", "[" + html404 + "]", get, 2, 0, "", 404},
           {"foreign repeat, then soft retries", "[" + html404 + "]", getRetry, 4, 2, "", 404},
           {"404 with an API body is an API error",
            R"([{"status":404,"body":{"error":{"code":"DEVICE_NOT_FOUND","message":"нет"}},"times":-1}])", getRetry, 1,
            0, "DEVICE_NOT_FOUND", 0},
           {"429 with any body is an API error", R"([{"status":429,"body":"<html>slow</html>","times":-1}])", getRetry,
            1, 0, "RATE_LIMITED", 0},
           {"API errors are never soft-retried",
            R"([{"status":503,"body":{"error":{"code":"SERVICE_UNAVAILABLE"}},"times":-1}])", getRetry, 1, 0,
            "SERVICE_UNAVAILABLE", 0},
           {"foreign 502 to a POST without key is not repeated", "[" + html502 + "]", post, 1, 0, "", 502},
           {"foreign 502 to a GET is soft-retried", "[" + html502 + "]", getRetry, 3, 2, "", 502},
           {"foreign 502 to a POST with a key is soft-retried", "[" + html502 + "]", postKey, 3, 2, "", 502},
           {"accepted foreign reply is an API error by status", "[" + html404 + "]", foreignOk, 1, 0, "NOT_FOUND", 0},
           {"a soft retry recovers", R"([{"status":502,"body":"x"},{"status":200,"body":{}}])", getRetry, 2, 1, "",
            0},
           {"the foreign repeat recovers", R"([{"status":403,"body":"<html>"},{"status":200,"body":{}}])", get, 2, 0,
            "", 0},
       }) {
    SCOPED_TRACE(c.name);
    S().Script(c.steps);
    Sleeps sleeps;
    Client api(S().Base(), {WithCAFile(S().CAFile()), sleeps.opt(), WithRandom([] { return 0.5; })});
    auto r = api.Do(Background(), c.req);
    EXPECT_EQ(S().Log().size(), c.requests);
    EXPECT_EQ(sleeps.count(), c.sleeps);
    if (c.sleeps == 2) {
      EXPECT_EQ(sleeps.d, (std::vector<Duration>{std::chrono::seconds(1), std::chrono::seconds(2)}));
    }
    if (c.apiCode.empty() && c.foreign == 0) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    if (!c.apiCode.empty()) {
      EXPECT_TRUE(IsAPICode(r.error(), c.apiCode)) << r.error().Message();
    } else {
      const ForeignReplyError* f = AsForeignReply(r.error());
      ASSERT_NE(f, nullptr) << r.error().Message();
      EXPECT_EQ(f->Status, c.foreign);
      EXPECT_EQ(r.error().Message(), c.req.method + " " + c.req.path + ": сервер недоступен в этой сети: HTTP " +
                                         std::to_string(c.foreign) + " не от API");
      EXPECT_EQ(AsAPIError(r.error()), nullptr);
    }
  }

  // A pause cut short by the caller ends the retries with the result so far.
  S().Script("[" + html502 + "]");
  Client api(S().Base(), {WithCAFile(S().CAFile()),
                          WithSleep([](const Context&, Duration) -> Status { return Fail(ErrCanceled); })});
  auto r = api.Do(Background(), getRetry);
  ASSERT_FALSE(r);
  EXPECT_NE(AsForeignReply(r.error()), nullptr);
  EXPECT_EQ(S().Log().size(), 1u);
}

TEST(ParseAPIError, BodiesStatusesAndRetryHints) {
  auto ident = [](std::string_view s) { return std::string(s); };
  struct Case {
    int status;
    std::string body;
    std::string retryAfter;
    std::string code;
    std::string message;
    Duration wantRetry;
  };
  for (const Case& c : std::vector<Case>{
           {402, "payment please", "", "ENTITLEMENT_INACTIVE", "payment please", {}},
           {401, "", "", "UNAUTHORIZED", "", {}},
           {403, "", "", "FORBIDDEN", "", {}},
           {404, "  <html>\n", "", "NOT_FOUND", "<html>", {}},
           {409, "", "", "CONFLICT", "", {}},
           {418, "", "", "VALIDATION_FAILED", "", {}},
           {500, "", "", "INTERNAL_ERROR", "", {}},
           {502, R"({"error":{"code":""}})", "", "INTERNAL_ERROR", R"({"error":{"code":""}})", {}},
           {503, "", "7", "SERVICE_UNAVAILABLE", "", std::chrono::seconds(7)},
           {503, "", "soon", "SERVICE_UNAVAILABLE", "", {}},
           {503, R"({"error":{"code":"NODE_UNAVAILABLE","message":"m","retryAfter":3}})", "7", "NODE_UNAVAILABLE", "m",
            std::chrono::seconds(3)},
           {429, R"({"error":{"code":"RATE_LIMITED","retryAfter":0}})", "7", "RATE_LIMITED", "",
            std::chrono::seconds(7)},
           {400, std::string(301, 'x'), "", "VALIDATION_FAILED", std::string(300, 'x') + "…", {}},
       }) {
    APIError a = parseAPIError(c.status, c.body, c.retryAfter, ident);
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Code, c.code) << c.status << c.body;
    EXPECT_EQ(a.Message, c.message) << c.status;
    EXPECT_EQ(a.RetryAfter, c.wantRetry) << c.status << c.body;
  }
  EXPECT_TRUE(NeedsPayment(MakeError(parseAPIError(402, "x", "", ident))));

  APIError full = parseAPIError(
      503, R"({"error":{"code":"NODE_UNAVAILABLE","message":"m","requestId":"r9","details":{"countryDown":true}}})", "",
      ident);
  EXPECT_EQ(full.RequestID, "r9");
  EXPECT_TRUE(IsCountryDown(MakeError(full)));
  EXPECT_FALSE(IsRetryable(MakeError(full)));
  // Plain-text bodies go through the scrubber before they become a message.
  EXPECT_EQ(parseAPIError(500, "token abc", "", [](std::string_view) { return std::string("scrubbed"); }).Message,
            "scrubbed");

  for (auto [status, body, foreign] : std::vector<std::tuple<int, std::string, bool>>{
           {200, "<html>", false},
           {399, "<html>", false},
           {429, "<html>", false},
           {400, "<html>", true},
           {500, R"({"error":{"code":"X"}})", false},
           {500, R"({"error":{"code":""}})", true},
           {500, R"({"error":"X"})", true},
           {500, R"({"code":"X"})", true}})
    EXPECT_EQ(isForeignReply(status, body), foreign) << status << body;
}

TEST_F(ClientTest, AuthenticationFailureRenewsOnceAndRepeats) {
  // The old token is refused, the renewed one accepted.
  const char* steps = R"([{"when":{"authorization":"Bearer t1"},"status":401,"body":{"error":{"code":"TOKEN_EXPIRED"}},"times":-1},
                          {"when":{"authorization":"Bearer t2"},"status":200,"body":{},"times":-1}])";
  S().Script(steps);
  Tokens tok;
  Client api(S().Base(), {WithCAFile(S().CAFile()), WithTokens(&tok)});
  // Two requests failing at the same moment cause one refresh: the renewal waits until
  // both have been refused, so neither can start after it with the new token.
  tok.beforeRefresh = [] { S().WaitForRequests(2, std::chrono::seconds(10)); };
  auto a = std::async(std::launch::async,
                      [&] { return api.Do(Background(), Request{.method = "GET", .path = "/v1/me", .auth = true}); });
  auto b = std::async(std::launch::async,
                      [&] { return api.Do(Background(), Request{.method = "GET", .path = "/v1/me", .auth = true}); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(tok.refreshes, 1);
  EXPECT_EQ(S().Log().size(), 4u);
  tok.beforeRefresh = nullptr;

  // Without auth the failure is returned as it is.
  S().Script(R"([{"status":401,"body":{"error":{"code":"UNAUTHORIZED"}},"times":-1}])");
  auto noAuth = api.Do(Background(), Request{.method = "GET", .path = "/v1/me"});
  ASSERT_FALSE(noAuth);
  EXPECT_TRUE(IsAuthFailure(noAuth.error()));
  EXPECT_EQ(S().Log().size(), 1u);
  EXPECT_EQ(tok.refreshes, 1);
  tok.token = "t1";

  // A token source that cannot give a token: its error, and nothing is sent.
  S().Script(steps);
  const Error noSession = ErrNoSession;
  tok.accessErr = noSession;
  auto none = api.Do(Background(), Request{.method = "GET", .path = "/v1/me", .auth = true});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(noSession));
  EXPECT_EQ(S().Log().size(), 0u);
  tok.accessErr.reset();

  // A failed renewal is reported as such.
  Tokens broken;
  broken.refreshErr = Error::New("хранилище недоступно");
  Client api2(S().Base(), {WithCAFile(S().CAFile()), WithTokens(&broken)});
  auto failed = api2.Do(Background(), Request{.method = "GET", .path = "/v1/me", .auth = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "обновление сессии: хранилище недоступно");
  EXPECT_TRUE(Is(failed.error(), *broken.refreshErr));
}

TEST_F(ClientTest, RejectedTokensAndSessionRejection) {
  struct Case {
    std::string first, second;  // codes of the first and the repeated reply ("" = success)
    size_t requests;
    std::vector<std::string> rejectedTokens;
    std::vector<std::string> reasons;
  };
  auto reply = [](const std::string& code) {
    return code.empty() ? std::string(R"("status":200,"body":{})")
                        : R"("status":401,"body":{"error":{"code":")" + code + R"("}})";
  };
  for (const Case& c : std::vector<Case>{
           {"TOKEN_EXPIRED", "", 2, {"t1"}, {}},
           {"TOKEN_REUSE_DETECTED", "", 1, {}, {"цепочка сессии отозвана сервером"}},
           {"TOKEN_INVALID", "TOKEN_EXPIRED", 2, {"t1"}, {"GET /v1/devices: 401 и после обмена токена"}},
           {"TOKEN_INVALID", "TOKEN_REUSE_DETECTED", 2, {"t1"}, {}},
       }) {
    SCOPED_TRACE(c.first + "/" + c.second);
    S().Script(R"([{"when":{"authorization":"Bearer t1"},)" + reply(c.first) + R"(},
                   {"when":{"authorization":"Bearer t2"},)" +
               reply(c.second) + "}]");
    RejectingTokens tok;
    Client api(S().Base(), {WithCAFile(S().CAFile()), WithTokens(&tok)});
    auto r = api.Do(Background(), Request{.method = "GET", .path = "/v1/devices", .auth = true});
    EXPECT_EQ(r.has_value(), c.second.empty() && c.first == "TOKEN_EXPIRED");
    EXPECT_EQ(S().Log().size(), c.requests);
    EXPECT_EQ(tok.rejectedTokens, c.rejectedTokens);
    EXPECT_EQ(tok.reasons, c.reasons);
    EXPECT_EQ(tok.refreshes, 0);  // the rejected-token path replaces the plain refresh
  }
}

TEST_F(ClientTest, TransportFailuresKeepTheirKind) {
  // Refused: a dial failure, not a time-out.
  Client refused("https://127.0.0.1:" + std::to_string(ruvo::testing::ClosedLoopbackPort()),
                 {WithCAFile(S().CAFile())});
  auto r = refused.Do(Background(), Request{.method = "GET", .path = "/health"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDialFailed)) << r.error().Message();
  EXPECT_FALSE(Is(r.error(), ErrNetTimeout));
  EXPECT_TRUE(r.error().Message().starts_with("GET /health: соединение не установлено: ")) << r.error().Message();
  EXPECT_TRUE(IsTransportFailure(r.error()));
  EXPECT_EQ(refused.APISilentSince(), Time{});

  // A slow server: the attempt's own limit is a network time-out, and the API counts
  // as silent until it answers again.
  ManualClock clk;
  Client slow(S().Base(), {WithCAFile(S().CAFile()), WithClock(clk),
                           WithRequestTimeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(300))});
  S().Script(R"([{"delay":3,"status":200,"body":{}},{"status":200,"body":{}}])");
  r = slow.Do(Background(), Request{.method = "GET", .path = "/v1/me"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNetTimeout)) << r.error().Message();
  EXPECT_FALSE(Is(r.error(), ErrDialFailed));
  EXPECT_FALSE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(IsTransportFailure(r.error()));
  EXPECT_EQ(slow.APISilentSince(), clk.Now());
  clk.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(slow.Do(Background(), Request{.method = "GET", .path = "/v1/me"}));
  EXPECT_EQ(slow.APISilentSince(), Time{});

  // The caller's own deadline is the caller's error.
  Client api(S().Base(), {WithCAFile(S().CAFile())});
  S().Script(R"([{"delay":3,"status":200,"body":{}}])");
  // The caller's deadline passes in real time; its context is timed by a clock that
  // is never advanced, so only the deadline itself ends the request.
  ManualClock callerClock(SystemClockRef().Now());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300), callerClock);
  r = api.Do(ctx, Request{.method = "GET", .path = "/v1/me"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_FALSE(Is(r.error(), ErrNetTimeout));
  EXPECT_FALSE(IsTransportFailure(r.error()));  // given up by the caller

  // A connection closed without a reply, and a reply that does not decode.
  S().Script(R"([{"drop":true,"times":-1}])");
  r = api.Do(Background(), Request{.method = "GET", .path = "/v1/me"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(Is(r.error(), ErrNetTimeout));
  EXPECT_EQ(AsForeignReply(r.error()), nullptr);
  EXPECT_TRUE(IsTransportFailure(r.error()));  // an end of stream
  // A page where JSON belongs is not the API's answer; JSON of the wrong shape is.
  S().Script(R"([{"status":200,"body":"<html>not json</html>","times":-1}])");
  Me me;
  r = api.Do(Background(), Request{.method = "GET", .path = "/v1/me"}, Into(me));
  ASSERT_FALSE(r);
  ASSERT_NE(AsForeignReply(r.error()), nullptr) << r.error().Message();
  EXPECT_EQ(AsForeignReply(r.error())->Status, 200);
  EXPECT_FALSE(IsTransportFailure(r.error()));
  S().Script(R"([{"status":200,"body":"[1,2]"}])");
  r = api.Do(Background(), Request{.method = "GET", .path = "/v1/me"}, Into(me));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("разбор ответа /v1/me: ")) << r.error().Message();

  // The reply body is cut at 1 MiB.
  S().Script(R"([{"status":200,"body":"a","repeat":2097152}])");
  r = api.Do(Background(), Request{.method = "GET", .path = "/v1/app/config"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size(), 1048576u);

  // TLS is always verified: without the test CA the server is not trusted.
  S().Script(R"([{"status":200,"body":{}}])");
  Client untrusting(S().Base());
  EXPECT_FALSE(untrusting.Do(Background(), Request{.method = "GET", .path = "/v1/me"}));
  EXPECT_EQ(S().Log().size(), 0u);
}

TEST_F(ClientTest, CancellationEndsRequestsInFlight) {
  auto mem = std::make_shared<MemoryHandler>();
  Client api(S().Base(), {WithCAFile(S().CAFile()), WithLogger(Logger(mem))});
  for (bool byReset : {true, false}) {
    SCOPED_TRACE(byReset ? "Reset" : "caller");
    S().Script(R"([{"delay":30,"status":200,"body":{}}])");
    auto [ctx, cancel] = WithCancel(Background());
    auto pending =
        std::async(std::launch::async, [&, ctx = ctx] { return api.Do(ctx, Request{.method = "GET", .path = "/v1/me"}); });
    ASSERT_TRUE(S().WaitForRequests(1, std::chrono::seconds(10)));
    if (byReset)
      api.Reset("stop");
    else
      cancel();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
    cancel();
  }
  auto recs = mem->Records();
  auto reset = std::find_if(recs.begin(), recs.end(), [](const Record& r) { return r.msg == "сброс HTTP-пути"; });
  ASSERT_NE(reset, recs.end());
  EXPECT_EQ(DumpJson(reset->attrs[0].value), R"("stop")");
  EXPECT_EQ(DumpJson(reset->attrs[2].value), "1");  // one request cancelled
}

TEST(HTTPDate, ThreeForms) {
  const Time want = *ParseRFC3339("1994-11-06T08:49:37Z");
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(ParseHTTPDate(s), want) << s;
  EXPECT_EQ(ParseHTTPDate("Mon, 06 Nov 2023 08:49:37 GMT"), *ParseRFC3339("2023-11-06T08:49:37Z"));
  EXPECT_EQ(ParseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT"), Time{});
  EXPECT_EQ(ParseHTTPDate("Tue Nov 16 08:49:37 2010"), *ParseRFC3339("2010-11-16T08:49:37Z"));
  for (const char* s : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                        "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "1994-11-06T08:49:37Z",
                        "Sun, 06 Nov 1994 08:49:37 GMT extra"})
    EXPECT_FALSE(ParseHTTPDate(s).has_value()) << s;
}

TEST_F(ClientTest, ServerClockFromEveryDatedReply) {
  ManualClock clk;
  clk.Set(*ParseRFC3339("2026-12-15T07:00:00Z"));
  Client api(S().Base(), {WithCAFile(S().CAFile()), WithClock(clk)});
  EXPECT_EQ(api.ClockOffset(), std::make_pair(Duration::zero(), false));
  EXPECT_EQ(api.ServerNow(), clk.Now());
  // An error reply's Date counts as well.
  S().Script(R"([{"status":404,"body":{"error":{"code":"NOT_FOUND"}},"headers":{"Date":"Tue, 15 Dec 2026 07:02:30 GMT"}},
                 {"status":200,"body":{},"headers":{"Date":"not a date"}}])");
  EXPECT_FALSE(api.Do(Background(), Request{.method = "GET", .path = "/v1/me"}));
  EXPECT_EQ(api.ClockOffset(), std::make_pair(Duration(std::chrono::seconds(150)), true));
  EXPECT_EQ(api.ServerNow(), *ParseRFC3339("2026-12-15T07:02:30Z"));
  // An unparsable Date leaves the estimate alone.
  EXPECT_TRUE(api.Do(Background(), Request{.method = "GET", .path = "/v1/me"}));
  EXPECT_EQ(api.ClockOffset().first, std::chrono::seconds(150));
}

// A server's Date far off the clock's range is no date, and no offset goes beyond
// the cap, whatever the server and the local clock say.
TEST_F(ClientTest, ServerClockHoldsAbsurdDates) {
  const Time now = *ParseRFC3339("2026-12-15T07:00:00Z");
  const struct {
    Time local;
    const char* date;
    std::optional<Duration> want;  // none: the date is ignored
  } cases[] = {
      {now, "Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
      {now, "Fri Dec 31 23:59:59 9999", std::nullopt},
      {now, "Mon, 01 Jan 0001 00:00:00 GMT", std::nullopt},
      {now, "Sat, 01 Jan 2261 00:00:00 GMT", kMaxClockOffset},
      {now, "Fri, 01 Jan 1800 00:00:00 GMT", -kMaxClockOffset},
      {Time{}, "Tue, 15 Dec 2026 07:00:00 GMT", now - Time{}},  // a clock reset to 1970
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    ManualClock clk;
    clk.Set(c.local);
    Client api(S().Base(), {WithCAFile(S().CAFile()), WithClock(clk)});
    S().Script(fmt::format(R"([{{"status":200,"body":{{}},"headers":{{"Date":"{}"}}}}])", c.date));
    ASSERT_TRUE(api.Do(Background(), Request{.method = "GET", .path = "/v1/me"}));
    auto [offset, known] = api.ClockOffset();
    EXPECT_EQ(known, c.want.has_value());
    EXPECT_EQ(offset, c.want.value_or(Duration::zero()));
    EXPECT_EQ(api.ServerNow(), c.local + offset);
  }
}

// Records the notes the request machinery sends to the doors; every failure note
// reports a door change. A test double of the door rotation.
class RecordingDoors : public Doors {
 public:
  std::string CurrentDoor() override { return "127.0.0.1"; }
  std::string DoorURL(std::string_view base, std::string_view, std::string_view path) override {
    return TrimBase(base) + std::string(path);
  }
  bool IsDomainDoor(std::string_view host) override { return host == "127.0.0.1"; }
  std::vector<std::string> IPDoors() override { return {}; }
  std::vector<std::string> TunnelDoors() override { return {}; }
  void NoteAnswer(std::string_view d) override { add("answer " + std::string(d)); }
  bool NoteSilence(std::string_view d) override { return add("silence " + std::string(d)); }
  bool NoteBreak(std::string_view d) override { return add("break " + std::string(d)); }
  bool NoteForeignFailure(std::string_view d) override { return add("foreign " + std::string(d)); }
  void ProbeAsync() override { add("probe"); }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(notes_, {});
  }

 private:
  bool add(std::string n) {
    std::lock_guard lk(mu_);
    notes_.push_back(std::move(n));
    return true;
  }
  std::mutex mu_;
  std::vector<std::string> notes_;
};

TEST_F(ClientTest, DoorNotesAndPathResets) {
  auto doors = std::make_shared<RecordingDoors>();
  auto mem = std::make_shared<MemoryHandler>();
  ManualClock clk;
  Client api(S().Base(), {WithCAFile(S().CAFile()), WithDoors(doors), WithClock(clk), WithLogger(Logger(mem)),
                          WithRequestTimeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(300))});
  auto resets = [&] {
    auto recs = mem->Records();
    return std::count_if(recs.begin(), recs.end(), [](const Record& r) { return r.msg == "сброс HTTP-пути"; });
  };
  const Request get{.method = "GET", .path = "/v1/me"};

  S().Script(R"([{"status":200,"body":{}}])");
  ASSERT_TRUE(api.Do(Background(), get));
  EXPECT_EQ(doors->Take(), std::vector<std::string>{"answer 127.0.0.1"});

  // A foreign reply and its immediate repeat: two switches at one instant, one reset.
  S().Script(R"([{"status":404,"body":"<html>","times":-1}])");
  EXPECT_FALSE(api.Do(Background(), get));
  EXPECT_EQ(doors->Take(), (std::vector<std::string>{"foreign 127.0.0.1", "foreign 127.0.0.1"}));
  EXPECT_TRUE(mem->Has("вход к API ответил не нашим API — следующий запрос через другой", Level::Info));
  EXPECT_EQ(resets(), 1);
  EXPECT_EQ(api.Generation(), 1u);

  // Silence 10 s later: a switch but no reset; 5 s after that, another reset.
  S().Script(R"([{"delay":2,"status":200,"body":{},"times":-1}])");
  clk.Advance(std::chrono::seconds(10));
  EXPECT_FALSE(api.Do(Background(), get));
  EXPECT_EQ(doors->Take(), std::vector<std::string>{"silence 127.0.0.1"});
  EXPECT_TRUE(mem->Has("вход к API молчит — следующий запрос через другой", Level::Info));
  EXPECT_EQ(resets(), 1);
  clk.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(api.Do(Background(), get));
  EXPECT_EQ(doors->Take(), std::vector<std::string>{"silence 127.0.0.1"});
  EXPECT_EQ(resets(), 2);

  // A caller that gave up sends no note.
  ManualClock callerClock(SystemClockRef().Now());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(200), callerClock);
  EXPECT_FALSE(api.Do(ctx, get));
  EXPECT_TRUE(doors->Take().empty());

  // A refused connection is a break.
  Client refused("https://127.0.0.1:" + std::to_string(ruvo::testing::ClosedLoopbackPort()), {WithDoors(doors)});
  EXPECT_FALSE(refused.Do(Background(), get));
  EXPECT_EQ(doors->Take(), std::vector<std::string>{"break 127.0.0.1"});
}

TEST_F(ClientTest, ConnectionsAreReusedUntilThePathIsReset) {
  S().Script(R"([{"status":200,"body":{},"times":-1}])");
  Client api(S().Base(), {WithCAFile(S().CAFile())});
  const Request get{.method = "GET", .path = "/health"};
  ASSERT_TRUE(api.Do(Background(), get));
  ASSERT_TRUE(api.Do(Background(), get));
  api.RefreshPath("test");
  EXPECT_EQ(api.Generation(), 1u);
  ASSERT_TRUE(api.Do(Background(), get));
  auto log = S().Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["port"], log[1]["port"]);
  EXPECT_NE(log[1]["port"], log[2]["port"]);
}

// A door set that names the targets to connect to: the URL names the API host, curl
// connects to the local test server, and TLS is verified against the name. It records
// what the transport tells it, in order.
class DialingDoors : public RecordingDoors, public DoorDialer {
 public:
  explicit DialingDoors(Result<std::vector<DialTarget>> targets) : targets_(std::move(targets)) {}
  std::string CurrentDoor() override { return "api.ruvo.test"; }
  Result<std::vector<DialTarget>> DialTargets(const Context&, std::string_view host, int port) override {
    asked.push_back(std::string(host) + ":" + std::to_string(port));
    return targets_;
  }
  void Dialing(const Context&, const DialTarget& t) override { events.push_back("dial " + t.door); }
  void DialFailed(const DialTarget& t, const Error& err) override {
    events.push_back("failed " + t.door + (ErrnoOf(err) == ECONNREFUSED ? " refused" : ""));
  }
  std::vector<std::string> asked, events;

 private:
  Result<std::vector<DialTarget>> targets_;
};

TEST_F(ClientTest, DoorTargetsAreDialledOneByOne) {
  const std::string base = "https://api.ruvo.test:" + std::to_string(S().Port());
  // The first door refuses (nothing listens on 127.0.0.2), the second answers; the third
  // is never dialled.
  S().Script(R"([{"status":200,"body":{"ok":true}},{"status":200,"body":{"again":true}}])");
  auto doors = std::make_shared<DialingDoors>(std::vector<DialTarget>{
      {.door = "a", .address = "127.0.0.2", .limit = 5s},
      {.door = "b", .address = "127.0.0.1", .limit = 5s},
      {.door = "c", .address = "127.0.0.3", .limit = 5s}});
  Client api(base, {WithCAFile(S().CAFile()), WithDoors(doors)});
  auto r = api.Do(Background(), Request{.method = "GET", .path = "/health"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"ok": true})");
  EXPECT_EQ(doors->asked, std::vector<std::string>{"api.ruvo.test:" + std::to_string(S().Port())});
  EXPECT_EQ(doors->events, (std::vector<std::string>{"dial a", "failed a refused", "dial b"}));

  // The next request reuses the pooled connection: nothing is dialled, nothing noted.
  doors->events.clear();
  r = api.Do(Background(), Request{.method = "GET", .path = "/health"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(doors->events.empty()) << doors->events.front();

  // A door set that has no target: a dial failure that keeps the door set's error.
  auto none = std::make_shared<DialingDoors>(Fail(Error::New("нет входов к API")));
  Client api2(base, {WithCAFile(S().CAFile()), WithDoors(none)});
  r = api2.Do(Background(), Request{.method = "GET", .path = "/health"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDialFailed));
  EXPECT_EQ(r.error().Message(), "GET /health: соединение не установлено: нет входов к API");

  // Every target refuses: each failure is noted, the request fails with the last one.
  auto dead = std::make_shared<DialingDoors>(std::vector<DialTarget>{
      {.door = "a", .address = "127.0.0.2", .limit = 5s}, {.door = "c", .address = "127.0.0.3", .limit = 5s}});
  Client api3(base, {WithCAFile(S().CAFile()), WithDoors(dead)});
  r = api3.Do(Background(), Request{.method = "GET", .path = "/health"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDialFailed)) << r.error().Message();
  EXPECT_EQ(dead->events, (std::vector<std::string>{"dial a", "failed a refused", "dial c", "failed c refused"}));
}

TEST(Idempotency, KeysAndIdentifiers) {
  // Expected keys computed independently with Python's hashlib and base64.
  EXPECT_EQ(NewIdempotencyKey({"fallback"}), "idem_0gIhgu_dMhxlt3mOALJIWzSB5kwaKxP5");
  EXPECT_EQ(NewIdempotencyKey({"route", "dev1", "auto", "", "", "", "", "n1"}), "idem_5XUVWyDqhLRPtmzJ7mOy-VxHhdGvaupN");
  EXPECT_EQ(NewIdempotencyKey({"ab", "c"}), "idem_YpwvFPZU8CYIbyrv4YVVM9CJf0nfhqGQ");
  EXPECT_EQ(NewIdempotencyKey({"a", "bc"}), "idem_qnlapLu2EXkR7wYuJxvLBcz9WOpDnafU");
  EXPECT_EQ(NewIdempotencyKey(std::vector<std::string>{"ab", "c"}), NewIdempotencyKey({"ab", "c"}));

  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "idem_0gIhgu_dMhxlt3mOALJIWzSB5kwaKxP5"},
           {" \t \n", "idem_0gIhgu_dMhxlt3mOALJIWzSB5kwaKxP5"},
           {"a b c", "abc"},
           {"ключ-1", "-1"},
           {std::string(200, 'k'), std::string(128, 'k')}})
    EXPECT_EQ(sanitizeIdempotency(in), want) << in;

  std::string id = RandomID("split_");
  EXPECT_EQ(id.size(), 6u + 22u);
  EXPECT_TRUE(id.starts_with("split_"));
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6),
            std::string::npos);
  EXPECT_NE(RandomID("x"), RandomID("x"));
}

}  // namespace
}  // namespace ruvo::apiclient
