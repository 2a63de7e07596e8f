// VLESS against Debian's v2ray as the server, on loopback: plain TCP and TLS, a large
// download and upload with checksums, many parallel connections, UDP; and servers that
// answer wrongly, each failing its own connection only.
//
//   our core ──VLESS (tcp | tls)──► v2ray 127.0.0.1:<port> ──freedom──► HTTP peer / UDP echo
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "proxycore/instance.h"
#include "proxycore/mux.h"
#include "proxycore/secure_stream.h"
#include "proxycore/vless.h"
#include "proxycore/ws.h"
#include "proxycore/peers.h"
#include "support/tempdir.h"
#include "support/test_ca.h"

namespace ruvo::proxycore {
namespace {

using namespace testpeers;

// The user id that every v2ray server and every outbound here uses. Its first byte, 0x6f, is what
// the WebSocket test expects inside the VLESS request.
constexpr const char* kUuid = "6f3c1e2a-9b7d-4c1e-8a2f-0d9e8b7c6a51";

// State shared by the whole binary. One temp dir holds the certificates. The HTTP peer and UDP
// echo are the final destinations. Three v2ray servers (plain TCP, TLS, WebSocket over TLS) all
// accept kUuid.
struct Peers {
  testing::TempDir dir;
  std::optional<testing::TestCertificates> certs;
  HttpPeer http;
  UdpEcho echo;
  std::unique_ptr<V2rayServer> plain, tls, ws;
};
// Created by V2rayEnv::SetUp before any test and deleted in TearDown; tests use it without
// locking.
Peers* peers = nullptr;

class V2rayEnv : public ::testing::Environment {
 public:
  // Certificates come first because the TLS and WebSocket servers take their files. A server can
  // still fail to come up, so each test checks Ready() itself.
  void SetUp() override {
    peers = new Peers;
    std::string why;
    peers->certs = testing::MakeTestCertificates(peers->dir.path(), {"127.0.0.1"}, {"vless.test"}, &why);
    ASSERT_TRUE(peers->certs) << why;
    peers->plain = std::make_unique<V2rayServer>(peers->dir.path(), kUuid, std::nullopt);
    peers->tls = std::make_unique<V2rayServer>(peers->dir.path(), kUuid,
                                               V2rayServer::Tls{peers->certs->certFile, peers->certs->keyFile});
    peers->ws = std::make_unique<V2rayServer>(peers->dir.path(), kUuid,
                                              V2rayServer::Tls{peers->certs->certFile, peers->certs->keyFile}, "/ws");
  }
  void TearDown() override { delete peers; }
};
// Registering at static initialization makes SetUp run once before all tests. The pointer is kept
// only so the call runs.
const auto* env = ::testing::AddGlobalTestEnvironment(new V2rayEnv);

// The order must match the names array in transportName, which indexes it by value.
enum class Transport { Tcp, Tls, WsTls, MuxTcp, MuxWsTls };

std::string vlessOutbound(const std::string& tag, std::uint16_t port, bool tls, const std::string& serverName = "vless.test",
                          bool ws = false, const std::string& mux = "") {
  const std::string stream =
      ws ? fmt::format(R"({{"network": "ws", "security": "tls",
                            "tlsSettings": {{"serverName": "{}", "alpn": ["http/1.1"]}},
                            "wsSettings": {{"path": "/ws?ed=2048&x=1", "host": "{}", "heartbeatPeriod": 1}},
                            "sockopt": {{"tcpKeepAliveIdle": 30, "tcpKeepAliveInterval": 15}}}})",
                       serverName, serverName)
      : tls ? fmt::format(R"({{"network": "tcp", "security": "tls",
                             "tlsSettings": {{"serverName": "{}", "alpn": ["http/1.1"]}},
                             "sockopt": {{"tcpKeepAliveIdle": 30, "tcpKeepAliveInterval": 15}}}})",
                        serverName)
          : R"({"network": "tcp"})";
  return fmt::format(R"({{"tag": "{}", "protocol": "vless",
      "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {}, "users": [{{"id": "{}", "encryption": "none"}}]}}]}},
      "streamSettings": {}{}}})",
                     tag, port, kUuid, stream, mux.empty() ? "" : ", \"mux\": " + mux);
}

