// The vision flow through an Instance against our own vision server (vision_server.py,
// written apart from the client), on loopback:
//
//   test ──inner TLS 1.3 / 1.2 / plain──► Instance ──VLESS+vision over TLS──► vision_server.py
//                                                                              │
//                                                          vision_target.py ◄──┘
//
// The inner connection is a real one (OpenSSL here, Python's ssl at the target), the
// transfers are checksummed both ways, and the server reports for every connection
// whether each direction switched to direct copy. Servers that break the padding fail
// their own connection only. The outer channel is TLS through OpenSSL's engine, TLS
// through the hand-written client (picked by a browser fingerprint), or REALITY through
// the hand-written client, each leaving the channel its own way.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <fstream>
#include <map>
#include <sstream>

#include "core/base64.h"
#include "core/json.h"
#include "proxycore/instance.h"
#include "proxycore/vision.h"
#include "proxycore/peers.h"
#include "proxyengine/engine.h"
#include "support/command.h"
#include "support/tempdir.h"
#include "support/test_ca.h"
#include "support/wait.h"

#ifndef RUVO_VISION_SERVER
#error "RUVO_VISION_SERVER names the test server"
#endif

namespace ruvo::proxycore {
namespace {

// The user id that each vision server is started with and that each outbound sends.
constexpr const char* kUuid = "6f3c1e2a-9b7d-4c1e-8a2f-0d9e8b7c6a51";
// Given to the REALITY servers and to the REALITY client settings alike.
constexpr const char* kShortId = "5eed0123";

// The outer channel.
enum class Outer { OpenSsl, Handwritten, Reality };

// A Python peer that writes its port to a file once it listens.
struct PyPeer {
  std::unique_ptr<testing::Process> proc;
  std::uint16_t port = 0;
  std::string why;

  // Starts the script, then waits up to 20 s for it to write its port into readyFile. On any
  // failure port stays 0 and why holds the reason, for the callers' checks. args[1] is the script
  // path, used to name the peer.
  PyPeer(const std::string& readyFile, std::vector<std::string> args) {
    proc = std::make_unique<testing::Process>(args);
    if (!proc->Started()) {
      why = proc->Error();
      return;
    }
    if (!testing::WaitForFile(readyFile, std::chrono::seconds(20))) {
      why = "no port from " + args[1] + ": " + proc->ReadLine(std::chrono::seconds(1)).value_or("");
      return;
    }
    std::ifstream f(readyFile);
    int p = 0;
    f >> p;
    port = static_cast<std::uint16_t>(p);
  }
};

struct VisionServer {
  // The directory the server writes one conn-N.json into for each connection it finishes.
  std::string reports;
  std::unique_ptr<PyPeer> peer;
  int conns = 0;  // connections made to it so far, in order

  // The server's description of its connection `n` (from 1), once it has ended.
  std::optional<nlohmann::json> Report(int n) const {
    // Missing after 20 s gives nullopt. Parsing runs without exceptions, so a bad file yields a
    // discarded value that fails the callers' is_object check instead of throwing.
    const std::string path = fmt::format("{}/conn-{}.json", reports, n);
    if (!testing::WaitForFile(path, std::chrono::seconds(20))) return std::nullopt;
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return nlohmann::json::parse(ss.str(), nullptr, false);
  }
};

// Every peer the tests share, made once per run by VisionEnv.
struct Peers {
  testing::TempDir dir;
  std::optional<testing::TestCertificates> certs;
  std::string realityPrivateHex, realityPublicKey;
  std::map<std::string, std::unique_ptr<PyPeer>> targets;  // "tls13", "tls12", "plain", "tls13b"
  testpeers::UdpEcho echo;
  // "normal" and the hostile modes, each with a TLS outer and with a REALITY one ("r:" first).
  std::map<std::string, std::unique_ptr<VisionServer>> servers;

