// The instance on its own: start, stop and renewal side by side, the freedom and
// blackhole outbounds, the routing rules (network, port, owning process), the counters
// and the socket control hook, with real loopback peers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "proxycore/instance.h"
#include "proxycore/peers.h"

namespace ruvo::proxycore {
namespace {

using namespace testpeers;

std::string freedomFirst(const std::string& rules = "[]") {
  return fmt::format(R"({{"stats": {{}},
    "policy": {{"system": {{"statsOutboundUplink": true, "statsOutboundDownlink": true}}}},
    "outbounds": [{{"tag": "direct", "protocol": "freedom", "settings": {{"domainStrategy": "AsIs"}}}},
                  {{"tag": "block", "protocol": "blackhole"}}],
    "routing": {{"domainStrategy": "AsIs", "rules": {}}}}})",
                     rules);
}

Context deadline(Duration d = 20s) {
  static std::mutex mu;
  static std::vector<CancelFunc> keep;  // cancels stay alive for the suite
  auto [ctx, cancel] = WithTimeout(Background(), d);
  std::lock_guard lk(mu);
  keep.push_back(cancel);
  return ctx;
}

Result<HttpReply> get(Instance& inst, std::uint16_t port, std::uint64_t n) {
  auto c = inst.DialTcp("127.0.0.1", port);
  if (!c) return Fail(c.error());
  return HttpExchange(**c, GetRequest(n), {}, deadline());
}

bool patternOk(const std::vector<std::uint8_t>& b, std::uint64_t n) { return testpeers::PatternOk(b, n); }

TEST(ProxyInstance, StartsStopsAndRunsBesideARenewal) {
  HttpPeer http;
  auto a = Instance::Start(freedomFirst(), {.loopThreads = 2});
  ASSERT_TRUE(a) << a.error().Message();
  auto r1 = get(**a, http.Port(), 1000);
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_TRUE(patternOk(r1->body, 1000));

  // A flow left open on the old instance while the new one starts and carries traffic.
  auto open = (*a)->DialTcp("127.0.0.1", http.Port());
  ASSERT_TRUE(open);
  auto b = Instance::Start(freedomFirst(), {.loopThreads = 1});
  ASSERT_TRUE(b) << b.error().Message();
  auto r2 = get(**b, http.Port(), 5000);
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_TRUE(patternOk(r2->body, 5000));

  (*a)->Close();
  std::uint8_t buf[16];
  auto cut = (*open)->Read(buf, deadline());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), ErrInstanceClosed)) << cut.error().Message();
  auto late = (*a)->DialTcp("127.0.0.1", http.Port());
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrInstanceClosed));
  (*a)->Close();  // a second close does nothing

  auto r3 = get(**b, http.Port(), 100);
  ASSERT_TRUE(r3) << r3.error().Message();
  EXPECT_EQ(r3->body.size(), 100u);
}

TEST(ProxyInstance, RefusesAConfigurationAtStart) {
  auto r = Instance::Start(R"({"outbounds": [{"protocol": "freedom", "streamSettings": {}}]})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrBadConfig));
  EXPECT_NE(r.error().Message().find("outbounds[0].streamSettings"), std::string::npos) << r.error().Message();
}

// A TCP socket of this process connected to the peer: its local address stands for a
// flow's source, owned by this test executable.
struct OwnedSocket {
  int fd = -1;
  sockaddr_storage local{};
  explicit OwnedSocket(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  }
  ~OwnedSocket() { ::close(fd); }
};

TEST(ProxyInstance, RoutesByRuleInOrderAndFallsBackToTheFirstOutbound) {
  HttpPeer http;
  UdpEcho echo;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  const std::string rules = fmt::format(
      R"([{{"type": "field", "process": ["{}/"], "outboundTag": "direct"}},
          {{"type": "field", "network": "udp", "port": "443", "outboundTag": "block"}},
          {{"type": "field", "network": "tcp", "port": "1-{}", "outboundTag": "block"}},
          {{"type": "field", "port": "{}", "outboundTag": "block"}}])",
      self, http.Port() - 1, echo.Port());
  // Here the first outbound is the blackhole, so an unmatched flow is blocked.
  const std::string cfg = fmt::format(R"({{
    "outbounds": [{{"tag": "block", "protocol": "blackhole"}}, {{"tag": "direct", "protocol": "freedom"}}],
    "routing": {{"rules": {}}}}})",
                                      rules);
  auto inst = Instance::Start(cfg);
  ASSERT_TRUE(inst) << inst.error().Message();

  OwnedSocket mine(http.Port());
  struct Case {
    const char* name;
    Destination dest;
    bool withSource;
    bool carried;
  } cases[] = {
      {"owned by a process in the folder", {"127.0.0.1", http.Port(), Network::Tcp}, true, true},
      {"no owner known: falls back to the first", {"127.0.0.1", http.Port(), Network::Tcp}, false, false},
      {"tcp port in range", {"127.0.0.1", static_cast<std::uint16_t>(http.Port() - 1), Network::Tcp}, false, false},
      {"udp 443", {"127.0.0.1", 443, Network::Udp}, false, false},
      {"udp echo port: the port rule", {"127.0.0.1", echo.Port(), Network::Udp}, false, false},
      {"udp echo port, owned", {"127.0.0.1", echo.Port(), Network::Udp}, true, true},
  };
  for (const auto& c : cases) {
    Link link;
    FlowSource src;
    if (c.withSource) src.local = mine.local;
    if (c.withSource && c.dest.network == Network::Udp) {
      // The owned UDP socket: bound, so /proc/net/udp lists it.
      static int udp = -1;
      if (udp < 0) {
        udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      sockaddr_storage l{};
      socklen_t len = sizeof l;
      ::getsockname(udp, reinterpret_cast<sockaddr*>(&l), &len);
      src.local = l;
    }
    ASSERT_TRUE((*inst)->Dispatch(c.dest, link, src)) << c.name;
    if (c.dest.network == Network::Tcp) {
      // A blocked flow may already refuse the write; its verdict is read below.
      const std::string req = GetRequest(10);
      (void)link.up->Write(Bytes(req.begin(), req.end()));
    } else {
      (void)link.up->Write(Bytes{'p', 'i', 'n', 'g'});
    }
    auto chunk = link.down->ReadChunk(deadline());
    if (c.carried) {
      EXPECT_TRUE(chunk) << c.name << ": " << chunk.error().Message();
    } else {
      ASSERT_FALSE(chunk) << c.name;
      EXPECT_TRUE(Is(chunk.error(), ErrBlocked)) << c.name << ": " << chunk.error().Message();
    }
    link.Cancel(Error::New("done"));
  }
}