// Wraps the outbounds with a trailing "direct" freedom outbound. With no matching rule, a flow
// takes the first outbound, which the bad-server test relies on. The stats and uplink/downlink
// policy enable the counters read through CounterValue.
std::string config(const std::string& outbounds, const std::string& rules = "[]") {
  return fmt::format(R"({{"log": {{"loglevel": "warning", "access": "none", "dnsLog": false}}, "stats": {{}},
    "policy": {{"system": {{"statsOutboundUplink": true, "statsOutboundDownlink": true}}}},
    "outbounds": [{}, {{"tag": "direct", "protocol": "freedom"}}],
    "routing": {{"domainStrategy": "AsIs", "rules": {}}}}})",
                     outbounds, rules);
}

Context deadline(Duration d = 60s) { return testpeers::TestDeadline(d); }

bool patternOk(const std::vector<std::uint8_t>& b, std::uint64_t n) { return testpeers::PatternOk(b, n); }

std::string transportName(Transport t) {
  const char* names[] = {"Tcp", "Tls", "WsTls", "MuxTcp", "MuxWsTls"};
  return names[static_cast<int>(t)];
}

// Each test runs once per Transport. SetUp picks the matching server and starts an Instance whose
// "proxy" outbound points at it.
class VlessInterop : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    const Transport t = GetParam();
    const bool ws = t == Transport::WsTls || t == Transport::MuxWsTls;
    const bool plain = t == Transport::Tcp || t == Transport::MuxTcp;
    const bool mux = t == Transport::MuxTcp || t == Transport::MuxWsTls;
    // Plain transports use the plain server and WebSocket ones the ws server; TLS uses the tls
    // server. The mux variants reuse their non-mux server.
    V2rayServer& server = plain ? *peers->plain : ws ? *peers->ws : *peers->tls;
    ASSERT_TRUE(server.Ready()) << server.Why();
    InstanceOptions o;
    o.caFile = peers->certs->caFile;
    auto i = Instance::Start(
        config(vlessOutbound("proxy", server.Port(), !plain, "vless.test", ws,
                             mux ? R"({"enabled": true, "concurrency": 8, "xudpProxyUDP443": "allow"})" : "")),
        o);
    ASSERT_TRUE(i) << i.error().Message();
    inst = *i;
  }
  std::shared_ptr<Instance> inst;
};

TEST_P(VlessInterop, LargeDownloadAndUploadArriveIntact) {
  // 32 MiB down and 16 MiB up.
  constexpr std::uint64_t kDown = 32u << 20, kUp = 16u << 20;
  auto c = inst->DialTcp("127.0.0.1", peers->http.Port());
  ASSERT_TRUE(c);
  auto down = HttpExchange(**c, GetRequest(kDown), {}, deadline());
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_EQ(down->status, 200);
  EXPECT_TRUE(patternOk(down->body, kDown));

  std::vector<std::uint8_t> body(kUp);
  // The offset i*3+1 makes the upload pattern differ from the download one. The peer answers with
  // the SHA-256 hex of what it received, compared here with the local hash.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = PatternByte(i * 3 + 1);
  auto u = inst->DialTcp("127.0.0.1", peers->http.Port());
  ASSERT_TRUE(u);
  auto up = HttpExchange(**u, PostRequest(kUp), body, deadline());
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(std::string(up->body.begin(), up->body.end()), Sha256Hex(body.data(), body.size()));

  // Counters are keyed by outbound tag. They are only bounded below because headers and framing
  // add bytes to the payload.
  EXPECT_GE(inst->CounterValue("outbound>>>proxy>>>traffic>>>uplink"), static_cast<std::int64_t>(kUp));
  EXPECT_GE(inst->CounterValue("outbound>>>proxy>>>traffic>>>downlink"), static_cast<std::int64_t>(kDown));
}