  // REALITY servers are keyed with "r:" in front. at throws on a mode that was never started.
  VisionServer& Server(Outer o, const std::string& mode) { return *servers.at((o == Outer::Reality ? "r:" : "") + mode); }
};
// Created in VisionEnv::SetUp before any test runs, and deleted in TearDown.
Peers* peers = nullptr;

// Makes a fresh X25519 pair. The private half goes out as lowercase hex for the servers' --reality
// argument, and the public half as base64url for the client's publicKey.
void makeRealityKey(std::string& privateHex, std::string& publicKey) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  std::uint8_t priv[32], pub[32];
  std::size_t n = 32, m = 32;
  EVP_PKEY_get_raw_private_key(k, priv, &n);
  EVP_PKEY_get_raw_public_key(k, pub, &m);
  EVP_PKEY_free(k);
  for (std::uint8_t b : priv) privateHex += fmt::format("{:02x}", b);
  publicKey = Base64URLEncode(std::string_view(reinterpret_cast<const char*>(pub), 32));
}

// The directory of the vision server script, up to its last '/'. vision_target.py is looked for
// there too.
const std::string kScriptDir = std::string(RUVO_VISION_SERVER).substr(0, std::string(RUVO_VISION_SERVER).rfind('/'));

class VisionEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    peers = new Peers;
    std::string why;
    peers->certs = testing::MakeTestCertificates(peers->dir.path(), {"127.0.0.1"}, {"vision.test"}, &why);
    ASSERT_TRUE(peers->certs) << why;
    const auto& c = *peers->certs;
    // tls13b is set up like tls13 but listens on its own port. A routing rule by port can then
    // send flows to it through a hostile server while tls13 stays on the normal one. Any target
    // that gives no port stops the setup with a failure.
    const std::vector<std::pair<std::string, std::vector<std::string>>> targets = {
        {"tls13", {}}, {"tls13b", {}}, {"tls12", {"--tls12"}}, {"plain", {"--plain"}}};
    for (const auto& [name, extra] : targets) {
      const std::string ready = fmt::format("{}/target-{}.port", peers->dir.path(), name);
      std::vector<std::string> args = {"/usr/bin/python3", kScriptDir + "/vision_target.py", "--cert", c.certFile,
                                       "--key",   c.keyFile,                       "--ready", ready};
      args.insert(args.end(), extra.begin(), extra.end());
      peers->targets[name] = std::make_unique<PyPeer>(ready, args);
      ASSERT_NE(peers->targets[name]->port, 0) << name << ": " << peers->targets[name]->why;
    }
    makeRealityKey(peers->realityPrivateHex, peers->realityPublicKey);
    // Ten vision servers: each of the five modes with a TLS outer and with a REALITY one. Each has
    // its own report directory and ready file, so their connection numbers never mix.
    for (const bool reality : {false, true}) {
      for (const std::string mode : {"normal", "bad-command", "bad-length", "no-uuid", "truncated"}) {
        const std::string name = (reality ? "r:" : "") + mode;
        const std::string file = (reality ? "reality-" : "") + mode;
        auto s = std::make_unique<VisionServer>();
        s->reports = fmt::format("{}/reports-{}", peers->dir.path(), file);
        std::filesystem::create_directory(s->reports);
        const std::string ready = fmt::format("{}/server-{}.port", peers->dir.path(), file);
        std::vector<std::string> args = {"/usr/bin/python3", RUVO_VISION_SERVER, "--cert",    c.certFile, "--key",
                                         c.keyFile, "--uuid",           kUuid,       "--ready",  ready,
                                         "--reports", s->reports,       "--mode",    mode};
        if (reality) args.insert(args.end(), {"--reality", peers->realityPrivateHex, kShortId});
        s->peer = std::make_unique<PyPeer>(ready, args);
        ASSERT_NE(s->peer->port, 0) << name << ": " << s->peer->why;
        peers->servers[name] = std::move(s);
      }
    }
  }
  void TearDown() override { delete peers; }
};
// Registered during static initialization, so gtest runs SetUp before the first test and TearDown
// after the last; gtest owns the object.
const auto* env = ::testing::AddGlobalTestEnvironment(new VisionEnv);

