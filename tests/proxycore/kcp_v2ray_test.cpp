// VLESS over mKCP against Debian's v2ray as the server, on loopback; salamander-masked
// mKCP through our own relay in front of it (v2ray 4.34 does not know the mask); servers
// that stay silent; and how a connection ends on each side.
//
//   our core ──mKCP/UDP──────────────────────────────► v2ray 127.0.0.1:<kcp> ──► HTTP peer
//   our core ──salamander(mKCP)──► kcp_salamander_relay.py ──mKCP──┘
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "proxycore/instance.h"
#include "proxycore/kcp.h"
#include "proxycore/loop.h"
#include "proxycore/peers.h"
#include "proxycore/salamander.h"
#include "support/tempdir.h"

namespace ruvo::proxycore {
namespace {

using namespace testpeers;

// The VLESS client id written into both the v2ray inbound and every client configuration from
// kcpConfig; the two have to match for the server to take the client's requests.
constexpr const char* kUuid = "6f3c1e2a-9b7d-4c1e-8a2f-0d9e8b7c6a51";
// The salamander password the relay is started with; the salamander tests pass it to the client to
// get through, or a different one to be rejected.
constexpr const char* kPassword = "kcp-fixture-password";

// v2ray with a VLESS inbound on mKCP ("none" header), freedom outbound.
class V2rayKcp {
 public:
  // Picks a free port, writes the configuration into `dir`, starts v2ray and waits for a line
  // containing "started". On any failure it returns early with ready_ still false, and why_ holds
  // the reason for the test to print.
  explicit V2rayKcp(const std::string& dir) {
    port_ = FreePort();
    // Doubled braces are fmt escapes for literal JSON braces; the two placeholders are filled in
    // order with the port and then the client id.
    const std::string cfg = fmt::format(
        R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vless",)"
        R"("settings":{{"clients":[{{"id":"{}"}}],"decryption":"none"}},)"
        R"("streamSettings":{{"network":"kcp","kcpSettings":{{"mtu":1350,"tti":20,"uplinkCapacity":100,)"
        R"("downlinkCapacity":100,"congestion":false,"header":{{"type":"none"}}}}}}}}],)"
        R"("outbounds":[{{"protocol":"freedom"}}]}})",
        port_, kUuid);
    // The port in the file name keeps configurations from different instances apart inside the
    // same directory.
    const std::string path = fmt::format("{}/v2ray-kcp-{}.json", dir, port_);
    std::ofstream(path) << cfg;
    proc_ = std::make_unique<testing::Process>(std::vector<std::string>{"v2ray", "-config", path});
    if (!proc_->Started()) {
      why_ = proc_->Error();
      return;
    }
    // Each ReadLine waits up to 20 s. Every line is kept in why_ so that a start that never
    // finishes shows everything v2ray printed.
    for (;;) {
      auto line = proc_->ReadLine(std::chrono::seconds(20));
      if (!line) {
        // An empty read means the output closed, so the exit text from Wait is the useful
        // diagnostic.
        why_ = "v2ray ended before it started: " + proc_->Wait().text;
        return;
      }
      why_ += *line + "\n";
      if (line->find("started") != std::string::npos) break;
    }
    ready_ = true;
  }
  bool Ready() const { return ready_; }
  const std::string& Why() const { return why_; }
  std::uint16_t Port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  bool ready_ = false;
  std::string why_;
  std::unique_ptr<testing::Process> proc_;
};

// The salamander relay in front of a v2ray mKCP inbound.
class Relay {
 public:
  // Runs the relay script with the upstream port and password. Its first line must be "ready
  // <port>"; otherwise port_ stays 0, which every test checks before using the relay.
  Relay(std::uint16_t upstream, const std::string& password)
      : proc_({"python3", RUVO_KCP_RELAY, std::to_string(upstream), password}) {
    auto line = proc_.ReadLine(std::chrono::seconds(20));
    // rfind(…, 0) == 0 is a prefix test, and substr(6) skips the six characters of "ready ", so
    // "ready 40123" gives port 40123.
    if (line && line->rfind("ready ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line->substr(6)));
    else why_ = line.value_or("relay printed nothing: " + proc_.Wait().text);
  }
  std::uint16_t Port() const { return port_; }
  const std::string& Why() const { return why_; }
  // What it printed until it fell silent for `quiet`.
  std::vector<std::string> Lines(std::chrono::milliseconds quiet = 500ms) {
    // Collects lines until none arrives for `quiet`; the tests look here for "forwarded" and for
    // lines starting with "rejected".
    std::vector<std::string> out;
    while (auto l = proc_.ReadLine(quiet)) out.push_back(*l);
    return out;
  }

 private:
  testing::Process proc_;
  std::uint16_t port_ = 0;
  std::string why_;
};

// The connectivity check: "HTTP/1.1 204 No Content" to every request, then close.
class CheckEndpoint {
 public:
  // Binds a TCP listener to loopback port 0 and reads the assigned port back with getsockname. A
  // single thread serves connections one at a time: it reads up to the end of the headers, records
  // the request and answers 204 before closing.
  CheckEndpoint() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 100 ms poll timeout is what lets the thread see stop_ and exit within about that
        // time once the destructor sets it.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string req;
        char buf[4096];
        // Reading stops at the blank line, after 5 s of silence or at end of stream. A partial
        // request is still recorded and still gets the 204.
        while (req.find("\r\n\r\n") == std::string::npos) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 5000) <= 0) break;
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        {
          // Requests() reads this list from the test thread while the server thread appends, hence
          // the mutex on both sides.
          std::lock_guard lk(mu_);
          requests_.push_back(req);
        }
        const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // stop_ is set and the thread joined before the descriptor is closed, so the thread never polls
  // or accepts on a closed fd.
  ~CheckEndpoint() {
    stop_ = true;
    th_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread th_;
};

// Members are destroyed in reverse order, so v2ray stops before the temporary directory holding
// its configuration file is removed.
struct Peers {
  testing::TempDir dir;
  HttpPeer http;
  CheckEndpoint check;
  std::unique_ptr<V2rayKcp> v2ray;
};
// Created in KcpEnv::SetUp and deleted in TearDown; every test reaches the shared servers through
// this pointer.
Peers* peers = nullptr;

class KcpEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    // The directory must exist before V2rayKcp writes into it. A v2ray that fails to start does
    // not abort the run; the tests that need it assert Ready().
    peers = new Peers;
    peers->v2ray = std::make_unique<V2rayKcp>(peers->dir.path());
  }
  void TearDown() override { delete peers; }
};
// Registered during static initialisation; gtest owns the environment object from here on.
const auto* env = ::testing::AddGlobalTestEnvironment(new KcpEnv);

std::string kcpConfig(std::uint16_t port, bool mux, const std::string& password = "", bool congestion = false) {
  // The mask text starts with a comma because it is spliced in right after the kcpSettings object,
  // inside streamSettings.
  const std::string mask =
      password.empty() ? ""
                       : fmt::format(R"(, "finalmask": {{"udp": [{{"type": "salamander", "settings": {{"password": "{}"}}}}]}})",
                                     password);
  // In the tail, the first "}}" closes kcpSettings, then the mask is inserted, then another closes
  // streamSettings, then the mux text is added, then the outbound object closes.
  return fmt::format(R"({{"log": {{"loglevel": "warning", "access": "none", "dnsLog": false}}, "stats": {{}},
    "policy": {{"system": {{"statsOutboundUplink": true, "statsOutboundDownlink": true}}}},
    "outbounds": [{{"tag": "proxy", "protocol": "vless",
      "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {}, "users": [{{"id": "{}", "encryption": "none"}}]}}]}},
      "streamSettings": {{"network": "kcp",
        "kcpSettings": {{"mtu": 1200, "tti": 20, "uplinkCapacity": 20, "downlinkCapacity": 20, "congestion": {}}}{}}}{}}},
      {{"tag": "direct", "protocol": "freedom"}}],
    "routing": {{"domainStrategy": "AsIs", "rules": []}}}})",
                     port, kUuid, congestion ? "true" : "false", mask,
                     mux ? R"(, "mux": {"enabled": true, "concurrency": 8, "xudpProxyUDP443": "allow"})" : "");
}

