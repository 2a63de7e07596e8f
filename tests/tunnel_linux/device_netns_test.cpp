// The Linux tunnel device, for real, inside a network namespace that the test builds
// with iproute2: an uplink (one end of a veth pair, whose other end stays in the same
// namespace) with a default gateway, then the TUN interface the opener creates. What the
// device did is read back with `ip -json`, an independent reader of the kernel's tables.
// Packets only travel between the TUN descriptor and sockets inside the namespace.
//
// Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and /dev/net/tun; without them every test
// fails with the reason.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "tunnel_linux/device.h"
#include "support/command.h"
#include "support/tempdir.h"

extern char** environ;

namespace ruvo::tunnel::linuxdev {
namespace {

using ruvo::testing::EnterNetns;
using ruvo::testing::InNetnsOrAbort;
using ruvo::testing::Output;
using ruvo::testing::RunCmd;

namespace fs = std::filesystem;

Prefix P(const char* s) { return *ParsePrefix(s); }
Addr A(const char* s) { return *ParseAddr(s); }

constexpr const char* kOriginalResolv = "nameserver 192.168.1.1\nsearch lan\n";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Config BaseConfig() {
  Config c;
  c.NameHint = "ruvo0";
  c.Addresses = {P("10.66.0.2/32"), P("fd66::2/64")};
  c.MTU = 1380;
  c.DNS = {A("10.66.0.1"), A("fd66::1")};
  // A server, a split-tunnel network, and an address on the uplink's own LAN.
  c.ExcludeRoutes = {P("203.0.113.7/32"), P("198.18.0.0/15"), P("10.99.0.77/32")};
  return c;
}

// Waits until the thread is blocked in poll or ppoll over `nfds` descriptors, as
// /proc/self/task/<tid>/syscall shows it (number and arguments of the call it sleeps in).
// False when that is not seen within 20 s.
bool WaitBlockedInPoll(pid_t tid, unsigned long nfds) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    std::istringstream in(ReadAll(path));
    long nr = -1;
    std::string fds, count;
    if (in >> nr >> fds >> count && (nr == SYS_poll || nr == SYS_ppoll) && std::stoul(count, nullptr, 16) == nfds)
      return true;
    std::this_thread::yield();
  }
  return false;
}

// One route of the kernel's main table as iproute2 prints it.
struct IpRoute {
  std::string dev, gateway, protocol;
  int metric = 0;
};

class LinuxTunNetns : public ::testing::Test {
 protected:
  static inline std::string ns_;
  static inline std::string setupError_;

