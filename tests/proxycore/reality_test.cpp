// VLESS over REALITY and over WebSocket+TLS with a browser ClientHello, through an
// instance whose secure engines are the hand-written TLS client:
//
//   our core ──REALITY──► reality_server.py --forward ──VLESS──► v2ray (plain) ──freedom──► HTTP peer
//   our core ──WS+TLS (browser-shaped ClientHello)───────────► v2ray ws+tls ──freedom──► HTTP peer
//
// The REALITY server is a separate program (tests/proxytls/reality_server.py) sharing no
// code with the client; v2ray cannot speak REALITY, so it sits behind it as the VLESS
// server. Configurations come from fixtures in the shape the product's configuration
// builder writes them. Everything runs on 127.0.0.1.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/base64.h"
#include "core/json.h"
#include "proxycore/instance.h"
#include "proxycore/peers.h"
#include "proxycore/secure_stream.h"
#include "proxyengine/engine.h"
#include "proxytls/client.h"
#include "proxytls/hello.h"
#include "support/tempdir.h"
#include "support/test_ca.h"

namespace ruvo::proxycore {
namespace {

using namespace testpeers;

// The same id is filled into every fixture's @UUID@ and given to both v2ray servers, so a client
// built from any fixture is accepted by the VLESS servers.
constexpr const char* kUuid = "6f3c1e2a-9b7d-4c1e-8a2f-0d9e8b7c6a51";
constexpr const char* kSite = "www.reality.test";
constexpr const char* kShortId = "0123abcd";

struct RealityKey {
  std::string privateHex, publicKey;  // the server's and the client's forms
};
// Makes a fresh X25519 key pair. The private half goes to reality_server.py as 64 lowercase hex
// digits, and the public half goes into the client configuration as unpadded-or-not base64url of
// its 32 raw bytes, as Base64URLEncode writes it.
RealityKey makeKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  std::uint8_t priv[32], pub[32];
  std::size_t n = 32, m = 32;
  EVP_PKEY_get_raw_private_key(k, priv, &n);
  EVP_PKEY_get_raw_public_key(k, pub, &m);
  EVP_PKEY_free(k);
  std::string hex;
  for (std::uint8_t b : priv) hex += fmt::format("{:02x}", b);
  return {hex, Base64URLEncode(std::string_view(reinterpret_cast<const char*>(pub), 32))};
}

// reality_server.py with its site certificate; `extra` are its options.
class RealityServer {
 public:
  // The server's arguments run in this order: private key, short id, site name, certificate and
  // key, then `extra`. The constructor waits up to 20 s for the program's first output line.
  RealityServer(const RealityKey& key, const testing::TestCertificates& certs, std::vector<std::string> extra) {
    std::vector<std::string> args = {"/usr/bin/python3", RUVO_REALITY_SERVER, key.privateHex, kShortId, kSite,
                                     certs.certFile, certs.keyFile};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<testing::Process>(args);
    const auto line = proc_->ReadLine(std::chrono::seconds(20));
    // Only a line that starts with "ready " counts. For example, "ready 41234" gives port 41234
    // from the text after the six-character prefix. Any other line, or none at all, is kept as the
    // reason and leaves Ready() false.
    if (line && line->rfind("ready ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line->substr(6)));
    else why_ = line.value_or("no line");
  }
  bool Ready() const { return port_ != 0; }
  const std::string& Why() const { return why_; }
  std::uint16_t Port() const { return port_; }
  // The lines it prints up to and including the first that starts with one of `ends`.
  std::vector<std::string> LinesUntil(std::initializer_list<std::string_view> ends) {
    std::vector<std::string> out;
    // Reads lines until one of the given prefixes appears or 20 s pass with no line. A timeout
    // therefore returns whatever was read so far, and the caller's size checks catch it.
    while (auto l = proc_->ReadLine(std::chrono::seconds(20))) {
      out.push_back(*l);
      for (auto e : ends)
        if (l->rfind(e, 0) == 0) return out;
    }
    return out;
  }

 private:
  std::unique_ptr<testing::Process> proc_;
  std::uint16_t port_ = 0;
  std::string why_;
};

// Shared by every test in the binary, so the peers start only once per run. Each test starts its
// own Instance against them.
struct Peers {
  testing::TempDir dir;
  std::optional<testing::TestCertificates> certs;
  RealityKey key = makeKey();
  HttpPeer http;
  std::unique_ptr<V2rayServer> vless, wsTls;
  std::unique_ptr<RealityServer> reality;
};
Peers* peers = nullptr;

class RealityEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    // The peers are built in order: the certificates first, then both v2ray servers that use them,
    // and then the REALITY server. The REALITY server is built last because its --forward port is
    // the plain v2ray's, which must already exist.
    peers = new Peers;
    std::string why;
    peers->certs = testing::MakeTestCertificates(peers->dir.path(), {"127.0.0.1"}, {"vless.test", kSite}, &why);
    ASSERT_TRUE(peers->certs) << why;
    peers->vless = std::make_unique<V2rayServer>(peers->dir.path(), kUuid, std::nullopt);
    peers->wsTls = std::make_unique<V2rayServer>(peers->dir.path(), kUuid,
                                                 V2rayServer::Tls{peers->certs->certFile, peers->certs->keyFile}, "/ws");
    ASSERT_TRUE(peers->vless->Ready()) << peers->vless->Why();
    peers->reality = std::make_unique<RealityServer>(
        peers->key, *peers->certs, std::vector<std::string>{"--forward", std::to_string(peers->vless->Port())});
  }
  void TearDown() override { delete peers; }
};
// Registering at static initialization makes gtest run SetUp before the first test and TearDown
// after the last one.
const auto* env = ::testing::AddGlobalTestEnvironment(new RealityEnv);

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A configuration fixture with its placeholders filled in, optionally changed as JSON.
std::string fixture(const std::string& name, const std::map<std::string, std::string>& vars,
                    const std::function<void(Json&)>& edit = nullptr) {
  std::string text = readFile(std::string(RUVO_PROXYCORE_FIXTURES) + "/" + name);
  EXPECT_FALSE(text.empty()) << name;
  for (const auto& [k, v] : vars) {
    // The next search starts past the inserted value, so a value that itself contains the key
    // cannot be replaced again. For example, "@PORT@" becomes "41234" and the search resumes five
    // characters later.
    for (auto at = text.find(k); at != std::string::npos; at = text.find(k, at + v.size())) text.replace(at, k.size(), v);
  }
  // Without an edit the filled text is returned as written. With an edit it is parsed, changed and
  // reserialized, so formatting and key order may differ from the fixture.
  if (!edit) return text;
  auto j = ParseJson(text);
  EXPECT_TRUE(j) << j.error().Message();
  edit(*j);
  return j->dump();
}

std::string realityConfig(std::uint16_t port, const std::string& publicKey, const std::string& shortId,
                          const std::function<void(Json&)>& edit = nullptr) {
  return fixture("tcp-reality.json",
                 {{"@PORT@", std::to_string(port)}, {"@UUID@", kUuid}, {"@PUBLIC_KEY@", publicKey},
                  {"@SHORT_ID@", shortId}},
                 edit);
}
std::string wsTlsConfig(std::uint16_t port, const std::function<void(Json&)>& edit = nullptr) {
  return fixture("ws-tls.json", {{"@PORT@", std::to_string(port)}, {"@UUID@", kUuid}}, edit);
}

// Drops the mux member of the first outbound, so the flows use one connection each instead of
// whatever multiplexing the fixture asks for.
void noMux(Json& j) { j["outbounds"][0].erase("mux"); }
auto fingerprint(const std::string& fp) {
  return [fp](Json& j) {
    noMux(j);
    auto& s = j["outbounds"][0]["streamSettings"];
    // One edit serves both fixtures: REALITY ones keep the fingerprint under realitySettings, and
    // the others under tlsSettings.
    s[s.contains("realitySettings") ? "realitySettings" : "tlsSettings"]["fingerprint"] = fp;
  };
}

InstanceOptions engines(InstanceOptions o = {}) {
  // The test CA lets the TLS client verify v2ray's ws+tls certificate. The factory swaps the
  // instance's secure engines for the hand-written TLS client, so both transports go through it.
  o.caFile = peers->certs->caFile;
  o.secureEngines = proxyengine::Factory();
  return o;
}

Context deadline(Duration d = 60s) { return testpeers::TestDeadline(d); }

bool patternOk(const std::vector<std::uint8_t>& b, std::uint64_t n) { return testpeers::PatternOk(b, n); }

// The order must match the names array in transportName, which is indexed by the enumerator's
// value.
enum class Transport { Reality, RealityMux, WsTls };

class Carried : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers->reality->Ready()) << peers->reality->Why();
    ASSERT_TRUE(peers->wsTls->Ready()) << peers->wsTls->Why();
    // Reality and WsTls strip mux. RealityMux passes no edit, so it keeps the fixture's mux
    // setting as the builder wrote it.
    const std::string cfg =
        GetParam() == Transport::WsTls
            ? wsTlsConfig(peers->wsTls->Port(), noMux)
            : realityConfig(peers->reality->Port(), peers->key.publicKey, kShortId,
                            GetParam() == Transport::Reality ? std::function<void(Json&)>(noMux) : nullptr);
    auto i = Instance::Start(cfg, engines());
    ASSERT_TRUE(i) << i.error().Message();
    inst = *i;
  }
  std::shared_ptr<Instance> inst;
};