TEST_P(VlessInterop, ManyParallelConnections) {
  // 8 threads × 12 connections = 96 flows open together.
  constexpr int kThreads = 8, kEach = 12;
  constexpr std::uint64_t kSize = 256 * 1024;
  std::atomic<int> good{0};
  std::mutex mu;
  std::string firstError;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Each thread keeps all its connections open at once before reading any of them.
      std::vector<std::unique_ptr<Conn>> conns;
      for (int i = 0; i < kEach; ++i) {
        auto c = inst->DialTcp("127.0.0.1", peers->http.Port());
        if (c) conns.push_back(std::move(*c));
      }
      for (auto& c : conns) {
        // Each thread asks for a different size (kSize + t), so a body crossed over from another
        // thread's connection fails the pattern and length check.
        auto r = HttpExchange(*c, GetRequest(kSize + static_cast<std::uint64_t>(t)), {}, deadline());
        if (r && patternOk(r->body, kSize + static_cast<std::uint64_t>(t))) {
          ++good;
        } else {
          // Only the first failure message is kept; failures show in the count as missing
          // successes.
          std::lock_guard lk(mu);
          if (firstError.empty()) firstError = r ? "corrupt body" : r.error().Message();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach) << firstError;
}

TEST_P(VlessInterop, CarriesUdp) {
  Link link;
  // Opens a UDP flow to the echo: datagrams written to `up` go out, and echoes come back on
  // `down`.
  ASSERT_TRUE(inst->Dispatch({"127.0.0.1", peers->echo.Port(), Network::Udp}, link));
  // v2ray carries datagrams in 2 KiB buffers; sizes beyond that are its limit, not ours.
  for (std::size_t size : {1u, 512u, 1400u, 2000u}) {
    Bytes d(size);
    // The pattern depends on the size, so an echo of a different datagram cannot match.
    for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(i ^ size);
    ASSERT_TRUE(link.up->Write(d));
    auto back = link.down->ReadChunk(deadline(10s));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, d);
  }
  link.Cancel(Error::New("done"));
}

// Names the instances after the transport, e.g. CarriesUdp/MuxTcp.
INSTANTIATE_TEST_SUITE_P(Transports, VlessInterop,
                         ::testing::Values(Transport::Tcp, Transport::Tls, Transport::WsTls, Transport::MuxTcp,
                                           Transport::MuxWsTls),
                         [](const auto& p) { return transportName(p.param); });

// Multiplexing keeps to its concurrency: ten flows open at once on one loop take two
// connections of at most eight sessions (counted by the socket hook), all carried
// intact; with "xudpProxyUDP443": "reject" a UDP flow to port 443 is refused.
TEST(VlessMux, SessionsShareConnectionsUpToTheConcurrency) {
  ASSERT_TRUE(peers->plain->Ready()) << peers->plain->Why();
  std::atomic<int> sockets{0};
  InstanceOptions o;
  // One loop thread puts all ten flows on one loop. The hook below runs once per socket the
  // instance opens, so it counts outbound connections.
  o.loopThreads = 1;
  o.socketControl = [&](int, const SocketTarget&) -> ruvo::Status {
    ++sockets;
    return Ok();
  };
  auto inst = Instance::Start(
      config(vlessOutbound("proxy", peers->plain->Port(), false, "", false,
                           R"({"enabled": true, "concurrency": 8, "xudpProxyUDP443": "reject"})")),
      o);
  ASSERT_TRUE(inst) << inst.error().Message();
  std::vector<std::unique_ptr<Conn>> conns;
  // All ten are dialled before any exchange, so they are open at once: eight sessions fill the
  // first connection and two go on a second, giving 2 sockets.
  for (int i = 0; i < 10; ++i) {
    auto c = (*inst)->DialTcp("127.0.0.1", peers->http.Port());
    ASSERT_TRUE(c);
    conns.push_back(std::move(*c));
  }
  for (std::size_t i = 0; i < conns.size(); ++i) {
    auto r = HttpExchange(*conns[i], GetRequest(100000 + i), {}, deadline());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(patternOk(r->body, 100000 + i));
  }
  EXPECT_EQ(sockets.load(), 2);

  Link udp443;
  // The dispatch itself succeeds; the refusal only shows on the first read, as ErrBlocked.
  ASSERT_TRUE((*inst)->Dispatch({"127.0.0.1", 443, Network::Udp}, udp443));
  auto refused = udp443.down->ReadChunk(deadline(10s));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrBlocked)) << refused.error().Message();
}

