// Endpoint naming, scanning and failure classification.
#include <gtest/gtest.h>

#include "apiclient/errors.h"
#include "deploy/deploy.h"
#include "engine/choose.h"
#include "engine/errors.h"
#include "harness.h"
#include "secure/secure.h"
#include "tunnel/tunnel.h"

namespace ruvo::engine {
namespace {

using testing::APIErr;
using testing::AwgEp;
using testing::VlessEp;

manifest::RouteEndpoint Ep(std::string node, std::string protocol, std::string creds) {
  manifest::RouteEndpoint ep;
  ep.nodeId = std::move(node);
  ep.protocol = std::move(protocol);
  ep.rawCreds = std::move(creds);
  return ep;
}

TEST(EngineChoose, KeysNamesAndUsability) {
  struct Case {
    manifest::RouteEndpoint ep;
    std::string key, method, host;
    bool usable;
  };
  for (const Case& c : std::vector<Case>{
           {Ep("a", "amneziawg", R"({"host":" 1.2.3.4 ","port":51820})"), "a|1.2.3.4", "amneziawg:51820", " 1.2.3.4 ",
            true},
           {Ep("a", "amneziawg", R"({"host":"  ","port":0})"), "a|", "amneziawg", "  ", false},
           {Ep("a", "amneziawg", R"(not json)"), "a|", "amneziawg", "", false},
           {Ep("b", "vless-reality",
               R"({"host":"h.example","port":443,"transports":[{"type":"ws-tls","serverName":"cdn.example"},{"type":"ws-tls"},{"type":"tcp","serverName":"x"}]})"),
            "b|h.example:443:cdn.example", "vless-reality", "h.example", true},
           {Ep("b", "vless-reality", R"([1])"), "b|", "vless-reality", "", true},
           {Ep("c", "other", R"({})"), "c|", "other", "", true},
       }) {
    EXPECT_EQ(endpointKey(c.ep), c.key);
    EXPECT_EQ(methodName(c.ep), c.method);
    EXPECT_EQ(endpointHost(c.ep), c.host);
    EXPECT_EQ(endpointUsable(c.ep), c.usable) << c.key;
  }
  TriedSet tried;
  addTried(tried, "|");
  EXPECT_TRUE(tried.empty());
}

TEST(EngineChoose, Scanning) {
  // a1 (awg), a2 (vless), a3 (awg, another host), b1 (awg), bad (awg without host)
  std::vector<manifest::RouteEndpoint> eps{AwgEp("a", "1.1.1.1"), VlessEp("a", "1.1.1.2"), AwgEp("a", "1.1.1.3"),
                                           Ep("x", "amneziawg", R"({"host":""})"), AwgEp("b", "2.2.2.2")};
  const Supports all = [](const std::string&) { return true; };
  const Supports noVless = [](const std::string& p) { return p != "vless-reality"; };

  TriedSet tried;
  EXPECT_EQ(nextUsableWhere(eps, 2, tried), 4);
  EXPECT_TRUE(tried.contains("x|"));  // the unusable endpoint counts as tried
  EXPECT_EQ(nextUsableWhere(eps, 0, tried, [](const auto& e) { return e.nodeId == "b"; }), 4);
  EXPECT_EQ(nextUsableWhere(eps, 4, tried), -1);

  EXPECT_EQ(otherProtocolSameNode(eps, 0, {}, all), 1);
  EXPECT_EQ(otherProtocolSameNode(eps, 0, {}, noVless), -1);
  EXPECT_EQ(nextMethodSameNode(eps, 0, {}, noVless), 2);  // same protocol, other host
  EXPECT_EQ(nextMethodSameNode(eps, 2, {}, all), 0);      // circular: wraps past the end
  EXPECT_EQ(nextMethodSameNode(eps, 2, {"a|1.1.1.1", "a|1.1.1.2:443"}, all), -1);
  EXPECT_EQ(nextMethodSameNode(eps, 4, {}, all), -1);

  EXPECT_EQ(slowTargets(eps, 0, {}, all), 3);  // a2, a3, b1 (the host-less one is unusable)
  EXPECT_EQ(nextSlowTarget(eps, 4, {"a|1.1.1.1"}, all), 1);
}

TEST(EngineChoose, ClassifyDialErrors) {
  struct Case {
    std::optional<Error> err;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, ""},
           {Wrap(APIErr(402, "ENTITLEMENT_INACTIVE"), "x"), "entitlement_inactive"},
           {APIErr(403, "ENTITLEMENT_SUSPENDED"), "entitlement_suspended"},
           {APIErr(503, "NO_CAPACITY"), "no_capacity"},
           {Wrap(ErrDeadlineExceeded, "dial"), "timeout"},
           {Wrap(tunnel::ErrNeedPrivileges, "open"), "need_privileges"},
           {tunnel::ErrHelperUnavailable, "need_privileges"},
           {Wrap(manifest::ErrExpired, "m"), "manifest_expired"},
           {AdapterSetupError(Error::New("boom")), "tunnel_setup"},
           // The cause of a failed opening stays matchable but does not change its class.
           {AdapterSetupError(Wrap(ErrDeadlineExceeded, "rtnetlink")), "tunnel_setup"},
           {AdapterSetupError(APIErr(503, "NO_CAPACITY")), "tunnel_setup"},
           {Error::New("connection refused"), "handshake_failed"},
       })
    EXPECT_EQ(classify(c.err).str(), c.want) << (c.err ? c.err->Message() : "none");
}