TEST_P(Carried, LargeDownloadAndUploadArriveIntact) {
  // 32 MiB down and 16 MiB up. This is large enough to span many TLS records and VLESS frames.
  constexpr std::uint64_t kDown = 32u << 20, kUp = 16u << 20;
  auto c = inst->DialTcp("127.0.0.1", peers->http.Port());
  ASSERT_TRUE(c);
  auto down = HttpExchange(**c, GetRequest(kDown), {}, deadline());
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_EQ(down->status, 200);
  EXPECT_TRUE(patternOk(down->body, kDown));

  std::vector<std::uint8_t> body(kUp);
  // PatternByte(i * 3 + 1) makes an upload that is not the download pattern. A path that echoed or
  // reused download bytes would then give a different hash.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = PatternByte(i * 3 + 1);
  auto u = inst->DialTcp("127.0.0.1", peers->http.Port());
  ASSERT_TRUE(u);
  auto up = HttpExchange(**u, PostRequest(kUp), body, deadline());
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(std::string(up->body.begin(), up->body.end()), Sha256Hex(body.data(), body.size()));

  // The counters include request and response headers on top of the payload, so only a lower bound
  // can be checked.
  EXPECT_GE(inst->CounterValue("outbound>>>proxy>>>traffic>>>uplink"), static_cast<std::int64_t>(kUp));
  EXPECT_GE(inst->CounterValue("outbound>>>proxy>>>traffic>>>downlink"), static_cast<std::int64_t>(kDown));
}

