// The API operations against the scripted local HTTPS server: the wire form of every
// operation, retry flags, idempotency schemes, the support fallback, telemetry limits,
// diagnostic uploads and the decoding of list members.
#include <gtest/gtest.h>

#include <functional>

#include "apiclient/client.h"
#include "apiclient/idempotency.h"
#include "apiclient/test_server.h"
#include "core/timefmt.h"

namespace ruvo::apiclient {
namespace {

using testing::TestServer;

TestServer& S() { return TestServer::Shared(); }

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(S().Problem(), ""); }
};

class FixedToken : public TokenSource {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string("t1"); }
  Status Refresh(const Context&) override { return Ok(); }
};

std::string header(const Json& logged, const char* name) {
  const Json& h = logged["headers"];
  auto it = h.find(name);
  return it == h.end() ? std::string("<absent>") : it->get<std::string>();
}

const Time kNow = *ParseRFC3339("2026-12-15T07:00:30Z");

TEST_F(OperationsTest, WireFormOfEveryOperation) {
  FixedToken tok;
  ManualClock clk(kNow);
  Client api(S().Base(), {WithCAFile(S().CAFile()), WithTokens(&tok), WithClock(clk)});
  const Context bg = Background();
  const RegisterDeviceInput reg{.Account = "acct", .Platform = "linux", .InstallationID = "inst_1", .PublicKey = "pub",
                                .Name = "PC", .AppVersion = "2.0.11", .OSVersion = "12", .Nonce = "n1"};
  const TelemetrySample sample{.AssignmentID = "as1", .StartedAt = kNow, .EndedAt = kNow, .BytesUp = 1};
  const AttemptCircle circle{.At = kNow, .Fail = "timeout", .Tried = {"entry;h;awg;timeout;5000"}};
  const DiagUpload up{.URL = "u", .U = "user", .SID = "sid1", .E = "5", .S = "sig"};
  const AppMessageEvent ev{.DeviceID = "d1", .EventID = "e1", .Type = "shown"};
  const PushToken push{.Provider = "fcm", .Token = "tk"};
  auto st = [](auto r) { return r ? Ok() : Status(Fail(r.error())); };

  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string method, path;
    bool auth;
    std::string body;  // exact JSON text; empty for none
    std::map<std::string, std::string> headers;  // "<absent>" when it must not be sent
  };
  const std::string absent = "<absent>";
  std::vector<Case> cases{
      {"AuthEmailStart", [&] { return st(api.AuthEmailStart(bg, "a@b.c")); }, "POST", "/v1/auth/email/start", false,
       R"({"email":"a@b.c","purpose":"sign_in"})",
       {{"idempotency-key", NewIdempotencyKey({"email-start", "a@b.c", "2026-12-15T07:00"})}}},
      {"AuthEmailVerify", [&] { return st(api.AuthEmailVerify(bg, "ch", "a@b.c", "123456", "linux", "inst_1")); },
       "POST", "/v1/auth/email/verify", false,
       R"({"challengeId":"ch","email":"a@b.c","code":"123456","device":{"platform":"linux","installationId":"inst_1"}})",
       {{"idempotency-key", absent}}},
      {"AuthTelegramStart", [&] { return st(api.AuthTelegramStart(bg, "linux", "inst_1")); }, "POST",
       "/v1/auth/telegram/start", false, R"({"device":{"platform":"linux","installationId":"inst_1"}})", {}},
      {"AuthTelegramPoll", [&] { return st(api.AuthTelegramPoll(bg, "l1", "s1")); }, "POST", "/v1/auth/telegram/poll",
       false, R"({"loginId":"l1","pollSecret":"s1"})", {}},
      {"AuthRefresh plain", [&] { return st(api.AuthRefresh(bg, "r1", nullptr)); }, "POST", "/v1/auth/refresh", false,
       R"({"refreshToken":"r1"})", {}},
      {"AuthRefresh with proof",
       [&] {
         RefreshProof p{.InstallationSecret = "sec", .OperationID = "op1"};
         return st(api.AuthRefresh(bg, "r1", &p));
       },
       "POST", "/v1/auth/refresh", false, R"({"refreshToken":"r1","installationSecret":"sec","operationId":"op1"})",
       {}},
      {"AuthRefresh with secret only",
       [&] {
         RefreshProof p{.InstallationSecret = "sec"};
         return st(api.AuthRefresh(bg, "r1", &p));
       },
       "POST", "/v1/auth/refresh", false, R"({"refreshToken":"r1","installationSecret":"sec"})", {}},
      {"AuthRefresh without secret",
       [&] {
         RefreshProof p{.OperationID = "op1"};
         return st(api.AuthRefresh(bg, "r1", &p));
       },
       "POST", "/v1/auth/refresh", false, R"({"refreshToken":"r1"})", {}},
      {"AuthLogout", [&] { return api.AuthLogout(bg); }, "POST", "/v1/auth/logout", true, "",
       {{"content-type", absent}}},
      {"GetMe", [&] { return st(api.GetMe(bg)); }, "GET", "/v1/me", true, "", {}},
      {"DeleteMe", [&] { return api.DeleteMe(bg); }, "DELETE", "/v1/me", true, "", {}},
      {"ListDevices", [&] { return st(api.ListDevices(bg)); }, "GET", "/v1/devices", true, "", {}},
      {"RegisterDevice", [&] { return st(api.RegisterDevice(bg, reg)); }, "POST", "/v1/devices", true,
       R"({"platform":"linux","installationId":"inst_1","publicKey":"pub","name":"PC","appVersion":"2.0.11","osVersion":"12"})",
       {{"idempotency-key", NewIdempotencyKey({"register-device", "acct", "inst_1", "pub", "n1"})}}},
      {"RevokeDevice", [&] { return api.RevokeDevice(bg, "dev1"); }, "DELETE", "/v1/devices/dev1", true, "", {}},
      {"ListPlans", [&] { return st(api.ListPlans(bg, "web")); }, "GET", "/v1/plans?storefront=web", false, "", {}},
      {"ListPlans without storefront", [&] { return st(api.ListPlans(bg, "")); }, "GET", "/v1/plans", false, "", {}},
      {"GetSubscription", [&] { return st(api.GetSubscription(bg)); }, "GET", "/v1/subscription", true, "", {}},
      {"GetBalance", [&] { return st(api.GetBalance(bg, "d1")); }, "GET", "/v1/balance?deviceId=d1", true, "", {}},
      {"BalanceRaw", [&] { return st(api.BalanceRaw(bg, "")); }, "GET", "/v1/balance", true, "", {}},
      {"CreateYooKassaTopUpVia", [&] { return st(api.CreateYooKassaTopUpVia(bg, "d1", "m1", "sbp")); }, "POST",
       "/v1/balance/topups/yookassa", true, R"({"deviceId":"d1","packageCode":"m1","returnTo":"web","method":"sbp"})",
       {}},
      {"CreateYooKassaTopUp", [&] { return st(api.CreateYooKassaTopUp(bg, "d1", "m1")); }, "POST",
       "/v1/balance/topups/yookassa", true, R"({"deviceId":"d1","packageCode":"m1","returnTo":"web"})", {}},
      {"CreateYooKassaTopUpAmount", [&] { return st(api.CreateYooKassaTopUpAmount(bg, "d1", 15000)); }, "POST",
       "/v1/balance/topups/yookassa", true, R"({"deviceId":"d1","amountMinor":15000,"returnTo":"web"})", {}},
      {"GetTopUpStatus", [&] { return st(api.GetTopUpStatus(bg, "a/b c?")); }, "GET",
       "/v1/balance/topups/a%2Fb%20c%3F", true, "", {}},
      {"SubmitAppleTopUp", [&] { return st(api.SubmitAppleTopUp(bg, "d1", "jws")); }, "POST",
       "/v1/balance/topups/apple", true, R"({"deviceId":"d1","signedTransaction":"jws"})", {}},
      {"PostTelemetryConnect", [&] { return api.PostTelemetryConnect(bg, "d1", {sample}, "p1", "t1", "c1"); }, "POST",
       "/v1/vpn/telemetry", true, DumpJson(Json{{"deviceId", "d1"}, {"samples", Json::array({ToJson(sample)})}}),
       {{"x-ruvo-path", "p1"}, {"x-ruvo-tried", "t1"}, {"x-ruvo-connect", "c1"}}},
      {"PostTelemetry", [&] { return api.PostTelemetry(bg, "d1", {sample}); }, "POST", "/v1/vpn/telemetry", true,
       DumpJson(Json{{"deviceId", "d1"}, {"samples", Json::array({ToJson(sample)})}}),
       {{"x-ruvo-path", absent}, {"x-ruvo-tried", absent}, {"x-ruvo-connect", absent}}},
      {"PostDisconnectTried",
       [&] { return api.PostDisconnectTried(bg, "d1", "as1", "user", "DNS_failed;none", "tls;h;vless;ok;5"); }, "POST",
       "/v1/vpn/disconnect", true, R"({"deviceId":"d1","assignmentId":"as1","reason":"user"})",
       {{"x-ruvo-fail", "DNS_failed;none"}, {"x-ruvo-tried", "tls;h;vless;ok;5"}}},
      {"PostDisconnect", [&] { return api.PostDisconnect(bg, "d1", "as1", "user", ""); }, "POST", "/v1/vpn/disconnect",
       true, R"({"deviceId":"d1","assignmentId":"as1","reason":"user"})",
       {{"x-ruvo-fail", absent}, {"x-ruvo-tried", absent}}},
      {"PostAttempts", [&] { return api.PostAttempts(bg, "d1", {circle}); }, "POST", "/v1/vpn/attempts", true,
       DumpJson(Json{{"deviceId", "d1"}, {"circles", Json::array({ToJson(circle)})}}), {}},
      {"Health", [&] { return api.Health(bg); }, "GET", "/health", false, "", {}},
      {"ListLocations", [&] { return st(api.ListLocations(bg)); }, "GET", "/v1/locations", true, "", {}},
      {"GetNetworkProfile", [&] { return st(api.GetNetworkProfile(bg)); }, "GET", "/v1/vpn/network", true, "", {}},
      {"SendSupport", [&] { return api.SendSupport(bg, "s", "m", "", "linux", "2.0.11", "key1"); }, "POST",
       "/v1/support/messages", true, R"({"subject":"s","message":"m","platform":"linux","appVersion":"2.0.11"})",
       {{"idempotency-key", "key1"}}},
      {"SendSupport with device", [&] { return api.SendSupport(bg, "s", "m", "d1", "linux", "2.0.11", "key1"); },
       "POST", "/v1/support/messages", true,
       R"({"subject":"s","message":"m","platform":"linux","appVersion":"2.0.11","deviceId":"d1"})", {}},
      {"AppConfigRaw", [&] { return st(api.AppConfigRaw(bg, "linux")); }, "GET", "/v1/app/config?platform=linux",
       false, "", {}},
      {"SplitTunnelCatalogRaw", [&] { return st(api.SplitTunnelCatalogRaw(bg)); }, "GET", "/v1/split-tunnel/catalog",
       true, "", {}},
      {"SplitTunnelSelectionRaw", [&] { return st(api.SplitTunnelSelectionRaw(bg)); }, "GET",
       "/v1/account/split-tunnel", true, "", {}},
      {"SaveSplitTunnelRaw", [&] { return st(api.SaveSplitTunnelRaw(bg, {}, {})); }, "PUT", "/v1/account/split-tunnel",
       true, R"({"removedRecommended":[],"added":[]})", {}},
      {"SaveSplitTunnelRaw entries",
       [&] { return st(api.SaveSplitTunnelRaw(bg, {"r1"}, {Json{{"domain", "example.org"}}})); }, "PUT",
       "/v1/account/split-tunnel", true, R"({"removedRecommended":["r1"],"added":[{"domain":"example.org"}]})", {}},
      {"GetAppMessages", [&] { return st(api.GetAppMessages(bg, "d1")); }, "GET", "/v1/app/messages?deviceId=d1",
       true, "", {}},
      {"PostAppMessageEvent", [&] { return api.PostAppMessageEvent(bg, "m 1", ev); }, "POST",
       "/v1/app/messages/m%201/events", true, R"({"deviceId":"d1","eventId":"e1","type":"shown"})", {}},
      {"PutPushToken", [&] { return api.PutPushToken(bg, "d1", push); }, "PUT", "/v1/devices/d1/push-token", true,
       R"({"provider":"fcm","token":"tk","appId":"","environment":"","permission":""})", {}},
      {"DeletePushToken", [&] { return api.DeletePushToken(bg, "d1", "fcm"); }, "DELETE",
       "/v1/devices/d1/push-token?provider=fcm", true, "", {}},
      {"PostDiagLog", [&] { return api.PostDiagLog(bg, up, "Report", "gzdata"); }, "POST",
       "/diag/log?d=report&e=5&s=sig&sid=sid1&u=user", false, "gzdata",
       {{"content-encoding", "gzip"}, {"x-ruvo-upload-id", absent}}},
      {"PostDiagAuto",
       [&] {
         return api.PostDiagAuto(bg, up, "Auto", "gzdata",
                                 DiagParams{.Kind = "fail",
                                            .From = *ParseRFC3339("2026-12-15T06:00:00Z"),
                                            .To = *ParseRFC3339("2026-12-15T07:00:00Z"),
                                            .Fail = "dns",
                                            .UploadID = "up1"});
       },
       "POST", "/diag/log?d=auto&e=5&f=dns&k=fail&s=sig&sid=sid1&u=user&wf=1797314400&wt=1797318000", false, "gzdata",
       {{"content-encoding", "gzip"}, {"x-ruvo-upload-id", "up1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    S().Script(R"([{"status":200,"body":{},"times":-1}])");
    Status result = c.call();
    EXPECT_TRUE(result) << result.error().Message();
    auto log = S().Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], c.method);
    EXPECT_EQ(log[0]["path"], c.path);
    EXPECT_EQ(header(log[0], "authorization"), c.auth ? "Bearer t1" : absent);
    EXPECT_EQ(log[0]["body"], c.body);
    if (!c.body.empty()) {
      EXPECT_EQ(header(log[0], "content-type"), "application/json");
    }
    for (const auto& [name, value] : c.headers) EXPECT_EQ(header(log[0], name.c_str()), value) << name;
  }

  // Keys that carry a random nonce differ between calls.
  S().Script(R"([{"status":200,"body":{},"times":-1}])");
  ASSERT_TRUE(api.CreateYooKassaTopUp(bg, "d1", "m1"));
  ASSERT_TRUE(api.CreateYooKassaTopUp(bg, "d1", "m1"));
  ASSERT_TRUE(api.SaveSplitTunnelRaw(bg, {}, {}));
  auto log = S().Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(header(log[0], "idempotency-key").starts_with("idem_"));
  EXPECT_NE(header(log[0], "idempotency-key"), header(log[1], "idempotency-key"));
  EXPECT_TRUE(header(log[2], "idempotency-key").starts_with("split_"));
}