  static void SetUpTestSuite() {
    // Namespaces of earlier runs that crashed before their clean-up.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("ruvo-tl-", 0) != 0 || n.find_first_not_of("0123456789", 8) != std::string::npos || n.size() == 8 ||
          n.size() > 17)
        continue;
      if (kill(std::stoi(n.substr(8)), 0) != 0 && errno == ESRCH) RunCmd({"ip", "netns", "del", n});
    }
    ns_ = "ruvo-tl-" + std::to_string(getpid());
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", ns_},
        {"ip", "-n", ns_, "link", "set", "lo", "up"},
        {"ip", "-n", ns_, "link", "add", "rtl-up", "type", "veth", "peer", "name", "rtl-gw"},
        {"ip", "-n", ns_, "addr", "add", "10.99.0.2/24", "dev", "rtl-up"},
        {"ip", "-n", ns_, "link", "set", "rtl-up", "up"},
        {"ip", "-n", ns_, "link", "set", "rtl-gw", "up"},
        {"ip", "-n", ns_, "route", "add", "default", "via", "10.99.0.1", "dev", "rtl-up", "metric", "100"},
    };
    for (const auto& step : steps) {
      Output o = RunCmd(step);
      if (o.code != 0) {
        std::string cmd;
        for (const auto& a : step) cmd += a + " ";
        setupError_ =
            "cannot build the test network namespace (root with CAP_NET_ADMIN and /dev/net/tun needed): " + cmd +
            "-> " + o.text;
        return;
      }
    }
  }
  static void TearDownTestSuite() { RunCmd({"ip", "netns", "del", ns_}); }

  void SetUp() override {
    ASSERT_TRUE(setupError_.empty()) << setupError_;
    resolv_ = dir_ / "resolv.conf";
    std::ofstream(resolv_) << kOriginalResolv;
  }

  std::shared_ptr<LinuxOpener> MakeOpener(OpenerOptions opts = {}) {
    opts.DNSBackendOverride = std::make_shared<ResolvConfDNS>(resolv_.string());
    return std::make_shared<LinuxOpener>(std::move(opts));
  }

  static Json IpJson(const std::vector<std::string>& what, bool mustWork = true) {
    std::vector<std::string> args = {"ip", "-n", ns_, "-json"};
    args.insert(args.end(), what.begin(), what.end());
    Output o = RunCmd(args);
    if (mustWork) {
      EXPECT_EQ(o.code, 0) << o.text;
    }
    if (o.code != 0) return Json::array();
    auto j = ParseJson(o.text);
    return j ? *j : Json::array();
  }

  static bool LinkExists(const std::string& name) {
    return RunCmd({"ip", "-n", ns_, "link", "show", "dev", name}).code == 0;
  }

  static int IndexOf(const std::string& name) {
    Json j = IpJson({"link", "show", "dev", name});
    return j.empty() ? 0 : j[0].value("ifindex", 0);
  }

  // Routes of the main table carrying the program's protocol number, by destination.
  static std::map<std::string, IpRoute> OurRoutes() { return Routes(std::to_string(kRouteProtocol)); }

  static std::map<std::string, IpRoute> Routes(const std::string& protocol = "") {
    std::map<std::string, IpRoute> out;
    for (const Json& r : IpJson({"route", "show", "table", "main"})) {
      IpRoute ir{r.value("dev", ""), r.value("gateway", ""), r.value("protocol", ""), r.value("metric", 0)};
      if (!protocol.empty() && ir.protocol != protocol) continue;
      std::string dst = r.value("dst", "");
      if (dst == "default") dst = "0.0.0.0/0";
      if (dst.find('/') == std::string::npos) dst += "/32";
      out[dst] = ir;
    }
    return out;
  }

  ruvo::testing::TempDir dir_;
  fs::path resolv_;
};