TEST_P(Carried, ManyParallelConnections) {
  // There are 8 threads with 12 connections each, so 96 flows must all succeed.
  constexpr int kThreads = 8, kEach = 12;
  constexpr std::uint64_t kSize = 256 * 1024;
  std::atomic<int> good{0};
  std::mutex mu;
  std::string firstError;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // All of a thread's connections are open at once before any is read.
      std::vector<std::unique_ptr<Conn>> conns;
      for (int i = 0; i < kEach; ++i) {
        auto c = inst->DialTcp("127.0.0.1", peers->http.Port());
        if (c) conns.push_back(std::move(*c));
      }
      for (auto& c : conns) {
        // Each thread asks for a size offset by its index, from 262144 to 262151 bytes. A body
        // that was delivered to the wrong connection then fails the length check in patternOk.
        const std::uint64_t n = kSize + static_cast<std::uint64_t>(t);
        auto r = HttpExchange(*c, GetRequest(n), {}, deadline());
        if (r && patternOk(r->body, n)) {
          ++good;
        } else {
          std::lock_guard lk(mu);
          // Only the first failure is kept, under the mutex, so the final message names one cause
          // rather than many racing ones.
          if (firstError.empty()) firstError = r ? "corrupt body" : r.error().Message();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach) << firstError;
}

std::string transportName(const ::testing::TestParamInfo<Transport>& p) {
  const char* names[] = {"Reality", "RealityMux", "WsTls"};
  // Gives readable test names such as Transports/Carried.RealityMux/0 in place of the enum's
  // numeric value.
  return names[static_cast<int>(p.param)];
}
INSTANTIATE_TEST_SUITE_P(Transports, Carried,
                         ::testing::Values(Transport::Reality, Transport::RealityMux, Transport::WsTls), transportName);

// Each browser shape completes its handshake with both servers: our REALITY server and
// Go's TLS in v2ray.
TEST(RealityFingerprints, EveryShapeCarriesAFlow) {
  ASSERT_TRUE(peers->reality->Ready()) << peers->reality->Why();
  ASSERT_TRUE(peers->wsTls->Ready()) << peers->wsTls->Why();
  // There are six fingerprints and two transports each, so twelve instances. Each carries a 1 MiB
  // download to show that the full handshake and data path work.
  for (const std::string fp : {"ios", "safari", "chrome", "edge", "firefox", "random"}) {
    for (const bool reality : {true, false}) {
      SCOPED_TRACE(fp + (reality ? " over REALITY" : " over WS+TLS"));
      auto inst = Instance::Start(reality ? realityConfig(peers->reality->Port(), peers->key.publicKey, kShortId,
                                                          fingerprint(fp))
                                          : wsTlsConfig(peers->wsTls->Port(), fingerprint(fp)),
                                  engines());
      ASSERT_TRUE(inst) << inst.error().Message();
      auto c = (*inst)->DialTcp("127.0.0.1", peers->http.Port());
      ASSERT_TRUE(c);
      auto r = HttpExchange(**c, GetRequest(1u << 20), {}, deadline());
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(patternOk(r->body, 1u << 20));
    }
  }
}

// A wrong public key or short id reaches the site behind the server name: the flow fails
// with a clear error once the site has answered the spider's request like a browser's,
// and the site sees nothing else (no VLESS request, no proxied session).
TEST(RealityFallback, WrongKeyOrShortIdGetsTheSiteNeverAProxy) {
  ASSERT_TRUE(peers->vless->Ready()) << peers->vless->Why();
  // A private REALITY server is used here so that LinesUntil reads only this test's output, and
  // not the output of the shared server other tests use.
  RealityServer server(peers->key, *peers->certs, {"--forward", std::to_string(peers->vless->Port())});
  ASSERT_TRUE(server.Ready()) << server.Why();
  // A site that hangs up before the spider's request still gives the same verdict.
  RealityServer hangup(peers->key, *peers->certs,
                       {"--forward", std::to_string(peers->vless->Port()), "--hostile", "site-hangup"});
  ASSERT_TRUE(hangup.Ready()) << hangup.Why();
  // The public key of a different, freshly made pair, so it cannot match the server's private key.
  const std::string otherKey = makeKey().publicKey;
  struct Case {
    const char* what;
    RealityServer* server;
    std::string key, shortId;
  } cases[] = {{"public key", &server, otherKey, kShortId},
               {"short id", &server, peers->key.publicKey, "0123abce"},
               {"site hangs up", &hangup, otherKey, kShortId}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto inst = Instance::Start(realityConfig(k.server->Port(), k.key, k.shortId,
                                              [](Json& j) {
                                                // A recognizable spider path, so the site's log can
                                                // show that the request came from the client's
                                                // fallback crawl.
                                                j["outbounds"][0]["streamSettings"]["realitySettings"]["spiderX"] =
                                                    "/news?from=spider";
                                              }),
                                engines());
    ASSERT_TRUE(inst) << inst.error().Message();
    auto c = (*inst)->DialTcp("127.0.0.1", peers->http.Port());
    ASSERT_TRUE(c);
    auto r = HttpExchange(**c, GetRequest(10), {}, deadline(30s));
    // Every case must fail, and the failure must carry both the REALITY fallback error and the
    // generic TLS error, together with the expected message text.
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), proxyengine::ErrRealityFallback)) << r.error().Message();
    EXPECT_TRUE(Is(r.error(), ErrTls)) << r.error().Message();
    EXPECT_NE(r.error().Message().find("TLS: REALITY: ответил настоящий сайт"), std::string::npos)
        << r.error().Message();
    // What the site saw, up to the end of that connection.
    const auto lines = k.server->LinesUntil({"site done", "error"});
    if (k.server == &hangup) {
      // The hanging-up site closes before any request arrives, so "site done" is all it prints.
      EXPECT_EQ(lines, std::vector<std::string>{"site done"});
      continue;
    }
    // It expects exactly three lines: the spider's GET over h2, a browser user agent, and the end
    // of the connection. A fourth line would mean that VLESS or proxied data reached the site.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "site GET /news?from=spider h2");
    EXPECT_EQ(lines[1].rfind("ua Mozilla/5.0 (iPhone;", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "site done");
    EXPECT_EQ(lines.size(), 3u) << lines.back();
  }
}