// Ids from the server go into paths and queries as one segment or value each, whatever
// they hold: the server sees the path the operation means, never "DELETE /v1/me".
TEST_F(OperationsTest, ServerIdsStayInTheirSegment) {
  FixedToken tok;
  Client api(S().Base(), {WithCAFile(S().CAFile()), WithTokens(&tok)});
  const Context bg = Background();
  const struct {
    const char* id;
    const char* segment;  // as the server receives it; nullptr: refused, nothing sent
  } ids[] = {
      {"../me", "%2E%2E%2Fme"}, {"..", nullptr},         {".", nullptr},          {"", nullptr},
      {"..%2Fme", "%2E%2E%252Fme"}, {"%2e%2e", "%252e%252e"}, {"a/../../me", "a%2F%2E%2E%2F%2E%2E%2Fme"},
      {"dev.1", "dev%2E1"},     {"d?x=1#f", "d%3Fx%3D1%23f"}, {"d\r\nX: 1", "d%0D%0AX%3A%201"},
  };
  const PushToken push{.Provider = "fcm", .Token = "tk"};
  const AppMessageEvent ev{.DeviceID = "d1", .EventID = "e1", .Type = "shown"};
  const struct {
    const char* name;
    std::function<Status(const std::string&)> call;
    std::string prefix, suffix;
  } ops[] = {
      {"RevokeDevice", [&](const std::string& id) { return api.RevokeDevice(bg, id); }, "/v1/devices/", ""},
      {"PutPushToken", [&](const std::string& id) { return api.PutPushToken(bg, id, push); }, "/v1/devices/",
       "/push-token"},
      {"DeletePushToken", [&](const std::string& id) { return api.DeletePushToken(bg, id, "fcm"); }, "/v1/devices/",
       "/push-token?provider=fcm"},
      {"GetTopUpStatus",
       [&](const std::string& id) {
         auto r = api.GetTopUpStatus(bg, id);
         return r ? Ok() : Status(Fail(r.error()));
       },
       "/v1/balance/topups/", ""},
      {"PostAppMessageEvent", [&](const std::string& id) { return api.PostAppMessageEvent(bg, id, ev); },
       "/v1/app/messages/", "/events"},
  };
  for (const auto& op : ops) {
    for (const auto& c : ids) {
      SCOPED_TRACE(std::string(op.name) + " " + c.id);
      S().Script(R"([{"status":200,"body":{},"times":-1}])");
      Status st = op.call(c.id);
      auto log = S().Log();
      if (!c.segment) {
        ASSERT_FALSE(st);
        EXPECT_TRUE(Is(st.error(), ErrBadPathID)) << st.error().Message();
        EXPECT_TRUE(log.empty());
        continue;
      }
      EXPECT_TRUE(st) << st.error().Message();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0]["path"], op.prefix + c.segment + op.suffix);
    }
  }
  // A query value is one value: no parameter of its own, no fragment.
  S().Script(R"([{"status":200,"body":{},"times":-1}])");
  ASSERT_TRUE(api.GetBalance(bg, "d1&admin=1#x"));
  ASSERT_TRUE(api.GetAppMessages(bg, "d 1+2"));
  auto log = S().Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/v1/balance?deviceId=d1%26admin%3D1%23x");
  EXPECT_EQ(log[1]["path"], "/v1/app/messages?deviceId=d%201%2B2");
}