TEST_F(LinuxTunNetns, OpenApplyAndCloseTakeBackEverything) {
  auto opener = MakeOpener();
  EXPECT_EQ(opener->Kind(), "tun");
  const Config cfg = BaseConfig();
  auto opened = InNetnsOrAbort(ns_, [&] { return opener->Open(Background(), cfg); });
  ASSERT_TRUE(opened) << opened.error().Message();
  auto dev = std::dynamic_pointer_cast<LinuxDevice>(*opened);
  ASSERT_TRUE(dev);

  // The interface: up, with the MTU and both addresses.
  Json addr = IpJson({"addr", "show", "dev", "ruvo0"});
  ASSERT_EQ(addr.size(), 1u);
  EXPECT_EQ(addr[0].value("mtu", 0), 1380);
  const std::string flags = addr[0]["flags"].dump();
  EXPECT_NE(flags.find("\"UP\""), std::string::npos) << flags;
  std::set<std::string> addrs;
  for (const Json& a : addr[0]["addr_info"])
    addrs.insert(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
  EXPECT_TRUE(addrs.contains("10.66.0.2/32")) << addr.dump();
  EXPECT_TRUE(addrs.contains("fd66::2/64")) << addr.dump();

  const TunnelIdentity id = dev->Identity();
  EXPECT_EQ(id.InterfaceIndex, addr[0].value("ifindex", -1));
  EXPECT_EQ(id.InterfaceName, "ruvo0");
  EXPECT_EQ(id.Addresses, cfg.Addresses);
  EXPECT_EQ(id.PlatformHandle, kPlatformHandle);
  EXPECT_EQ(dev->Uplink4(), static_cast<std::uint32_t>(IndexOf("rtl-up")));
  EXPECT_EQ(dev->MTU(), 1380);
  auto stats = dev->Stats();
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->Since, Time{});
  EXPECT_EQ(stats->BytesUp, 0);

  // Opening alone touches neither routes nor DNS.
  EXPECT_TRUE(OurRoutes().empty());
  EXPECT_EQ(ReadAll(resolv_), kOriginalResolv);

  ASSERT_TRUE(InNetnsOrAbort(ns_, [&] { return dev->ApplyRoutes(); }));
  const auto ours = OurRoutes();
  ASSERT_EQ(ours.size(), 4u) << IpJson({"route", "show"}).dump();
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    ASSERT_TRUE(ours.contains(half)) << half;
    EXPECT_EQ(ours.at(half).dev, "ruvo0");
    EXPECT_EQ(ours.at(half).metric, static_cast<int>(kTunnelRouteMetric));
  }
  for (const char* bypass : {"203.0.113.7/32", "198.18.0.0/15"}) {
    ASSERT_TRUE(ours.contains(bypass)) << bypass;
    EXPECT_EQ(ours.at(bypass).dev, "rtl-up");
    EXPECT_EQ(ours.at(bypass).gateway, "10.99.0.1");
    EXPECT_EQ(ours.at(bypass).metric, static_cast<int>(kMarkerMetric));
  }
  const tunnel::BypassStats bs = dev->BypassStats();
  EXPECT_EQ(bs.Added, 2);
  EXPECT_EQ(bs.Covered, 1);  // 10.99.0.77 is on the uplink's own network
  EXPECT_EQ(bs.Failed, 0);
  EXPECT_FALSE(bs.NoUplink);
  EXPECT_FALSE(bs.Err) << bs.Err->Message();
  const std::string resolv = ReadAll(resolv_);
  EXPECT_NE(resolv.find("nameserver 10.66.0.1\n"), std::string::npos) << resolv;
  EXPECT_EQ(resolv.find("fd66::1"), std::string::npos) << resolv;
  EXPECT_FALSE(dev->DNSApplied());
  EXPECT_EQ(dev->Routes(), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));

  // Further calls do nothing; a sweep leaves the routes of an open device alone.
  ASSERT_TRUE(InNetnsOrAbort(ns_, [&] { return dev->ApplyRoutes(); }));
  ASSERT_TRUE(InNetnsOrAbort(ns_, [&] { return opener->ReapOurs(Background(), "", ""); }));
  EXPECT_EQ(OurRoutes().size(), 4u);
  EXPECT_NE(ReadAll(resolv_), kOriginalResolv);

  ASSERT_TRUE(InNetnsOrAbort(ns_, [&] { return dev->Close(); }));
  EXPECT_FALSE(LinkExists("ruvo0"));
  EXPECT_TRUE(OurRoutes().empty()) << IpJson({"route", "show"}).dump();
  EXPECT_EQ(ReadAll(resolv_), kOriginalResolv);
  EXPECT_TRUE(Routes().contains("0.0.0.0/0"));  // the uplink's own default route stays
  auto closedStats = dev->Stats();
  ASSERT_FALSE(closedStats);
  EXPECT_TRUE(Is(closedStats.error(), ErrClosed));
  EXPECT_TRUE(InNetnsOrAbort(ns_, [&] { return dev->Close(); }));
  auto again = InNetnsOrAbort(ns_, [&] { return dev->ApplyRoutes(); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrClosed));
}

TEST_F(LinuxTunNetns, CloseAfterTheInterfaceVanishedStillRemovesBypassRoutes) {
  auto opener = MakeOpener();
  auto dev = InNetnsOrAbort(ns_, [&] { return opener->Open(Background(), BaseConfig()); });
  ASSERT_TRUE(dev) << dev.error().Message();
  ASSERT_TRUE(InNetnsOrAbort(ns_, [&] { return Query<RouteApplier>(*dev)->ApplyRoutes(); }));
  // Someone deletes the interface under us; its routes go with it, the bypass routes on
  // the uplink do not.
  ASSERT_EQ(RunCmd({"ip", "-n", ns_, "link", "del", "ruvo0"}).code, 0);
  EXPECT_EQ(OurRoutes().size(), 2u);
  ASSERT_TRUE(InNetnsOrAbort(ns_, [&] { return (*dev)->Close(); }));
  EXPECT_TRUE(OurRoutes().empty()) << IpJson({"route", "show"}).dump();
  EXPECT_EQ(ReadAll(resolv_), kOriginalResolv);
}