// Hostile or broken REALITY servers fail their own connection with a clear error; a
// flow to a good server, open all along, completes.
TEST(RealityHostile, EachFailureEndsItsOwnConnectionOnly) {
  ASSERT_TRUE(peers->reality->Ready()) << peers->reality->Why();
  struct Case {
    // These are extra server options. Their last element also names the case in the trace.
    std::vector<std::string> args;
    const char* says;
    const Error* is;
  } cases[] = {
      // A temporary certificate signed with the wrong key is taken for the site's own,
      // and that does not verify.
      {{"--bad-hmac"}, "TLS: сертификат сервера не принят", &proxytls::ErrCertificate},
      {{"--hostile", "alert"}, "TLS: сервер прервал соединение предупреждением: tls: the server sent alert 40",
       &proxytls::ErrPeerAlert},
      {{"--hostile", "oversized"}, "TLS: запись: tls: record too long", &ErrTls},
      {{"--hostile", "stall"}, "не принял соединение за 2 с", &ErrHandshakeTimeout},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args.back());
    // A fresh bad server is started for each case. The shared good server keeps running, and its
    // flow must survive.
    RealityServer bad(peers->key, *peers->certs, k.args);
    ASSERT_TRUE(bad.Ready()) << bad.Why();
    // Flows to port 1 go to the bad server; everything else to the good one.
    auto inst = Instance::Start(realityConfig(peers->reality->Port(), peers->key.publicKey, kShortId,
                                              [&](Json& j) {
                                                noMux(j);
                                                // Copies the first outbound and points the copy at
                                                // the bad server. Inserting it at index 1 keeps the
                                                // original outbound first, so unmatched flows still
                                                // use it.
                                                Json b = j["outbounds"][0];
                                                b["tag"] = "bad";
                                                b["settings"]["vnext"][0]["port"] = bad.Port();
                                                j["outbounds"].insert(j["outbounds"].begin() + 1, b);
                                                // The port-1 rule goes in front of any rules the
                                                // fixture has, so it is matched first.
                                                j["routing"]["rules"].insert(
                                                    j["routing"]["rules"].begin(),
                                                    Json{{"type", "field"}, {"port", "1"}, {"outboundTag", "bad"}});
                                              }),
                                engines({.handshakeTimeout = 2s}));
    ASSERT_TRUE(inst) << inst.error().Message();
    constexpr std::uint64_t kSize = 4u << 20;
    auto good = (*inst)->DialTcp("127.0.0.1", peers->http.Port());
    ASSERT_TRUE(good);
    const std::string req = GetRequest(kSize);
    // The good flow has sent its request and received its first bytes before the bad flow is
    // dialed. It is therefore open and mid-transfer while the bad connection fails.
    ASSERT_TRUE((*good)->Write({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()}, deadline()));
    std::vector<std::uint8_t> all(64 * 1024);
    auto first = (*good)->Read(all, deadline());
    ASSERT_TRUE(first) << first.error().Message();
    all.resize(*first);

    // Port 1 matches only the inserted rule. The HTTP peer never sees this flow.
    auto b = (*inst)->DialTcp("127.0.0.1", 1);
    ASSERT_TRUE(b);
    ASSERT_TRUE((*b)->Write({reinterpret_cast<const std::uint8_t*>("x"), 1}, deadline()));
    std::uint8_t buf[64];
    auto r = (*b)->Read(buf, deadline(20s));
    ASSERT_FALSE(r) << k.says;
    EXPECT_NE(r.error().Message().find(k.says), std::string::npos) << r.error().Message();
    EXPECT_TRUE(Is(r.error(), *k.is)) << r.error().Message();

    // Drains the good flow until the peer closes. Any error here means the bad server's failure
    // reached a connection it should not have touched.
    for (;;) {
      std::uint8_t chunk[65536];
      auto n = (*good)->Read(chunk, deadline());
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      all.insert(all.end(), chunk, chunk + *n);
    }
    const std::string_view text(reinterpret_cast<const char*>(all.data()), all.size());
    // The 4 MiB body starts after the blank line that ends the response headers, and it must be
    // the exact pattern.
    const auto body = text.find("\r\n\r\n");
    ASSERT_NE(body, std::string_view::npos);
    EXPECT_TRUE(patternOk(std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(body + 4), all.end()),
                          kSize));
  }
}

