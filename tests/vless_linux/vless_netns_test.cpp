// A VLESS session over the real tunnel device:
//
//   client ns "rvvl-c-<pid>"                        this process's namespace, 127.0.0.1
//   test's client sockets to 10.80.0.5                reality_server.py ─► v2ray ─┐
//     │ route 10.80.0.0/24                            v2ray ws+tls ───────────────┤ freedom, every
//     ▼                                                                           ▼ flow redirected
//   TUN "rvvl<pid>" ─► packet bridge (lwIP) ─► our core ─► REALITY / WS+TLS    HTTP peer
//
// Nothing is routed between the namespaces: every byte a client receives came through
// the TUN device, the bridge, our core and a VLESS server. Needs root and /dev/net/tun.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "packetbridge_linux/tun_port.h"
#include "proto/registry.h"
#include "proxycore/peers.h"
#include "support/command.h"
#include "support/tempdir.h"
#include "tunnel/fake.h"
#include "tunnel_linux/device.h"
#include "vless_linux/dialer.h"
#include "vless/servers.h"

namespace ruvo::vless {
namespace {

using namespace std::chrono_literals;
using namespace testservers;
using ruvo::testing::InNetnsOrAbort;
using ruvo::testing::RunCmd;

// The pid keeps names distinct between concurrent runs of the suite. For example, pid 4242 gives
// namespace "rvvl-c-4242" and interface "rvvl4242". Both must fit the kernel's 15-character
// interface name limit, including the "b" suffix added in a later test.
const std::string kPid = std::to_string(::getpid());
const std::string kClientNs = "rvvl-c-" + kPid;
const std::string kTun = "rvvl" + kPid;

// Shared fixture built once by Env::SetUp and used by every test. certs stays empty until
// generation succeeds, and dev stays null until the tunnel opens. Tests check dev first, so a
// partial setup fails them instead of crashing.
struct Bed {
  testing::TempDir dir;
  std::optional<testing::TestCertificates> certs;
  RealityKey key = MakeRealityKey();
  proxycore::testpeers::HttpPeer http;
  std::unique_ptr<V2ray> plain, wsTls;
  std::unique_ptr<Ready> reality;
  std::shared_ptr<tunnel::Device> dev;
};
// Null until the global environment's SetUp runs; tests and helpers dereference it freely.
Bed* bed = nullptr;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    // Order matters here. The certificates are needed by the ws+tls server and REALITY. REALITY
    // forwards to plain's port, so plain must be up first. Both v2ray instances send every flow on
    // to the HTTP peer's port.
    bed = new Bed;
    std::string why;
    bed->certs = testing::MakeTestCertificates(bed->dir.path(), {"127.0.0.1"}, {kWsName, kSite}, &why);
    ASSERT_TRUE(bed->certs) << why;
    bed->plain = std::make_unique<V2ray>(bed->dir.path(), std::nullopt, "", bed->http.Port());
    bed->wsTls = std::make_unique<V2ray>(bed->dir.path(), bed->certs, "/ws", bed->http.Port());
    ASSERT_TRUE(bed->plain->Ok()) << bed->plain->Why();
    ASSERT_TRUE(bed->wsTls->Ok()) << bed->wsTls->Why();
    bed->reality = StartReality(bed->key, *bed->certs, bed->plain->Port());
    ASSERT_TRUE(bed->reality->Ok()) << bed->reality->Why();

    // Removes a namespace left over from an earlier run with the same pid. Its result is ignored
    // because usually there is none.
    RunCmd({"ip", "netns", "del", kClientNs});
    ASSERT_EQ(RunCmd({"ip", "netns", "add", kClientNs}).code, 0);
    ASSERT_EQ(RunCmd({"ip", "-n", kClientNs, "link", "set", "lo", "up"}).code, 0);
    auto dev = InNetnsOrAbort(kClientNs, [] {
      tunnel::linuxdev::LinuxOpener opener;
      tunnel::Config cfg{.NameHint = kTun, .Addresses = {*ParsePrefix("10.81.0.2/32")}, .MTU = 1420};
      return opener.Open(Background(), cfg);
    });
    ASSERT_TRUE(dev) << dev.error().Message();
    bed->dev = *dev;
    ASSERT_EQ(RunCmd({"ip", "-n", kClientNs, "route", "add", "10.80.0.0/24", "dev", kTun}).code, 0);
  }
  void TearDown() override {
    // dev may be null if SetUp stopped early. The device is closed before its namespace is
    // deleted.
    if (bed->dev) (void)bed->dev->Close();
    RunCmd({"ip", "netns", "del", kClientNs});
    delete bed;
  }
};
// Registered during static initialisation so gtest runs SetUp before any test. gtest owns the Env
// object.
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// Fresh core options for each engine or dialer. The check and the core both trust only the test
// CA, and the core runs two loop threads.
CoreOptions options() {
  CoreOptions o;
  // Every flow lands on the HTTP peer, which answers /generate_204 as the check endpoint does.
  o.check = {.host = "127.0.0.1", .httpPort = 80, .tlsPort = 443, .caFile = bed->certs->caFile};
  o.caFile = bed->certs->caFile;
  o.loopThreads = 2;
  return o;
}

