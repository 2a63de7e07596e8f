// The program's side of VLESS against real peers on 127.0.0.1:
//
//   our core ──REALITY──► reality_server.py --forward ──VLESS──► v2ray ──freedom──► check endpoint
//   our core ──WS+TLS─────────────────────────────────────────► v2ray ──freedom──► check endpoint
//
// The check endpoint (check_endpoint.py) answers /generate_204 and serves TLS; every
// probe reaches it through the core and v2ray only.
#include <gtest/gtest.h>
#include <net/if.h>

#include <thread>

#include "core/json.h"
#include "support/tempdir.h"
#include "vless/config.h"
#include "vless/engine.h"
#include "vless/probe.h"
#include "vless/servers.h"
#include "vless/uplink.h"

namespace ruvo::vless {
namespace {

using namespace std::chrono_literals;
using namespace testservers;

// The servers every test shares, created once in Env::SetUp and deleted in TearDown; each
// unique_ptr owns a running process. The REALITY key is generated when Peers is built, so the
// server and the credentials from creds() always use the same pair.
struct Peers {
  testing::TempDir dir;
  std::optional<testing::TestCertificates> certs;
  RealityKey key = MakeRealityKey();
  std::unique_ptr<V2ray> plain, wsTls;
  std::unique_ptr<Ready> reality, check, check200, checkSilentTls;
};
// Set only in Env::SetUp; tests dereference it, so they depend on that setup having finished.
Peers* peers = nullptr;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    // The order matters: certificates first, because both the WebSocket server and the check
    // scripts need them, then both v2ray servers, then REALITY, which needs the plain server's
    // port to forward to.
    peers = new Peers;
    std::string why;
    peers->certs = testing::MakeTestCertificates(peers->dir.path(), {"127.0.0.1"}, {kWsName, kSite}, &why);
    ASSERT_TRUE(peers->certs) << why;
    peers->plain = std::make_unique<V2ray>(peers->dir.path(), std::nullopt, "");
    peers->wsTls = std::make_unique<V2ray>(peers->dir.path(), peers->certs, "/ws");
    ASSERT_TRUE(peers->plain->Ok()) << peers->plain->Why();
    ASSERT_TRUE(peers->wsTls->Ok()) << peers->wsTls->Why();
    peers->reality = StartReality(peers->key, *peers->certs, peers->plain->Port());
    peers->check = StartCheck(*peers->certs);
    peers->check200 = StartCheck(*peers->certs, {"--status", "200"});
    peers->checkSilentTls = StartCheck(*peers->certs, {"--silent-tls"});
    // A failed ASSERT leaves SetUp at once, so the servers after it are not checked.
    for (auto* r : {peers->reality.get(), peers->check.get(), peers->check200.get(), peers->checkSilentTls.get()})
      ASSERT_TRUE(r->Ok()) << r->Why();
  }
  void TearDown() override { delete peers; }
};
// Registering during static initialisation makes gtest run SetUp before the first test and
// TearDown after the last.
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// The check script's ready line lists its HTTP port first and its TLS port second, so Port(0) and
// Port(1) map to httpPort and tlsPort.
CoreOptions options(const Ready& check) {
  CoreOptions o;
  o.check = {.host = "127.0.0.1", .httpPort = check.Port(0), .tlsPort = check.Port(1), .caFile = peers->certs->caFile};
  o.caFile = peers->certs->caFile;
  o.loopThreads = 2;
  return o;
}

// The default path carries an "ed" early-data query, which the config builder strips before the
// path reaches v2ray.
std::string wsTransport(std::uint16_t port, const std::string& path = "/ws?ed=2048") {
  return fmt::format(R"({{"type":"ws-tls","port":{},"path":"{}","serverName":"{}"}})", port, path, kWsName);
}
std::string realityTransport(std::uint16_t port) { return fmt::format(R"({{"type":"tcp-reality","port":{}}})", port); }