// Every exchange in this file gets a 90 s deadline unless a test passes a shorter one.
Context deadline(Duration d = 90s) { return testpeers::TestDeadline(d); }

bool patternOk(const std::vector<std::uint8_t>& b, std::uint64_t n) { return testpeers::PatternOk(b, n); }

// A large download and upload through `inst`, each checked whole.
void downloadAndUpload(Instance& inst, std::uint64_t down, std::uint64_t up) {
  // A GET for `down` bytes whose body must match the HTTP peer's pattern, then a POST of `up`
  // bytes whose answer must be the SHA-256 hex of exactly what was sent.
  auto c = inst.DialTcp("127.0.0.1", peers->http.Port());
  ASSERT_TRUE(c);
  auto d = HttpExchange(**c, GetRequest(down), {}, deadline());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->status, 200);
  EXPECT_TRUE(patternOk(d->body, down)) << d->body.size();

  std::vector<std::uint8_t> body(up);
  // The upload bytes are the pattern at index i*5+3, so byte 0 is PatternByte(3) and byte 1 is
  // PatternByte(8); they are checked only through the server's hash.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = PatternByte(i * 5 + 3);
  auto u = inst.DialTcp("127.0.0.1", peers->http.Port());
  ASSERT_TRUE(u);
  auto r = HttpExchange(**u, PostRequest(up), body, deadline());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), Sha256Hex(body.data(), body.size()));
  // GE rather than EQ, because the counters for the "proxy" tag also count request headers and
  // protocol bytes on top of the payload.
  EXPECT_GE(inst.CounterValue("outbound>>>proxy>>>traffic>>>uplink"), static_cast<std::int64_t>(up));
  EXPECT_GE(inst.CounterValue("outbound>>>proxy>>>traffic>>>downlink"), static_cast<std::int64_t>(down));
}

