// Credentials, the core's configuration for each transport (read back by the core's own
// strict reader), the direct applications' folders on a temporary tree, and the session
// watch's decisions over a scripted core.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "proxycore/config.h"
#include "support/tempdir.h"
#include "vless/config.h"
#include "vless/credentials.h"
#include "vless/direct_apps.h"
#include "vless/watch.h"

namespace ruvo::vless {
namespace {

using namespace std::chrono_literals;

// Deliberately left without its closing brace: creds() appends any extra members and then closes
// the object.
const std::string kReality =
    R"({"kind":"vless-reality","host":"203.0.113.7","port":8443,"uuid":"6f3c1e2a-9b7d-4c1e-8a2f-0d9e8b7c6a51",
        "publicKey":"Q2K5mJ0XKx1RyVpG6n1iHkJtq8cQ4bN1d3w7xYzA0kM","shortId":"0123abcd","serverName":"www.example.com")";

// For example, creds(R"("port":0)") gives kReality + ,"port":0 + }, while creds("") only adds the
// brace.
std::string creds(const std::string& extra) { return kReality + (extra.empty() ? "" : "," + extra) + "}"; }

// With no transports member, the list holds one tcp-reality transport built from the top-level
// host and port 8443; Fingerprint and SpiderX take their defaults.
TEST(Credentials, DefaultsAndTransportList) {
  auto c = ParseCredentials(creds(""));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Fingerprint, "ios");
  EXPECT_EQ(c->SpiderX, "/");
  const auto list = c->TransportList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Type, "tcp-reality");
  const auto addrs = c->TransportAddrs();
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].Port, 8443);
  EXPECT_EQ(addrs[0].Host, "203.0.113.7");

  // The unknown "quic" entry is dropped because a known one remains, and ws-tls without a port
  // gets 443.
  auto mixed = ParseCredentials(creds(R"("transports":[{"type":"quic"},{"type":"ws-tls","path":"/ws","serverName":"cdn.example"}])"));
  ASSERT_TRUE(mixed) << mixed.error().Message();
  ASSERT_EQ(mixed->Transports.size(), 1u);
  EXPECT_EQ(mixed->Transports[0].Type, "ws-tls");
  EXPECT_EQ(mixed->TransportAddrs()[0].Port, 443);
}

// A port given as a string is reported as "not JSON", a port of 70000 counts as no port, a ws-tls
// path of "/" counts as missing, and a top-level port of 0 leaves tcp-reality without its REALITY
// parameters; the transport index and type appear in each text.
TEST(Credentials, RefusalsCarryTheirTexts) {
  const std::string host = R"("kind":"vless-reality","host":"h","uuid":"u")";
  struct Case {
    std::string raw, text;
  } cases[] = {
      {"{not json", "credentials: не JSON"},
      {R"({"kind":"vless-reality","host":"h","uuid":"u","port":"443"})", "credentials: не JSON"},
      {R"({"kind":"amneziawg","host":"h","uuid":"u"})", "credentials: kind не vless-reality"},
      {R"({"kind":"vless-reality","host":"","uuid":"u"})", "credentials: нет host или uuid"},
      {R"({"kind":"vless-reality","host":"h"})", "credentials: нет host или uuid"},
      {"{" + host + R"(,"transports":[{"type":"quic"}]})", "credentials: ни одного знакомого транспорта"},
      {"{" + host + R"(,"transports":[{"type":"kcp","finalmask":{"type":"salamander","password":"p"}}]})",
       "credentials: транспорт 0 (kcp) без порта"},
      {"{" + host + R"(,"transports":[{"type":"kcp","port":70000,"finalmask":{"type":"salamander","password":"p"}}]})",
       "credentials: транспорт 0 (kcp) без порта"},
      {"{" + host + R"(,"transports":[{"type":"kcp","port":4000,"finalmask":{"type":"xor","password":"p"}}]})",
       "credentials: транспорт 0 (kcp) без маски salamander"},
      {"{" + host + R"(,"transports":[{"type":"kcp","port":4000}]})", "credentials: транспорт 0 (kcp) без маски salamander"},
      {"{" + host + R"(,"transports":[{"type":"ws-tls","path":"/ws"}]})",
       "credentials: транспорт 0 (ws-tls) без имени сайта или пути"},
      {"{" + host + R"(,"transports":[{"type":"ws-tls","path":"/","serverName":"s"}]})",
       "credentials: транспорт 0 (ws-tls) без имени сайта или пути"},
      {"{" + host + R"(,"transports":[{"type":"ws-tls","path":"/ws","serverName":"s"},{"type":"tcp-reality"}]})",
       "credentials: транспорт 1 (tcp-reality) без параметров REALITY"},
      {creds(R"("port":0)"), "credentials: транспорт 0 (tcp-reality) без параметров REALITY"},
  };
  for (const auto& c : cases) {
    auto r = ParseCredentials(c.raw);
    ASSERT_FALSE(r) << c.raw;
    EXPECT_EQ(r.error().Message(), c.text) << c.raw;
  }
}