// Test fixture: a DNS backend that refuses its first Apply (after the resolv.conf writer
// underneath has already written the file, as a half-done tool run would).
class FlakyDNS : public DNSConfigurator {
 public:
  explicit FlakyDNS(std::string path) : inner_(std::move(path)) {}
  std::string Name() const override { return "flaky"; }
  Status Apply(const Context& ctx, const std::string& ifname, const std::vector<Addr>& servers) override {
    auto st = inner_.Apply(ctx, ifname, servers);
    if (calls_++ == 0) return Fail(Error::New("exit status 1 (boom)"));
    return st;
  }
  Status Revert(const Context& ctx, const std::string& ifname) override { return inner_.Revert(ctx, ifname); }
  Status ReapLeftover(const Context& ctx) override { return inner_.ReapLeftover(ctx); }

 private:
  ResolvConfDNS inner_;
  int calls_ = 0;
};

TEST_F(LinuxTunNetns, FailedDNSStepIsRetriedAndAlwaysTakenBack) {
  OpenerOptions opts;
  opts.DNSBackendOverride = std::make_shared<FlakyDNS>(resolv_.string());
  LinuxOpener opener(opts);
  auto dev = InNetnsOrAbort(ns_, [&] { return opener.Open(Background(), BaseConfig()); });
  ASSERT_TRUE(dev) << dev.error().Message();
  auto* ld = dynamic_cast<LinuxDevice*>(dev->get());

  auto first = InNetnsOrAbort(ns_, [&] { return ld->ApplyRoutes(); });
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "настройка DNS: exit status 1 (boom)");
  ASSERT_TRUE(ld->DNSApplied());
  EXPECT_EQ(ld->DNSApplied()->Message(), "настройка DNS: exit status 1 (boom)");
  EXPECT_TRUE(OurRoutes().empty());  // nothing after the failed step

  ASSERT_TRUE(InNetnsOrAbort(ns_, [&] { return ld->ApplyRoutes(); }));
  EXPECT_FALSE(ld->DNSApplied());
  EXPECT_EQ(OurRoutes().size(), 4u);
  EXPECT_NE(ReadAll(resolv_).find("nameserver 10.66.0.1\n"), std::string::npos);

  ASSERT_TRUE(InNetnsOrAbort(ns_, [&] { return ld->Close(); }));
  EXPECT_EQ(ReadAll(resolv_), kOriginalResolv);
  EXPECT_TRUE(OurRoutes().empty());

  // A device whose only DNS attempt failed still takes back what that attempt wrote.
  opts.DNSBackendOverride = std::make_shared<FlakyDNS>(resolv_.string());
  LinuxOpener opener2(opts);
  auto dev2 = InNetnsOrAbort(ns_, [&] { return opener2.Open(Background(), BaseConfig()); });
  ASSERT_TRUE(dev2) << dev2.error().Message();
  ASSERT_FALSE(InNetnsOrAbort(ns_, [&] { return Query<RouteApplier>(*dev2)->ApplyRoutes(); }));
  EXPECT_NE(ReadAll(resolv_), kOriginalResolv);
  ASSERT_TRUE(InNetnsOrAbort(ns_, [&] { return (*dev2)->Close(); }));
  EXPECT_EQ(ReadAll(resolv_), kOriginalResolv);
}

// ----- packets

// IPv4 header checksum.
std::uint16_t Checksum(const std::uint8_t* p, size_t n) {
  std::uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 UDP packet (no UDP checksum, which IPv4 allows).
std::vector<std::uint8_t> UdpPacket(const Addr& src, std::uint16_t sport, const Addr& dst, std::uint16_t dport,
                                    const std::string& payload) {
  const size_t total = 20 + 8 + payload.size();
  std::vector<std::uint8_t> p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], src.Bytes(), 4);
  std::memcpy(&p[16], dst.Bytes(), 4);
  const std::uint16_t cs = Checksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(cs >> 8);
  p[11] = static_cast<std::uint8_t>(cs);
  p[20] = static_cast<std::uint8_t>(sport >> 8);
  p[21] = static_cast<std::uint8_t>(sport);
  p[22] = static_cast<std::uint8_t>(dport >> 8);
  p[23] = static_cast<std::uint8_t>(dport);
  p[24] = static_cast<std::uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<std::uint8_t>(8 + payload.size());
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