// One flag drives both multiplexing and congestion control, so the suite runs exactly two cases:
// both off or both on.
class KcpInterop : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers->v2ray->Ready()) << peers->v2ray->Why();
    // No password here, so the client talks unmasked mKCP straight to v2ray.
    auto i = Instance::Start(kcpConfig(peers->v2ray->Port(), GetParam(), "", GetParam()));
    ASSERT_TRUE(i) << i.error().Message();
    inst = *i;
  }
  std::shared_ptr<Instance> inst;
};

// 12 MiB down and 6 MiB up.
TEST_P(KcpInterop, LargeDownloadAndUploadArriveIntact) { downloadAndUpload(*inst, 12u << 20, 6u << 20); }

TEST_P(KcpInterop, ManyParallelConnections) {
  // 4 threads × 8 connections gives the 32 successes the final check expects.
  constexpr int kThreads = 4, kEach = 8;
  constexpr std::uint64_t kSize = 300 * 1024;
  std::atomic<int> good{0};
  std::mutex mu;
  std::string firstError;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      std::vector<std::unique_ptr<Conn>> conns;
      // Each thread dials all its connections before sending any request, so its eight flows are
      // open at the same time.
      for (int i = 0; i < kEach; ++i) {
        auto c = inst->DialTcp("127.0.0.1", peers->http.Port());
        // A failed dial is skipped here and only shows up as a shortfall in `good`.
        if (c) conns.push_back(std::move(*c));
      }
      for (std::size_t i = 0; i < conns.size(); ++i) {
        // Each flow asks for a different length, kSize + t*100 + i; for example thread 2,
        // connection 3 asks for 307203 bytes.
        const std::uint64_t n = kSize + static_cast<std::uint64_t>(t * 100 + static_cast<int>(i));
        auto r = HttpExchange(*conns[i], GetRequest(n), {}, deadline());
        if (r && patternOk(r->body, n)) {
          ++good;
        } else {
          std::lock_guard lk(mu);
          // Only the first failure is kept, under the mutex, to explain the count mismatch.
          if (firstError.empty()) firstError = r ? "corrupt body" : r.error().Message();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach) << firstError;
}

// Names the two instances "MuxCongestion" and "Plain".
INSTANTIATE_TEST_SUITE_P(Kcp, KcpInterop, ::testing::Bool(),
                         [](const auto& p) { return p.param ? std::string("MuxCongestion") : std::string("Plain"); });

// A UDP socket on loopback that reads what comes and never answers.
struct SilentServer {
  // A UDP socket bound to an ephemeral loopback port. It never replies on its own; tests reply
  // through `fd` when they need to.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  SilentServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd); }
  // The next datagram, with where it came from; empty after `ms` without one.
  std::vector<std::uint8_t> Next(int ms, sockaddr_in* from = nullptr) {
    // With ms = 0 this only checks whether a datagram is already queued. The 65536-byte buffer
    // holds any UDP datagram, and `from` gives the client's source address for replies.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    std::vector<std::uint8_t> b(65536);
    sockaddr_in f{};
    socklen_t l = sizeof f;
    const ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&f), &l);
    if (from) *from = f;
    // A recvfrom error yields an empty vector, the same result as a timeout.
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
  }
};