TEST_F(OperationsTest, RetryFlagsPerOperation) {
  FixedToken tok;
  struct Case {
    std::string name;
    std::function<Status(Client&)> call;
    size_t requests;
  };
  const Context bg = Background();
  for (const Case& c : std::vector<Case>{
           {"AuthEmailStart", [&](Client& a) { return a.AuthEmailStart(bg, "a@b.c") ? Ok() : Fail(Error::New("x")); },
            3},
           {"AuthEmailVerify",
            [&](Client& a) { return a.AuthEmailVerify(bg, "c", "a@b.c", "1", "p", "i") ? Ok() : Fail(Error::New("x")); },
            1},  // a POST without key: a foreign 5xx is not sent again
           {"ListLocations", [&](Client& a) { return a.ListLocations(bg) ? Ok() : Fail(Error::New("x")); }, 3},
           {"SendSupport", [&](Client& a) { return a.SendSupport(bg, "s", "m", "", "p", "v", "k"); }, 3},
           {"GetMe", [&](Client& a) { return a.GetMe(bg) ? Ok() : Fail(Error::New("x")); }, 1},
           {"AuthTelegramStart",
            [&](Client& a) { return a.AuthTelegramStart(bg, "p", "i") ? Ok() : Fail(Error::New("x")); }, 1},
       }) {
    SCOPED_TRACE(c.name);
    S().Script(R"([{"status":502,"body":"<html>bad gateway</html>","times":-1}])");
    Client api(S().Base(), {WithCAFile(S().CAFile()), WithTokens(&tok),
                            WithSleep([](const Context&, Duration) { return Ok(); })});
    EXPECT_FALSE(c.call(api));
    EXPECT_EQ(S().Log().size(), c.requests);
  }
}

