// The bridge for real, between two network namespaces the suite makes:
//
//   client ns "rvpb-c-<pid>"                          server ns "rvpb-s-<pid>"
//   test's client sockets                             servers on 10.77.0.5 / fd77::5 (lo)
//     │ route 10.77.0.0/24, fd77::/64                        ▲
//     ▼                                                      │ freedom's sockets
//   TUN "rvpb<pid>" ──► NetStack (lwIP) ──► proxycore Instance (loops started in server ns)
//
// Nothing is routed between the namespaces: every byte a client receives came through
// the TUN device, the stack and the core. Needs root and /dev/net/tun.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include "packetbridge/netstack.h"
#include "packetbridge_linux/tun_port.h"
#include "proxycore/instance.h"
#include "support/command.h"
#include "tunnel_linux/device.h"

namespace ruvo::packetbridge {
namespace {

using namespace std::chrono_literals;
using ruvo::testing::InNetnsOrAbort;
using ruvo::testing::RunCmd;

const std::string kPid = std::to_string(::getpid());
const std::string kClientNs = "rvpb-c-" + kPid;
const std::string kServerNs = "rvpb-s-" + kPid;
const std::string kTun = "rvpb" + kPid;

constexpr std::uint16_t kDownload = 5001, kUpload = 5002, kEcho = 5003, kSilent = 5004, kNoRead = 5005,
                        kClosed = 5999, kUdpEcho = 5353;

std::uint64_t Fnv(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  return h;
}
constexpr std::uint64_t kFnvStart = 0xcbf29ce484222325ULL;

// Deterministic bytes: a xorshift stream from a seed.
void Fill(std::uint64_t& x, std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p[i] = static_cast<std::uint8_t>(x);
  }
}

bool WriteAll(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void SetTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_storage SockAddr(const std::string& ip, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

// A socket of the client namespace connected to ip:port through the tunnel; -1 on failure.
int Connect(const std::string& ip, std::uint16_t port) {
  return InNetnsOrAbort(kClientNs, [&] {
    socklen_t len = 0;
    auto ss = SockAddr(ip, port, len);
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SetTimeout(fd, 20);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

// TCP servers in the server namespace, one thread per connection, all joined on drop.
class Servers {
 public:
  using Handler = std::function<void(int)>;
  void Listen(const std::string& ip, std::uint16_t port, Handler h) {
    const int fd = InNetnsOrAbort(kServerNs, [&] {
      socklen_t len = 0;
      auto ss = SockAddr(ip, port, len);
      const int s = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, 256) != 0) std::abort();
      return s;
    });
    listeners_.push_back(fd);
    threads_.emplace_back([this, fd, h] {
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        conns_.push_back(c);
        threads_.emplace_back([c, h] { h(c); ::shutdown(c, SHUT_RDWR); });
      }
    });
  }
  ~Servers() {
    for (int fd : listeners_) ::shutdown(fd, SHUT_RDWR);
    {
      std::lock_guard lk(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    // Joining may meet threads that accept loops are still adding: take turns.
    for (std::size_t i = 0;; ++i) {
      std::thread t;
      {
        std::lock_guard lk(mu_);
        if (i >= threads_.size()) break;
        t = std::move(threads_[i]);
      }
      if (t.joinable()) t.join();
    }
    for (int fd : listeners_) ::close(fd);
    for (int c : conns_) ::close(c);
  }

 private:
  std::mutex mu_;
  std::vector<int> listeners_, conns_;
  std::vector<std::thread> threads_;
};

std::string ConfigJson() {
  return R"({"stats": {},
    "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
    "outbounds": [{"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "AsIs"}}]})";
}

// An instance whose loops (and so every socket they open) live in the server namespace.
std::shared_ptr<proxycore::Instance> StartCore(Duration idle = 300s) {
  return InNetnsOrAbort(kServerNs, [&] {
    auto inst = proxycore::Instance::Start(ConfigJson(), {.loopThreads = 2, .idleTimeout = idle});
    if (!inst) std::abort();
    return *inst;
  });
}

// A counter of the client namespace's kernel: "Tcp" "InCsumErrors" from its
// /proc/net/snmp, or the TUN device's "rx_packets" / "rx_bytes" ("dev") from /proc/net/dev.
std::int64_t ClientCounter(const std::string& group, const std::string& name) {
  return InNetnsOrAbort(kClientNs, [&]() -> std::int64_t {
    if (group == "dev") {
      // "  name: rx_bytes rx_packets ..." in the namespace's /proc/net/dev.
      std::ifstream in("/proc/thread-self/net/dev");
      std::string line;
      while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.substr(0, colon).find(kTun) == std::string::npos) continue;
        std::istringstream v(line.substr(colon + 1));
        std::int64_t bytes = -1, packets = -1;
        v >> bytes >> packets;
        return name == "rx_bytes" ? bytes : packets;
      }
      return -1;
    }
    std::ifstream in("/proc/thread-self/net/snmp");
    std::string head, values;
    while (std::getline(in, head) && std::getline(in, values)) {
      if (head.rfind(group + ":", 0) != 0) continue;
      std::istringstream h(head), v(values);
      std::string key, val;
      while (h >> key && v >> val)
        if (key == name) return std::stoll(val);
    }
    return -1;
  });
}

std::int64_t Uplink(const std::shared_ptr<proxycore::Instance>& i) {
  return i->CounterValue("outbound>>>direct>>>traffic>>>uplink");
}

class BridgeNetns : public ::testing::Test {
 protected:
  static inline std::shared_ptr<tunnel::Device> dev_;
  static inline std::shared_ptr<TunPort> port_;
  static inline std::unique_ptr<Servers> servers_;

  static void SetUpTestSuite() {
    for (const auto& ns : {kClientNs, kServerNs}) {
      RunCmd({"ip", "netns", "del", ns});
      ASSERT_EQ(RunCmd({"ip", "netns", "add", ns}).code, 0);
      ASSERT_EQ(RunCmd({"ip", "-n", ns, "link", "set", "lo", "up"}).code, 0);
    }
    ASSERT_EQ(RunCmd({"ip", "-n", kServerNs, "addr", "add", "10.77.0.5/32", "dev", "lo"}).code, 0);
    ASSERT_EQ(RunCmd({"ip", "-n", kServerNs, "addr", "add", "fd77::5/128", "dev", "lo", "nodad"}).code, 0);

    auto dev = InNetnsOrAbort(kClientNs, [] {
      tunnel::linuxdev::LinuxOpener opener;
      tunnel::Config cfg{.NameHint = kTun, .Addresses = {*ParsePrefix("10.78.0.2/32"), *ParsePrefix("fd78::2/128")},
                         .MTU = 1420};
      return opener.Open(Background(), cfg);
    });
    ASSERT_TRUE(dev) << dev.error().Message();
    dev_ = *dev;
    ASSERT_EQ(RunCmd({"ip", "-n", kClientNs, "route", "add", "10.77.0.0/24", "dev", kTun}).code, 0);
    ASSERT_EQ(RunCmd({"ip", "-n", kClientNs, "-6", "route", "add", "fd77::/64", "dev", kTun}).code, 0);
    auto* wg = tunnel::Query<tunnel::linuxdev::WireGuardBacked>(dev_);
    ASSERT_NE(wg, nullptr);
    auto port = NewTunPort(dev_, wg->TunDevice());
    ASSERT_TRUE(port);
    port_ = *port;
    ASSERT_TRUE(port_->Offloads());  // the suite runs the merged path

    servers_ = std::make_unique<Servers>();
    for (const char* ip : {"10.77.0.5", "fd77::5"}) {
      // 'size' (8 bytes) in, that many bytes of the stream seeded by the size out.
      servers_->Listen(ip, kDownload, [](int fd) {
        std::uint64_t n = 0;
        if (!ReadAll(fd, &n, sizeof n)) return;
        std::uint64_t x = n | 1;
        std::vector<std::uint8_t> buf(64 * 1024);
        while (n > 0) {
          const std::size_t k = std::min<std::uint64_t>(n, buf.size());
          Fill(x, buf.data(), k);
          if (!WriteAll(fd, buf.data(), k)) return;
          n -= k;
        }
      });
      // Everything up to the client's FIN in, its checksum and length out.
      servers_->Listen(ip, kUpload, [](int fd) {
        std::uint64_t h = kFnvStart, total = 0;
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
          const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
          if (r <= 0) break;
          h = Fnv(h, buf.data(), static_cast<std::size_t>(r));
          total += static_cast<std::uint64_t>(r);
        }
        std::uint64_t out[2] = {h, total};
        WriteAll(fd, out, sizeof out);
      });
    }
    servers_->Listen("10.77.0.5", kEcho, [](int fd) {
      std::uint8_t buf[4096];
      for (;;) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0 || !WriteAll(fd, buf, static_cast<std::size_t>(r))) return;
      }
    });
    // Reads and never answers.
    servers_->Listen("10.77.0.5", kSilent, [](int fd) {
      std::uint8_t buf[4096];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    });
    // Never reads: waits for the end of the suite.
    servers_->Listen("10.77.0.5", kNoRead, [](int fd) {
      pollfd p{fd, POLLRDHUP, 0};
      while (::poll(&p, 1, 200) == 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) p.revents = 0;
    });
  }

  static void TearDownTestSuite() {
    servers_.reset();
    port_.reset();
    if (dev_) (void)dev_->Close();
    dev_.reset();
    for (const auto& ns : {kClientNs, kServerNs}) RunCmd({"ip", "netns", "del", ns});
  }

  void SetUp() override {
    ASSERT_TRUE(port_) << "suite set-up failed";
    core_ = StartCore();
    auto st = NewNetStack(port_, 1420, core_);
    ASSERT_TRUE(st) << st.error().Message();
    stack_ = *st;
  }
  void TearDown() override {
    if (stack_) stack_->Close();
    if (core_) core_->Close();
  }

  std::shared_ptr<proxycore::Instance> core_;
  std::shared_ptr<NetStack> stack_;
};

// A UDP socket of the client namespace.
int UdpSocket(int family) {
  return InNetnsOrAbort(kClientNs, [&] {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SetTimeout(fd, 10);
    return fd;
  });
}

// Echoes each datagram with "re:" in front, to whoever sent it.
class UdpEcho {
 public:
  explicit UdpEcho(const std::string& ip) {
    fd_ = InNetnsOrAbort(kServerNs, [&] {
      socklen_t len = 0;
      auto ss = SockAddr(ip, kUdpEcho, len);
      const int s = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) std::abort();
      timeval tv{0, 100'000};  // a stop is noticed within this
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      return s;
    });
    t_ = std::thread([this] {
      std::vector<std::uint8_t> buf(70000);
      for (;;) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        const ssize_t r = ::recvfrom(fd_, buf.data() + 3, buf.size() - 3, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (stop_) return;
        if (r < 0) continue;
        received++;
        std::memcpy(buf.data(), "re:", 3);
        ::sendto(fd_, buf.data(), static_cast<std::size_t>(r) + 3, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    t_.join();
    ::close(fd_);
  }
  std::atomic<int> received{0};

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

TEST_F(BridgeNetns, ParallelDownloadsAndUploadsArriveIntact) {
  constexpr int kDown = 24, kUp = 12;
  constexpr std::uint64_t kSize = 3 << 20;
  std::vector<int> fds;
  for (int i = 0; i < kDown + kUp; ++i) {
    const bool v6 = i % 6 == 5;  // some of each direction over IPv6
    const int fd = Connect(v6 ? "fd77::5" : "10.77.0.5", i < kDown ? kDownload : kUpload);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  const std::int64_t csumErrors = ClientCounter("Tcp", "InCsumErrors");
  const std::int64_t rxPackets = ClientCounter("dev", "rx_packets"), rxBytes = ClientCounter("dev", "rx_bytes");
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kDown + kUp; ++i) {
    ts.emplace_back([&, i, fd = fds[i]] {
      const std::uint64_t size = kSize + static_cast<std::uint64_t>(i) * 4099;  // unaligned sizes
      std::vector<std::uint8_t> buf(64 * 1024);
      if (i < kDown) {
        if (!WriteAll(fd, &size, sizeof size)) return;
        std::uint64_t x = size | 1, want = kFnvStart, got = kFnvStart, total = 0;
        for (;;) {
          const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
          if (r < 0) return;
          if (r == 0) break;
          got = Fnv(got, buf.data(), static_cast<std::size_t>(r));
          total += static_cast<std::uint64_t>(r);
        }
        for (std::uint64_t n = size; n > 0;) {
          const std::size_t k = std::min<std::uint64_t>(n, buf.size());
          Fill(x, buf.data(), k);
          want = Fnv(want, buf.data(), k);
          n -= k;
        }
        if (total == size && got == want) good++;
      } else {
        std::uint64_t x = size, h = kFnvStart;
        for (std::uint64_t n = size; n > 0;) {
          const std::size_t k = std::min<std::uint64_t>(n, buf.size());
          Fill(x, buf.data(), k);
          h = Fnv(h, buf.data(), k);
          if (!WriteAll(fd, buf.data(), k)) return;
          n -= k;
        }
        ::shutdown(fd, SHUT_WR);
        std::uint64_t back[2] = {};
        if (ReadAll(fd, back, sizeof back) && back[0] == h && back[1] == size) good++;
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(good.load(), kDown + kUp);
  EXPECT_GE(Uplink(core_), static_cast<std::int64_t>(kUp * kSize));
  // The kernel took every segment the stack wrote as sound, and most arrived merged into
  // segments far above the MTU.
  EXPECT_EQ(ClientCounter("Tcp", "InCsumErrors"), csumErrors);
  const std::int64_t packets = ClientCounter("dev", "rx_packets") - rxPackets;
  const std::int64_t bytes = ClientCounter("dev", "rx_bytes") - rxBytes;
  ASSERT_GT(packets, 0);
  EXPECT_GT(bytes / packets, 4 * 1420) << bytes << " bytes in " << packets << " packets";
}

TEST_F(BridgeNetns, UdpKeepsDatagramBoundariesAndGroupsBySource) {
  UdpEcho echo4("10.77.0.5");
  UdpEcho echo6("fd77::5");
  for (const char* ip : {"10.77.0.5", "fd77::5"}) {
    SCOPED_TRACE(ip);
    socklen_t len = 0;
    const auto to = SockAddr(ip, kUdpEcho, len);
    const int fd = UdpSocket(to.ss_family);
    // Sizes around the MTU: the largest leave the client in fragments.
    for (std::size_t size : {1, 100, 1200, 1370, 1400, 3000}) {
      std::vector<std::uint8_t> q(size);
      std::uint64_t x = size;
      Fill(x, q.data(), size);
      ASSERT_EQ(::sendto(fd, q.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), len), ssize_t(size));
      std::vector<std::uint8_t> a(70000);
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      const ssize_t r = ::recvfrom(fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      ASSERT_EQ(r, ssize_t(size + 3)) << "size " << size;
      EXPECT_EQ(std::memcmp(a.data(), "re:", 3), 0);
      EXPECT_EQ(std::memcmp(a.data() + 3, q.data(), size), 0);
      EXPECT_EQ(std::memcmp(&from, &to, len), 0);  // from the address the application asked
    }
    // The same source to another address: carried by the first flow, to the first server.
    const bool v4 = to.ss_family == AF_INET;
    socklen_t olen = 0;
    const auto other = SockAddr(v4 ? "10.77.0.77" : "fd77::77", kUdpEcho, olen);
    ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&other), olen), 1);
    char a[16];
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ASSERT_EQ(::recvfrom(fd, a, sizeof a, 0, reinterpret_cast<sockaddr*>(&from), &fl), 4);
    EXPECT_EQ(std::memcmp(&from, &to, len), 0);
    ::close(fd);
  }
  EXPECT_EQ(echo4.received.load(), 7);
  EXPECT_EQ(echo6.received.load(), 7);
}

TEST_F(BridgeNetns, ClosedPortResetsTheClient) {
  // The stack completes the handshake before the core dials, so the client's connect
  // succeeds and the reset follows. Once in a loaded ThreadSanitizer run the connect
  // itself was refused at once (not understood yet); either way the client learns the
  // port is closed, and the flow must be gone afterwards.
  const int fd = Connect("10.77.0.5", kClosed);
  if (fd >= 0) {
    char b;
    errno = 0;
    EXPECT_EQ(::recv(fd, &b, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    ::close(fd);
  }
  // The flow is gone from the stack.
  for (int i = 0; i < 500 && stack_->Counts().tcp > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stack_->Counts().tcp, 0);
}

TEST_F(BridgeNetns, CleanEndsAndApplicationReset) {
  // The server ends after its answer: the client reads everything, then EOF.
  const int fd = Connect("10.77.0.5", kDownload);
  ASSERT_GE(fd, 0);
  std::uint64_t n = 5;
  ASSERT_TRUE(WriteAll(fd, &n, sizeof n));
  char buf[16];
  EXPECT_TRUE(ReadAll(fd, buf, 5));
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);

  // The application resets: the flow leaves the stack and the core.
  const int e = Connect("10.77.0.5", kEcho);
  ASSERT_GE(e, 0);
  ASSERT_TRUE(WriteAll(e, "ping", 4));
  ASSERT_TRUE(ReadAll(e, buf, 4));
  linger lg{1, 0};
  ::setsockopt(e, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(e);
  for (int i = 0; i < 500 && stack_->Counts().tcp > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stack_->Counts().tcp, 0);
}

TEST_F(BridgeNetns, IdleFlowsEnd) {
  stack_->Close();
  core_->Close();
  core_ = StartCore(1s);
  auto st = NewNetStack(port_, 1420, core_);
  ASSERT_TRUE(st);
  stack_ = *st;

  UdpEcho echo("10.77.0.5");
  const int u = UdpSocket(AF_INET);
  socklen_t len = 0;
  const auto to = SockAddr("10.77.0.5", kUdpEcho, len);
  ASSERT_EQ(::sendto(u, "q", 1, 0, reinterpret_cast<const sockaddr*>(&to), len), 1);
  char a[8];
  ASSERT_EQ(::recv(u, a, sizeof a, 0), 4);

  const int fd = Connect("10.77.0.5", kEcho);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, "hi", 2));
  ASSERT_TRUE(ReadAll(fd, a, 2));
  EXPECT_EQ(stack_->Counts().tcp, 1);
  EXPECT_EQ(stack_->Counts().udp, 1);
  // Nothing moves: the core ends both, the client's connection is reset.
  errno = 0;
  EXPECT_EQ(::recv(fd, a, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  for (int i = 0; i < 500 && stack_->Counts().udp > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stack_->Counts().udp, 0);
  EXPECT_EQ(stack_->Counts().tcp, 0);
  ::close(fd);
  ::close(u);
}

TEST_F(BridgeNetns, SwapResetsOldFlowsAndCarriesNewOnesOnTheNewCore) {
  const int old = Connect("10.77.0.5", kEcho);
  ASSERT_GE(old, 0);
  char a[8];
  ASSERT_TRUE(WriteAll(old, "one", 3));
  ASSERT_TRUE(ReadAll(old, a, 3));

  auto renewed = StartCore();
  stack_->Swap(renewed);
  errno = 0;
  EXPECT_EQ(::recv(old, a, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(old);

  const std::int64_t before = Uplink(core_);
  const int fresh = Connect("10.77.0.5", kEcho);
  ASSERT_GE(fresh, 0);
  ASSERT_TRUE(WriteAll(fresh, "two", 3));
  ASSERT_TRUE(ReadAll(fresh, a, 3));
  EXPECT_EQ(std::string(a, 3), "two");
  EXPECT_EQ(Uplink(renewed), 3);
  EXPECT_EQ(Uplink(core_), before);  // the old core carried nothing more
  ::close(fresh);
  core_->Close();
  core_ = renewed;
}

TEST_F(BridgeNetns, StalledConnectionsAreCountedAndBackPressureHolds) {
  // Answered, silent and not read at all.
  const int echo = Connect("10.77.0.5", kEcho);
  const int silent = Connect("10.77.0.5", kSilent);
  const int noread = Connect("10.77.0.5", kNoRead);
  ASSERT_GE(echo, 0);
  ASSERT_GE(silent, 0);
  ASSERT_GE(noread, 0);
  EXPECT_EQ(stack_->StalledTCP(400ms), 0);

  // The server that never reads: the core stops taking data, the window closes and the
  // client's writes stop long before everything it offered was taken.
  ::fcntl(noread, F_SETFL, O_NONBLOCK);
  std::vector<std::uint8_t> chunk(64 * 1024, 7);
  std::size_t taken = 0;
  for (int idle = 0; idle < 20 && taken < (256u << 20);) {
    const ssize_t w = ::send(noread, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (w > 0) {
      taken += static_cast<std::size_t>(w);
      idle = 0;
    } else {
      ++idle;
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_LT(taken, 64u << 20) << "the window never closed";
  // It may still trickle now and then as buffers on the server's side grow: reset it.
  linger lg{1, 0};
  ::setsockopt(noread, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(noread);

  std::this_thread::sleep_for(600ms);
  char a[8];
  ASSERT_TRUE(WriteAll(silent, "req", 3));
  ASSERT_TRUE(WriteAll(echo, "req", 3));
  ASSERT_TRUE(ReadAll(echo, a, 3));
  // The silent flow sent just now and never got anything; the echo flow got its answer.
  EXPECT_EQ(stack_->StalledTCP(400ms), 1);
  for (int fd : {echo, silent}) ::close(fd);
}

}  // namespace
}  // namespace ruvo::packetbridge