// Either a handshake timeout or any mKCP error is accepted as the failure of a silent or rejecting
// server.
bool timedOut(const Error& e) { return Is(e, ErrHandshakeTimeout) || Is(e, kcp::ErrKcp); }

TEST(KcpSilentServer, FailsTheConnectionWithinTheHandshakeLimit) {
  for (bool mux : {false, true}) {
    SilentServer silent;
    // The 1 s handshake limit is far below the 15 s exchange deadline, so the exchange has to fail
    // through the core's own limit.
    auto inst = Instance::Start(kcpConfig(silent.port, mux), {.handshakeTimeout = 1s});
    ASSERT_TRUE(inst) << inst.error().Message();
    auto c = (*inst)->DialTcp("127.0.0.1", peers->http.Port());
    ASSERT_TRUE(c);
    auto r = HttpExchange(**c, GetRequest(10), {}, deadline(15s));
    ASSERT_FALSE(r) << "mux " << mux;
    EXPECT_TRUE(timedOut(r.error())) << r.error().Message();
    // Confirms the client actually sent something, so the failure came from the silence and not
    // from sending nothing.
    EXPECT_FALSE(silent.Next(0).empty()) << "nothing was sent";
  }
}

// Our own mKCP peer on a plain socket, speaking v2ray's obfuscated datagrams: how a
// connection ends when the server terminates it, and that dropping a flow tells the server.
TEST(KcpClose, ServerTerminateEndsTheFlowCleanlyAndDroppingItTerminatesTheServer) {
  SilentServer server;
  auto inst = Instance::Start(kcpConfig(server.port, false), {.handshakeTimeout = 5s});
  ASSERT_TRUE(inst) << inst.error().Message();
  auto c = (*inst)->DialTcp("192.0.2.1", 80);
  ASSERT_TRUE(c);
  const std::string hello = "hello";
  ASSERT_TRUE((*c)->Write({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()}, deadline()));

  auto legacy = NewLegacyKcpMask();
  sockaddr_in client{};
  std::vector<std::uint8_t> plain;
  std::vector<kcp::Segment> segs;
  // The client's first data segment: number 0, the VLESS request for 192.0.2.1:80 with "hello".
  for (int i = 0; i < 50 && segs.empty(); ++i) {
    auto d = server.Next(5000, &client);
    ASSERT_FALSE(d.empty());
    // With no password configured, the client's datagrams come wrapped in the legacy mask.
    ASSERT_TRUE(legacy->Unwrap(d, plain));
    auto parsed = kcp::ParseDatagram(plain);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    for (auto& s : *parsed) {
      if (s.cmd == kcp::Command::Data && s.number == 0) segs.push_back(s);
    }
  }
  ASSERT_EQ(segs.size(), 1u);
  const std::uint16_t conv = segs[0].conv;
  const std::string req(segs[0].payload.begin(), segs[0].payload.end());
  // The VLESS request header and the first written bytes travel together, so the segment's payload
  // ends with "hello".
  EXPECT_EQ(req.substr(req.size() - hello.size()), hello);

  // Packs the given segments into one datagram, masks it and sends it to the source address the
  // client used.
  auto sendSegs = [&](const std::vector<kcp::Segment>& out) {
    std::vector<std::uint8_t> raw, wire;
    for (const auto& s : out) kcp::AppendSegment(s, raw);
    legacy->Wrap(raw, wire);
    ::sendto(server.fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
  };
  // Acknowledge it, answer with the VLESS header and "bye", then terminate.
  kcp::Segment ack;
  ack.conv = conv;
  ack.cmd = kcp::Command::Ack;
  // receivingNext 1 and the explicit ack of 0 tell the client that segment 0 has arrived.
  ack.receivingNext = segs[0].number + 1;
  ack.receivingWindow = 1000;
  ack.acks = {0};
  // Two zero bytes make the VLESS response header (version 0, no addons), so only "bye" reaches
  // the reader.
  const std::uint8_t reply[] = {0, 0, 'b', 'y', 'e'};
  kcp::Segment data;
  data.conv = conv;
  data.cmd = kcp::Command::Data;
  data.option = kcp::kOptionClose;
  data.payload = reply;
  kcp::Segment term;
  term.conv = conv;
  term.cmd = kcp::Command::Terminate;
  // sendingNext 1 says the server sent only segment 0, which the client has, so nothing is missing
  // and the end should be clean.
  term.sendingNext = 1;
  term.receivingNext = 1;
  term.peerRto = 100;
  // Ack and data share one datagram; the terminate follows in its own datagram.
  sendSegs({ack, data});
  sendSegs({term});

  std::uint8_t buf[64];
  auto n = (*c)->Read(buf, deadline(10s));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "bye");
  auto end = (*c)->Read(buf, deadline(10s));
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_EQ(*end, 0u);  // a clean end of the stream

  // A second flow, dropped by the client while the server still holds it open.
  auto c2 = (*inst)->DialTcp("192.0.2.1", 81);
  ASSERT_TRUE(c2);
  ASSERT_TRUE((*c2)->Write({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()}, deadline()));
  // The second flow is the first datagram whose leading segment has a different conv, since the
  // first flow may still be sending. This relies on conv2 never being 0.
  std::uint16_t conv2 = 0;
  for (int i = 0; i < 50 && conv2 == 0; ++i) {
    auto d = server.Next(5000, &client);
    ASSERT_FALSE(d.empty());
    ASSERT_TRUE(legacy->Unwrap(d, plain));
    auto parsed = kcp::ParseDatagram(plain);
    ASSERT_TRUE(parsed);
    if (parsed->front().conv != conv) conv2 = parsed->front().conv;
  }
  ack.conv = conv2;
  // Reuses the ack above (receivingNext 1, acks {0}) with the second flow's conv.
  sendSegs({ack});  // the flow is open now
  // Gives the client time to take in the ack before the flow is dropped.
  std::this_thread::sleep_for(100ms);
  // Dropping the connection and then closing the instance must make the client send a Terminate
  // for conv2; up to 200 datagrams are checked, and the loop stops after 2 s without one.
  c2->reset();
  (*inst)->Close();
  bool terminated = false;
  for (int i = 0; i < 200 && !terminated; ++i) {
    auto d = server.Next(2000);
    if (d.empty()) break;
    if (!legacy->Unwrap(d, plain)) continue;
    auto parsed = kcp::ParseDatagram(plain);
    if (parsed && parsed->front().conv == conv2 && parsed->front().cmd == kcp::Command::Terminate) terminated = true;
  }
  EXPECT_TRUE(terminated);
}