// Settings the TLS client cannot use refuse the configuration, naming the member.
TEST(RealityConfig, SettingsTheClientRefusesRefuseTheConfiguration) {
  auto realityMember = [](const char* key, const char* value) {
    return [=](Json& j) { j["outbounds"][0]["streamSettings"]["realitySettings"][key] = value; };
  };
  struct Case {
    std::string config;
    const char* says;
  } cases[] = {
      {realityConfig(443, "not-a-key", kShortId),
       "outbounds[0].streamSettings.realitySettings: publicKey: reality: publicKey is not a 32-byte base64url key"},
      {realityConfig(443, peers->key.publicKey, "0123abcd00112233ff"),
       "outbounds[0].streamSettings.realitySettings: shortId:"},
      {realityConfig(443, peers->key.publicKey, "zz"), "outbounds[0].streamSettings.realitySettings: shortId:"},
      {realityConfig(443, peers->key.publicKey, kShortId, realityMember("fingerprint", "netscape")),
       "outbounds[0].streamSettings.realitySettings: fingerprint: неизвестный отпечаток \"netscape\""},
      {wsTlsConfig(443, fingerprint("netscape")),
       "outbounds[0].streamSettings.tlsSettings: fingerprint: неизвестный отпечаток \"netscape\""},
  };
  for (const Case& k : cases) {
    auto inst = Instance::Start(k.config, engines());
    ASSERT_FALSE(inst) << k.says;
    EXPECT_TRUE(Is(inst.error(), ErrBadConfig)) << inst.error().Message();
    EXPECT_NE(inst.error().Message().find(k.says), std::string::npos) << inst.error().Message();
  }
}

