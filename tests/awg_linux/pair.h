// Test bed for the Linux device: two network namespaces joined by a veth pair
// (10.77.0.1 in "a", 10.77.0.2 in "b"); tunnels inside use 10.99.0.0/24. Peers are our
// device over a TUN of its own, or Debian's wireguard-go configured with `wg`. Packets
// never leave the namespaces.
//
// Needs root (network namespaces, TUN) and the wireguard-go and wireguard-tools packages.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "awg/crypto.h"
#include "awg_linux/device.h"
#include "core/base64.h"
#include "support/command.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace ruvo::awg::linuxdev::testbed {

using ruvo::testing::InNetnsOrAbort;
using ruvo::testing::Output;
using ruvo::testing::RunCmd;

inline std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += a + " ";
  return s;
}

struct KeyPair {
  Key priv = GeneratePrivateKey();
  Key pub = X25519Public(priv);
  std::string PrivHex() const { return HexEncode(priv); }
  std::string PubHex() const { return HexEncode(pub); }
  std::string PrivB64() const { return Base64Encode(std::string_view(reinterpret_cast<const char*>(priv.data()), 32)); }
  std::string PubB64() const { return Base64Encode(std::string_view(reinterpret_cast<const char*>(pub.data()), 32)); }
};

// The two namespaces, made once per suite.
class NetnsPair {
 public:
  NetnsPair() {
    const std::string id = std::to_string(getpid());
    a = "ruvo-awga-" + id;
    b = "ruvo-awgb-" + id;
    Sweep();
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", a},
        {"ip", "netns", "add", b},
        {"ip", "-n", a, "link", "set", "lo", "up"},
        {"ip", "-n", b, "link", "set", "lo", "up"},
        {"ip", "-n", a, "link", "add", "veth-a", "type", "veth", "peer", "name", "veth-b", "netns", b},
        {"ip", "-n", a, "addr", "add", "10.77.0.1/24", "dev", "veth-a"},
        {"ip", "-n", b, "addr", "add", "10.77.0.2/24", "dev", "veth-b"},
        {"ip", "-n", a, "link", "set", "veth-a", "up"},
        {"ip", "-n", b, "link", "set", "veth-b", "up"},
    };
    for (const auto& s : steps) {
      Output o = RunCmd(s);
      if (o.code != 0) {
        error = "cannot build the namespaces (root and iproute2 needed): " + Join(s) + "-> " + o.text;
        return;
      }
    }
    for (const char* tool : {"/usr/bin/wireguard-go", "/usr/bin/wg"})
      if (!std::filesystem::exists(tool)) error = std::string(tool) + " missing (bash scripts/setup installs it)";
  }
  ~NetnsPair() {
    RunCmd({"ip", "netns", "del", a});
    RunCmd({"ip", "netns", "del", b});
  }
  // Namespaces of runs that died before cleaning up.
  static void Sweep() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("ruvo-awga-", 0) != 0 && n.rfind("ruvo-awgb-", 0) != 0) continue;
      const std::string pid = n.substr(10);
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9) continue;
      if (kill(std::stoi(pid), 0) != 0 && errno == ESRCH) RunCmd({"ip", "netns", "del", n});
    }
  }
  std::string a, b, error;
};