// StripEarlyData drops only the "ed" parameter, with or without a value, keeps "edge", and removes
// a "?" left empty. CleanDirectApps trims spaces and drops empty entries, relative ones such as
// "self/", and duplicates, keeping the first-seen order.
TEST(Config, EarlyDataAndDirectAppCleaning) {
  struct {
    const char *in, *out;
  } paths[] = {{"/ws?ed=2048&x=1", "/ws?x=1"}, {"/ws?ed=2048", "/ws"}, {"/ws", "/ws"},
               {"/ws?ed&&y=2&edge=1", "/ws?y=2&edge=1"}, {"/ws?", "/ws"}};
  for (const auto& p : paths) EXPECT_EQ(StripEarlyData(p.in), p.out) << p.in;
  EXPECT_EQ(CleanDirectApps({" /opt/MAX/ ", "", "self/", "ruvo-vpn/", "/opt/MAX/", "/home/u/MAX/"}),
            (std::vector<std::string>{"/opt/MAX/", "/home/u/MAX/"}));
}

// Every shape test goes through here, so each one also checks that proxycore::ParseConfig accepts
// what the builder writes.
Json build(const std::string& raw, bool quic, const std::vector<std::string>& apps, std::size_t transport = 0) {
  auto c = ParseCredentials(raw);
  EXPECT_TRUE(c) << c.error().Message();
  auto cfg = BuildConfig(*c, "", quic, apps, c->TransportList().at(transport));
  EXPECT_TRUE(cfg) << cfg.error().Message();
  // Every configuration the builder writes is one the core reads.
  auto parsed = proxycore::ParseConfig(*cfg);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().Message()) << "\n" << *cfg;
  return *ParseJson(*cfg);
}

// With QUIC set to true and one app folder, the rules are the process rule to "direct" and then a
// UDP 443 block, and mux rejects UDP 443; with false and no apps the rule list is empty.
TEST(Config, TcpRealityShape) {
  Json j = build(creds(""), true, {"/opt/MAX/"});
  const Json& out = j["outbounds"][0];
  EXPECT_EQ(out["settings"]["vnext"][0]["port"], 8443);
  EXPECT_EQ(out["streamSettings"]["realitySettings"]["fingerprint"], "ios");
  EXPECT_EQ(out["streamSettings"]["realitySettings"]["spiderX"], "/");
  EXPECT_EQ(out["mux"], (Json{{"enabled", true}, {"concurrency", 8}, {"xudpProxyUDP443", "reject"}}));
  EXPECT_EQ(j["routing"]["rules"][0], (Json{{"type", "field"}, {"process", {"/opt/MAX/"}}, {"outboundTag", "direct"}}));
  EXPECT_EQ(j["routing"]["rules"][1],
            (Json{{"type", "field"}, {"network", "udp"}, {"port", "443"}, {"outboundTag", "block"}}));
  EXPECT_EQ(j["outbounds"][1]["tag"], "block");
  EXPECT_EQ(j["outbounds"][2]["tag"], "direct");

  // A flow removes mux from the tcp-reality outbound and is written into the user entry.
  Json flow = build(creds(R"("flow":"xtls-rprx-vision")"), false, {});
  EXPECT_FALSE(flow["outbounds"][0].contains("mux"));
  EXPECT_EQ(flow["outbounds"][0]["settings"]["vnext"][0]["users"][0]["flow"], "xtls-rprx-vision");
  EXPECT_TRUE(flow["routing"]["rules"].empty());

  Json noMux = build(creds(R"("mux":{"enabled":false})"), false, {});
  EXPECT_FALSE(noMux["outbounds"][0].contains("mux"));
  // An explicit concurrency replaces the default of 8; with QUIC false, xudpProxyUDP443 becomes
  // "allow".
  Json conc = build(creds(R"("mux":{"enabled":true,"concurrency":3})"), false, {});
  EXPECT_EQ(conc["outbounds"][0]["mux"]["concurrency"], 3);
  EXPECT_EQ(conc["outbounds"][0]["mux"]["xudpProxyUDP443"], "allow");
}