TEST_F(OperationsTest, EmailStartKeyHoldsForOneUTCMinute) {
  ManualClock clk(*ParseRFC3339("2026-12-15T07:00:10Z"));
  Client api(S().Base(), {WithCAFile(S().CAFile()), WithClock(clk)});
  S().Script(R"([{"status":200,"body":{"challengeId":"c1","expiresIn":600,"resendAfter":60},"times":-1}])");
  auto ch = api.AuthEmailStart(Background(), "a@b.c");
  ASSERT_TRUE(ch);
  EXPECT_EQ(*ch, (EmailChallenge{.ChallengeID = "c1", .ExpiresIn = 600, .ResendAfter = 60}));
  clk.Advance(std::chrono::seconds(40));  // 07:00:50
  ASSERT_TRUE(api.AuthEmailStart(Background(), "a@b.c"));
  clk.Advance(std::chrono::seconds(20));  // 07:01:10
  ASSERT_TRUE(api.AuthEmailStart(Background(), "a@b.c"));
  ASSERT_TRUE(api.AuthEmailStart(Background(), "x@b.c"));
  auto log = S().Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(header(log[0], "idempotency-key"), header(log[1], "idempotency-key"));
  EXPECT_NE(header(log[1], "idempotency-key"), header(log[2], "idempotency-key"));
  EXPECT_NE(header(log[2], "idempotency-key"), header(log[3], "idempotency-key"));
}