std::string visionOutbound(const std::string& tag, std::uint16_t port, Outer outer) {
  // The JSON differs by outer. REALITY carries the public key and short id. OpenSSL's engine gets
  // TLS with only the server name, and the hand-written client gets the same plus a chrome
  // fingerprint. Doubled braces are literal braces for fmt.
  const std::string security =
      outer == Outer::Reality
          ? fmt::format(R"("security": "reality", "realitySettings": {{"serverName": "www.vision.test",
                "fingerprint": "chrome", "publicKey": "{}", "shortId": "{}", "spiderX": "/"}})",
                        peers->realityPublicKey, kShortId)
          : fmt::format(R"("security": "tls", "tlsSettings": {{"serverName": "vision.test"{}}})",
                        outer == Outer::Handwritten ? R"(, "fingerprint": "chrome")" : "");
  return fmt::format(R"({{"tag": "{}", "protocol": "vless",
      "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {},
                              "users": [{{"id": "{}", "encryption": "none", "flow": "xtls-rprx-vision"}}]}}]}},
      "streamSettings": {{"network": "tcp", {}}}}})",
                     tag, port, kUuid, security);
}

// One instance: "proxy" through the normal server, and "bad" through `bad` for flows to
// `badPort`.
std::shared_ptr<Instance> startInstance(Outer outer, const std::string& bad = "", std::uint16_t badPort = 0) {
  std::string outbounds = visionOutbound("proxy", peers->Server(outer, "normal").peer->port, outer);
  std::string rules = "[]";
  if (!bad.empty()) {
    outbounds += ", " + visionOutbound("bad", peers->Server(outer, bad).peer->port, outer);
    rules = fmt::format(R"([{{"type": "field", "port": "{}", "outboundTag": "bad"}}])", badPort);
  }
  // The stats block and the uplink/downlink policy give each outbound the traffic counters that
  // the first flow test reads.
  const std::string json = fmt::format(
      R"({{"log": {{"loglevel": "warning", "access": "none", "dnsLog": false}}, "stats": {{}},
          "policy": {{"system": {{"statsOutboundUplink": true, "statsOutboundDownlink": true}}}},
          "outbounds": [{}, {{"tag": "direct", "protocol": "freedom"}}],
          "routing": {{"domainStrategy": "AsIs", "rules": {}}}}})",
      outbounds, rules);
  InstanceOptions o;
  o.caFile = peers->certs->caFile;
  o.handshakeTimeout = 20s;
  o.responseTimeout = 20s;
  // The OpenSsl case leaves secureEngines unset.
  if (outer != Outer::OpenSsl) o.secureEngines = proxyengine::Factory();
  auto i = Instance::Start(json, o);
  // On failure the error is reported and nullptr is returned for the caller's ASSERT.
  EXPECT_TRUE(i) << i.error().Message();
  return i ? *i : nullptr;
}

// Bounds each read and write of a test, by 60 s unless another duration is given.
Context deadline(Duration d = 60s) { return testpeers::TestDeadline(d); }