// What the WebSocket transport puts on the wire, seen by a bare server of our own (no
// TLS): the upgrade's path without early data and its host header, masked frames, the
// VLESS request in the first one, and a ping per heartbeat period.
TEST(VlessWebSocket, UpgradeFramesAndHeartbeatsOnTheWire) {
  std::uint16_t port = 0;
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 on loopback lets the kernel choose; getsockname then reads the chosen port back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 4);
  socklen_t al = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al);
  port = ntohs(a.sin_port);

  std::string head;
  std::vector<std::uint8_t> firstFrame;
  int pings = 0;
  std::thread server([&] {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    // A 200 ms receive timeout keeps the loop checking its 2.6 s window. With a heartbeat period
    // of 1 s, that window leaves room for at least two pings.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> in;
    const auto until = std::chrono::steady_clock::now() + 2600ms;
    bool upgraded = false;
    while (std::chrono::steady_clock::now() < until) {
      std::uint8_t buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) in.insert(in.end(), buf, buf + n);
      // Bytes accumulate until the blank line ends the upgrade request. Then the server answers
      // 101 with the accept value derived from the client's key.
      if (!upgraded) {
        const std::string t(in.begin(), in.end());
        const auto e = t.find("\r\n\r\n");
        if (e == std::string::npos) continue;
        head = t.substr(0, e);
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(e + 4));
        const auto k = head.find("Sec-WebSocket-Key: ");
        // The key starts after the 19 characters of "Sec-WebSocket-Key: " and runs to the end of
        // that line.
        const std::string key = head.substr(k + 19, head.find("\r\n", k) - k - 19);
        const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: " + ws::AcceptFor(key) + "\r\n\r\n";
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        upgraded = true;
      }
      // Whole masked client frames with short lengths (all this flow sends).
      while (in.size() >= 6 && (in[1] & 0x7f) < 126 && in.size() >= 6u + (in[1] & 0x7f)) {
        const std::size_t len = in[1] & 0x7f;
        EXPECT_EQ(in[1] & 0x80, 0x80) << "client frame without mask";
        std::vector<std::uint8_t> payload(in.begin() + 6, in.begin() + 6 + static_cast<std::ptrdiff_t>(len));
        // Unmasks by XOR with the key bytes in[2..5], cycling every four bytes.
        for (std::size_t i = 0; i < len; ++i) payload[i] ^= in[2 + (i & 3)];
        // Opcode 9 is a ping and 2 a binary frame; the first binary payload is kept as the VLESS
        // request.
        if ((in[0] & 0x0f) == 9) ++pings;
        if ((in[0] & 0x0f) == 2 && firstFrame.empty()) firstFrame = payload;
        in.erase(in.begin(), in.begin() + 6 + static_cast<std::ptrdiff_t>(len));
      }
    }
    ::close(fd);
  });

  // No security setting, so the bare server reads the upgrade and frames without TLS.
  const std::string outbound = fmt::format(R"({{"tag": "proxy", "protocol": "vless",
      "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {}, "users": [{{"id": "{}", "encryption": "none"}}]}}]}},
      "streamSettings": {{"network": "ws", "wsSettings": {{"path": "/ws?ed=2048&x=1", "host": "cdn.test", "heartbeatPeriod": 1}}}}}})",
                                           port, kUuid);
  auto inst = Instance::Start(config(outbound));
  ASSERT_TRUE(inst) << inst.error().Message();
  auto c = (*inst)->DialTcp("192.0.2.1", 80);
  ASSERT_TRUE(c);
  server.join();
  ::close(lfd);

  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /ws?x=1 HTTP/1.1");
  EXPECT_NE(head.find("\r\nHost: cdn.test\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nSec-WebSocket-Version: 13"), std::string::npos) << head;
  // 26 bytes is the shortest request with an IPv4 address and no addons: version 1, id 16, addon
  // length 1, command 1, port 2, address type 1, address 4. With empty addons the command sits at
  // index 18.
  ASSERT_GE(firstFrame.size(), 26u);
  EXPECT_EQ(firstFrame[0], 0);     // VLESS version
  EXPECT_EQ(firstFrame[1], 0x6f);  // the user id's first byte
  EXPECT_EQ(firstFrame[18], 1);    // TCP
  EXPECT_GE(pings, 2);
}