// Our device over a TUN named `ifname` in namespace `ns`, addressed `tunAddr`.
class OurPeer {
 public:
  OurPeer(const std::string& ns, const std::string& ifname, const std::string& tunAddr, LinuxDeviceOptions opts = {},
          bool vnet = false, int mtu = 1420)
      : ns_(ns) {
    fd_ = InNetnsOrAbort(ns, [&] {
      auto fd = CreateTun(ifname, vnet);
      if (!fd) ADD_FAILURE() << fd.error().Message();
      return fd ? *fd : -1;
    });
    if (fd_ < 0) return;
    for (const auto& s : std::vector<std::vector<std::string>>{
             {"ip", "-n", ns, "link", "set", ifname, "mtu", std::to_string(mtu)},
             {"ip", "-n", ns, "addr", "add", tunAddr, "dev", ifname},
             {"ip", "-n", ns, "link", "set", ifname, "up"}}) {
      Output o = RunCmd(s);
      EXPECT_EQ(o.code, 0) << Join(s) << o.text;
    }
    if (!opts.log) {
      opts.log = [this](LogLevel l, std::string_view m) {
        lines_.Add(std::string(l == LogLevel::Error ? "E " : "V ") + std::string(m));
      };
    }
    dev = LinuxDevice::Create(fd_, vnet, static_cast<size_t>(mtu), std::move(opts));
  }
  ~OurPeer() {
    if (dev) dev->Close();
    dev.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  // IpcSet then Up, inside the namespace (the socket is made there).
  Status Start(const std::string& config) {
    if (auto st = dev->IpcSet(config); !st) return st;
    return InNetnsOrAbort(ns_, [&] { return dev->Up(); });
  }
  std::string Get(const std::string& key) {
    auto text = dev->IpcGet();
    if (!text) return "";
    std::string needle = key + "=";
    size_t p = 0;
    while (p < text->size()) {
      size_t e = text->find('\n', p);
      if (e == std::string::npos) e = text->size();
      std::string_view line(text->data() + p, e - p);
      if (line.rfind(needle, 0) == 0) return std::string(line.substr(needle.size()));
      p = e + 1;
    }
    return "";
  }
  // Waits for a completed handshake on the side that starts it: the device logs the
  // completion, and the handshake time is read again on every line it logs. Uses this
  // peer's own log collector: with options that bring a log of their own, only the last
  // check at the limit is left.
  bool WaitHandshake(std::chrono::seconds limit = std::chrono::seconds(15)) {
    return lines_.WaitChecked(
        [&] {
          const std::string v = Get("last_handshake_time_sec");
          return !v.empty() && v != "0";
        },
        limit);
  }
  std::vector<std::string> Log() { return lines_.All(); }

  std::unique_ptr<LinuxDevice> dev;

 private:
  std::string ns_;
  int fd_ = -1;
  ruvo::testing::Lines lines_;
};

// Debian's wireguard-go in the foreground in namespace `ns`, set up with `wg`.
class WgGoPeer {
 public:
  // Returns once wireguard-go listens on its configuration socket, which it opens after
  // creating the interface.
  WgGoPeer(const std::string& ns, const std::string& ifname) : ns_(ns), ifname_(ifname) {
    // wireguard-go makes this folder too (0755); made here first so that it can be watched.
    std::error_code ec;
    std::filesystem::create_directories(kSocketDir, ec);
    proc_ = std::make_unique<ruvo::testing::Process>(
        std::vector<std::string>{"ip", "netns", "exec", ns, "/usr/bin/wireguard-go", "-f", ifname},
        std::vector<std::string>{"LOG_LEVEL=debug"});
    if (!ruvo::testing::WaitForFile(std::string(kSocketDir) + "/" + ifname + ".sock", std::chrono::seconds(10))) {
      ADD_FAILURE() << "wireguard-go did not open its socket for " << ifname;
      return;
    }
    EXPECT_EQ(RunCmd({"ip", "-n", ns, "link", "show", "dev", ifname}).code, 0) << "no interface " << ifname;
  }
  ~WgGoPeer() { proc_.reset(); }
  const std::string& Name() const { return ifname_; }
  // Runs `wg set <if> …` (the private key is written to a file first).
  void Set(const KeyPair& key, std::vector<std::string> args) {
    std::ofstream(dir_ / "key") << key.PrivB64() << "\n";
    std::vector<std::string> cmd = {"ip", "netns", "exec", ns_, "wg", "set", ifname_, "private-key", dir_ / "key"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    Output o = RunCmd(cmd);
    EXPECT_EQ(o.code, 0) << Join(cmd) << o.text;
  }
  void Address(const std::string& cidr) {
    for (const auto& s : std::vector<std::vector<std::string>>{{"ip", "-n", ns_, "addr", "add", cidr, "dev", ifname_},
                                                               {"ip", "-n", ns_, "link", "set", ifname_, "up"}}) {
      Output o = RunCmd(s);
      EXPECT_EQ(o.code, 0) << Join(s) << o.text;
    }
  }
  std::string Show(const std::string& what) {
    return RunCmd({"ip", "netns", "exec", ns_, "wg", "show", ifname_, what}).text;
  }

 private:
  static constexpr const char* kSocketDir = "/var/run/wireguard";
  std::string ns_, ifname_;
  ruvo::testing::TempDir dir_;
  std::unique_ptr<ruvo::testing::Process> proc_;
};

// A suite over one NetnsPair, made for the suite; a test stops at once when the
// namespaces could not be built.
class NetnsSuite : public ::testing::Test {
 protected:
  static inline NetnsPair* pair_ = nullptr;
  static void SetUpTestSuite() { pair_ = new NetnsPair(); }
  static void TearDownTestSuite() {
    delete pair_;
    pair_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pair_->error.empty()) << pair_->error; }
  // A wireguard-go interface name unique to this process and test (its configuration
  // socket's path is shared by every namespace).
  static std::string WgName() {
    static int n = 0;
    return "wg" + std::to_string(getpid() % 100000) + "x" + std::to_string(n++);
  }
  // wireguard-go in namespace b as the node our device dials: listening on
  // 10.77.0.2:51820 with the key `key`, tunnel address 10.99.0.2/24, and one peer,
  // `peer`, that may use 10.99.0.1.
  static std::unique_ptr<WgGoPeer> ListeningWgGo(const KeyPair& key, const KeyPair& peer) {
    auto go = std::make_unique<WgGoPeer>(pair_->b, WgName());
    go->Set(key, {"listen-port", "51820", "peer", peer.PubB64(), "allowed-ips", "10.99.0.1/32"});
    go->Address("10.99.0.2/24");
    return go;
  }
};

// A raw AF_PACKET capture of the IPv4 packets on an interface of a namespace, both
// directions. Segmentation-offload packets (one UDP GSO send of several datagrams) are
// cut into the datagrams they become on a wire, from the virtio-net header the kernel
// adds (PACKET_VNET_HDR).
class Capture {
 public:
  Capture(const std::string& ns, const std::string& ifname) {
    fd_ = InNetnsOrAbort(ns, [&] {
      // SOCK_RAW: the virtio-net header is offered only with the link-layer header.
      const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      if (fd < 0) return -1;
      int one = 1;
      if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) < 0) {
        ::close(fd);
        return -1;
      }
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
    EXPECT_GE(fd_, 0) << "AF_PACKET capture on " << ifname;
  }
  ~Capture() {
    if (fd_ >= 0) ::close(fd_);
  }
  struct Udp {
    std::string src, dst;
    std::uint16_t sport = 0, dport = 0;
    std::vector<std::uint8_t> payload;
  };
  // The UDP datagrams seen within `limit` (stops early once `enough` matched `keep`).
  // With no limit, what the capture holds already: the kernel hands a packet to the
  // capture as it crosses the interface, so once a reply has come back, every packet
  // before it is there.
  template <class Keep>
  std::vector<Udp> Collect(std::chrono::milliseconds limit, Keep keep, size_t enough = SIZE_MAX) {
    std::vector<Udp> out;
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<std::uint8_t> buf(70000);
    while (out.size() < enough) {
      const auto left = std::max<std::chrono::milliseconds::rep>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
        if (left == 0) break;
        continue;
      }
      const ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
      constexpr size_t kVnet = 10;  // flags, gso_type, hdr_len, gso_size, csum_start, csum_offset
      constexpr size_t kEth = 14;
      if (got < ssize_t(kVnet + kEth + 28) || buf[kVnet + 12] != 0x08 || buf[kVnet + 13] != 0x00) continue;
      const std::uint8_t gsoType = buf[1];
      std::uint16_t gsoSize = 0;
      std::memcpy(&gsoSize, buf.data() + 4, 2);
      const std::uint8_t* ip = buf.data() + kVnet + kEth;
      const size_t n = size_t(got) - kVnet - kEth;
      if ((ip[0] >> 4) != 4 || ip[9] != 17) continue;
      const size_t ihl = size_t(ip[0] & 15) * 4;
      if (n < ihl + 8) continue;
      Udp u;
      char s[INET_ADDRSTRLEN], d[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, ip + 12, s, sizeof s);
      inet_ntop(AF_INET, ip + 16, d, sizeof d);
      u.src = s;
      u.dst = d;
      u.sport = static_cast<std::uint16_t>(ip[ihl] << 8 | ip[ihl + 1]);
      u.dport = static_cast<std::uint16_t>(ip[ihl + 2] << 8 | ip[ihl + 3]);
      const size_t seg = gsoType != 0 && gsoSize ? gsoSize : n - ihl - 8;
      for (size_t off = ihl + 8; off < n; off += seg) {
        Udp one = u;
        one.payload.assign(ip + off, ip + std::min(n, off + seg));
        if (keep(one)) out.push_back(std::move(one));
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// Sends one UDP datagram from namespace `ns`.
inline bool SendUdp(const std::string& ns, const std::string& dst, std::uint16_t port,
                    const std::vector<std::uint8_t>& payload) {
  return InNetnsOrAbort(ns, [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, dst.c_str(), &sa.sin_addr);
    const bool ok = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
                    static_cast<ssize_t>(payload.size());
    ::close(fd);
    return ok;
  });
}

// Pings `dst` from `ns` with a raw ICMP socket, one echo request every `interval` (a
// rate, like ping's -i), each waiting up to 2 s for its reply: the number of replies.
inline int Ping(const std::string& ns, const std::string& dst, int count,
                std::chrono::milliseconds interval = std::chrono::milliseconds(200)) {
  return InNetnsOrAbort(ns, [&] {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, dst.c_str(), &sa.sin_addr);
    const std::uint16_t id = static_cast<std::uint16_t>(getpid() ^ 0x5a5a);
    int replies = 0;
    for (int seq = 0; seq < count; ++seq) {
      if (seq) std::this_thread::sleep_for(interval);
      std::uint8_t req[64] = {8, 0, 0, 0, std::uint8_t(id >> 8), std::uint8_t(id), std::uint8_t(seq >> 8), std::uint8_t(seq)};
      std::uint32_t sum = 0;
      for (size_t i = 0; i < sizeof req; i += 2) sum += std::uint32_t(req[i]) << 8 | req[i + 1];
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      req[2] = std::uint8_t(~sum >> 8);
      req[3] = std::uint8_t(~sum);
      ::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        std::uint8_t buf[1500];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 28) continue;
        const size_t ihl = size_t(buf[0] & 15) * 4;
        const std::uint8_t* icmp = buf + ihl;
        if (icmp[0] == 0 && (icmp[4] << 8 | icmp[5]) == id && (icmp[6] << 8 | icmp[7]) == seq) {
          ++replies;
          break;
        }
      }
    }
    ::close(fd);
    return replies;
  });
}