TEST_F(OperationsTest, RouteRequestBodyHeadersAndIdempotency) {
  FixedToken tok;
  ManualClock clk(kNow);
  Client api(S().Base(), {WithCAFile(S().CAFile()), WithTokens(&tok), WithClock(clk),
                          WithRequestTimeouts(std::chrono::milliseconds(300), std::chrono::seconds(20))});
  api.SetRouteTransports({"reality", "xhttp"});
  const RoutePreference pref{.CountryCode = "LV", .AvoidNodeID = "n0", .ExcludeNodeIDs = {"n1", "n2"}, .Retry = 2,
                             .TriedHeader = "entry;h;awg;timeout;5000"};
  const NetworkHint hint{.ConnectionType = "wifi"};
  S().Script(R"([{"delay":2,"status":200,"body":{}},
                 {"status":503,"body":{"error":{"code":"SERVICE_UNAVAILABLE"}}},
                 {"status":502,"body":"<html>bad gateway</html>"},
                 {"status":200,"body":{"envelope":1},"times":-1}])");
  const Context bg = Background();
  auto r = api.GetRouteRaw(bg, "dev-route", &pref, &hint);  // times out: no answer
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNetTimeout));
  clk.Advance(std::chrono::seconds(30));
  r = api.GetRouteRaw(bg, "dev-route", &pref, &hint);  // repeated within 90 s: same key; an API error
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsAPICode(r.error(), "SERVICE_UNAVAILABLE"));
  r = api.GetRouteRaw(bg, "dev-route", &pref, &hint);  // after the API error: a new key; a foreign reply
  ASSERT_FALSE(r);
  EXPECT_NE(AsForeignReply(r.error()), nullptr);
  clk.Advance(std::chrono::seconds(91));
  r = api.GetRouteRaw(bg, "dev-route", &pref, &hint);  // 90 s without an answer: a new key; success
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"envelope": 1})");
  r = api.GetRouteRaw(bg, "dev-route", &pref, &hint);  // after success: a new key
  ASSERT_TRUE(r);

  auto log = S().Log();
  ASSERT_EQ(log.size(), 5u);
  std::vector<std::string> keys;
  for (const Json& l : log) keys.push_back(header(l, "idempotency-key"));
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);
  EXPECT_NE(keys[2], keys[3]);
  EXPECT_NE(keys[3], keys[4]);
  for (const std::string& k : keys) EXPECT_TRUE(k.starts_with("idem_")) << k;
  EXPECT_EQ(log[0]["path"], "/v1/vpn/route");
  EXPECT_EQ(log[0]["body"],
            R"({"deviceId":"dev-route","preference":{"countryCode":"LV"},"excludeNodeIds":["n1","n2"],)"
            R"("networkHint":{"connectionType":"wifi"},"transports":["reality","xhttp"]})");
  EXPECT_EQ(header(log[0], "x-ruvo-tried"), "entry;h;awg;timeout;5000");
  EXPECT_EQ(header(log[0], "authorization"), "Bearer t1");
  EXPECT_EQ(header(log[0], "x-ruvo-client-capabilities"), "route-retry-503");

  // Without a preference, hint or transports the body holds the device alone; the
  // preference's fields that shape the key do not leak into other devices' keys.
  api.SetRouteTransports({});
  S().Script(R"([{"status":200,"body":{},"times":-1}])");
  ASSERT_TRUE(api.GetRouteRaw(bg, "dev-auto", nullptr, nullptr));
  ASSERT_TRUE(api.GetRouteRaw(bg, "dev-route", &pref, nullptr));
  log = S().Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["body"], R"({"deviceId":"dev-auto"})");
  EXPECT_EQ(header(log[0], "x-ruvo-tried"), "<absent>");
  EXPECT_NE(header(log[0], "idempotency-key"), header(log[1], "idempotency-key"));
}