std::string wsTransport(std::uint16_t port) {
  // Doubled braces are fmt escapes for literal braces. Port 8443 gives
  // {"type":"ws-tls","port":8443,"path":"/ws","serverName":"<kWsName>"}.
  return fmt::format(R"({{"type":"ws-tls","port":{},"path":"/ws","serverName":"{}"}})", port, kWsName);
}

// Every endpoint points at the shared REALITY server with the shared key. The tests pass "" here
// for the plain tcp-reality case, and a JSON list fragment to add or replace transports.
manifest::RouteEndpoint endpoint(const std::string& transports) {
  manifest::RouteEndpoint ep;
  ep.nodeId = "node-1";
  ep.protocol = "vless-reality";
  ep.rawCreds = CredentialsJson(bed->reality->Port(), bed->key.publicKey, transports);
  return ep;
}

// One HTTP exchange from the client namespace to 10.80.0.5:80, through the tunnel.
struct Reply {
  int status = 0;
  std::string body;
};
// Runs in the client namespace, so the connection can only leave through the TUN. It returns
// status 0 and an empty body if the connect fails or the reply is not HTTP/1.1 with a header end.
// The body is everything after the first blank line, taken as is. Reading stops only when the peer
// closes or the 20 s timeout fires.
Reply exchange(const std::string& request) {
  return InNetnsOrAbort(kClientNs, [&] {
    Reply r;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The send and receive timeouts turn a stalled tunnel into a failed expectation rather than a
    // hung test.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    ::inet_pton(AF_INET, "10.80.0.5", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return r;
    }
    // Loops over partial sends. MSG_NOSIGNAL keeps a reset connection from raising SIGPIPE; a
    // failed send just stops the upload.
    for (std::size_t off = 0; off < request.size();) {
      const ssize_t w = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    std::string all;
    char buf[65536];
    // recv returns 0 when the peer closes and a negative value on error or timeout; either ends
    // the reply.
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto end = all.find("\r\n\r\n");
    if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
    // The status is the three characters after "HTTP/1.1 ". For example, "HTTP/1.1 200 OK" gives
    // 200.
    r.status = std::stoi(all.substr(9, 3));
    r.body = all.substr(end + 4);
    return r;
  });
}

// The body must have exactly n bytes, and byte i must equal PatternByte(i).
bool patternOk(const std::string& b, std::size_t n) {
  if (b.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<std::uint8_t>(b[i]) != proxycore::testpeers::PatternByte(i)) return false;
  return true;
}

// Downloads and uploads `n` bytes each way through the tunnel, checked end to end.
void carries(std::size_t n) {
  // The download checks every byte against the peer's pattern.
  auto down = exchange(proxycore::testpeers::GetRequest(n));
  EXPECT_EQ(down.status, 200);
  EXPECT_TRUE(patternOk(down.body, n)) << down.body.size();
  // The upload uses PatternByte(i * 7), a different sequence from the download. The peer answers
  // with the hex SHA-256 of what it received, so any lost or reordered byte changes the answer.
  std::string body(n, '\0');
  for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>(proxycore::testpeers::PatternByte(i * 7));
  auto up = exchange(proxycore::testpeers::PostRequest(n) + body);
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, proxycore::testpeers::Sha256Hex(reinterpret_cast<const std::uint8_t*>(body.data()), n));
}

// Each cancel function is kept in a process-wide list and never called, so the returned context
// ends only through its timeout. The mutex guards the shared list.
Context deadline(Duration d) {
  static std::mutex mu;
  static std::vector<CancelFunc> keep;
  auto [ctx, cancel] = WithTimeout(Background(), d);
  std::lock_guard lk(mu);
  keep.push_back(cancel);
  return ctx;
}