TEST_F(LinuxTunNetns, PacketsPassBetweenTheDescriptorAndTheInterface) {
  auto opener = MakeOpener();
  Config cfg = BaseConfig();
  cfg.Addresses = {P("10.66.0.2/32")};  // IPv4 only: no IPv6 chatter on the interface
  auto opened = InNetnsOrAbort(ns_, [&] { return opener->Open(Background(), cfg); });
  ASSERT_TRUE(opened) << opened.error().Message();
  auto* tun = Query<WireGuardBacked>(*opened)->TunDevice();
  ASSERT_NE(tun, nullptr);
  EXPECT_GE(tun->Fd(), 0);
  EXPECT_EQ(tun->Name(), "ruvo0");
  ASSERT_TRUE(InNetnsOrAbort(ns_, [&] { return Query<RouteApplier>(*opened)->ApplyRoutes(); }));

  std::vector<std::uint8_t> buf(static_cast<size_t>(tun->MTU()));
  // Once the kernel's own chatter (IPv6 router solicitations) is read, nothing more
  // comes: the read returns 0 when the limit passes.
  size_t idle = 1;
  for (int i = 0; i < 10 && idle != 0; i++) {
    auto r = tun->ReadPacket(buf, std::chrono::milliseconds(100));
    ASSERT_TRUE(r) << r.error().Message();
    idle = *r;
  }
  EXPECT_EQ(idle, 0u);

  const std::string got = InNetnsOrAbort(ns_, [&]() -> std::string {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(40000);
    inet_pton(AF_INET, "10.66.0.2", &local.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return "bind failed";

    // Into the interface: written to the descriptor, received by the socket.
    auto st = tun->WritePacket(UdpPacket(A("198.51.100.7"), 5000, A("10.66.0.2"), 40000, "into the tunnel"));
    if (!st) return "write: " + st.error().Message();
    pollfd pfd{.fd = s, .events = POLLIN, .revents = 0};
    if (poll(&pfd, 1, 5000) != 1) return "nothing reached the socket";
    char in[256] = {};
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = recvfrom(s, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    char fromText[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
    std::string result = std::string(in, n > 0 ? static_cast<size_t>(n) : 0) + " from " + fromText + ":" +
                         std::to_string(ntohs(from.sin_port));

    // Out of the interface: an address routed into the tunnel, read from the descriptor.
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(5000);
    inet_pton(AF_INET, "198.51.100.7", &peer.sin_addr);
    const std::string reply = "out of the tunnel";
    sendto(s, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    close(s);
    for (int i = 0; i < 20; i++) {
      auto r = tun->ReadPacket(buf, std::chrono::seconds(5));
      if (!r) return "read: " + r.error().Message();
      if (*r == 0) return result + " | nothing read";
      const auto* b = buf.data();
      if (*r < 28 || b[0] != 0x45 || b[9] != 17) continue;
      const Addr src = Addr::V4(b[12], b[13], b[14], b[15]);
      const Addr dst = Addr::V4(b[16], b[17], b[18], b[19]);
      const int dport = (b[22] << 8) | b[23];
      return result + " | " + src.String() + "->" + dst.String() + ":" + std::to_string(dport) + " " +
             std::string(reinterpret_cast<const char*>(b + 28), *r - 28);
    }
    return result + " | no UDP packet";
  });
  EXPECT_EQ(got, "into the tunnel from 198.51.100.7:5000 | 10.66.0.2->198.51.100.7:5000 out of the tunnel");

  // A reader waiting for a packet is woken by Close. Close comes once the reader is
  // seen blocked in its wait, so it cannot have slipped in before the wait began.
  std::promise<pid_t> readerTid;
  auto reader = std::async(std::launch::async, [&] {
    readerTid.set_value(static_cast<pid_t>(::gettid()));
    for (;;) {
      auto r = tun->ReadPacket(buf, std::chrono::seconds(60));
      if (!r) return r.error();
    }
  });
  ASSERT_TRUE(WaitBlockedInPoll(readerTid.get_future().get(), 2)) << "the reader never waited";
  ASSERT_TRUE(InNetnsOrAbort(ns_, [&] { return (*opened)->Close(); }));
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the reader was not woken";
  EXPECT_TRUE(Is(reader.get(), ErrClosed));
  auto w = tun->WritePacket(UdpPacket(A("198.51.100.7"), 5000, A("10.66.0.2"), 40000, "late"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrClosed));
  EXPECT_EQ(tun->Fd(), -1);
}

// ----- errors

// Drops CAP_NET_ADMIN from the calling thread's effective set (capabilities are per
// thread; the thread ends right after).
bool DropNetAdmin() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  return syscall(SYS_capset, &hdr, data) == 0;
}

TEST_F(LinuxTunNetns, OpenFailuresMapAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<Config(Config)> config;
    OpenerOptions opts;
    bool dropRights = false;
    bool cancelled = false;
    std::string wantPrefix;
    const Error* wantIs = nullptr;
  };
  OpenerOptions noDevice;
  noDevice.DevicePath = "/nonexistent/tun";
  const std::vector<Case> cases = {
      {"no address",
       [](Config c) {
         c.Addresses.clear();
         c.MTU = 5;
         return c;
       },
       {},
       false,
       false,
       "tunnel: не задан адрес туннеля"},
      {"bad name",
       [](Config c) {
         c.NameHint = "ruvo 0";
         return c;
       },
       {},
       false,
       false,
       "tunnel: недопустимое имя интерфейса \"ruvo 0\""},
      {"no TUN device", [](Config c) { return c; }, noDevice, false, false,
       "создание адаптера TUN: открытие /nonexistent/tun: No such file or directory"},
      {"no rights",
       [](Config c) { return c; },
       {},
       true,
       false,
       "tunnel: нужны привилегии для создания туннеля: TUNSETIFF ruvo0: Operation not permitted",
       &ErrNeedPrivileges},
      {"IPv6 address under an MTU too small for IPv6",
       [](Config c) {
         c.MTU = 1000;
         return c;
       },
       {},
       false,
       false,
       "назначение адреса: "},
      {"cancelled", [](Config c) { return c; }, {}, false, true, "context canceled", &ErrCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opener = MakeOpener(c.opts);
    auto r = InNetnsOrAbort(ns_, [&]() -> Result<std::shared_ptr<Device>> {
      if (c.dropRights && !DropNetAdmin()) return Fail(Error::New("capset failed"));
      auto [ctx, cancel] = WithCancel(Background());
      if (c.cancelled) cancel();
      return opener->Open(ctx, c.config(BaseConfig()));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind(c.wantPrefix, 0), 0u) << r.error().Message();
    if (c.wantIs) {
      EXPECT_TRUE(Is(r.error(), *c.wantIs));
    }
    EXPECT_EQ(Is(r.error(), ErrNeedPrivileges), c.dropRights);
    EXPECT_FALSE(LinkExists("ruvo0"));
  }

  // The name is taken while a device has it: the second Open fails, the first device
  // stays as it was.
  auto opener = MakeOpener();
  auto first = InNetnsOrAbort(ns_, [&] { return opener->Open(Background(), BaseConfig()); });
  ASSERT_TRUE(first) << first.error().Message();
  auto second = InNetnsOrAbort(ns_, [&] { return opener->Open(Background(), BaseConfig()); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "создание адаптера TUN: TUNSETIFF ruvo0: Device or resource busy");
  EXPECT_EQ(IndexOf("ruvo0"), (*first)->Identity().InterfaceIndex);
  ASSERT_TRUE(InNetnsOrAbort(ns_, [&] { return (*first)->Close(); }));
  EXPECT_FALSE(LinkExists("ruvo0"));
}

// ----- what a run that died leaves behind

// Run in a child process by the test below: opens and routes a device in the namespace
// named by the environment, then exits without closing anything, as a crash would.
TEST(LinuxTunChild, OpenApplyAndDie) {
  const char* ns = getenv("RUVO_TL_CHILD_NS");
  const char* resolv = getenv("RUVO_TL_CHILD_RESOLV");
  if (!ns || !resolv) GTEST_SKIP() << "helper of LinuxTunNetns.LeftoversOfARunThatDiedAreSwept";
  std::string err;
  if (!EnterNetns(ns, &err)) _exit(2);
  OpenerOptions opts;
  opts.DNSBackendOverride = std::make_shared<ResolvConfDNS>(resolv);
  LinuxOpener opener(opts);
  auto dev = opener.Open(Background(), BaseConfig());
  if (!dev || !Query<RouteApplier>(*dev)->ApplyRoutes()) _exit(3);
  _exit(0);
}

TEST_F(LinuxTunNetns, LeftoversOfARunThatDiedAreSwept) {
  const auto crash = [&] {
    Output o = RunCmd({"/proc/self/exe", "--gtest_filter=LinuxTunChild.OpenApplyAndDie"},
                      {"RUVO_TL_CHILD_NS=" + ns_, "RUVO_TL_CHILD_RESOLV=" + resolv_.string()});
    ASSERT_EQ(o.code, 0) << o.text;
    // The interface went with the process; the bypass routes and the DNS file did not.
    EXPECT_FALSE(LinkExists("ruvo0"));
    const auto ours = OurRoutes();
    EXPECT_TRUE(ours.contains("203.0.113.7/32") && ours.contains("198.18.0.0/15")) << IpJson({"route", "show"}).dump();
    EXPECT_NE(ReadAll(resolv_), kOriginalResolv);
  };
  // Rows that are not the program's leftovers: the marker metric without our protocol,
  // and our protocol without the marker metric.
  ASSERT_EQ(RunCmd({"ip", "-n", ns_, "route", "add", "203.0.113.99/32", "via", "10.99.0.1", "dev", "rtl-up", "metric",
                    "4731"})
                .code,
            0);
  ASSERT_EQ(RunCmd({"ip", "-n", ns_, "route", "add", "198.51.100.0/24", "via", "10.99.0.1", "dev", "rtl-up", "metric",
                    "100", "proto", std::to_string(kRouteProtocol)})
                .code,
            0);

  crash();
  auto opener = MakeOpener();
  ASSERT_TRUE(InNetnsOrAbort(ns_, [&] { return opener->ReapOurs(Background(), "ruvo0", "10.66.0.2/32"); }));
  const auto after = Routes();
  EXPECT_FALSE(after.contains("203.0.113.7/32"));
  EXPECT_FALSE(after.contains("198.18.0.0/15"));
  EXPECT_TRUE(after.contains("203.0.113.99/32"));
  EXPECT_TRUE(after.contains("198.51.100.0/24"));
  EXPECT_EQ(ReadAll(resolv_), kOriginalResolv);
  auto none = InNetnsOrAbort(ns_, [&] { return opener->SweepLeftoverBypass(); });
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  // The next device sweeps before it plans, and its DNS backup is still the original.
  crash();
  auto dev = InNetnsOrAbort(ns_, [&] { return opener->Open(Background(), BaseConfig()); });
  ASSERT_TRUE(dev) << dev.error().Message();
  ASSERT_TRUE(InNetnsOrAbort(ns_, [&] { return Query<RouteApplier>(*dev)->ApplyRoutes(); }));
  const tunnel::BypassStats bs = Query<BypassReporter>(*dev)->BypassStats();
  EXPECT_EQ(bs.Swept, 2);
  EXPECT_EQ(bs.Added, 2);
  ASSERT_TRUE(InNetnsOrAbort(ns_, [&] { return (*dev)->Close(); }));
  EXPECT_EQ(ReadAll(resolv_), kOriginalResolv);
  EXPECT_EQ(OurRoutes().size(), 1u);  // only 198.51.100.0/24, which is not a bypass route

  RunCmd({"ip", "-n", ns_, "route", "del", "203.0.113.99/32"});
  RunCmd({"ip", "-n", ns_, "route", "del", "198.51.100.0/24"});
}

// ----- Close racing ApplyRoutes

// The DNS backend of the race below: Apply announces that it started, waits to be let go,
// does the real work and announces that it is done.
class GatedDNS : public DNSConfigurator {
 public:
  explicit GatedDNS(std::shared_ptr<DNSConfigurator> inner) : inner_(std::move(inner)) {}
  std::string Name() const override { return inner_->Name(); }
  Status Apply(const Context& ctx, const std::string& ifname, const std::vector<Addr>& servers) override {
    entered.Close();
    release.Wait();
    auto st = inner_->Apply(ctx, ifname, servers);
    applied.Close();
    return st;
  }
  Status Revert(const Context& ctx, const std::string& ifname) override { return inner_->Revert(ctx, ifname); }
  Status ReapLeftover(const Context& ctx) override { return inner_->ReapLeftover(ctx); }

  Signal entered, release, applied;

 private:
  std::shared_ptr<DNSConfigurator> inner_;
};

// Reports the program's routes as the kernel adds them: an rtnetlink socket in the
// namespace subscribed to IPv4 route changes.
class RouteWatch {
 public:
  explicit RouteWatch(const std::string& ns) {
    fd_ = InNetnsOrAbort(ns, [] {
      const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
      sockaddr_nl sa{};
      sa.nl_family = AF_NETLINK;
      sa.nl_groups = RTMGRP_IPV4_ROUTE;
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
      }
      return fd;
    });
  }
  ~RouteWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }

  // Waits until `n` routes with the program's protocol number have been added since the
  // watch began; false when that is not seen within 20 s.
  bool WaitAdded(int n) {
    while (added_ < n) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 20000) != 1) return false;
      char buf[16384];
      const ssize_t got = recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return false;
      auto len = static_cast<unsigned>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type != RTM_NEWROUTE) continue;
        const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
        if (rt->rtm_protocol == kRouteProtocol) ++added_;
      }
    }
    return true;
  }

 private:
  int fd_ = -1;
  int added_ = 0;
};