TEST(Config, WsTlsAndKcpShapes) {
  // ws-tls takes port 443, strips "ed=2048" from the path, uses serverName as the WebSocket host
  // and TLS name, and sets a 20 s heartbeat.
  Json ws = build(creds(R"("flow":"xtls-rprx-vision","transports":[{"type":"ws-tls","path":"/ws?ed=2048&x=1","serverName":"cdn.example"}])"),
                  false, {});
  const Json& s = ws["outbounds"][0]["streamSettings"];
  EXPECT_EQ(ws["outbounds"][0]["settings"]["vnext"][0]["port"], 443);
  EXPECT_EQ(s["wsSettings"], (Json{{"path", "/ws?x=1"}, {"host", "cdn.example"}, {"heartbeatPeriod", 20}}));
  EXPECT_EQ(s["tlsSettings"]["serverName"], "cdn.example");
  EXPECT_EQ(s["tlsSettings"]["alpn"], Json::array({"http/1.1"}));
  // A flow belongs to tcp-reality only: ws-tls keeps mux and sends no flow.
  EXPECT_TRUE(ws["outbounds"][0].contains("mux"));
  EXPECT_FALSE(ws["outbounds"][0]["settings"]["vnext"][0]["users"][0].contains("flow"));

  // An mtu of -1 still yields 1200 in kcpSettings; the salamander password moves into finalmask.
  Json kcp = build(creds(R"("mux":{"enabled":false},"transports":[{"type":"kcp","port":4000,"mtu":-1,"finalmask":{"type":"salamander","password":"pw"}}])"),
                   true, {});
  const Json& k = kcp["outbounds"][0]["streamSettings"];
  EXPECT_EQ(k["kcpSettings"], (Json{{"mtu", 1200}, {"tti", 20}, {"uplinkCapacity", 5}, {"downlinkCapacity", 20}, {"congestion", true}}));
  EXPECT_EQ(k["finalmask"]["udp"][0], (Json{{"type", "salamander"}, {"settings", {{"password", "pw"}}}}));
  EXPECT_FALSE(k.contains("security"));
  // kcp has no security member, and mux stays on even though the credentials set enabled:false.
  EXPECT_TRUE(kcp["outbounds"][0].contains("mux"));  // always on for kcp

  // Hand-made transports skip ParseCredentials' checks, so BuildConfig's own refusals are reached.
  Credentials bare;
  bare.Host = "h";
  EXPECT_EQ(BuildConfig(bare, "", false, {}, Transport{.Type = "kcp"}).error().Message(), "config: нет порта транспорта");
  EXPECT_EQ(BuildConfig(bare, "", false, {}, Transport{.Type = "quic", .Port = 1}).error().Message(),
            "config: неизвестный транспорт");
  // A non-empty address argument replaces the credentials' host in vnext.
  auto over = ParseCredentials(creds(""));
  EXPECT_EQ((*ParseJson(*BuildConfig(*over, "198.51.100.1", false, {}, over->TransportList()[0])))["outbounds"][0]
                ["settings"]["vnext"][0]["address"],
            "198.51.100.1");
}

void mkdirs(const std::string& p) { std::filesystem::create_directories(p); }