// The direct-application list is never empty. The first test expects the warning that this feature
// is off, because the namespace has no physical uplink.
std::shared_ptr<Dialer> dialer(std::shared_ptr<MemoryHandler> logs = nullptr) {
  auto d = std::make_shared<Dialer>();
  d->Options = options();
  d->FindDirectApps = [] { return std::vector<std::string>{"/opt/MAX/"}; };
  if (logs) d->Log = Logger(logs);
  return d;
}

// The second case lists a tcp-reality transport on a dead port before ws-tls. The dial must fall
// through to ws-tls.
TEST(VlessSession, EachTransportCarriesTheTunnelsTraffic) {
  ASSERT_TRUE(bed->dev);
  struct {
    const char* name;
    std::string transports;
  } cases[] = {{"tcp-reality", ""}, {"ws-tls after a dead tcp-reality", R"({"type":"tcp-reality","port":)" +
                                                                          std::to_string(DeadPort()) + "}," +
                                                                          wsTransport(bed->wsTls->Port())}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto logs = std::make_shared<MemoryHandler>();
    // Goes through the registry, so the vless-reality protocol is found by name, as a caller would
    // find it.
    proto::Registry reg(nullptr, dialer(logs));
    ASSERT_TRUE(reg.Supports("vless-reality"));
    auto s = reg.Dial(deadline(40s), endpoint(tc.transports), bed->dev);
    ASSERT_TRUE(s) << s.error().Message();
    auto* vs = dynamic_cast<Session*>(s->get());
    ASSERT_NE(vs, nullptr);
    EXPECT_TRUE(vs->PathProbed());
    // 3 << 20 is 3 MiB each way. The stats then exceed 3 MiB in each direction because headers and
    // framing come on top.
    carries(3 << 20);
    auto st = (*s)->Stats();
    ASSERT_TRUE(st);
    EXPECT_GT(st->BytesUp, 3 << 20);
    EXPECT_GT(st->BytesDown, 3 << 20);
    EXPECT_FALSE(vs->PathBroken());
    // No uplink in the namespace: the direct application is left out, and said so.
    EXPECT_TRUE(logs->Has("мимо VPN по программе выключено: нет привязки к физическому интерфейсу", Level::Warn));
    EXPECT_TRUE(logs->Has(fmt::format("vless поднят: {}, ядро 2.0.11", vs->Transport()), Level::Info));
    // After Close, Done is closed, Err stays empty, and Stats fails with ErrClosed. A second Close
    // still succeeds.
    EXPECT_TRUE((*s)->Close());
    EXPECT_TRUE((*s)->Done().IsClosed());
    EXPECT_FALSE((*s)->Err());
    auto closed = (*s)->Stats();
    ASSERT_FALSE(closed);
    EXPECT_TRUE(Is(closed.error(), tunnel::ErrClosed));
    EXPECT_TRUE((*s)->Close());
  }
}

TEST(VlessSession, RenewKeepsTheTunnelCarrying) {
  ASSERT_TRUE(bed->dev);
  // Builds the engine directly on a TunPort, bypassing the dialer. It uses the first transport and
  // the device's MTU of 1420.
  auto* wg = tunnel::Query<tunnel::linuxdev::WireGuardBacked>(bed->dev);
  ASSERT_NE(wg, nullptr);
  auto port = packetbridge::NewTunPort(bed->dev, wg->TunDevice());
  ASSERT_TRUE(port);
  auto c = ParseCredentials(endpoint("").rawCreds);
  ASSERT_TRUE(c);
  auto e = Engine::Start(*c, "", true, {}, *port, c->TransportList()[0], 1420, options());
  ASSERT_TRUE(e) << e.error().Message();
  carries(1 << 20);
  const auto before = (*e)->Stats();
  // A transfer in flight when the renewal lands, then new flows through the new instance.
  std::thread busy([] { exchange(proxycore::testpeers::GetRequest(64 << 20)); });
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*e)->Renew());
  busy.join();
  carries(1 << 20);
  // Only the 1 MiB transferred after the renewal is added to before.down. Exceeding it by more
  // than 1 MiB means the counters survived the renewal and include the in-flight transfer.
  EXPECT_GT((*e)->Stats().down, before.down + (1 << 20));
  (*e)->Close();
}