// Close racing ApplyRoutes, at each of its steps: while DNS is being set, right after it,
// and after each route the kernel reports (two bypass routes, then the two tunnel
// halves). Whichever step Close meets, nothing of the device is left.
TEST_F(LinuxTunNetns, CloseDuringApplyRoutesLeavesNothing) {
  const int whileDNS = -2, afterDNS = -1;
  for (int step : {whileDNS, afterDNS, 1, 2, 3, 4}) {
    SCOPED_TRACE(step);
    auto gate = std::make_shared<GatedDNS>(std::make_shared<ResolvConfDNS>(resolv_.string()));
    OpenerOptions opts;
    opts.DNSBackendOverride = gate;
    auto opener = std::make_shared<LinuxOpener>(opts);
    auto dev = InNetnsOrAbort(ns_, [&] { return opener->Open(Background(), BaseConfig()); });
    ASSERT_TRUE(dev) << dev.error().Message();
    RouteWatch routes(ns_);
    ASSERT_TRUE(routes.Ok());
    std::string err;
    std::thread applier([&] {
      std::string e;
      if (!EnterNetns(ns_, &e)) {
        err = e;
        gate->entered.Close();
        return;
      }
      auto st = Query<RouteApplier>(*dev)->ApplyRoutes();
      if (!st && !Is(st.error(), ErrClosed)) err = st.error().Message();
    });
    ASSERT_TRUE(gate->entered.WaitFor(std::chrono::seconds(20)));
    if (step != whileDNS) {
      gate->release.Close();
      EXPECT_TRUE(gate->applied.WaitFor(std::chrono::seconds(20)));
      if (step > 0) {
        EXPECT_TRUE(routes.WaitAdded(step));
      }
    }
    EXPECT_TRUE(InNetnsOrAbort(ns_, [&] { return (*dev)->Close(); }));
    gate->release.Close();
    applier.join();
    EXPECT_EQ(err, "");
    EXPECT_FALSE(LinkExists("ruvo0"));
    EXPECT_TRUE(OurRoutes().empty()) << IpJson({"route", "show"}).dump();
    EXPECT_EQ(ReadAll(resolv_), kOriginalResolv);
  }
}

}  // namespace
}  // namespace ruvo::tunnel::linuxdev