TEST_F(OperationsTest, SupportFallsBackToTheLegacyPlatformOnce) {
  FixedToken tok;
  const std::string invalid = R"({"status":400,"body":{"error":{"code":"VALIDATION_FAILED"}}})";
  struct Case {
    std::string name;
    std::string steps;
    std::string legacy;
    bool ok;
    std::vector<std::string> platforms;  // in the requests made, in order
  };
  for (const Case& c : std::vector<Case>{
           {"refused platform, legacy accepted", "[" + invalid + R"(,{"status":200,"body":{}}])", "windows", true,
            {"linux", "windows"}},
           {"legacy refused as well", "[" + invalid + "," + invalid + "]", "windows", false, {"linux", "windows"}},
           {"no legacy platform", "[" + invalid + "]", "", false, {"linux"}},
           {"legacy equals platform", "[" + invalid + "]", "linux", false, {"linux"}},
           {"another error", R"([{"status":403,"body":{"error":{"code":"VALIDATION_FAILED"}}}])", "windows", false,
            {"linux"}},
       }) {
    SCOPED_TRACE(c.name);
    S().Script(c.steps);
    Client api(S().Base(), {WithCAFile(S().CAFile()), WithTokens(&tok)});
    Status st = api.SendSupportPlatform(Background(), "s", "m", "d1", "linux", c.legacy, "2.0.11", "key1");
    EXPECT_EQ(st.has_value(), c.ok);
    auto log = S().Log();
    ASSERT_EQ(log.size(), c.platforms.size());
    for (size_t i = 0; i < log.size(); ++i) {
      auto body = ParseJson(log[i]["body"].get<std::string>());
      ASSERT_TRUE(body);
      EXPECT_EQ((*body)["platform"], c.platforms[i]);
      EXPECT_EQ(header(log[i], "idempotency-key"), i == 0 ? "key1" : "key1-legacy");
    }
  }
}