// The pid of the process this suite started whose command line holds `needle`.
int pidWith(const std::string& needle) {
  // Scans /proc for any process whose NUL-separated command line contains needle. It returns the
  // last match, or 0 if /proc cannot be opened or nothing matches.
  DIR* d = ::opendir("/proc");
  int found = 0;
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f(fmt::format("/proc/{}/cmdline", pid));
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find(needle) != std::string::npos) found = pid;
  }
  if (d) ::closedir(d);
  return found;
}

// The node stops answering on the established path (its VLESS server is frozen) while
// an application keeps sending: the watch's probes fail twice and the session reports
// the path as broken; it does not end by itself.
TEST(VlessSession, ANodeThatStopsAnsweringIsReportedBroken) {
  ASSERT_TRUE(bed->dev);
  // Uses its own v2ray and REALITY pair, so freezing them leaves the shared servers working for
  // other tests. The config name contains the port, so pidWith finds this instance.
  V2ray own(bed->dir.path(), std::nullopt, "", bed->http.Port());
  ASSERT_TRUE(own.Ok()) << own.Why();
  auto reality = StartReality(bed->key, *bed->certs, own.Port());
  ASSERT_TRUE(reality->Ok()) << reality->Why();
  const int v2rayPid = pidWith(fmt::format("v2ray-{}.json", own.Port()));
  ASSERT_GT(v2rayPid, 0);

  manifest::RouteEndpoint ep = endpoint("");
  ep.rawCreds = CredentialsJson(reality->Port(), bed->key.publicKey, "");
  auto s = dialer()->Dial(deadline(30s), ep, bed->dev);
  ASSERT_TRUE(s) << s.error().Message();
  carries(64 << 10);
  auto* vs = dynamic_cast<Session*>(s->get());
  ASSERT_NE(vs, nullptr);

  // SIGSTOP freezes the server without closing its sockets, so the path goes silent instead of
  // failing fast.
  ASSERT_EQ(::kill(v2rayPid, SIGSTOP), 0);
  std::atomic<bool> stop{false};
  std::thread app([&] {
    InNetnsOrAbort(kClientNs, [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(80);
      ::inet_pton(AF_INET, "10.80.0.5", &a.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // Declares a 100 MB upload and sends 4000-byte pieces every 250 ms. MSG_DONTWAIT keeps a
        // full buffer from blocking the thread, so it still sees stop.
        const std::string chunk = "POST /sha256 HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n" + std::string(4000, 'x');
        while (!stop) {
          ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          std::this_thread::sleep_for(250ms);
        }
      }
      ::close(fd);
      return 0;
    });
  });
  std::optional<Error> broken;
  // Polls for up to 300 × 100 ms = 30 s.
  for (int i = 0; i < 300 && !broken; ++i) {
    std::this_thread::sleep_for(100ms);
    broken = vs->PathBroken();
  }
  stop = true;
  app.join();
  ::kill(v2rayPid, SIGCONT);
  ASSERT_TRUE(broken) << "no verdict within 30 s";
  EXPECT_EQ(broken->Message(), "vless: путь к узлу не отвечает");
  // The session reports a broken path but stays open.
  EXPECT_FALSE((*s)->Done().IsClosed());
  EXPECT_TRUE((*s)->Close());
}

TEST(VlessSession, ADeviceThatBreaksEndsTheSession) {
  // A separate device with its own name and address, so closing it leaves the shared one intact.
  auto dev = InNetnsOrAbort(kClientNs, [] {
    tunnel::linuxdev::LinuxOpener opener;
    tunnel::Config cfg{.NameHint = kTun + "b", .Addresses = {*ParsePrefix("10.83.0.2/32")}, .MTU = 1420};
    return opener.Open(Background(), cfg);
  });
  ASSERT_TRUE(dev) << dev.error().Message();
  auto d = dialer();
  // Short watch interval so the closed device is noticed well within the 10 s wait.
  d->WatchEvery = 100ms;
  auto s = d->Dial(deadline(30s), endpoint(""), *dev);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*dev)->Close());
  ASSERT_TRUE((*s)->Done().WaitFor(10s));
  auto err = (*s)->Err();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Message().starts_with("vless: устройство: ")) << err->Message();
  EXPECT_TRUE(Is(*err, tunnel::ErrClosed)) << err->Message();
  EXPECT_TRUE((*s)->Close());
  // The error is the same after Close, which shows Close does not replace it.
  EXPECT_EQ((*s)->Err()->Message(), err->Message());  // the first cause stays
}