TEST(VlessBadServer, EachFailureEndsItsOwnConnectionOnly) {
  ASSERT_TRUE(peers->plain->Ready()) << peers->plain->Why();
  // Each case holds a server misbehaviour, whether the outbound uses TLS, a fragment the error
  // message must contain, and the error it must match by Is.
  struct Case {
    BadVlessServer::Mode mode;
    bool tls;
    const char* says;
    const Error* is;
  } cases[] = {
      {BadVlessServer::Mode::BadVersion, false, "ответ VLESS: неизвестная версия 1", &vless::ErrBadResponse},
      {BadVlessServer::Mode::CloseEarly, false, "не прислав заголовок ответа", &vless::ErrBadResponse},
      {BadVlessServer::Mode::TruncatedHeader, false, "не прислав заголовок ответа", &vless::ErrBadResponse},
      {BadVlessServer::Mode::Stall, false, "не ответил за 1 с", &ErrHandshakeTimeout},
      {BadVlessServer::Mode::StallAfterHeader, false, "соединение простаивало: 2 с без данных", &ErrIdle},
      // Over TLS the same silence stalls the handshake.
      {BadVlessServer::Mode::Stall, true, "не принял соединение за 1 с", &ErrHandshakeTimeout},
  };
  for (const auto& c : cases) {
    BadVlessServer bad(c.mode);
    // Flows to port 1 go to the bad server; everything else to v2ray.
    const std::string outbounds =
        vlessOutbound("proxy", peers->plain->Port(), false) + ", " + vlessOutbound("bad", bad.Port(), c.tls);
    // Port 1 is routed to "bad". The 1 s handshake and response timeouts and the 2 s idle timeout
    // match the seconds in the expected messages.
    auto inst = Instance::Start(config(outbounds, R"([{"type": "field", "port": "1", "outboundTag": "bad"}])"),
                                {.caFile = peers->certs->caFile, .handshakeTimeout = 1s, .responseTimeout = 1s, .idleTimeout = 2s});
    ASSERT_TRUE(inst) << inst.error().Message();
    // Opened first with a 4 MiB request, so it is still carrying data while the bad flow fails.
    auto good = (*inst)->DialTcp("127.0.0.1", peers->http.Port());
    ASSERT_TRUE(good);
    const std::string req = GetRequest(4u << 20);
    ASSERT_TRUE((*good)->Write({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()}, deadline()));

    auto b = (*inst)->DialTcp("127.0.0.1", 1);
    ASSERT_TRUE(b);
    // A server that gives up at once may end the flow before this write is taken; the
    // flow's error is what counts, and the read below reports it either way.
    (void)(*b)->Write({reinterpret_cast<const std::uint8_t*>("x"), 1}, deadline());
    std::uint8_t buf[64];
    auto r = (*b)->Read(buf, deadline(20s));
    // Here the server sends a valid response header first, so one read succeeds; the error comes
    // only after 2 s without data.
    if (c.mode == BadVlessServer::Mode::StallAfterHeader) {
      ASSERT_TRUE(r) << r.error().Message();  // "ok", then the silence
      r = (*b)->Read(buf, deadline(20s));
    }
    ASSERT_FALSE(r) << c.says;
    EXPECT_NE(r.error().Message().find(c.says), std::string::npos) << r.error().Message();
    EXPECT_TRUE(Is(r.error(), *c.is)) << r.error().Message();

    // The good flow, open all along, still completes.
    std::vector<std::uint8_t> all;
    for (;;) {
      std::uint8_t chunk[65536];
      auto n = (*good)->Read(chunk, deadline());
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      all.insert(all.end(), chunk, chunk + *n);
    }
    // The raw reads include the HTTP response head, so the total exceeds the 4 MiB body.
    EXPECT_GT(all.size(), 4u << 20);
  }
}