TEST_F(OperationsTest, TelemetryLimitsAndEmptyReports) {
  FixedToken tok;
  Client api(S().Base(), {WithCAFile(S().CAFile()), WithTokens(&tok)});
  S().Script(R"([{"status":200,"body":{},"times":-1}])");
  std::vector<TelemetrySample> many;
  for (int i = 0; i < 150; ++i) many.push_back(TelemetrySample{.AssignmentID = "as" + std::to_string(i)});
  ASSERT_TRUE(api.PostTelemetry(Background(), "d1", many));
  ASSERT_TRUE(api.PostTelemetry(Background(), "d1", {}));
  ASSERT_TRUE(api.PostAttempts(Background(), "d1", {}));
  auto log = S().Log();
  ASSERT_EQ(log.size(), 1u);
  auto body = ParseJson(log[0]["body"].get<std::string>());
  ASSERT_TRUE(body);
  ASSERT_EQ((*body)["samples"].size(), 100u);
  EXPECT_EQ((*body)["samples"][99]["assignmentId"], "as99");
}

TEST_F(OperationsTest, RepliesDecodeIntoRecords) {
  FixedToken tok;
  Client api(S().Base(), {WithCAFile(S().CAFile()), WithTokens(&tok)});
  const Context bg = Background();

  S().Script(R"([{"status":200,"body":"{\"user\":{\"id\":\"u1\"},\"entitlement\":{\"status\":\"grace\"},\"diagUpload\":{\"url\":\"x\",\"e\":1.0e3}}"}])");
  auto me = api.GetMe(bg);
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->User.ID, "u1");
  EXPECT_TRUE(me->Entitlement.Active());
  EXPECT_EQ(me->DiagUpload->E, "1.0e3");  // the literal as the server wrote it

  S().Script(R"([{"status":200,"body":{"user":{},"diagUpload":{"e":{}}}}])");
  me = api.GetMe(bg);
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().Message().starts_with("разбор ответа /v1/me: ")) << me.error().Message();

  S().Script(R"([{"status":200,"body":{"plans":[{"id":"p1","priceMinor":14900,"limits":{"speedLimitMbps":10}},{"id":"p2"}]}},
                 {"status":200,"body":{"locations":[{"countryCode":"LV","available":true},{"countryCode":"DE","unavailableReason":"maintenance"}]}},
                 {"status":200,"body":{"items":[{"id":"m1","buttons":[{"kind":"open","label":"OK","url":"https://x"}],"maxShows":2}],"pollAfterSec":300}},
                 {"status":404,"body":{"error":{"code":"TOPUP_NOT_FOUND"}}}])");
  auto plans = api.ListPlans(bg, "web");
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[0].Limits.SpeedLimitMbps, 10);
  EXPECT_EQ((*plans)[1].ID, "p2");
  auto locations = api.ListLocations(bg);
  ASSERT_TRUE(locations);
  ASSERT_EQ(locations->size(), 2u);
  EXPECT_EQ((*locations)[1].UnavailableReason, "maintenance");
  auto messages = api.GetAppMessages(bg, "d1");
  ASSERT_TRUE(messages);
  EXPECT_EQ(messages->PollAfterSec, 300);
  ASSERT_EQ(messages->Items.size(), 1u);
  EXPECT_EQ(messages->Items[0].Buttons[0].URL, "https://x");
  auto topUp = api.GetTopUpStatus(bg, "t1");
  ASSERT_FALSE(topUp);
  EXPECT_TRUE(IsAPICode(topUp.error(), "TOPUP_NOT_FOUND"));
}