// DirectApps searches below the given root and reads accounts from its etc/passwd. Only the
// uid-1000 account's home is searched: daemon's /usr/sbin holds a MAX folder but is skipped. The
// flatpak ru.oneme.MAX folder is listed but org.example.Maxima is not, a plain file is never
// listed, and results come as folders with a trailing slash in home, flatpak, /opt, /snap order.
TEST(DirectApps, FoundInUserSystemFlatpakAndSnapFolders) {
  testing::TempDir t;
  const std::string r = t.path();
  EXPECT_TRUE(DirectApps(r).empty());  // nothing installed: no folders
  std::filesystem::create_directories(r + "/etc");
  std::ofstream(r + "/etc/passwd") << "root:x:0:0:root:/root:/bin/bash\n"
                                      "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                                      "anna:x:1000:1000::/home/anna:/bin/bash\n"
                                      "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n";
  EXPECT_TRUE(DirectApps(r).empty());
  mkdirs(r + "/home/anna/.local/share/MAX");
  mkdirs(r + "/home/anna/.local/share/flatpak/app/ru.oneme.MAX");
  mkdirs(r + "/home/anna/.local/share/flatpak/app/org.example.Maxima");
  mkdirs(r + "/usr/sbin/.local/share/MAX");  // a system account's home is not looked at
  mkdirs(r + "/opt/MAX");
  mkdirs(r + "/snap/max");
  std::ofstream(r + "/usr/lib/max") << "a file, not a folder";
  EXPECT_EQ(DirectApps(r), (std::vector<std::string>{r + "/home/anna/.local/share/MAX/",
                                                     r + "/home/anna/.local/share/flatpak/app/ru.oneme.MAX/",
                                                     r + "/opt/MAX/", r + "/snap/max/"}));
  struct {
    const char *in, *out;
  } norm[] = {{" /opt/MAX ", "/opt/MAX/"}, {"/opt//MAX/./", "/opt/MAX/"}, {"/opt/x/../MAX", "/opt/MAX/"},
              {"/opt/", ""},              {"/", ""},                   {"opt/MAX", ""},
              {"", ""}};
  // Normalising trims spaces, collapses "//" and ".", resolves "..", and adds a trailing slash;
  // relative paths, the root, and a bare top-level folder such as "/opt/" become empty.
  for (const auto& n : norm) EXPECT_EQ(NormalizeAppFolder(n.in), n.out) << n.in;
}

// A core whose counters and probe outcomes the test scripts.
class ScriptedCore : public WatchCore {
 public:
  // The fields are public so each test can script the counters and outcomes and count the calls.
  std::int64_t up = 0, down = 0;
  bool probeOk = true, largeOk = true;
  int stalled = 0;
  int probes = 0, large = 0, renewals = 0;
  // Each probe adds 100 bytes up and 2000 down, so a watch that counted its own probe as traffic
  // would see answers coming back.
  Result<Duration> Probe(Duration) override {
    ++probes;
    up += 100;  // the probe's own bytes must not count as traffic
    down += 2000;
    if (probeOk) return 40ms;
    return Fail(Error::New("probe: нет ответа за отведённое время"));
  }
  Status ProbeLarge(Duration) override {
    ++large;
    if (largeOk) return Ok();
    return Fail(Error::New("probe tls: сброс"));
  }
  Status Renew() override {
    ++renewals;
    return Ok();
  }
  int StalledTCP(Duration) override { return stalled; }
  Counts Stats() override { return {up, down}; }
};

// Drives Watch::Step with made-up clocks that both advance 2 s per tick, so a test can move one
// clock alone; the wall clock starts 1000 hours after the epoch.
class WatchRun {
 public:
  explicit WatchRun(ScriptedCore& c) : w(c, std::nullopt) {}
  // Ticks every 2 s for `d`, calling `each` before every tick.
  std::optional<Error> run(Duration d, const std::function<void()>& each = nullptr) {
    std::optional<Error> v;
    for (Duration e{}; e < d; e += 2s) {
      if (each) each();
      wall += 2s;
      mono += 2s;
      // Only the last tick's result is returned; a verdict from an earlier tick of the same run is
      // overwritten.
      v = w.Step(wall, mono);
    }
    return v;
  }
  Watch w;
  Time wall = Time{} + std::chrono::hours(1000);
  Watch::Mono mono{};
};

