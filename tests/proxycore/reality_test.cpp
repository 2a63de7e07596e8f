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
#include <openssl/evp.h>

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
#include "support/tempdir.h"
#include "support/test_ca.h"

namespace ruvo::proxycore {
namespace {

using namespace testpeers;

constexpr const char* kUuid = "6f3c1e2a-9b7d-4c1e-8a2f-0d9e8b7c6a51";
constexpr const char* kSite = "www.reality.test";
constexpr const char* kShortId = "0123abcd";

struct RealityKey {
  std::string privateHex, publicKey;  // the server's and the client's forms
};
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
  RealityServer(const RealityKey& key, const testing::TestCertificates& certs, std::vector<std::string> extra) {
    std::vector<std::string> args = {"/usr/bin/python3", RUVO_REALITY_SERVER, key.privateHex, kShortId, kSite,
                                     certs.certFile, certs.keyFile};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<testing::Process>(args);
    const auto line = proc_->ReadLine(std::chrono::seconds(20));
    if (line && line->rfind("ready ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line->substr(6)));
    else why_ = line.value_or("no line");
  }
  bool Ready() const { return port_ != 0; }
  const std::string& Why() const { return why_; }
  std::uint16_t Port() const { return port_; }
  // The lines it prints up to and including the first that starts with one of `ends`.
  std::vector<std::string> LinesUntil(std::initializer_list<std::string_view> ends) {
    std::vector<std::string> out;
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
    for (auto at = text.find(k); at != std::string::npos; at = text.find(k, at + v.size())) text.replace(at, k.size(), v);
  }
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

void noMux(Json& j) { j["outbounds"][0].erase("mux"); }
auto fingerprint(const std::string& fp) {
  return [fp](Json& j) {
    noMux(j);
    auto& s = j["outbounds"][0]["streamSettings"];
    s[s.contains("realitySettings") ? "realitySettings" : "tlsSettings"]["fingerprint"] = fp;
  };
}

InstanceOptions engines(InstanceOptions o = {}) {
  o.caFile = peers->certs->caFile;
  o.secureEngines = proxyengine::Factory();
  return o;
}

Context deadline(Duration d = 60s) {
  static std::mutex mu;
  static std::vector<CancelFunc> keep;
  auto [ctx, cancel] = WithTimeout(Background(), d);
  std::lock_guard lk(mu);
  keep.push_back(cancel);
  return ctx;
}

bool patternOk(const std::vector<std::uint8_t>& b, std::uint64_t n) {
  if (b.size() != n) return false;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (b[i] != PatternByte(i)) return false;
  }
  return true;
}

enum class Transport { Reality, RealityMux, WsTls };

class Carried : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers->reality->Ready()) << peers->reality->Why();
    ASSERT_TRUE(peers->wsTls->Ready()) << peers->wsTls->Why();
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
  constexpr std::uint64_t kDown = 32u << 20, kUp = 16u << 20;
  auto c = inst->DialTcp("127.0.0.1", peers->http.Port());
  ASSERT_TRUE(c);
  auto down = HttpExchange(**c, GetRequest(kDown), {}, deadline());
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_EQ(down->status, 200);
  EXPECT_TRUE(patternOk(down->body, kDown));

  std::vector<std::uint8_t> body(kUp);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = PatternByte(i * 3 + 1);
  auto u = inst->DialTcp("127.0.0.1", peers->http.Port());
  ASSERT_TRUE(u);
  auto up = HttpExchange(**u, PostRequest(kUp), body, deadline());
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(std::string(up->body.begin(), up->body.end()), Sha256Hex(body.data(), body.size()));

  EXPECT_GE(inst->CounterValue("outbound>>>proxy>>>traffic>>>uplink"), static_cast<std::int64_t>(kUp));
  EXPECT_GE(inst->CounterValue("outbound>>>proxy>>>traffic>>>downlink"), static_cast<std::int64_t>(kDown));
}

TEST_P(Carried, ManyParallelConnections) {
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
        const std::uint64_t n = kSize + static_cast<std::uint64_t>(t);
        auto r = HttpExchange(*c, GetRequest(n), {}, deadline());
        if (r && patternOk(r->body, n)) {
          ++good;
        } else {
          std::lock_guard lk(mu);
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
  return names[static_cast<int>(p.param)];
}
INSTANTIATE_TEST_SUITE_P(Transports, Carried,
                         ::testing::Values(Transport::Reality, Transport::RealityMux, Transport::WsTls), transportName);

// Each browser shape completes its handshake with both servers: our REALITY server and
// Go's TLS in v2ray.
TEST(RealityFingerprints, EveryShapeCarriesAFlow) {
  ASSERT_TRUE(peers->reality->Ready()) << peers->reality->Why();
  ASSERT_TRUE(peers->wsTls->Ready()) << peers->wsTls->Why();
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

}  // namespace
}  // namespace ruvo::proxycore