TEST(EngineChoose, AdapterSetupKeepsItsCause) {
  const Error cause = Wrap(ErrDeadlineExceeded, "rtnetlink: RTM_NEWADDR");
  const Error e = AdapterSetupError(cause);
  EXPECT_EQ(e.Message(), "настройка адаптера: rtnetlink: RTM_NEWADDR: context deadline exceeded");
  EXPECT_TRUE(Is(e, ErrAdapterSetup));
  EXPECT_TRUE(Is(e, cause));
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded));
}

TEST(EngineChoose, RouteFailureClassification) {
  struct Case {
    Error err;
    std::string reason;
    bool retryable;
    Duration budget;
    std::string message;
    std::string failSame, failMoved;  // class with an unchanged / a changed fingerprint
  };
  const std::string retryMsg = "Нет связи с сервером. Смените страну или нажмите Подключить";
  // The channel comes from the deployment this build is tied to.
  const std::string channel(deploy::Current().announcementChannel);
  ASSERT_FALSE(channel.empty());
  auto down = apiclient::APIError{.Status = 503, .Code = "NODE_UNAVAILABLE"};
  down.Details["countryDown"] = true;
  auto suspended = apiclient::APIError{.Status = 403, .Code = "ENTITLEMENT_SUSPENDED", .Message = "Аккаунт приостановлен"};
  for (const Case& c : std::vector<Case>{
           {APIErr(503, "REGION_UNAVAILABLE"), "region_unavailable", false, 25s, "REGION_UNAVAILABLE (503): ", "", ""},
           {apiclient::MakeError(down), "region_unavailable", false, 25s,
            "Узел в этой стране сейчас не отвечает. Выберите другую или Авто", "", ""},
           {APIErr(503, "NODE_UNAVAILABLE"), "handshake_failed", true, 25s,
            "Узел в этой стране сейчас не отвечает. Выберите другую или Авто", "", "path_changed"},
           {Wrap(apiclient::ErrNoSession, "маршрут"), "no_session", false, 25s, "маршрут: сессии нет: требуется вход", "",
            ""},
           {apiclient::MakeError(suspended), "entitlement_suspended", false, 25s, "Аккаунт приостановлен", "", ""},
           {APIErr(402, "PAYMENT"), "entitlement_inactive", false, 25s, "PAYMENT (402): ", "", ""},
           {APIErr(429, "NO_CAPACITY"), "no_capacity", true, 25s, retryMsg, "", "path_changed"},
           {Wrap(manifest::ErrSignatureInvalid, "x"), "manifest_invalid", false, 25s,
            "Программа не смогла проверить ответ сервера. Обновите Ruvo VPN — ссылка в Telegram-канале " + channel +
                " и в письмах",
            "", ""},
           {Wrap(manifest::ErrExpired, "x"), "manifest_expired", false, 25s,
            "Проверьте дату, время и часовой пояс на компьютере и нажмите Подключить", "", ""},
           {APIErr(503, "SERVICE_UNAVAILABLE", 30s), "api_error", true, 180s,
            "Сервер долго готовит подключение. Попробуйте ещё раз через минуту", "server_slow", "path_changed"},
           {APIErr(500, "INTERNAL_ERROR"), "api_error", true, 25s, retryMsg, "server_slow", "path_changed"},
           {APIErr(400, "VALIDATION_FAILED"), "api_error", false, 25s, "", "", ""},
           {Error::New("dial tcp: connection refused"), "api_error", true, 25s, retryMsg, "network", "path_changed"},
           {Wrap(apiclient::ErrNetTimeout, "POST /v1/vpn/route"), "api_error", true, 25s, retryMsg, "server_slow",
            "path_changed"},
           {ErrCanceled, "api_error", false, 25s, "", "", ""},
           {Wrap(ErrDeadlineExceeded, "x"), "api_error", false, 25s, "", "", ""},
       }) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_EQ(routeReason(c.err).str(), c.reason);
    EXPECT_EQ(retryableRoute(c.err), c.retryable);
    EXPECT_EQ(routeBudget(c.err), c.budget);
    EXPECT_EQ(routeFailMessage(c.err), c.message);
    EXPECT_EQ(routeFail(c.err, "eth0=192.168.1.5/24", "eth0=192.168.1.5/24"), c.failSame);
    EXPECT_EQ(routeFail(c.err, "eth0=192.168.1.5/24", "wlan0=10.0.0.2/24"), c.failMoved);
  }
  EXPECT_FALSE(retryableRoute(std::nullopt));
  // An empty fingerprint before the request never counts as a change.
  EXPECT_EQ(routeFail(Error::New("x"), "", "wlan0=10.0.0.2/24"), "network");

  RoutePreference withEx{.ExcludeNodeIDs = {"a"}};
  RoutePreference without;
  EXPECT_TRUE(exclusionsLeftNothing(&withEx, APIErr(503, "NODE_UNAVAILABLE")));
  EXPECT_TRUE(exclusionsLeftNothing(&withEx, APIErr(503, "NO_CAPACITY")));
  EXPECT_FALSE(exclusionsLeftNothing(&withEx, APIErr(500, "INTERNAL_ERROR")));
  EXPECT_FALSE(exclusionsLeftNothing(&without, APIErr(503, "NODE_UNAVAILABLE")));
  EXPECT_FALSE(exclusionsLeftNothing(nullptr, APIErr(503, "NODE_UNAVAILABLE")));
}