// UDP from the tunnel over each transport (a DNS-sized query and its answer, datagram
// boundaries kept); UDP to port 443 is blocked while QUIC is.
TEST(VlessSession, UdpCrossesTheTunnel) {
  ASSERT_TRUE(bed->dev);
  proxycore::testpeers::UdpEcho echo;
  V2ray plain(bed->dir.path(), std::nullopt, "", echo.Port());
  V2ray ws(bed->dir.path(), bed->certs, "/ws", echo.Port());
  ASSERT_TRUE(plain.Ok() && ws.Ok()) << plain.Why() << ws.Why();
  auto reality = StartReality(bed->key, *bed->certs, plain.Port());
  ASSERT_TRUE(reality->Ok());
  auto* wg = tunnel::Query<tunnel::linuxdev::WireGuardBacked>(bed->dev);
  ASSERT_NE(wg, nullptr);
  // A new TunPort and engine for each transport. Each engine is closed at the end of its pass.
  for (const std::string& transports : {std::string(), wsTransport(ws.Port())}) {
    SCOPED_TRACE(transports.empty() ? "tcp-reality" : "ws-tls");
    auto c = ParseCredentials(CredentialsJson(reality->Port(), bed->key.publicKey, transports));
    ASSERT_TRUE(c);
    auto port = packetbridge::NewTunPort(bed->dev, wg->TunDevice());
    ASSERT_TRUE(port);
    auto e = Engine::Start(*c, "", true, {}, *port, c->TransportList()[0], 1420, options());
    ASSERT_TRUE(e) << e.error().Message();
    auto roundTrip = [](std::uint16_t dport, int count) {
      return InNetnsOrAbort(kClientNs, [&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The 3 s receive timeout lets a dropped datagram count as a miss rather than block.
        timeval tv{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(dport);
        ::inet_pton(AF_INET, "10.80.0.5", &a.sin_addr);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int ok = 0;
        for (int i = 0; i < count; ++i) {
          // Sizes 40, 137, 234, 331 and 428 bytes, each filled with its own letter. Two datagrams
          // merged or split would fail the exact comparison.
          std::string q(40 + i * 97, static_cast<char>('a' + i));
          ::send(fd, q.data(), q.size(), 0);
          char buf[2048];
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n == static_cast<ssize_t>(q.size()) && std::string(buf, static_cast<std::size_t>(n)) == q) ++ok;
        }
        ::close(fd);
        return ok;
      });
    };
    EXPECT_EQ(roundTrip(53, 5), 5);
    // Nothing should come back from port 443.
    EXPECT_EQ(roundTrip(443, 1), 0);
    (*e)->Close();
  }
}

TEST(VlessSession, RefusalsBeforeAnythingStarts) {
  auto d = dialer();
  // A fake device with no WireGuard backing, so the dial is refused before anything else starts.
  auto fo = std::make_shared<tunnel::FakeOpener>(900);
  auto fake = fo->Open(Background(), tunnel::Config{.NameHint = "fake", .Addresses = {*ParsePrefix("10.82.0.2/32")}, .MTU = 1420});
  ASSERT_TRUE(fake) << fake.error().Message();
  auto noTun = d->Dial(deadline(5s), endpoint(""), *fake);
  ASSERT_FALSE(noTun);
  EXPECT_EQ(noTun.error().Message(), "proto: туннельное устройство не поддерживает WireGuard");

  manifest::RouteEndpoint bad = endpoint("");
  // Credentials with a host but no uuid.
  bad.rawCreds = R"({"kind":"vless-reality","host":"127.0.0.1"})";
  auto badCreds = d->Dial(deadline(5s), bad, bed->dev);
  ASSERT_FALSE(badCreds);
  EXPECT_EQ(badCreds.error().Message(), "credentials: нет host или uuid");

  auto dead = d->Dial(deadline(20s), endpoint(R"({"type":"tcp-reality","port":)" + std::to_string(DeadPort()) + "}"),
                      bed->dev);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().Message(), "vless: ни один транспорт не прошёл проверку");

  // No uplink on the device: the return probe cannot pin its sockets (through the registry,
  // as the engine's return stage asks it).
  proto::Registry reg(nullptr, d);
  auto ret = reg.ProbeReturn(deadline(5s), endpoint(""), bed->dev);
  ASSERT_FALSE(ret);
  EXPECT_EQ(ret.error().Message(), "vless: проба возврата — нет физического интерфейса для привязки");
}

}  // namespace
}  // namespace ruvo::vless