// A server that answers once and then falls silent: the open stream fails within its limit.
TEST(KcpStream, FailsWhenTheServerFallsSilentAfterOpening) {
  SilentServer server;
  // One loop thread; the stream is created, written and destroyed only on it, through Post.
  LoopPool pool(1);
  Loop& loop = pool.At(0);
  struct Events : StreamHandler {
    // Callbacks run on the loop thread while the test waits on its own thread, so the state is
    // guarded and signalled.
    std::mutex mu;
    std::condition_variable cv;
    bool opened = false;
    // An empty outer value means not ended yet; an empty inner value would mean a clean end.
    std::optional<std::optional<Error>> end;
    void OnStreamData(std::span<const std::uint8_t>) override {}
    void OnStreamWritable() override {}
    void OnStreamOpen() override {
      std::lock_guard lk(mu);
      opened = true;
      cv.notify_all();
    }
    void OnStreamEnd(const std::optional<Error>& e) override {
      std::lock_guard lk(mu);
      end = e;
      cv.notify_all();
    }
  } events;
  std::unique_ptr<Stream> stream;
  loop.Post([&] {
    auto addr = LiteralAddress("127.0.0.1", server.port);
    // No masks are listed, yet the datagram is unwrapped below with the legacy mask. The stream
    // may wait 5 s to open, then ends after 1 s with nothing from the peer.
    stream = kcp::NewKcpStream(loop, NewUdpStream(loop, addr->first, addr->second, {}),
                               {.settings = {}, .masks = {}, .openTimeout = 5s, .deadPeer = 1s});
    stream->Start(&events);
    const std::uint8_t x = 'x';
    stream->Write({&x, 1});
  });
  sockaddr_in client{};
  // One datagram from the client is enough; a single Ping on its conv opens the stream, and after
  // that the server stays silent.
  auto d = server.Next(5000, &client);
  ASSERT_FALSE(d.empty());
  auto legacy = NewLegacyKcpMask();
  std::vector<std::uint8_t> plain;
  ASSERT_TRUE(legacy->Unwrap(d, plain));
  auto segs = kcp::ParseDatagram(plain);
  ASSERT_TRUE(segs) << segs.error().Message();
  kcp::Segment ping;
  ping.conv = segs->front().conv;
  ping.cmd = kcp::Command::Ping;
  std::vector<std::uint8_t> raw, wire;
  kcp::AppendSegment(ping, raw);
  legacy->Wrap(raw, wire);
  ::sendto(server.fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);

  std::unique_lock lk(events.mu);
  // 10 s is well above the 1 s deadPeer limit, so a timeout here means the stream never ended.
  ASSERT_TRUE(events.cv.wait_for(lk, 10s, [&] { return events.end.has_value(); }));
  EXPECT_TRUE(events.opened);
  ASSERT_TRUE(events.end->has_value());
  EXPECT_TRUE(Is(**events.end, kcp::ErrKcp)) << (*events.end)->Message();
  // The end message must contain the stream's text for a silent server, including the 1 s limit.
  EXPECT_NE((*events.end)->Message().find("от сервера ничего нет 1 с"), std::string::npos) << (*events.end)->Message();
  lk.unlock();
  // `stream` is captured by reference and must be destroyed on the loop thread before the pool
  // stops.
  loop.Post([&] { stream.reset(); });
  pool.Stop();
}