TEST(EngineChoose, ShortErrorAndTriedOutcome) {
  // Secrets are scrubbed by the log redaction before anything reaches a snapshot.
  EXPECT_EQ(shortError(Error::New("обновление: Authorization: Bearer abc.def, письмо ivan@example.com")),
            "обновление: Authorization: Bearer [redacted], письмо i***@example.com");
  // Scrubbed first, then cut: an address across the 200-byte mark does not leave its
  // start behind (a cut one would no longer be recognised).
  EXPECT_EQ(shortError(Error::New(std::string(180, 'a') + " ivan.petrov@example.com")),
            std::string(180, 'a') + " i***@example.com");
  const std::string long250(250, 'x');
  EXPECT_EQ(shortError(Error::New(long250)), std::string(200, 'x') + "…");
  EXPECT_EQ(shortError(Error::New(std::string(200, 'y'))), std::string(200, 'y'));
  // A cut never splits a character: 199 ASCII bytes then a two-byte letter.
  const std::string mixed = std::string(199, 'a') + "ж" + std::string(10, 'b');
  EXPECT_EQ(shortError(Error::New(mixed)), std::string(199, 'a') + "…");

  EXPECT_EQ(triedOutcome(Error::New("dial udp: Connection Refused")), "refused");
  EXPECT_EQ(triedOutcome(Error::New("read: connection reset by peer")), "refused");
  EXPECT_EQ(triedOutcome(Error::New("connectex: No connection could be made because")), "refused");
  EXPECT_EQ(triedOutcome(Error::New("handshake did not complete")), "timeout");
}