std::array<std::uint8_t, 32> sha256(const std::vector<std::uint8_t>& b) {
  std::array<std::uint8_t, 32> d{};
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// The test's end of the inner connection: OpenSSL on memory BIOs over a Conn of the
// instance, or the bytes as they are.
class Inner {
 public:
  // Without tls, Inner passes bytes straight through the Conn. With tls, the client checks the
  // target's certificate against the test CA and for host vision.test, and sends that name as SNI.
  Inner(Conn& c, bool tls) : c_(c), ctx_(deadline()) {
    if (!tls) return;
    sctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(sctx_, peers->certs->caFile.c_str(), nullptr);
    ssl_ = SSL_new(sctx_);
    rb_ = BIO_new(BIO_s_mem());
    wb_ = BIO_new(BIO_s_mem());
    // An empty read BIO reports retry instead of end of file. OpenSSL then returns WANT_READ, and
    // the loops below fill the BIO from the Conn.
    BIO_set_mem_eof_return(rb_, -1);
    SSL_set_bio(ssl_, rb_, wb_);
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    SSL_set1_host(ssl_, "vision.test");
    SSL_set_tlsext_host_name(ssl_, "vision.test");
    SSL_set_connect_state(ssl_);
  }
  ~Inner() {
    if (ssl_) SSL_free(ssl_);
    if (sctx_) SSL_CTX_free(sctx_);
  }

  // Each pass flushes what OpenSSL wrote before looking at the result, so the last flight goes out
  // even when the handshake reports done. WANT_READ means more bytes are needed from the Conn; any
  // other error ends the handshake.
  Status Handshake() {
    if (!ssl_) return Ok();
    for (;;) {
      const int r = SSL_do_handshake(ssl_);
      if (auto st = flush(); !st) return st;
      if (r == 1) return Ok();
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return Fail(Errorf("inner TLS handshake: {}", sslErr()));
      if (auto st = fill(); !st) return st;
    }
  }
  std::string Version() const { return ssl_ ? SSL_get_version(ssl_) : "plain"; }

  Status Write(std::span<const std::uint8_t> d) {
    if (!ssl_) return c_.Write(d, ctx_);
    while (!d.empty()) {
      // Writes at most 16384 bytes, one TLS record's worth of plaintext, per SSL_write, and
      // flushes each at once.
      const int n = SSL_write(ssl_, d.data(), static_cast<int>(std::min<std::size_t>(d.size(), 16384)));
      if (n <= 0) return Fail(Errorf("inner TLS write: {}", sslErr()));
      d = d.subspan(static_cast<std::size_t>(n));
      if (auto st = flush(); !st) return st;
    }
    return Ok();
  }
  // Exactly n bytes.
  Result<std::vector<std::uint8_t>> Read(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
      if (!ssl_) {
        auto r = c_.Read(std::span(out).subspan(got), ctx_);
        if (!r) return Fail(r.error());
        if (*r == 0) return Fail(Errorf("the connection ended after {} of {} bytes", got, n));
        got += *r;
        continue;
      }
      const int r = SSL_read(ssl_, out.data() + got, static_cast<int>(std::min<std::size_t>(n - got, 1 << 20)));
      if (r > 0) {
        got += static_cast<std::size_t>(r);
        continue;
      }
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return Fail(Errorf("inner TLS read: {}", sslErr()));
      if (auto st = flush(); !st) return Fail(st.error());
      if (auto st = fill(); !st) return Fail(st.error());
    }
    return out;
  }

 private:
  // Takes the oldest queued OpenSSL error and clears the rest, so a later message does not pick up
  // a stale one.
  static std::string sslErr() {
    char buf[256] = "";
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    return buf;
  }
  // Sends and empties whatever OpenSSL wrote to the write BIO. When nothing is buffered it does
  // nothing.
  Status flush() {
    char* p = nullptr;
    const long n = BIO_get_mem_data(wb_, &p);
    if (n <= 0) return Ok();
    std::vector<std::uint8_t> b(p, p + n);
    (void)BIO_reset(wb_);
    return c_.Write(b, ctx_);
  }
  // Does one Conn read of up to 64 KiB into the read BIO. A read of 0 bytes means the peer ended
  // the connection.
  Status fill() {
    std::uint8_t buf[65536];
    auto r = c_.Read(buf, ctx_);
    if (!r) return Fail(r.error());
    if (*r == 0) return Fail(Errorf("the connection ended"));
    BIO_write(rb_, buf, static_cast<int>(*r));
    return Ok();
  }
  Conn& c_;
  Context ctx_;
  SSL_CTX* sctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rb_ = nullptr;
  BIO* wb_ = nullptr;
};

std::vector<std::uint8_t> randomBytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// The target's exchange: counts, the upload; back its digest, the download, its digest.
Status exchange(Inner& in, std::size_t up, std::size_t down) {
  // The 16-byte header holds up, then down, each as a big-endian 64-bit count. For up = 1024,
  // head[6] is 0x04 and head[0] to head[5] and head[7] are 0.
  std::vector<std::uint8_t> head(16);
  for (int i = 0; i < 8; ++i) {
    head[7 - i] = static_cast<std::uint8_t>(std::uint64_t{up} >> (8 * i));
    head[15 - i] = static_cast<std::uint8_t>(std::uint64_t{down} >> (8 * i));
  }
  const auto body = randomBytes(up);
  if (auto st = in.Write(head); !st) return st;
  if (auto st = in.Write(body); !st) return st;
  // The target answers with the upload's SHA-256 first, so a changed upload is caught before any
  // download is read.
  auto upDigest = in.Read(32);
  if (!upDigest) return Fail(upDigest.error());
  const auto want = sha256(body);
  if (!std::equal(want.begin(), want.end(), upDigest->begin())) return Fail(Errorf("the upload arrived changed"));
  // The download and its digest come in one read of down + 32 bytes; the last 32 are the digest.
  auto got = in.Read(down + 32);
  if (!got) return Fail(got.error());
  const std::vector<std::uint8_t> data(got->begin(), got->end() - 32);
  const auto d = sha256(data);
  if (!std::equal(d.begin(), d.end(), got->end() - 32)) return Fail(Errorf("the download arrived changed"));
  return Ok();
}