// Salamander-masked mKCP through the relay: the builder's defaults (multiplexing,
// congestion control) and a checksummed download and upload.
TEST(KcpSalamander, TrafficThroughTheMaskArrivesIntact) {
  ASSERT_TRUE(peers->v2ray->Ready()) << peers->v2ray->Why();
  // The relay removes the salamander mask and passes plain mKCP on to v2ray.
  Relay relay(peers->v2ray->Port(), kPassword);
  ASSERT_NE(relay.Port(), 0) << relay.Why();
  auto inst = Instance::Start(kcpConfig(relay.Port(), true, kPassword, true));
  ASSERT_TRUE(inst) << inst.error().Message();
  downloadAndUpload(**inst, 4u << 20, 2u << 20);
  const auto lines = relay.Lines(200ms);
  // At least one "forwarded" line, and no line beginning with "rejected", during a run that
  // passed.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "forwarded"), lines.end());
  for (const auto& l : lines) EXPECT_EQ(l.rfind("rejected", 0), std::string::npos) << l;
}

TEST(KcpSalamander, AWrongKeyGetsNothingThroughAndFailsWithinTheLimit) {
  ASSERT_TRUE(peers->v2ray->Ready()) << peers->v2ray->Why();
  Relay relay(peers->v2ray->Port(), kPassword);
  ASSERT_NE(relay.Port(), 0) << relay.Why();
  // The wrong password is paired with a 2 s handshake limit, well under the 20 s exchange
  // deadline.
  auto inst = Instance::Start(kcpConfig(relay.Port(), true, "not-the-password"), {.handshakeTimeout = 2s});
  ASSERT_TRUE(inst) << inst.error().Message();
  auto c = (*inst)->DialTcp("127.0.0.1", peers->http.Port());
  ASSERT_TRUE(c);
  auto r = HttpExchange(**c, GetRequest(1000), {}, deadline(20s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(timedOut(r.error())) << r.error().Message();
  const auto lines = relay.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "forwarded"), lines.end());
  // The relay's first report must be a rejection, and nothing may be forwarded.
  EXPECT_EQ(lines.front().rfind("rejected", 0), 0u) << lines.front();
}