// The connectivity probe as the dialer runs it: the check request through DialTcp, the
// answer's first line read under the probe's own time limit.
Status probe(Instance& inst, std::uint16_t port, Duration limit) {
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  auto c = inst.DialTcp("127.0.0.1", port);
  // Dial errors are wrapped but not timed, because the limit applies to the exchange after the
  // dial.
  if (!c) return Fail(Wrap(c.error(), "probe"));
  const std::string req =
      "GET /generate_204 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ruvo-probe\r\nConnection: close\r\n\r\n";
  if (auto st = (*c)->Write({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()}, ctx); !st)
    return Fail(Wrap(st.error(), "probe: запись"));
  std::string line;
  // Reads until the status line's CRLF arrives or the peer closes. A reply that ends early leaves
  // only what was read for the check below.
  while (line.find("\r\n") == std::string::npos) {
    std::uint8_t buf[512];
    auto n = (*c)->Read(buf, ctx);
    if (!n) {
      cancel();
      // When the context has expired, the error says the probe ran out of time; any other read
      // error is reported as a read failure. The test below matches the timeout wording.
      return Fail(ctx.Err() ? Wrap(n.error(), "probe: нет ответа за отведённое время")
                            : Wrap(n.error(), "probe: чтение"));
    }
    if (*n == 0) break;
    line.append(reinterpret_cast<const char*>(buf), *n);
  }
  line = line.substr(0, line.find("\r\n"));
  cancel();
  // A status line is accepted only if it starts with "HTTP/1." and contains " 204". Anything else,
  // including an empty line from an early close, fails with the line quoted.
  if (line.size() <= 6 || line.rfind("HTTP/1.", 0) != 0 || line.find(" 204") == std::string::npos)
    return Fail(Errorf("probe: неожиданный ответ: {}", line));
  return Ok();
}