// Points the credentials at the REALITY server's port and the shared public key; an empty
// transports string makes the credentials fall back to their single tcp-reality transport.
Credentials creds(const std::string& transports, const std::string& extra = "") {
  auto c = ParseCredentials(testservers::CredentialsJson(peers->reality->Port(), peers->key.publicKey, transports, extra));
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

// Each cancel function is kept in a static list for the rest of the run and never called, so each
// context ends only when its timeout expires; the mutex guards the list.
Context deadline(Duration d) {
  static std::mutex mu;
  static std::vector<CancelFunc> keep;
  auto [ctx, cancel] = WithTimeout(Background(), d);
  std::lock_guard lk(mu);
  keep.push_back(cancel);
  return ctx;
}

// An idle tunnel side: the engine's bridge gets no packets (the probes use the core).
class IdlePort final : public packetbridge::PacketPort {
 public:
  // Always reports zero bytes read and accepts every write, so the engine's bridge never sees
  // tunnel packets.
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return std::size_t{0}; }
  Status Write(std::span<const std::uint8_t>) override { return Ok(); }
  // Returns on Wake or when the limit passes; clearing the flag afterwards makes the next Wait
  // block again instead of returning at once.
  void Wait(Duration limit) override {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return woken_; });
    woken_ = false;
  }
  void Wake() override {
    std::lock_guard lk(mu_);
    woken_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// The builder's configuration for each transport starts an instance that carries both
// probes; the outbound counters count them.
TEST(Peers, EachTransportCarriesTheProbes) {
  // The two tcp-reality cases give no transports, so the credentials' default REALITY transport is
  // used; the second switches mux off through extra.
  struct {
    const char* name;
    std::string transports, extra;
  } cases[] = {
      {"tcp-reality", "", ""},
      {"tcp-reality without mux", "", R"(,"mux":{"enabled":false})"},
      {"ws-tls", wsTransport(peers->wsTls->Port()), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Credentials c = creds(tc.transports, tc.extra);
    const CoreOptions o = options(*peers->check);
    // The empty address keeps the credentials' host; true and the empty app list are the QUIC flag
    // and the direct-app folders.
    auto cfg = BuildConfig(c, "", true, {}, c.TransportList()[0]);
    ASSERT_TRUE(cfg);
    auto inst = proxycore::Instance::Start(*cfg, InstanceOptionsFor(o));
    ASSERT_TRUE(inst) << inst.error().Message();
    auto rtt = Probe(deadline(15s), **inst, o.check);
    ASSERT_TRUE(rtt) << rtt.error().Message();
    EXPECT_GT(*rtt, Duration::zero());
    auto large = ProbeLarge(deadline(15s), **inst, o.check);
    EXPECT_TRUE(large) << large.error().Message();
    // The check endpoint prints one line per large probe; reading it here also keeps this case's
    // line from being read by the next case.
    auto line = peers->check->Proc().ReadLine(10s);
    EXPECT_EQ(line.value_or(""), "post 1100 ruvo-probe");
    // The uplink counter must pass 1100 because the large probe's body alone is 1100 bytes, as the
    // endpoint's "post 1100" line reports.
    EXPECT_GT((*inst)->CounterValue(kUplinkCounter), 1100);
    EXPECT_GT((*inst)->CounterValue(kDownlinkCounter), 0);
    (*inst)->Close();
  }
}

TEST(Peers, SelectionFallsBackWhenTheFirstServerIsDown) {
  const CoreOptions o = options(*peers->check);
  // The first transport points at a port nobody listens on, so selection must move on to ws-tls.
  const Credentials c = creds(realityTransport(DeadPort()) + "," + wsTransport(peers->wsTls->Port()));
  auto sel = SelectTransport(deadline(30s), c, "", true, {}, 10s, o);
  ASSERT_TRUE(sel.chosen) << (sel.attempts.empty() ? "" : sel.attempts[0].Error);
  EXPECT_EQ(sel.chosen->Type, "ws-tls");
  ASSERT_EQ(sel.attempts.size(), 2u);
  EXPECT_FALSE(sel.attempts[0].OK);
  // A failed attempt records 0 ms, and a successful one writes no "error" member into its JSON.
  EXPECT_EQ(sel.attempts[0].Ms, 0);
  EXPECT_FALSE(sel.attempts[0].Error.empty());
  EXPECT_TRUE(sel.attempts[1].OK);
  EXPECT_EQ(DumpJson(WriteFields(sel.attempts[1])).find("\"error\""), std::string::npos);

  // With both transports dead, chosen stays empty and err gives the overall text, while the list
  // still holds both attempts.
  const Credentials none = creds(realityTransport(DeadPort()) + "," + wsTransport(DeadPort()));
  auto failed = SelectTransport(deadline(30s), none, "", true, {}, 10s, o);
  EXPECT_FALSE(failed.chosen);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->Message(), "ни один транспорт не прошёл проверку");
  EXPECT_EQ(failed.attempts.size(), 2u);

  // The first transport's 10 s shrinks to what is left of the caller's 3 s.

  CoreOptions slow = o;
  // The silent endpoint's TLS port used as the HTTP port accepts the connection but never answers
  // the HTTP request.
  slow.check.httpPort = peers->checkSilentTls->Port(1);  // accepts, never answers
  const auto start = std::chrono::steady_clock::now();
  // The caller's 3 s deadline is shorter than the 10 s per-transport budget; finishing in under 8
  // s shows the deadline wins.
  auto cut = SelectTransport(deadline(3s), creds(""), "", true, {}, 10s, slow);
  EXPECT_FALSE(cut.chosen);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST(Peers, ProbeVerdicts) {
  const Credentials c = creds("");
  auto cfg = BuildConfig(c, "", true, {}, c.TransportList()[0]);
  ASSERT_TRUE(cfg);
  auto inst = proxycore::Instance::Start(*cfg, InstanceOptionsFor(options(*peers->check)));
  ASSERT_TRUE(inst);

  // The check200 endpoint answers 200 where 204 is expected, which the probe reports as an
  // unexpected answer.
  auto r200 = Probe(deadline(10s), **inst, options(*peers->check200).check);
  ASSERT_FALSE(r200);
  EXPECT_EQ(r200.error().Message(), "probe: неожиданный ответ");

  CheckEndpoint silent = options(*peers->checkSilentTls).check;
  silent.httpPort = silent.tlsPort;  // accepts and never answers
  // The silent port gives the probe nothing, so the 1.5 s deadline ends it with the no-answer
  // text.
  auto quiet = Probe(deadline(1500ms), **inst, silent);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().Message(), "probe: нет ответа за отведённое время");

  // The silent-TLS endpoint stalls the large probe's TLS step, and the error carries the "probe
  // tls: " prefix.
  auto stalledTls = ProbeLarge(deadline(2s), **inst, options(*peers->checkSilentTls).check);
  ASSERT_FALSE(stalledTls);
  EXPECT_TRUE(stalledTls.error().Message().starts_with("probe tls: ")) << stalledTls.error().Message();
  (void)peers->checkSilentTls->Proc().ReadLine(5s);  // its "post" line

  CheckEndpoint wrongName = options(*peers->check).check;
  wrongName.host = "127.0.0.2";  // the certificate names 127.0.0.1
  auto bad = ProbeLarge(deadline(10s), **inst, wrongName);
  EXPECT_FALSE(bad);
  (*inst)->Close();
}

TEST(Peers, ReturnProbeTriesTheTransportsWithinOneBudget) {
  const CoreOptions o = options(*peers->check);
  // The first transport is dead and the second works; one passing transport is enough, and the
  // endpoint's post line is read afterwards.
  EXPECT_TRUE(ProbeReturn(deadline(30s), creds(realityTransport(DeadPort()) + "," + wsTransport(peers->wsTls->Port())),
                          "", true, {}, 12s, o));
  (void)peers->check->Proc().ReadLine(5s);

  // TLS to the check endpoint stalls: no transport passes, and the budget bounds it.
  const auto start = std::chrono::steady_clock::now();
  // With TLS to the endpoint stalled, every transport fails; the 3 s budget must keep both
  // attempts together under 10 s.
  auto st = ProbeReturn(deadline(30s), creds(wsTransport(peers->wsTls->Port()) + "," + realityTransport(peers->reality->Port())),
                        "", true, {}, 3s, options(*peers->checkSilentTls));
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Drains the post lines left by these attempts so that later reads do not see them.
  while (peers->checkSilentTls->Proc().ReadLine(1s)) {
  }
}

TEST(Peers, UplinkPinReachesEverySocketOfTheCore) {
  const CoreOptions o = options(*peers->check);
  const Credentials c = creds("");
  // Pins the core's sockets to the loopback interface, where every peer listens, so the probe
  // passes.
  ASSERT_TRUE(SetUplink(if_nametoindex("lo")));
  EXPECT_TRUE(ProbeTransport(deadline(15s), c, "", true, {}, c.TransportList()[0], 10s, o));
  // With an interface index that does not exist, the core cannot open its socket and the probe
  // fails.
  ASSERT_TRUE(SetUplink(999999));  // no such interface: the core cannot open its socket
  auto r = ProbeTransport(deadline(15s), c, "", true, {}, c.TransportList()[0], 10s, o);
  EXPECT_FALSE(r);
  // 0 removes the pin, which also leaves the uplink unpinned for the tests that follow.
  ASSERT_TRUE(SetUplink(0));
  EXPECT_TRUE(ProbeTransport(deadline(15s), c, "", true, {}, c.TransportList()[0], 10s, o));
}

TEST(Peers, EngineRenewsBesideTheOldInstanceAndKeepsItsTotals) {
  const CoreOptions o = options(*peers->check);
  const Credentials c = creds(wsTransport(peers->wsTls->Port()));
  auto e = Engine::Start(c, "", true, {}, std::make_shared<IdlePort>(), c.TransportList()[0], 1400, o);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ((*e)->TransportType(), "ws-tls");
  ASSERT_TRUE((*e)->Probe(10s));
  const auto before = (*e)->Stats();
  EXPECT_GT(before.up, 0);
  EXPECT_GT(before.down, 0);

  // Renew starts a new instance beside the old one, and the totals carry over instead of starting
  // again at zero.
  ASSERT_TRUE((*e)->Renew());
  const auto after = (*e)->Stats();
  EXPECT_EQ(after.up, before.up);  // carried over, not restarted at zero
  EXPECT_EQ(after.down, before.down);
  ASSERT_TRUE((*e)->Probe(10s));
  EXPECT_GT((*e)->Stats().up, before.up);
  // No TCP connection counts as stalled over the 15 s window after a renewal.
  EXPECT_EQ((*e)->StalledTCP(15s), 0);

  (*e)->Close();
  (*e)->Close();
  // Close ran twice just above; after it, both Probe and Renew fail with the same stopped-core
  // text.
  auto p = (*e)->Probe(1s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "ядро остановлено");
  auto r = (*e)->Renew();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ядро остановлено");
}

// The builder's mKCP configuration starts a core (the salamander-masked path itself is
// carried end to end by the proxy core's own mKCP tests); with no server behind the port
// the probe reports silence, not a refused configuration.
TEST(Peers, KcpConfigurationStartsAndASilentServerFailsTheProbe) {
  // Nothing listens on UDP port 4000, and UDP gives no refusal, so the probe can only report
  // silence.
  const Credentials c = creds(R"({"type":"kcp","port":4000,"finalmask":{"type":"salamander","password":"pw"}})");
  auto cfg = BuildConfig(c, "", true, {}, c.TransportList()[0]);
  ASSERT_TRUE(cfg);
  // The core's own reader must accept the mKCP configuration, showing that the probe failure comes
  // from the silent server and not from the configuration.
  ASSERT_TRUE(proxycore::ParseConfig(*cfg)) << *cfg;
  // The transport's 2 s budget runs out inside the 5 s deadline.
  auto probed = ProbeTransport(deadline(5s), c, "", true, {}, c.TransportList()[0], 2s, options(*peers->check));
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().Message(), "probe: нет ответа за отведённое время");
}

}  // namespace
}  // namespace ruvo::vless