TEST(ProxyInstance, CountsTrafficAndCallsTheSocketHookForEverySocket) {
  HttpPeer http;
  std::mutex mu;
  std::vector<std::string> seen;
  InstanceOptions opts;
  opts.socketControl = [&](int fd, const SocketTarget& t) -> Status {
    int type = 0;
    socklen_t l = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &l);
    std::lock_guard lk(mu);
    seen.push_back(fmt::format("{} {}", type == SOCK_STREAM ? "tcp" : "udp", AddressText(t.addr)));
    if (ntohs(reinterpret_cast<const sockaddr_in*>(&t.addr)->sin_port) == 9) return Fail(Error::New("refused by hook"));
    return Ok();
  };
  auto inst = Instance::Start(freedomFirst(), opts);
  ASSERT_TRUE(inst) << inst.error().Message();
  auto r = get(**inst, http.Port(), 200000);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(patternOk(r->body, 200000));

  std::vector<std::uint8_t> body(300000, 7);
  auto c = (*inst)->DialTcp("127.0.0.1", http.Port());
  ASSERT_TRUE(c);
  auto up = HttpExchange(**c, PostRequest(body.size()), body, deadline());
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(std::string(up->body.begin(), up->body.end()), Sha256Hex(body.data(), body.size()));

  const std::int64_t sent =
      static_cast<std::int64_t>(GetRequest(200000).size() + PostRequest(body.size()).size() + body.size());
  EXPECT_EQ((*inst)->CounterValue("outbound>>>direct>>>traffic>>>uplink"), sent);
  EXPECT_GT((*inst)->CounterValue("outbound>>>direct>>>traffic>>>downlink"), 200000);
  EXPECT_EQ((*inst)->Counter("outbound>>>proxy>>>traffic>>>uplink"), nullptr);

  // The hook's refusal fails that flow only, with the hook's reason.
  auto refused = get(**inst, 9, 1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("refused by hook"), std::string::npos) << refused.error().Message();

  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], fmt::format("tcp 127.0.0.1:{}", http.Port()));
  EXPECT_EQ(seen[2], "tcp 127.0.0.1:9");
}

TEST(ProxyInstance, CarriesUdpDatagramsWhole) {
  UdpEcho echo;
  auto inst = Instance::Start(freedomFirst());
  ASSERT_TRUE(inst) << inst.error().Message();
  Link link;
  ASSERT_TRUE((*inst)->Dispatch({"127.0.0.1", echo.Port(), Network::Udp}, link));
  for (std::size_t size : {1u, 1200u, 9000u}) {
    Bytes d(size);
    for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(i * 7 + size);
    ASSERT_TRUE(link.up->Write(d));
    auto back = link.down->ReadChunk(deadline());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, d);
  }
  link.Cancel(Error::New("done"));
}

}  // namespace
}  // namespace ruvo::proxycore

namespace ruvo::proxycore {
namespace {

// A caller that stops reading while the server finishes and hangs up: the flow pauses
// with the rest in the socket, and everything still arrives, then the end, once the
// caller reads again.
TEST(ProxyInstance, PausedFlowKeepsWhatArrivesAfterTheServerHangsUp) {
  testpeers::HttpPeer http;
  auto inst = Instance::Start(freedomFirst());
  ASSERT_TRUE(inst) << inst.error().Message();
  auto c = (*inst)->DialTcp("127.0.0.1", http.Port());
  ASSERT_TRUE(c);
  constexpr std::uint64_t kSize = (1u << 20) + 12345;  // more than the pipe holds, less than the buffers
  const std::string req = testpeers::GetRequest(kSize);
  ASSERT_TRUE((*c)->Write({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()}, deadline()));
  (*c)->CloseWrite();
  std::this_thread::sleep_for(1s);  // the peer sends what the buffers take, then waits
  std::vector<std::uint8_t> all;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = (*c)->Read(buf, deadline());
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    all.insert(all.end(), buf, buf + *n);
  }
  const std::string_view text(reinterpret_cast<const char*>(all.data()), all.size());
  const auto head = text.find("\r\n\r\n");
  ASSERT_NE(head, std::string_view::npos);
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(head + 4));
  EXPECT_TRUE(patternOk(all, kSize));
}

}  // namespace
}  // namespace ruvo::proxycore