TEST_F(OperationsTest, DiagnosticUploadsDoNotTreatErrorPagesAsForeign) {
  S().Script(R"([{"status":404,"body":"<html>not here</html>","times":-1}])");
  Client api(S().Base(), {WithCAFile(S().CAFile())});
  Status st = api.PostDiagLog(Background(), DiagUpload{.U = "u", .SID = "s", .E = "1", .S = "x"}, "report", "gz");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsAPICode(st.error(), "NOT_FOUND"));
  EXPECT_EQ(S().Log().size(), 1u);  // no foreign repeat
}

TEST(OperationHelpers, RefreshPendingKeysAndEscapes) {
  for (auto [status, pending] : std::vector<std::pair<int, bool>>{
           {400, false}, {401, false}, {404, false}, {408, true}, {429, true}, {500, true}, {503, true}})
    EXPECT_EQ(RefreshOperationMayBePending(MakeError(APIError{.Status = status, .Code = "X"})), pending) << status;
  EXPECT_TRUE(RefreshOperationMayBePending(Error::New("connection reset")));

  RegisterDeviceInput in{.Account = "acct", .InstallationID = "inst", .PublicKey = "pub"};
  EXPECT_EQ(registerDeviceKey(in), NewIdempotencyKey({"register-device", "acct", "inst", "pub"}));
  in.Nonce = "n";
  EXPECT_EQ(registerDeviceKey(in), NewIdempotencyKey({"register-device", "acct", "inst", "pub", "n"}));

  EXPECT_EQ(PathEscape("a/b c?d#e%f"), "a%2Fb%20c%3Fd%23e%25f");
  EXPECT_EQ(PathEscape("Az09-_~"), "Az09-_~");
  EXPECT_EQ(PathEscape(".:@&=+$"), "%2E%3A%40%26%3D%2B%24");
  EXPECT_EQ(QueryEscape("Az09-._~"), "Az09-._~");
  EXPECT_EQ(QueryEscape("a&b=c#d+e f"), "a%26b%3Dc%23d%2Be%20f");
  EXPECT_EQ(PathEscape(";,"), "%3B%2C");
  EXPECT_EQ(PathEscape("ы"), "%D1%8B");
}

}  // namespace
}  // namespace ruvo::apiclient