TEST(KcpSalamander, TheRelayRejectsMaskedGarbage) {
  // No Ready check here: none of these datagrams should ever reach v2ray.
  Relay relay(peers->v2ray->Port(), kPassword);
  ASSERT_NE(relay.Port(), 0) << relay.Why();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(relay.Port());
  auto mask = NewSalamander(kPassword);
  std::vector<std::vector<std::uint8_t>> grams;
  std::vector<std::uint8_t> garbage(200), wire;
  // Fixed bytes (i*37 + 11, modulo 256) that do not form an mKCP segment.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37 + 11);
  mask->Wrap(garbage, wire);
  grams.push_back(wire);                                              // masked, but no mKCP inside
  grams.push_back(garbage);                                           // not masked at all
  grams.push_back(std::vector<std::uint8_t>(wire.begin(), wire.begin() + 8));  // a salt alone
  std::vector<std::uint8_t> segment;
  kcp::Segment ping;
  ping.conv = 9;
  ping.cmd = kcp::Command::Ping;
  kcp::AppendSegment(ping, segment);
  // Dropping the last byte keeps the salamander layer valid but makes the segment fail to parse.
  segment.pop_back();  // one byte short
  mask->Wrap(segment, wire);
  grams.push_back(wire);
  for (const auto& g : grams) ::sendto(fd, g.data(), g.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  const auto lines = relay.Lines(1000ms);
  // The relay numbers its rejections in arrival order; exact equality also shows that none of the
  // four was forwarded.
  EXPECT_EQ(lines, (std::vector<std::string>{"rejected 1", "rejected 2", "rejected 3", "rejected 4"}));
}

// The configuration the connection builder writes for "kcp", as it stands, carries the
// connectivity probe: the exact request, and an answer of 204 read back.
TEST(KcpBuilderConfig, CarriesTheProbe) {
  ASSERT_TRUE(peers->v2ray->Ready()) << peers->v2ray->Why();
  Relay relay(peers->v2ray->Port(), kPassword);
  ASSERT_NE(relay.Port(), 0) << relay.Why();
  std::ifstream f(RUVO_KCP_FIXTURE);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string json = ss.str();
  // The fixture must contain this exact text; only its first occurrence is replaced with the
  // relay's port.
  const std::string slot = "\"port\": 0,";
  const auto at = json.find(slot);
  ASSERT_NE(at, std::string::npos);
  json.replace(at, slot.size(), fmt::format("\"port\": {},", relay.Port()));

  auto inst = Instance::Start(json);
  ASSERT_TRUE(inst) << inst.error().Message();
  const std::string host = "127.0.0.1";
  auto c = (*inst)->DialTcp(host, peers->check.Port());
  ASSERT_TRUE(c);
  const std::string probe =
      "GET /generate_204 HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: ruvo-probe\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE((*c)->Write({reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size()}, deadline(20s)));
  std::string answer;
  // Reads until the status line is complete. A zero-length read before that point means the stream
  // ended early and fails the test.
  while (answer.find("\r\n") == std::string::npos) {
    std::uint8_t buf[512];
    auto n = (*c)->Read(buf, deadline(20s));
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_GT(*n, 0u) << answer;
    answer.append(reinterpret_cast<char*>(buf), *n);
  }
  const std::string first = answer.substr(0, answer.find("\r\n"));
  EXPECT_EQ(first.rfind("HTTP/1.", 0), 0u) << first;
  EXPECT_NE(first.find(" 204"), std::string::npos) << first;
  const auto reqs = peers->check.Requests();
  // Exactly one request, byte for byte the probe, shows the proxy neither repeated nor altered it.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], probe);
}

}  // namespace
}  // namespace ruvo::proxycore