// Moves `bytes` random bytes over TCP from namespace `from` to a server at dst:port in
// namespace `to`; true when the receiver's SHA-256 and count match the sender's.
inline ::testing::AssertionResult TcpTransfer(const std::string& from, const std::string& to, const std::string& dst,
                                              int port, size_t bytes) {
  static const char* kServer = R"(
import hashlib, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1); s.settimeout(30)
print("ready", flush=True)
c, _ = s.accept(); c.settimeout(30); h = hashlib.sha256(); n = 0
while True:
    d = c.recv(1 << 16)
    if not d: break
    h.update(d); n += len(d)
print(n, h.hexdigest(), flush=True)
)";
  static const char* kClient = R"(
import hashlib, os, socket, sys
data = os.urandom(int(sys.argv[3]))
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
c.sendall(data); c.close()
print(len(data), hashlib.sha256(data).hexdigest(), flush=True)
)";
  ruvo::testing::Process server(
      {"ip", "netns", "exec", to, "/usr/bin/python3", "-c", kServer, dst, std::to_string(port)});
  if (server.ReadLine() != "ready") return ::testing::AssertionFailure() << "server did not start";
  Output c = RunCmd({"ip", "netns", "exec", from, "/usr/bin/python3", "-c", kClient, dst, std::to_string(port),
                     std::to_string(bytes)});
  auto got = server.ReadLine(std::chrono::seconds(60));
  if (c.code != 0 || !got) return ::testing::AssertionFailure() << "transfer failed: " << c.text;
  std::string sent = c.text;
  while (!sent.empty() && sent.back() == '\n') sent.pop_back();
  if (sent != *got) return ::testing::AssertionFailure() << "sent " << sent << " received " << *got;
  return ::testing::AssertionSuccess();
}

}  // namespace ruvo::awg::linuxdev::testbed