// Each tick sends 5000 bytes and gets 50000 back, so traffic keeps arriving and the watch never
// needs a probe or a renewal.
TEST(Watch, SteadyIncomingTrafficNeverProbes) {
  ScriptedCore c;
  WatchRun r(c);
  EXPECT_FALSE(r.run(120s, [&] {
    c.up += 5000;
    c.down += 50000;
  }));
  EXPECT_EQ(c.probes, 0);
  EXPECT_EQ(c.renewals, 0);
}

// 6 s is three ticks, which gives one failed probe and no verdict yet; the next tick's second
// failure sets the verdict, and one passing probe clears it.
TEST(Watch, TwoFailedProbesSetTheVerdictAndOneSuccessClearsIt) {
  ScriptedCore c;
  c.probeOk = false;
  WatchRun r(c);
  // Sending with nothing back: the window is checked at 4 s, then every tick while failing.
  auto each = [&] { c.up += 5000; };
  EXPECT_FALSE(r.run(6s, each));
  EXPECT_EQ(c.probes, 1);
  auto v = r.run(2s, each);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Message(), "vless: путь к узлу не отвечает");
  c.probeOk = true;
  EXPECT_FALSE(r.run(2s, each));
}

TEST(Watch, QuietThenSendingWithoutAnswerRenews) {
  ScriptedCore c;
  WatchRun r(c);
  // Twenty ticks with no counter change make the quiet phase before sending starts again.
  r.run(40s);  // 40 s of silence
  const int probes = c.probes;
  // Sending resumes; less than 513 bytes come back within 4 s.
  r.run(6s, [&] {
    c.up += 3000;
    c.down += 100;
  });
  EXPECT_EQ(c.renewals, 1);
  EXPECT_GE(c.probes, probes);
}

// With two stalled connections, the first 12 s brings a renewal and no large probe; in the next 12
// s the failing large probe gives the verdict, and no second renewal comes.
TEST(Watch, StallRenewsFirstThenAFailingLargeProbeGivesTheVerdict) {
  ScriptedCore c;
  c.stalled = 2;
  c.largeOk = false;
  WatchRun r(c);
  auto each = [&] { c.up += 5000; };
  EXPECT_FALSE(r.run(12s, each));
  EXPECT_EQ(c.renewals, 1);
  EXPECT_EQ(c.large, 0);
  auto v = r.run(12s, each);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Message(), "vless: проба отвечает, данные не идут — и после нового соединения");
  EXPECT_EQ(c.renewals, 1);  // within 300 s of the last one: no second renewal
  EXPECT_GE(c.large, 1);

  // The same stall with a passing large probe keeps the method.
  ScriptedCore ok;
  ok.stalled = 2;
  WatchRun r2(ok);
  // With the large probe passing, 40 s of the same stall brings one renewal and one large probe,
  // and no verdict.
  EXPECT_FALSE(r2.run(40s, [&] { ok.up += 5000; }));
  EXPECT_EQ(ok.renewals, 1);
  EXPECT_EQ(ok.large, 1);  // then trusted for 60 s
}

// After two ticks the wall clock jumps 3600 s while the monotonic one does not; the next 8 s (four
// ticks) bring no probes, and only the following 6 s do.
TEST(Watch, NoDecisionsForTenSecondsAfterSleep) {
  ScriptedCore c;
  c.probeOk = false;
  WatchRun r(c);
  auto each = [&] { c.up += 5000; };
  r.run(4s, each);
  r.wall += 3600s;  // the wall clock jumps; the monotonic one does not
  const int before = c.probes;
  EXPECT_FALSE(r.run(8s, each));
  EXPECT_EQ(c.probes, before);
  r.run(6s, each);
  EXPECT_GT(c.probes, before);
}

}  // namespace
}  // namespace ruvo::vless