TEST(VlessBadServer, TlsCertificateForAnotherNameIsRefused) {
  ASSERT_TRUE(peers->tls->Ready()) << peers->tls->Why();
  InstanceOptions o;
  o.caFile = peers->certs->caFile;
  // The server's certificate is issued for vless.test, so asking for other.test must fail
  // verification with ErrTls.
  auto inst = Instance::Start(config(vlessOutbound("proxy", peers->tls->Port(), true, "other.test")), o);
  ASSERT_TRUE(inst) << inst.error().Message();
  auto c = (*inst)->DialTcp("127.0.0.1", peers->http.Port());
  ASSERT_TRUE(c);
  auto r = HttpExchange(**c, GetRequest(10), {}, deadline(20s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTls)) << r.error().Message();
  EXPECT_NE(r.error().Message().find("сертификат не принят"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace ruvo::proxycore

namespace ruvo::proxycore {
namespace {

// The secure-engine plug-in: a "fingerprint" (or REALITY) goes to the factory, whose
// engine carries the flow (Start asks it once more, for a trial engine that checks the
// settings); without a factory a configuration naming REALITY is refused.
TEST(VlessSecureEngines, FingerprintedTlsGoesThroughTheFactory) {
  ASSERT_TRUE(peers->tls->Ready()) << peers->tls->Why();
  std::atomic<int> asked{0};
  InstanceOptions o;
  // This keeps the single context captured below on one thread.
  o.loopThreads = 1;  // the factory's one context stays on one thread
  auto ctx = NewClientContext(peers->certs->caFile);
  ASSERT_TRUE(ctx);
  // The context is captured by copy and shared by every engine the factory makes. The checks
  // confirm the fingerprint and security reach the request unchanged.
  o.secureEngines = [&, c = *ctx](const SecureRequest& req) -> Result<std::unique_ptr<SecureEngine>> {
    ++asked;
    EXPECT_EQ(req.security, StreamSettings::Security::Tls);
    EXPECT_EQ(req.tls->fingerprint, "ios");
    return NewOpenSslEngine(c, req.serverName, req.tls->alpn);
  };
  const std::string outbound = fmt::format(R"({{"tag": "proxy", "protocol": "vless",
      "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {}, "users": [{{"id": "{}", "encryption": "none"}}]}}]}},
      "streamSettings": {{"network": "tcp", "security": "tls",
                         "tlsSettings": {{"serverName": "vless.test", "fingerprint": "ios", "alpn": ["http/1.1"]}}}}}})",
                                           peers->tls->Port(), kUuid);
  auto inst = Instance::Start(config(outbound), o);
  ASSERT_TRUE(inst) << inst.error().Message();
  auto c = (*inst)->DialTcp("127.0.0.1", peers->http.Port());
  ASSERT_TRUE(c);
  auto r = HttpExchange(**c, GetRequest(5000), {}, deadline());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(patternOk(r->body, 5000));
  // Two requests: the trial engine at Start and the engine for the one flow.
  EXPECT_EQ(asked.load(), 2);

  const std::string reality = fmt::format(R"({{"tag": "proxy", "protocol": "vless",
      "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {}, "users": [{{"id": "{}", "encryption": "none",
                                "flow": "xtls-rprx-vision"}}]}}]}},
      "streamSettings": {{"network": "tcp", "security": "reality",
                         "realitySettings": {{"serverName": "www.example.com", "fingerprint": "ios", "publicKey": "pk",
                                             "shortId": "ab", "spiderX": "/"}}}}}})",
                                          peers->tls->Port(), kUuid);
  // No factory is given in these options, so REALITY is refused at Start with ErrBadConfig and a
  // message naming the field's path.
  auto plain = Instance::Start(config(reality));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(Is(plain.error(), ErrBadConfig));
  EXPECT_NE(plain.error().Message().find("outbounds[0].streamSettings.security: REALITY требует клиента TLS"),
            std::string::npos)
      << plain.error().Message();
}

}  // namespace
}  // namespace ruvo::proxycore