class VisionFlow : public ::testing::TestWithParam<Outer> {};

TEST_P(VisionFlow, InnerConnectionsArriveIntactAndSwitchToDirectCopyOnTls13Only) {
  struct Case {
    const char* target;
    bool tls;
    std::size_t up, down;
    bool direct;
  } cases[] = {
      {"tls13", true, 8u << 20, 16u << 20, true},
      {"tls12", true, 1u << 20, 2u << 20, false},
      {"plain", false, 1u << 20, 2u << 20, false},
  };
  // Only the TLS 1.3 inner connection should switch, and then in both directions. TLS 1.2 and
  // plain stay framed, with no raw bytes.
  auto inst = startInstance(GetParam());
  ASSERT_TRUE(inst);
  VisionServer& server = peers->Server(GetParam(), "normal");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto conn = inst->DialTcp("127.0.0.1", peers->targets.at(c.target)->port);
    ASSERT_TRUE(conn);
    // The server numbers connections in the order they reach it. conns is counted here for each
    // dial, one at a time, so n names this connection's report.
    const int n = ++server.conns;
    {
      // The scope ends Inner, and with it the SSL objects, before the connection is closed.
      Inner in(**conn, c.tls);
      auto st = in.Handshake();
      ASSERT_TRUE(st) << st.error().Message();
      st = exchange(in, c.up, c.down);
      ASSERT_TRUE(st) << st.error().Message() << " (inner " << in.Version() << ")";
    }
    (*conn)->Close();
    auto r = server.Report(n);
    ASSERT_TRUE(r && r->is_object()) << "no report for connection " << n;
    EXPECT_TRUE((*r)["error"].is_null()) << r->dump();
    EXPECT_EQ((*r)["flow"], "xtls-rprx-vision");
    EXPECT_EQ((*r)["uplinkDirect"], c.direct) << r->dump();
    EXPECT_EQ((*r)["downlinkDirect"], c.direct) << r->dump();
    if (c.direct) {
      // After the switch the bulk of the data went raw over the connection.
      EXPECT_GE((*r)["upRaw"].get<std::size_t>(), c.up) << r->dump();
      EXPECT_GE((*r)["downRaw"].get<std::size_t>(), c.down) << r->dump();
    } else {
      EXPECT_EQ((*r)["upRaw"], 0) << r->dump();
      EXPECT_EQ((*r)["downRaw"], 0) << r->dump();
    }
  }
  // 8 + 1 + 1 MiB went up and 16 + 2 + 2 MiB came down through "proxy". The totals are checked
  // only as lower bounds.
  EXPECT_GE(inst->CounterValue("outbound>>>proxy>>>traffic>>>uplink"), static_cast<std::int64_t>(10u << 20));
  EXPECT_GE(inst->CounterValue("outbound>>>proxy>>>traffic>>>downlink"), static_cast<std::int64_t>(20u << 20));
}