TEST(EngineChoose, DialDeadlines) {
  ManualClock clock;
  auto [first, c1] = dialDeadlineFor(Background(), 0, 3, clock);
  auto [last, c2] = dialDeadlineFor(Background(), 2, 3, clock);
  ASSERT_TRUE(first.Deadline());
  EXPECT_EQ(*first.Deadline(), clock.Now() + 6s);
  EXPECT_FALSE(last.Deadline());
  clock.Advance(6s);
  EXPECT_TRUE(first.IsDone());
  EXPECT_TRUE(Is(*first.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(last.IsDone());
  c1();
  c2();
}

TEST(EngineChoose, ProbeAndDeviceValues) {
  auto awg = [](std::string probe, std::string net = "10.64.0.0/24") {
    manifest::RouteEndpoint ep = Ep("a", "amneziawg",
                                    R"({"host":"1.2.3.4","address":"10.64.0.2","dns":["fe80::1","10.64.0.1"],"mtu":0,"probeUrl":")" +
                                        probe + R"("})");
    ep.tunnelNetwork = net;
    return ep;
  };
  EXPECT_EQ(dataProbeURL(awg("http://10.64.0.1:8080/probe?x=1")), "http://10.64.0.1:8080/probe?x=1");
  EXPECT_EQ(dataProbeURL(awg("HTTP://10.64.0.1/p")), "http://10.64.0.1/p");
  for (const std::string bad : {"https://10.64.0.1/p", "http://probe.example/p", "http://8.8.8.8/p",
                                "http://10.65.0.1/p", "http://u:p@10.64.0.1/p", "http://10.64.0.1:x/p", ""})
    EXPECT_EQ(dataProbeURL(awg(bad)), "") << bad;
  EXPECT_EQ(dataProbeURL(awg("http://10.64.0.1/p", "")), "");

  EXPECT_EQ(nodeProbeAddr(awg(""))->String(), "10.64.0.1");
  EXPECT_FALSE(nodeProbeAddr(VlessEp("b", "h")));
  EXPECT_EQ(mtuFor(awg("")), 1420);
  EXPECT_EQ(mtuFor(Ep("a", "amneziawg", R"({"mtu":1380})")), 1380);
  EXPECT_EQ(mtuFor(VlessEp("b", "h")), 1280);
  EXPECT_EQ(ownAddress(awg("")).String(), "10.64.0.2/32");
  EXPECT_EQ(ownAddress(VlessEp("b", "h", 70)).String(), "10.70.0.1/24");
  manifest::RouteEndpoint host32 = VlessEp("b", "h");
  host32.tunnelNetwork = "10.70.0.9/32";
  EXPECT_FALSE(ownAddress(host32).IsValid());
  EXPECT_EQ(endpointDNS(awg("")).size(), 2u);

  EXPECT_TRUE(secretAccess(Error::New("нет доступа к связке ключей")));
  EXPECT_TRUE(secretAccess(Error::New("OSStatus -128")));
  EXPECT_FALSE(secretAccess(Error::New("refused")));
  // The store's refusal is known by identity, whatever the text around it says.
  EXPECT_TRUE(secretAccess(WrapMsg(secure::ErrKeychainDenied, "ключ устройства недоступен")));
}

}  // namespace
}  // namespace ruvo::engine