TEST(RealityProbe, BuilderShapedConfigurationsCarryTheCheck) {
  ASSERT_TRUE(peers->reality->Ready()) << peers->reality->Why();
  ASSERT_TRUE(peers->wsTls->Ready()) << peers->wsTls->Why();
  const std::pair<const char*, std::string> configs[] = {
      {"tcp-reality", realityConfig(peers->reality->Port(), peers->key.publicKey, kShortId)},
      {"ws-tls", wsTlsConfig(peers->wsTls->Port())}};
  // Each fixture is used unchanged, mux included, to show that what the builder writes passes the
  // check.
  for (const auto& [name, cfg] : configs) {
    SCOPED_TRACE(name);
    auto inst = Instance::Start(cfg, engines());
    ASSERT_TRUE(inst) << inst.error().Message();
    auto st = probe(**inst, peers->http.Port(), 10s);
    EXPECT_TRUE(st) << st.error().Message();
  }
  // A server that never answers fails the probe at the probe's own limit, well before
  // the core's handshake limit would end the flow.
  RealityServer stalled(peers->key, *peers->certs, {"--hostile", "stall"});
  ASSERT_TRUE(stalled.Ready()) << stalled.Why();
  auto inst = Instance::Start(realityConfig(stalled.Port(), peers->key.publicKey, kShortId),
                              engines({.handshakeTimeout = 60s}));
  ASSERT_TRUE(inst) << inst.error().Message();
  auto st = probe(**inst, peers->http.Port(), 1s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("probe: нет ответа за отведённое время"), std::string::npos)
      << st.error().Message();
}

// The ClientHello a builder-shaped configuration puts on the wire, read by a bare
// listener and parsed here: the fingerprint's cipher suites (not OpenSSL's), the server
// name, and the ALPN the configuration asks for ("http/1.1" for ws-tls, the browser's
// own list for REALITY, whose session id carries the 32-byte note).
struct SeenHello {
  // Cipher suites are kept in wire order. Values whose two low nibbles are both 0xa (the GREASE
  // pattern) are skipped, so the list matches the profile with its GREASE slot removed.
  std::vector<std::uint16_t> suites;  // GREASE values left out
  std::vector<std::string> alpn;
  std::string serverName;
  std::size_t sessionIdSize = 0;
};

std::optional<SeenHello> parseHello(const std::vector<std::uint8_t>& rec) {
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(rec[at] << 8 | rec[at + 1]); };
  // The record needs at least its 5-byte header, the 4-byte handshake header, the 2-byte version
  // and the 32-byte random. Its content type must be 22 (handshake) and its handshake type 1
  // (ClientHello).
  if (rec.size() < 5 + 4 + 2 + 32 + 1 || rec[0] != 22 || rec[5] != 1) return std::nullopt;
  SeenHello h;
  std::size_t p = 5 + 4 + 2 + 32;
  h.sessionIdSize = rec[p];
  // Skips the session id by the length just read. For example, a 32-byte id moves p from 43 to 76.
  p += 1 + rec[p];
  const std::size_t suitesEnd = p + 2 + u16(p);
  for (p += 2; p < suitesEnd; p += 2)
    if ((u16(p) & 0x0f0f) != 0x0a0a) h.suites.push_back(u16(p));
  // Compression methods are a one-byte count followed by that many bytes. They are skipped unread.
  p += 1 + rec[p];  // compression methods
  const std::size_t extEnd = p + 2 + u16(p);
  for (p += 2; p + 4 <= extEnd && extEnd <= rec.size();) {
    const std::uint16_t type = u16(p), len = u16(p + 2);
    const std::size_t body = p + 4;
    // The server_name body is a 2-byte list length, a 1-byte name type and the 2-byte name length
    // at body+3. The name itself starts at body+5, and only the first entry is read.
    if (type == 0) h.serverName.assign(rec.begin() + static_cast<std::ptrdiff_t>(body + 5),
                                       rec.begin() + static_cast<std::ptrdiff_t>(body + 5 + u16(body + 3)));
    if (type == 16) {
      // The ALPN body is a 2-byte list length followed by length-prefixed protocol names. For
      // example, 02 'h' '2' gives "h2" and moves q by 3.
      for (std::size_t q = body + 2; q < body + len; q += 1 + rec[q])
        h.alpn.emplace_back(rec.begin() + static_cast<std::ptrdiff_t>(q + 1),
                            rec.begin() + static_cast<std::ptrdiff_t>(q + 1 + rec[q]));
    }
    p = body + len;
  }
  return h;
}