TEST_P(VisionFlow, ManyParallelFlowsEachSwitch) {
  auto inst = startInstance(GetParam());
  ASSERT_TRUE(inst);
  constexpr int kFlows = 12;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  std::mutex mu;
  std::vector<std::string> errs;
  for (int i = 0; i < kFlows; ++i) {
    // All flows go to the TLS 1.3 target, so every one should switch. Each asks for a different
    // download size, 512 KiB + i. A flow that cannot dial returns without a message and shows up
    // only in ok.
    ts.emplace_back([&, i] {
      auto conn = inst->DialTcp("127.0.0.1", peers->targets.at("tls13")->port);
      if (!conn) return;
      Inner in(**conn, true);
      Status st = in.Handshake();
      if (st) st = exchange(in, 256u << 10, (512u << 10) + static_cast<std::size_t>(i));
      if (st) {
        ++ok;
      } else {
        std::lock_guard lk(mu);
        errs.push_back(st.error().Message());
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kFlows) << (errs.empty() ? "" : errs.front());
  VisionServer& server = peers->Server(GetParam(), "normal");
  // The flows reach the server in no fixed order, but the next twelve numbers after conns are all
  // theirs. Each report is therefore checked without knowing which flow it was.
  const int first = server.conns + 1;
  server.conns += kFlows;
  for (int n = first; n <= server.conns; ++n) {
    auto r = server.Report(n);
    ASSERT_TRUE(r && r->is_object());
    EXPECT_TRUE((*r)["uplinkDirect"].get<bool>() && (*r)["downlinkDirect"].get<bool>()) << r->dump();
  }
}

TEST_P(VisionFlow, ABrokenPaddingFailsThatConnectionAlone) {
  struct Case {
    const char* mode;
    const char* says;
  } cases[] = {
      {"bad-command", "неизвестная команда"},
      {"bad-length", "слишком длинный"},
      {"no-uuid", "идентификатора пользователя"},
      {"truncated", "посреди кадра"},
  };
  const std::uint16_t badPort = peers->targets.at("tls13b")->port;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each mode gets its own instance, whose "bad" outbound reaches the hostile server for flows
    // to tls13b's port.
    auto inst = startInstance(GetParam(), c.mode, badPort);
    ASSERT_TRUE(inst);
    // A healthy flow of the same instance, open across the failure.
    auto good = inst->DialTcp("127.0.0.1", peers->targets.at("tls13")->port);
    ASSERT_TRUE(good);
    ++peers->Server(GetParam(), "normal").conns;
    Inner gin(**good, true);
    ASSERT_TRUE(gin.Handshake());

    auto bad = inst->DialTcp("127.0.0.1", badPort);
    ASSERT_TRUE(bad);
    Inner bin(**bad, true);
    // Content is passed on as it arrives, so the inner handshake may finish before a cut
    // frame is found cut: the flow fails by the exchange at the latest.
    auto st = bin.Handshake();
    if (st) st = exchange(bin, 1024, 1024);
    ASSERT_FALSE(st) << "the hostile server's flow must fail";
    // The failure must reach the inner connection as ErrBadPadding and carry the mode's substring.
    EXPECT_NE(st.error().Message().find(c.says), std::string::npos) << st.error().Message();
    EXPECT_TRUE(Is(st.error(), vision::ErrBadPadding)) << st.error().Message();

    // The healthy flow must still work after the other one failed.
    st = exchange(gin, 64u << 10, 128u << 10);
    EXPECT_TRUE(st) << st.error().Message();
  }
}

// UDP of a vision user goes as plain VLESS UDP: vision servers refuse UDP under the flow.
TEST_P(VisionFlow, UdpOfAVisionUserGoesWithoutTheFlow) {
  auto inst = startInstance(GetParam());
  ASSERT_TRUE(inst);
  Link link;
  // Each datagram, of 1, 700 and 1400 bytes, must come back from the echo peer unchanged.
  ASSERT_TRUE(inst->Dispatch({"127.0.0.1", peers->echo.Port(), Network::Udp}, link));
  for (std::size_t size : {1u, 700u, 1400u}) {
    Bytes d(size, static_cast<std::uint8_t>(size));
    ASSERT_TRUE(link.up->Write(d));
    auto back = link.down->ReadChunk(deadline(10s));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, d);
  }
  // Ends the link, after which the server's report on the connection can appear.
  link.Cancel(Error::New("done"));
  VisionServer& server = peers->Server(GetParam(), "normal");
  auto r = server.Report(++server.conns);
  ASSERT_TRUE(r && r->is_object());
  // The report must show the command checked here and an empty flow.
  EXPECT_EQ((*r)["command"], 2) << r->dump();
  EXPECT_EQ((*r)["flow"], "") << r->dump();
}

std::string outerName(const ::testing::TestParamInfo<Outer>& info) {
  // The names follow the order of the Outer enumerators, so a new enumerator needs a name here.
  const char* names[] = {"OpenSsl", "Handwritten", "Reality"};
  return names[static_cast<int>(info.param)];
}
// Each VisionFlow test runs once for each outer channel.
INSTANTIATE_TEST_SUITE_P(Outer, VisionFlow, ::testing::Values(Outer::OpenSsl, Outer::Handwritten, Outer::Reality),
                         outerName);

}  // namespace
}  // namespace ruvo::proxycore