// The first TLS record of the first connection to a fresh loopback listener.
std::vector<std::uint8_t> firstRecord(const std::function<void(std::uint16_t)>& connect) {
  // The listener never answers. It only captures the first bytes a client sends and then hangs up.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 4);
  socklen_t al = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al);
  std::vector<std::uint8_t> rec;
  std::thread server([&] {
    pollfd pl{lfd, POLLIN, 0};
    // It waits up to 10 s for the connection. If none arrives, the record stays empty and the
    // caller's parse fails.
    if (::poll(&pl, 1, 10000) <= 0) return;
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t buf[4096];
    // Keeps reading until the whole first record is in. The length is bytes 3 and 4 of the header:
    // for example, 0x02 0x00 means 512, so reading stops once 517 bytes have arrived.
    while (rec.size() < 5 || rec.size() < 5u + (rec[3] << 8 | rec[4])) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      rec.insert(rec.end(), buf, buf + n);
    }
    ::close(fd);
  });
  // `connect` runs on the test thread while the listener thread waits. Joining after it returns
  // makes `rec` final before it is read.
  connect(ntohs(a.sin_port));
  server.join();
  ::close(lfd);
  return rec;
}

TEST(RealityWire, ConfigurationsSendTheBrowserHello) {
  for (const std::string fp : {"ios", "chrome", "firefox"}) {
    for (const bool reality : {true, false}) {
      SCOPED_TRACE(fp + (reality ? " over REALITY" : " over WS+TLS"));
      const auto rec = firstRecord([&](std::uint16_t port) {
        auto inst = Instance::Start(reality ? realityConfig(port, peers->key.publicKey, kShortId, fingerprint(fp))
                                            : wsTlsConfig(port, fingerprint(fp)),
                                    engines({.handshakeTimeout = 2s}));
        ASSERT_TRUE(inst) << inst.error().Message();
        // The destination does not matter, since the listener stands in for the proxy server and
        // never gets past the ClientHello.
        auto c = (*inst)->DialTcp("127.0.0.1", 80);
        ASSERT_TRUE(c);
        std::uint8_t buf[16];
        (void)(*c)->Read(buf, deadline(10s));  // ends when the listener hangs up
      });
      const auto hello = parseHello(rec);
      ASSERT_TRUE(hello) << rec.size();
      std::vector<std::uint16_t> want;
      // The expected suites are the profile's own list minus its GREASE slot, not OpenSSL's
      // defaults.
      for (std::uint16_t s : proxytls::FindProfile(fp)->cipherSuites)
        if (s != proxytls::kGreaseSlot) want.push_back(s);
      EXPECT_EQ(hello->suites, want);
      // REALITY sends the site's name, while ws+tls sends the name its fixture configures for the
      // v2ray certificate.
      EXPECT_EQ(hello->serverName, reality ? kSite : "vless.test");
      const std::vector<std::string> alpn =
          reality ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"};
      EXPECT_EQ(hello->alpn, alpn);
      // A 32-byte session id is expected on both transports. REALITY carries its note in it, and
      // the ws+tls hello is shaped like a browser's too.
      EXPECT_EQ(hello->sessionIdSize, 32u);
    }
  }
}

}  // namespace
}  // namespace ruvo::proxycore
