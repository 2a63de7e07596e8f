// The kill switch for real: nftables rules installed by ServiceGuard inside a network
// namespace that the test builds, checked with real connections.
//
// Three namespaces: "guarded" (G), "peer" (P) and "guest" (C), a container that G routes:
//
//   C ct0c 172.31.77.2/24 (default route via G)             <->  G ct0   172.31.77.1/24 (forwarding on)
//   G up0   10.99.0.1/24 203.0.113.1/24 2001:db8:99::1/64  <->  P up0p  .2 (and 203.0.113.3, 2001:db8:99::3,
//                                                                       fe80::2)
//   G rtun0 198.18.0.1/24 (stands in for the tunnel)        <->  P rtunp 198.18.0.2/24
//
//   P lo: 192.0.2.9 and 2001:db8:77::9, which G reaches through the router 203.0.113.2 /
//   2001:db8:99::2 (off-link, like any address on the internet). P sends its replies to C
//   back the way they came (from 198.18.0.2 through rtunp, otherwise through up0p).
//
// 10.99.0.0/24 and 172.31.77.0/24 are local networks; 203.0.113.0/24, 2001:db8:99::/64,
// 198.18.0.0/24 and P's loopback addresses are not. The guard runs in G; TCP listeners
// wait in P (ports 7000 and 7006), in G (7001 and 7002) and in C (7000). No packet leaves the three namespaces,
// which are deleted at the end.
//
// Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN) and nf_tables; without them every test fails
// with the reason.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/command.h"
#include "support/tempdir.h"
#include "core/socket_mark.h"
#include "killswitch_linux/nft_firewall.h"
#include "killswitch_linux/nft_ruleset.h"

extern char** environ;

namespace ruvo::killswitch {
namespace {

using ruvo::testing::InNetnsOrAbort;
using ruvo::testing::Output;
using ruvo::testing::RunCmd;
using ruvo::testing::TempDir;

struct Endpoint {
  std::string addr;
  int port = 0;
};

sockaddr_storage SockAddr(const Endpoint& e, socklen_t& len) {
  sockaddr_storage ss{};
  auto a = ParseAddr(e.addr);
  if (a->Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(e.port));
    std::memcpy(&sa->sin_addr, a->Bytes(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(e.port));
    std::memcpy(&sa->sin6_addr, a->Bytes(), 16);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

// A TCP connection from inside `ns` to `to`: true when the handshake completes within
// 500 ms (ample inside two namespaces). A socket mark tag lets the socket carry our mark.
bool Connects(const std::string& ns, const Endpoint& to, std::optional<uint8_t> markTag = std::nullopt) {
  return InNetnsOrAbort(ns, [&] {
    socklen_t len = 0;
    sockaddr_storage sa = SockAddr(to, len);
    const int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (markTag) {
      EXPECT_TRUE(MarkSocket(fd, kSocketMark | *markTag));
    }
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      if (poll(&p, 1, 500) == 1) {
        int soErr = 0;
        socklen_t l = sizeof soErr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &l);
        ok = soErr == 0;
      }
    }
    close(fd);
    return ok;
  });
}

// Whether the firewall lets a UDP datagram out of `ns` (a dropped one fails at once).
bool SendsUdp(const std::string& ns, const Endpoint& to) {
  return InNetnsOrAbort(ns, [&] {
    socklen_t len = 0;
    sockaddr_storage sa = SockAddr(to, len);
    const int fd = socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool ok = sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), len) == 1;
    close(fd);
    return ok;
  });
}

// A dual-stack TCP listener on the port inside `ns`.
int Listen(const std::string& ns, int port) {
  return InNetnsOrAbort(ns, [&] {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0, on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1024) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  });
}

// A UDP socket bound to the endpoint inside `ns`; -1 when that fails.
int BindUdp(const std::string& ns, const Endpoint& at) {
  return InNetnsOrAbort(ns, [&] {
    socklen_t len = 0;
    sockaddr_storage sa = SockAddr(at, len);
    const int fd = socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  });
}

// One numbered datagram: the sequence number in the first eight bytes.
bool SendSeq(int fd, const sockaddr_storage& sa, socklen_t len, std::uint64_t seq) {
  return sendto(fd, &seq, sizeof seq, 0, reinterpret_cast<const sockaddr*>(&sa), len) == sizeof seq;
}

// One traffic check: from which namespace, to where, with our mark or not, and whether
// it must get through.
struct Check {
  const char* what;
  bool fromGuarded;
  Endpoint to;
  bool want;
  std::optional<uint8_t> mark = std::nullopt;
  bool udp = false;
};

class GuardNetns : public ::testing::Test {
 protected:
  static inline std::string g_, p_, c_;
  static inline std::string setupError_;
  static inline std::vector<int> listeners_;
  static inline int tunIndex_ = 0;

  static void SetUpTestSuite() {
    g_ = "ruvo-ks-g-" + std::to_string(getpid());
    p_ = "ruvo-ks-p-" + std::to_string(getpid());
    c_ = "ruvo-ks-c-" + std::to_string(getpid());
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", g_},
        {"ip", "netns", "add", p_},
        // No duplicate address detection: IPv6 addresses work as soon as the link is up.
        {"ip", "netns", "exec", g_, "sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0"},
        {"ip", "netns", "exec", p_, "sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0"},
        {"ip", "-n", g_, "link", "set", "lo", "up"},
        {"ip", "-n", p_, "link", "set", "lo", "up"},
        {"ip", "-n", g_, "link", "add", "up0", "type", "veth", "peer", "name", "up0p", "netns", p_},
        {"ip", "-n", g_, "link", "add", "rtun0", "type", "veth", "peer", "name", "rtunp", "netns", p_},
        {"ip", "-n", g_, "addr", "add", "10.99.0.1/24", "dev", "up0"},
        {"ip", "-n", g_, "addr", "add", "203.0.113.1/24", "dev", "up0"},
        {"ip", "-n", g_, "addr", "add", "2001:db8:99::1/64", "dev", "up0", "nodad"},
        {"ip", "-n", g_, "addr", "add", "198.18.0.1/24", "dev", "rtun0"},
        {"ip", "-n", p_, "addr", "add", "10.99.0.2/24", "dev", "up0p"},
        {"ip", "-n", p_, "addr", "add", "203.0.113.2/24", "dev", "up0p"},
        {"ip", "-n", p_, "addr", "add", "203.0.113.3/24", "dev", "up0p"},
        {"ip", "-n", p_, "addr", "add", "2001:db8:99::2/64", "dev", "up0p", "nodad"},
        {"ip", "-n", p_, "addr", "add", "2001:db8:99::3/64", "dev", "up0p", "nodad"},
        {"ip", "-n", p_, "addr", "add", "198.18.0.2/24", "dev", "rtunp"},
        {"ip", "-n", g_, "link", "set", "up0", "up"},
        {"ip", "-n", g_, "link", "set", "rtun0", "up"},
        {"ip", "-n", p_, "link", "set", "up0p", "up"},
        {"ip", "-n", p_, "link", "set", "rtunp", "up"},
        // Off-link destinations behind P.
        {"ip", "-n", p_, "addr", "add", "192.0.2.9/32", "dev", "lo"},
        {"ip", "-n", p_, "addr", "add", "2001:db8:77::9/128", "dev", "lo"},
        {"ip", "-n", p_, "addr", "add", "fe80::2/64", "dev", "up0p", "nodad"},
        {"ip", "-n", g_, "route", "add", "192.0.2.0/24", "via", "203.0.113.2"},
        {"ip", "-n", g_, "-6", "route", "add", "2001:db8:77::/64", "via", "2001:db8:99::2"},
        // The guest C behind G.
        {"ip", "netns", "add", c_},
        {"ip", "-n", c_, "link", "set", "lo", "up"},
        {"ip", "-n", g_, "link", "add", "ct0", "type", "veth", "peer", "name", "ct0c", "netns", c_},
        {"ip", "-n", g_, "addr", "add", "172.31.77.1/24", "dev", "ct0"},
        {"ip", "-n", c_, "addr", "add", "172.31.77.2/24", "dev", "ct0c"},
        {"ip", "-n", g_, "link", "set", "ct0", "up"},
        {"ip", "-n", c_, "link", "set", "ct0c", "up"},
        {"ip", "-n", c_, "route", "add", "default", "via", "172.31.77.1"},
        {"ip", "netns", "exec", g_, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
        {"ip", "-n", p_, "route", "add", "172.31.77.0/24", "via", "203.0.113.1"},
        {"ip", "-n", p_, "route", "add", "default", "via", "198.18.0.1", "table", "100"},
        {"ip", "-n", p_, "rule", "add", "from", "198.18.0.2", "table", "100"},
    };
    for (const auto& step : steps) {
      Output o = RunCmd(step);
      if (o.code != 0) {
        std::string cmd;
        for (const auto& a : step) cmd += a + " ";
        setupError_ = "cannot build the test namespaces (root with CAP_NET_ADMIN needed): " + cmd + "-> " + o.text;
        return;
      }
    }
    for (auto [ns, port] :
         {std::pair{p_, 7000}, std::pair{p_, 7006}, std::pair{g_, 7001}, std::pair{g_, 7002}, std::pair{c_, 7000}}) {
      const int fd = Listen(ns, port);
      if (fd < 0) setupError_ = "cannot listen on port " + std::to_string(port);
      listeners_.push_back(fd);
    }
    tunIndex_ = InNetnsOrAbort(g_, [] { return static_cast<int>(if_nametoindex("rtun0")); });
    // The kernel notes a new link's carrier with a delay of up to a second, and IPv6
    // sends nothing on the link before that: wait until it does.
    bool v6 = false;
    for (int i = 0; i < 20 && !v6; ++i) v6 = Connects(g_, {"2001:db8:99::3", 7000});
    if (!v6) setupError_ = "IPv6 between the test namespaces does not come up";
  }

  static void TearDownTestSuite() {
    for (int fd : listeners_)
      if (fd >= 0) close(fd);
    RunCmd({"ip", "netns", "del", g_});
    RunCmd({"ip", "netns", "del", p_});
    RunCmd({"ip", "netns", "del", c_});
  }

  void SetUp() override {
    ASSERT_TRUE(setupError_.empty()) << setupError_;
    statePath_ = dir_ / "state/guard.json";
    // Without a guard everything gets through: the checks below mean something.
    ASSERT_TRUE(Connects(g_, {"203.0.113.3", 7000}));
    ASSERT_TRUE(Connects(p_, {"203.0.113.1", 7001}));
    ASSERT_TRUE(Connects(g_, {"2001:db8:99::3", 7000}));
  }

  void TearDown() override {
    // Whatever a failed test left: the persistent table and any stray table of ours.
    RunCmd({"ip", "netns", "exec", g_, "nft", "delete", "table", "inet", std::string(kPersistentTable)});
    RunCmd({"ip", "netns", "exec", g_, "nft", "delete", "table", "inet", "bystander"});
    RunCmd({"ip", "netns", "exec", g_, "nft", "delete", "table", "ip", "rewriter"});
    RunCmd({"ip", "netns", "exec", g_, "nft", "delete", "table", "ip", "publisher"});
  }

  // The guard as the service start makes it, inside G.
  std::shared_ptr<ServiceGuard> NewGuard() {
    return InNetnsOrAbort(g_, [&] { return NewServiceGuard(statePath_); });
  }
  Status Engage(ServiceGuard& g, int ifIndex, std::vector<Permit> excludes) {
    return InNetnsOrAbort(g_, [&] { return g.Engage(ifIndex, excludes); });
  }
  Status Release(ServiceGuard& g) {
    return InNetnsOrAbort(g_, [&] { return g.Release(); });
  }
  Restored Restore(ServiceGuard& g) {
    return InNetnsOrAbort(g_, [&] { return g.RestoreOnStart(); });
  }

  // The names of the nftables tables in G, as nft itself lists them.
  static std::set<std::string> Tables() {
    Output o = RunCmd({"ip", "netns", "exec", g_, "nft", "list", "tables"});
    EXPECT_EQ(o.code, 0) << o.text;
    std::set<std::string> out;
    std::istringstream in(o.text);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("table inet ")) out.insert(line.substr(11));
    return out;
  }

  void Expect(const std::vector<Check>& checks, const std::string& stage) {
    for (const Check& c : checks) {
      const std::string& from = c.fromGuarded ? g_ : p_;
      const bool got = c.udp ? SendsUdp(from, c.to) : Connects(from, c.to, c.mark);
      EXPECT_EQ(got, c.want) << stage << ": " << c.what << " (" << c.to.addr << ":" << c.to.port << ")";
    }
  }

  // The bank of permit sets the rules of our table use.
  static char Bank(std::string_view table) {
    Output o = RunCmd({"ip", "netns", "exec", g_, "nft", "list", "chain", "inet", std::string(table), "output"});
    return NftActiveBank(o.text);
  }

  std::string StateFile() {
    std::ifstream f(statePath_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  TempDir dir_;
  std::string statePath_;
};

Prefix P(const char* s) { return *ParsePrefix(s); }
using tunnel::Permit;
using tunnel::Transport;

TEST_F(GuardNetns, DynamicFormWithoutLanLetsOnlyThePermitsThrough) {
  ruvo::testing::EnvVar inbound("RUVO_GUARD_INBOUND_PORTS", "7002, junk");
  auto guard = NewGuard();
  EXPECT_FALSE(guard->Persistent());
  guard->SetMode(/*killSwitch=*/false, /*allowLan=*/false);
  ASSERT_TRUE(Engage(*guard, tunIndex_, {P("203.0.113.2/32"), P("2001:db8:99::2/128")}));
  EXPECT_EQ(Tables(), std::set<std::string>{std::string(kSessionTable)});
  EXPECT_EQ(StateFile(),
            R"({"killSwitch":false,"allowLan":false,"exclude":["203.0.113.2/32","2001:db8:99::2/128"],)"
            R"("permits":[{"prefix":"203.0.113.2/32"},{"prefix":"2001:db8:99::2/128"}]})");

  Expect(
      {
          {"outside the tunnel", true, {"203.0.113.3", 7000}, false},
          {"excluded endpoint", true, {"203.0.113.2", 7000}, true},
          {"excluded IPv6 endpoint (neighbour discovery on a global address)", true, {"2001:db8:99::2", 7000}, true},
          {"IPv6 outside the tunnel", true, {"2001:db8:99::3", 7000}, false},
          {"our marked socket", true, {"203.0.113.3", 7000}, true, uint8_t{1}},
          {"local network not allowed", true, {"10.99.0.2", 7000}, false},
          {"through the tunnel interface", true, {"198.18.0.2", 7000}, true},
          {"loopback", true, {"127.0.0.1", 7001}, true},
          {"own address over loopback", true, {"203.0.113.1", 7001}, true},
          {"inbound from an excluded host", false, {"203.0.113.1", 7001}, false},
          {"inbound to an open development port", false, {"203.0.113.1", 7002}, true},
          {"inbound through the tunnel", false, {"198.18.0.1", 7001}, true},
          {"inbound from the local network", false, {"10.99.0.1", 7001}, false},
          {"DHCP request", true, {"203.0.113.3", 67}, true, std::nullopt, true},
          {"other UDP", true, {"203.0.113.3", 68}, false, std::nullopt, true},
      },
      "dynamic");

  // The dynamic form lives exactly as long as its session: dropping the guard without
  // a release (as when the process ends) takes the rules with it.
  guard.reset();
  EXPECT_TRUE(Tables().empty());
  Expect({{"outside the tunnel", true, {"203.0.113.3", 7000}, true}}, "after the session");
}

TEST_F(GuardNetns, PersistentFormSurvivesTheProcessAndIsRestored) {
  auto guard = NewGuard();
  guard->SetMode(/*killSwitch=*/true, /*allowLan=*/true);
  ASSERT_TRUE(Engage(*guard, tunIndex_, {}));
  EXPECT_TRUE(guard->Persistent());
  EXPECT_EQ(Tables(), std::set<std::string>{std::string(kPersistentTable)});
  EXPECT_EQ(StateFile(), R"({"killSwitch":true,"allowLan":true})");
  const std::vector<Check> lan = {
      {"local network", true, {"10.99.0.2", 7000}, true},
      {"inbound from the local network", false, {"10.99.0.1", 7001}, true},
      {"outside the tunnel", true, {"203.0.113.2", 7000}, false},
      {"inbound elsewhere", false, {"203.0.113.1", 7002}, false},
      {"no DHCP rule with the local networks open", true, {"203.0.113.3", 67}, false, std::nullopt, true},
  };
  Expect(lan, "persistent");
  Expect({{"through the tunnel interface", true, {"198.18.0.2", 7000}, true}}, "persistent");

  // The service process ends: the rules stay.
  guard.reset();
  EXPECT_EQ(Tables(), std::set<std::string>{std::string(kPersistentTable)});
  Expect({{"outside the tunnel", true, {"203.0.113.2", 7000}, false}}, "after the process");

  // The next start finds them and puts them back from the state file, without the
  // tunnel of the previous run.
  auto next = NewGuard();
  EXPECT_TRUE(next->Persistent());
  Restored r = Restore(*next);
  EXPECT_TRUE(r.Held);
  EXPECT_FALSE(r.Err) << r.Err->Message();
  Expect(lan, "restored");
  Expect({{"the old tunnel interface", true, {"198.18.0.2", 7000}, false}}, "restored");

  ASSERT_TRUE(Release(*next));
  EXPECT_FALSE(next->Persistent());
  EXPECT_TRUE(Tables().empty());
  EXPECT_FALSE(std::filesystem::exists(statePath_));
  Expect({{"outside the tunnel", true, {"203.0.113.2", 7000}, true}, {"inbound", false, {"203.0.113.1", 7002}, true}},
         "released");
}

TEST_F(GuardNetns, EngageAgainReplacesTheRulesAndSwitchesForms) {
  RunCmd({"ip", "netns", "exec", g_, "nft",
          "add table inet bystander; add chain inet bystander out { type filter hook output priority 0; }"});
  auto guard = NewGuard();
  guard->SetMode(false, false);
  ASSERT_TRUE(Engage(*guard, tunIndex_, {P("203.0.113.2/32")}));
  Expect({{"first exclude", true, {"203.0.113.2", 7000}, true}, {"not excluded", true, {"203.0.113.3", 7000}, false}},
         "first");
  const char first = Bank(kSessionTable);
  ASSERT_TRUE(Engage(*guard, tunIndex_, {P("203.0.113.3/32")}));
  Expect({{"old exclude", true, {"203.0.113.2", 7000}, false}, {"new exclude", true, {"203.0.113.3", 7000}, true}},
         "second");
  // Each replacement fills the bank of sets the rules in force do not use.
  EXPECT_NE(first, 0);
  EXPECT_NE(Bank(kSessionTable), first);
  EXPECT_EQ(Tables(), (std::set<std::string>{"bystander", std::string(kSessionTable)}));

  // Dynamic to persistent and back: one form at a time once the switch is done.
  guard->SetMode(true, false);
  ASSERT_TRUE(Engage(*guard, tunIndex_, {P("203.0.113.2/32")}));
  EXPECT_EQ(Tables(), (std::set<std::string>{"bystander", std::string(kPersistentTable)}));
  Expect({{"persistent exclude", true, {"203.0.113.2", 7000}, true}}, "persistent");
  guard->SetMode(false, true);
  ASSERT_TRUE(Engage(*guard, tunIndex_, {}));
  EXPECT_FALSE(guard->Persistent());
  EXPECT_EQ(Tables(), (std::set<std::string>{"bystander", std::string(kSessionTable)}));
  EXPECT_EQ(StateFile(), R"({"killSwitch":false,"allowLan":true})");
  Expect({{"local network now allowed", true, {"10.99.0.2", 7000}, true}}, "dynamic again");

  // Release removes our tables and nothing else.
  ASSERT_TRUE(Release(*guard));
  ASSERT_TRUE(Release(*guard));  // twice is harmless
  EXPECT_EQ(Tables(), std::set<std::string>{"bystander"});
}

TEST_F(GuardNetns, FailuresInstallNothingAndKeepWhatWasInForce) {
  auto guard = NewGuard();

  // An interface that does not exist: no rule of either form appears.
  for (bool killSwitch : {false, true}) {
    guard->SetMode(killSwitch, true);
    auto st = Engage(*guard, 999999, {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("if_indextoname: ")) << st.error().Message();
    EXPECT_TRUE(Tables().empty());
  }
  // The failed persistent install left the state file asking for the kill switch, so
  // that the next start tries again.
  EXPECT_EQ(StateFile(), R"({"killSwitch":true,"allowLan":true})");

  // A failed replacement keeps the previous set in force.
  ASSERT_TRUE(Engage(*guard, tunIndex_, {P("203.0.113.2/32")}));
  ASSERT_FALSE(Engage(*guard, 999999, {}));
  Expect({{"previous exclude", true, {"203.0.113.2", 7000}, true}}, "after a failed replace");
  ASSERT_TRUE(Release(*guard));

  // A state file that cannot be written: the error says so and nothing is installed.
  std::ofstream(dir_ / "file") << "x";
  ServiceGuard unwritable(std::make_shared<NftFirewall>(), dir_ / "file/guard.json", true, false);
  unwritable.SetMode(true, true);
  auto st = Engage(unwritable, tunIndex_, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("режим закрытой сети: ")) << st.error().Message();
  EXPECT_TRUE(Tables().empty());
}

TEST_F(GuardNetns, RestoreWithoutKillSwitchClearsTheRemains) {
  const struct {
    const char* name;
    const char* file;  // nullptr: no state file
    bool wantErr;
  } cases[] = {
      {"kill switch off", R"({"killSwitch":false,"allowLan":true})", false},
      {"corrupt file", R"({"killSwitch":tr)", true},
      {"no file", nullptr, false},
  };
  for (const auto& c : cases) {
    auto before = NewGuard();
    before->SetMode(true, false);
    ASSERT_TRUE(Engage(*before, tunIndex_, {})) << c.name;
    before.reset();
    if (c.file)
      std::ofstream(statePath_, std::ios::trunc) << c.file;
    else
      std::filesystem::remove(statePath_);

    auto guard = NewGuard();
    EXPECT_TRUE(guard->Persistent()) << c.name;
    Restored r = Restore(*guard);
    EXPECT_FALSE(r.Held) << c.name;
    EXPECT_FALSE(guard->Persistent()) << c.name;
    EXPECT_EQ(r.Err.has_value(), c.wantErr) << c.name;
    if (r.Err) {
      EXPECT_TRUE(r.Err->Message().starts_with("режим закрытой сети: ")) << r.Err->Message();
    }
    EXPECT_TRUE(Tables().empty()) << c.name;
  }
}

TEST_F(GuardNetns, RemoveFiltersDeletesTableAndStateFile) {
  auto guard = NewGuard();
  guard->SetMode(true, false);
  ASSERT_TRUE(Engage(*guard, tunIndex_, {}));
  guard.reset();

  ASSERT_TRUE(InNetnsOrAbort(g_, [&] { return RemoveFilters(statePath_); }));
  EXPECT_TRUE(Tables().empty());
  EXPECT_FALSE(std::filesystem::exists(statePath_));
  EXPECT_TRUE(InNetnsOrAbort(g_, [&] { return RemoveFilters(statePath_); }));  // nothing left: still fine

  // A state file that cannot be removed does not keep the table from going.
  guard = NewGuard();
  guard->SetMode(true, false);
  ASSERT_TRUE(Engage(*guard, tunIndex_, {}));
  std::filesystem::remove(statePath_);
  std::filesystem::create_directories(statePath_ + "/busy");
  auto st = InNetnsOrAbort(g_, [&] { return RemoveFilters(statePath_); });
  EXPECT_FALSE(st);
  EXPECT_TRUE(Tables().empty());
  Expect({{"outside the tunnel", true, {"203.0.113.3", 7000}, true}}, "removed");
}

// Replacing the rules must never open a gap: the old chains unhooked before the new
// ones take effect would let a packet of a steady stream through now and then. A thread
// in G streams numbered datagrams to a blocked address while the guard replaces its
// rules in every way there is (new excludes, LAN access switched, the same set again,
// both forms, RestoreOnStart); the receiver in P must see none of them. The marked
// datagram at the end passes the guard and tells the receiver that the stream is over.
TEST_F(GuardNetns, ReplacingTheRulesNeverLetsAPacketThrough) {
  constexpr int kRounds = 500;  // per form
  constexpr std::uint64_t kEnd = ~std::uint64_t{0};
  const Endpoint blocked{"203.0.113.3", 9100};
  const int rx = BindUdp(p_, blocked);
  ASSERT_GE(rx, 0);
  std::vector<std::uint64_t> arrived;
  std::thread receiver([&] {
    for (;;) {
      pollfd p{.fd = rx, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 30000) != 1) return;  // the end marker never came: the counts say so
      std::uint64_t seq = 0;
      if (recv(rx, &seq, sizeof seq, 0) != sizeof seq) continue;
      if (seq == kEnd) return;
      arrived.push_back(seq);
    }
  });

  auto guard = NewGuard();
  guard->SetMode(false, false);
  ASSERT_TRUE(Engage(*guard, tunIndex_, {P("203.0.113.2/32")}));

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0}, passed{0};
  std::thread sender([&] {
    std::string err;
    if (!ruvo::testing::EnterNetns(g_, &err)) return;
    socklen_t len = 0;
    const sockaddr_storage sa = SockAddr(blocked, len);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (std::uint64_t seq = 0; !stop.load(std::memory_order_relaxed); ++seq) {
      if (SendSeq(fd, sa, len, seq)) passed.fetch_add(1, std::memory_order_relaxed);
      sent.store(seq + 1, std::memory_order_relaxed);
    }
    close(fd);
  });

  const std::vector<std::vector<Permit>> excludes = {
      {P("203.0.113.2/32")}, {P("203.0.113.2/32")}, {P("2001:db8:99::2/128"), P("198.51.100.0/24")}, {}};
  int replacements = 0;
  std::string failure;
  double seconds[2] = {};
  InNetnsOrAbort(g_, [&] {
    for (bool killSwitch : {false, true}) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kRounds && failure.empty(); ++i) {
        guard->SetMode(killSwitch, /*allowLan=*/(i / 4) % 2 == 1);
        Status st = Ok();
        if (killSwitch && i % 10 == 9) {
          Restored r = guard->RestoreOnStart();
          if (r.Err) st = Fail(*r.Err);
        } else {
          st = guard->Engage(tunIndex_, excludes[static_cast<size_t>(i) % excludes.size()]);
        }
        if (!st) failure = st.error().Message();
        ++replacements;
      }
      seconds[killSwitch] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return 0;
  });
  stop = true;
  sender.join();

  // The end marker goes out through our mark, after every datagram of the stream.
  InNetnsOrAbort(g_, [&] {
    socklen_t len = 0;
    const sockaddr_storage sa = SockAddr(blocked, len);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE(MarkSocket(fd, kSocketMark | 7));
    EXPECT_TRUE(SendSeq(fd, sa, len, kEnd));
    close(fd);
    return 0;
  });
  receiver.join();
  close(rx);
  ASSERT_TRUE(Release(*guard));

  std::string first;
  for (size_t i = 0; i < arrived.size() && i < 10; ++i) first += " " + std::to_string(arrived[i]);
  std::printf(
      "replacements %d (dynamic form %.1f s, persistent form %.1f s), datagrams sent %llu, passed the sender's "
      "firewall %llu, arrived %zu\n",
      replacements, seconds[0], seconds[1], static_cast<unsigned long long>(sent.load()),
      static_cast<unsigned long long>(passed.load()), arrived.size());
  EXPECT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(replacements, 2 * kRounds);
  EXPECT_GT(sent.load(), static_cast<std::uint64_t>(replacements)) << "the stream must outpace the replacements";
  EXPECT_EQ(passed.load(), 0u);
  EXPECT_TRUE(arrived.empty()) << arrived.size() << " datagrams arrived, the first:" << first;
}

// Traffic that G routes for a guest passes the same verdicts as G's own: out through the
// tunnel or to a permitted destination, nowhere else.
TEST_F(GuardNetns, RoutedGuestTrafficIsFilteredToo) {
  const struct {
    const char* what;
    Endpoint to;
    bool withLan;     // verdict with the local networks allowed
    bool withoutLan;  // and without
  } cases[] = {
      {"outside the tunnel", {"203.0.113.3", 7000}, false, false},
      {"an excluded endpoint", {"203.0.113.2", 7000}, true, true},
      {"through the tunnel interface", {"198.18.0.2", 7000}, true, true},
      {"the local network", {"10.99.0.2", 7000}, true, false},
  };
  for (const auto& c : cases) EXPECT_TRUE(Connects(c_, c.to)) << "without a guard: " << c.what;

  auto guard = NewGuard();
  for (bool allowLan : {true, false}) {
    for (bool killSwitch : {false, true}) {
      guard->SetMode(killSwitch, allowLan);
      ASSERT_TRUE(Engage(*guard, tunIndex_, {P("203.0.113.2/32")}));
      for (const auto& c : cases)
        EXPECT_EQ(Connects(c_, c.to), allowLan ? c.withLan : c.withoutLan)
            << c.what << (allowLan ? ", LAN allowed" : ", LAN blocked") << (killSwitch ? ", persistent" : ", dynamic");
    }
  }
  ASSERT_TRUE(Release(*guard));
  EXPECT_TRUE(Connects(c_, {"203.0.113.3", 7000})) << "released";
}

// Another table's NAT runs after the guard's first look at a packet: the destination a
// packet finally leaves for is checked again. UDP shows it, because a blocked host that
// receives a datagram has already learned what the guard must hide.
TEST_F(GuardNetns, RewrittenDestinationsAreCheckedWhereThePacketLeaves) {
  // 203.0.113.2 is excluded. Datagrams to its port 7003 are rewritten to the blocked
  // 203.0.113.3 (from G itself and from the guest), TCP to its port 7004 to the far end of
  // the tunnel.
  Output o = RunCmd({"ip", "netns", "exec", g_, "nft",
                     "add table ip rewriter; "
                     "add chain ip rewriter out { type nat hook output priority -100; }; "
                     "add chain ip rewriter pre { type nat hook prerouting priority -100; }; "
                     "add rule ip rewriter out ip daddr 203.0.113.2 udp dport 7003 dnat to 203.0.113.3; "
                     "add rule ip rewriter out ip daddr 203.0.113.2 tcp dport 7004 dnat to 198.18.0.2:7000; "
                     "add rule ip rewriter pre ip daddr 203.0.113.2 udp dport 7003 dnat to 203.0.113.3"});
  ASSERT_EQ(o.code, 0) << o.text;
  const int rx = BindUdp(p_, {"203.0.113.3", 7003});
  ASSERT_GE(rx, 0);
  auto send = [](const std::string& ns, const Endpoint& to, std::uint64_t seq, std::optional<uint8_t> mark) {
    return InNetnsOrAbort(ns, [&] {
      socklen_t len = 0;
      const sockaddr_storage sa = SockAddr(to, len);
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (mark) {
        EXPECT_TRUE(MarkSocket(fd, kSocketMark | *mark));
      }
      const bool ok = SendSeq(fd, sa, len, seq);
      close(fd);
      return ok;
    });
  };
  auto next = [&] {
    pollfd p{.fd = rx, .events = POLLIN, .revents = 0};
    std::uint64_t seq = 0;
    if (poll(&p, 1, 5000) != 1 || recv(rx, &seq, sizeof seq, 0) != sizeof seq) return std::uint64_t{0};
    return seq;
  };
  // Without a guard the rewrites work.
  ASSERT_TRUE(send(g_, {"203.0.113.2", 7003}, 1, std::nullopt));
  ASSERT_EQ(next(), 1u);
  ASSERT_TRUE(send(c_, {"203.0.113.2", 7003}, 2, std::nullopt));
  ASSERT_EQ(next(), 2u);
  ASSERT_TRUE(Connects(g_, {"203.0.113.2", 7004}));

  auto guard = NewGuard();
  for (bool killSwitch : {false, true}) {
    guard->SetMode(killSwitch, false);
    ASSERT_TRUE(Engage(*guard, tunIndex_, {P("203.0.113.2/32")}));
    const char* form = killSwitch ? "persistent" : "dynamic";
    send(g_, {"203.0.113.2", 7003}, 3, std::nullopt);
    send(c_, {"203.0.113.2", 7003}, 4, std::nullopt);
    // Our marked socket's datagram passes and comes after the two above.
    ASSERT_TRUE(send(g_, {"203.0.113.3", 7003}, 5, uint8_t{1})) << form;
    EXPECT_EQ(next(), 5u) << form << ": a datagram rewritten to the blocked address arrived";
    EXPECT_TRUE(Connects(g_, {"203.0.113.2", 7004})) << form << ": rewritten into the tunnel";
    EXPECT_TRUE(Connects(g_, {"203.0.113.2", 7000})) << form << ": the permitted address itself";
  }
  close(rx);
  ASSERT_TRUE(Release(*guard));
}

// Neighbour discovery passes for the link only: a raw socket in G sends neighbour
// solicitations (hop limit 255, any payload) and a raw socket in P sees which arrive.
TEST_F(GuardNetns, NeighbourDiscoveryReachesOnlyTheLink) {
  const int rx = InNetnsOrAbort(p_, [] {
    const int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    icmp6_filter f;
    ICMP6_FILTER_SETBLOCKALL(&f);
    ICMP6_FILTER_SETPASS(ND_NEIGHBOR_SOLICIT, &f);
    setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof f);
    return fd;
  });
  ASSERT_GE(rx, 0);
  auto guard = NewGuard();
  guard->SetMode(false, false);
  ASSERT_TRUE(Engage(*guard, tunIndex_, {}));

  const struct {
    const char* tag;  // 7 characters, carried after the target address
    const char* addr;
    bool scoped;  // a link-local or multicast address on up0
    bool want;
  } cases[] = {
      {"offlink", "2001:db8:77::9", false, false},
      {"onlink ", "2001:db8:99::3", false, true},
      {"linkloc", "fe80::2", true, true},
      {"mcast  ", "ff02::1", true, true},
      {"the-end", "ff02::1", true, true},  // always last: tells the receiver to stop
  };
  InNetnsOrAbort(g_, [&] {
    const int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    const int hops = 255;
    setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    for (const auto& c : cases) {
      struct {
        nd_neighbor_solicit ns;
        char tag[8];
      } pkt{};
      pkt.ns.nd_ns_type = ND_NEIGHBOR_SOLICIT;
      inet_pton(AF_INET6, "2001:db8:99::2", &pkt.ns.nd_ns_target);
      std::memcpy(pkt.tag, c.tag, 8);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      inet_pton(AF_INET6, c.addr, &sa.sin6_addr);
      if (c.scoped) sa.sin6_scope_id = if_nametoindex("up0");
      const bool ok = sendto(fd, &pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == sizeof pkt;
      EXPECT_EQ(ok, c.want) << c.tag << ": " << std::strerror(errno);
    }
    close(fd);
    return 0;
  });

  std::set<std::string> arrived;
  for (;;) {
    pollfd p{.fd = rx, .events = POLLIN, .revents = 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the last solicitation never came";
    char buf[1500];
    const ssize_t n = recv(rx, buf, sizeof buf, 0);
    if (n != static_cast<ssize_t>(sizeof(nd_neighbor_solicit) + 8)) continue;  // the kernel's own
    std::string tag(buf + sizeof(nd_neighbor_solicit), 7);
    if (tag == "the-end") break;
    for (const auto& c : cases)
      if (tag == c.tag) arrived.insert(tag);
  }
  close(rx);
  EXPECT_EQ(arrived, (std::set<std::string>{"onlink ", "linkloc", "mcast  "}));
  ASSERT_TRUE(Release(*guard));
}

// Without the local networks, DHCP goes to the link only: a request to an off-link
// "server" does not leave and its answer does not come in (UDP to port 67 is no way to
// the internet, either way), a request to a server on the link does and is answered.
TEST_F(GuardNetns, DhcpRepliesComeOnlyFromTheLink) {
  const int client = BindUdp(g_, {"0.0.0.0", 68});
  const int nearServer = BindUdp(p_, {"203.0.113.2", 67});
  const int farServer = BindUdp(p_, {"192.0.2.9", 67});
  ASSERT_GE(client, 0);
  ASSERT_GE(nearServer, 0);
  ASSERT_GE(farServer, 0);
  auto guard = NewGuard();
  guard->SetMode(false, false);
  ASSERT_TRUE(Engage(*guard, tunIndex_, {}));

  auto send = [](int fd, const Endpoint& to, std::uint64_t seq) {
    socklen_t len = 0;
    const sockaddr_storage sa = SockAddr(to, len);
    return SendSeq(fd, sa, len, seq);
  };
  EXPECT_FALSE(send(client, {"192.0.2.9", 67}, 1)) << "a DHCP request to an off-link address left";
  ASSERT_TRUE(send(client, {"203.0.113.2", 67}, 2));
  pollfd near{.fd = nearServer, .events = POLLIN, .revents = 0};
  ASSERT_EQ(poll(&near, 1, 5000), 1) << "the request to the server on the link did not arrive";
  // The far server answers first; only the near one's answer may arrive.
  ASSERT_TRUE(send(farServer, {"203.0.113.1", 68}, 11));
  ASSERT_TRUE(send(nearServer, {"203.0.113.1", 68}, 12));
  pollfd p{.fd = client, .events = POLLIN, .revents = 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "the reply of the server on the link did not arrive";
  std::uint64_t seq = 0;
  ASSERT_EQ(recv(client, &seq, sizeof seq, 0), static_cast<ssize_t>(sizeof seq));
  EXPECT_EQ(seq, 12u) << "the off-link server's reply got through";

  for (int fd : {client, nearServer, farServer}) close(fd);
  ASSERT_TRUE(Release(*guard));
}

// Permits narrowed to a protocol and port open nothing else at their address, in either
// form, after a restore from the state file, and for routed guests.
TEST_F(GuardNetns, NarrowedPermitsOpenOnlyTheirProtocolAndPort) {
  const std::vector<Permit> permits = {
      Permit(P("203.0.113.2/32"), Transport::TCP, 7000),
      Permit(P("203.0.113.3/32"), Transport::UDP, 9300),
      Permit(P("2001:db8:99::3/128"), Transport::TCP),
      Permit(P("192.0.2.0/24"), Transport::TCP, 7000),  // a range: rules of its own
  };
  const struct {
    const char* what;
    Endpoint to;
    bool udp;
    bool want;
  } cases[] = {
      {"the permitted TCP port", {"203.0.113.2", 7000}, false, true},
      {"another TCP port there", {"203.0.113.2", 7006}, false, false},
      {"UDP to the permitted TCP port", {"203.0.113.2", 7000}, true, false},
      {"the permitted UDP port", {"203.0.113.3", 9300}, true, true},
      {"another UDP port there", {"203.0.113.3", 9301}, true, false},
      {"TCP to the permitted UDP port's host", {"203.0.113.3", 7000}, false, false},
      {"every TCP port of a protocol permit", {"2001:db8:99::3", 7006}, false, true},
      {"UDP to a TCP-only address", {"2001:db8:99::3", 9300}, true, false},
      {"the permitted port in a range", {"192.0.2.9", 7000}, false, true},
      {"another port in that range", {"192.0.2.9", 7006}, false, false},
  };
  auto check = [&](const std::string& stage) {
    for (const auto& c : cases) {
      const bool got = c.udp ? SendsUdp(g_, c.to) : Connects(g_, c.to);
      EXPECT_EQ(got, c.want) << stage << ": " << c.what << " (" << c.to.addr << ":" << c.to.port << ")";
    }
    // A routed guest gets the same verdicts (IPv4: the guest has no IPv6).
    EXPECT_TRUE(Connects(c_, {"203.0.113.2", 7000})) << stage << ": guest to the permitted port";
    EXPECT_FALSE(Connects(c_, {"203.0.113.2", 7006})) << stage << ": guest to another port";
  };
  auto guard = NewGuard();
  for (bool killSwitch : {false, true}) {
    guard->SetMode(killSwitch, false);
    ASSERT_TRUE(Engage(*guard, tunIndex_, permits));
    check(killSwitch ? "persistent" : "dynamic");
  }
  guard.reset();
  auto next = NewGuard();
  ASSERT_TRUE(Restore(*next).Held);
  check("restored");
  ASSERT_TRUE(Release(*next));
}

// A guest in a local range behind a port that G publishes by destination NAT: with the
// local networks allowed it is reached from the local network, as G itself would be, and
// never from outside; the published port on G is the guest's, not G's own, so only the
// forward chain judges it.
TEST_F(GuardNetns, GuestsBehindPublishedPortsAreReachedOnlyFromTheLocalNetwork) {
  Output o = RunCmd({"ip", "netns", "exec", g_, "nft",
                     "add table ip publisher; "
                     "add chain ip publisher pre { type nat hook prerouting priority -100; }; "
                     "add rule ip publisher pre tcp dport 7005 dnat to 172.31.77.2:7000"});
  ASSERT_EQ(o.code, 0) << o.text;
  const Endpoint fromOutside{"203.0.113.1", 7005};  // P's source: 203.0.113.2
  const Endpoint fromLan{"10.99.0.1", 7005};        // P's source: 10.99.0.2
  ASSERT_TRUE(Connects(p_, fromOutside)) << "without a guard";
  ASSERT_TRUE(Connects(p_, fromLan)) << "without a guard";

  auto guard = NewGuard();
  for (bool allowLan : {true, false}) {
    for (bool killSwitch : {false, true}) {
      guard->SetMode(killSwitch, allowLan);
      ASSERT_TRUE(Engage(*guard, tunIndex_, {P("203.0.113.2/32")}));
      const std::string stage = std::string(allowLan ? "LAN allowed" : "LAN blocked") + (killSwitch ? ", persistent" : ", dynamic");
      EXPECT_FALSE(Connects(p_, fromOutside)) << stage << ": reached from outside, from an excluded host even";
      EXPECT_EQ(Connects(p_, fromLan), allowLan) << stage << ": from the local network";
      // The guest's own way out is unchanged.
      EXPECT_TRUE(Connects(c_, {"203.0.113.2", 7000})) << stage;
      EXPECT_FALSE(Connects(c_, {"203.0.113.3", 7000})) << stage;
    }
  }
  ASSERT_TRUE(Release(*guard));
  EXPECT_TRUE(Connects(p_, fromOutside)) << "released";
}

// The other half of a gap-free replacement: every datagram of a steady stream to an
// address that stays permitted gets through while the guard replaces its rules 1,000
// times, whatever form the permit takes (a single address, inside a range, narrowed to
// its port, beside ranges of the local networks) and whatever else changes. A drop shows
// at the sender: the firewall refuses the datagram there. The counts are the figure.
TEST_F(GuardNetns, ReplacingTheRulesNeverDropsAPermittedPacket) {
  constexpr int kRounds = 500;  // per form
  constexpr std::uint64_t kEnd = ~std::uint64_t{0};
  const Endpoint permitted{"203.0.113.3", 9102};
  const int rx = BindUdp(p_, permitted);
  ASSERT_GE(rx, 0);
  const int big = 16 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  std::atomic<std::uint64_t> arrived{0};
  std::thread receiver([&] {
    for (;;) {
      pollfd p{.fd = rx, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 30000) != 1) return;
      std::uint64_t seq = 0;
      if (recv(rx, &seq, sizeof seq, 0) != sizeof seq) continue;
      if (seq == kEnd) return;
      arrived.fetch_add(1, std::memory_order_relaxed);
    }
  });

  const std::vector<std::vector<Permit>> excludes = {
      {P("203.0.113.3/32")},
      {P("192.0.2.0/24"), P("203.0.113.0/24"), P("2001:db8:99::2/128")},
      {Permit(P("203.0.113.3/32"), Transport::UDP, 9102), Permit(P("203.0.113.2/32"), Transport::TCP, 443)},
      {Permit(P("203.0.113.3/32"), Transport::UDP), P("198.51.100.0/24")},
  };
  auto guard = NewGuard();
  guard->SetMode(false, true);
  ASSERT_TRUE(Engage(*guard, tunIndex_, excludes[0]));

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0}, refused{0};
  std::thread sender([&] {
    std::string err;
    if (!ruvo::testing::EnterNetns(g_, &err)) return;
    socklen_t len = 0;
    const sockaddr_storage sa = SockAddr(permitted, len);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (std::uint64_t seq = 0; !stop.load(std::memory_order_relaxed); ++seq) {
      if (!SendSeq(fd, sa, len, seq)) refused.fetch_add(1, std::memory_order_relaxed);
      sent.store(seq + 1, std::memory_order_relaxed);
      // Paced, so that the receiver keeps up and every loss is the firewall's.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    close(fd);
  });

  int replacements = 0;
  std::string failure;
  InNetnsOrAbort(g_, [&] {
    for (bool killSwitch : {false, true}) {
      for (int i = 0; i < kRounds && failure.empty(); ++i) {
        guard->SetMode(killSwitch, /*allowLan=*/(i / 4) % 2 == 1);
        Status st = Ok();
        if (killSwitch && i % 10 == 9) {
          Restored r = guard->RestoreOnStart();
          if (r.Err) st = Fail(*r.Err);
        } else {
          st = guard->Engage(tunIndex_, excludes[static_cast<size_t>(i) % excludes.size()]);
        }
        if (!st) failure = st.error().Message();
        ++replacements;
      }
    }
    return 0;
  });
  stop = true;
  sender.join();
  InNetnsOrAbort(g_, [&] {
    socklen_t len = 0;
    const sockaddr_storage sa = SockAddr(permitted, len);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE(MarkSocket(fd, 7));
    EXPECT_TRUE(SendSeq(fd, sa, len, kEnd));
    close(fd);
    return 0;
  });
  receiver.join();
  close(rx);
  ASSERT_TRUE(Release(*guard));

  std::printf("replacements %d, datagrams to the permitted address sent %llu, refused by the firewall %llu, arrived %llu\n",
              replacements, static_cast<unsigned long long>(sent.load()),
              static_cast<unsigned long long>(refused.load()), static_cast<unsigned long long>(arrived.load()));
  EXPECT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(replacements, 2 * kRounds);
  EXPECT_GT(sent.load(), static_cast<std::uint64_t>(replacements)) << "the stream must outpace the replacements";
  EXPECT_EQ(refused.load(), 0u);
  EXPECT_EQ(arrived.load(), sent.load());
}

// The session's table lives exactly as long as the process that made it, even when that
// process has started a child that is still running: the child must not inherit the
// netlink socket that owns the table.
TEST_F(GuardNetns, SessionTableDiesWithItsProcessNotWithItsChildren) {
  // Orphans come to this process, so that the child can be reaped at the end.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // The owner: one thread, so it may enter G itself.
    std::string err;
    if (!ruvo::testing::EnterNetns(g_, &err)) _exit(2);
    auto session = NftFirewall().NewSession();
    if (!session->Apply(GuardFilterSet(0, {}, true, {}))) _exit(3);
    const char* argv[] = {"sleep", "600", nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) _exit(4);
    if (write(fds[1], &child, sizeof child) != sizeof child) _exit(5);
    for (;;) pause();
  }
  close(fds[1]);
  pid_t child = 0;
  pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
  const bool started = poll(&p, 1, 10000) == 1 && read(fds[0], &child, sizeof child) == sizeof child;
  close(fds[0]);
  EXPECT_TRUE(started) << "the owner process did not get going";
  if (started) {
    EXPECT_EQ(Tables(), std::set<std::string>{std::string(kSessionTable)});
  }

  kill(owner, SIGKILL);
  int status = 0;
  waitpid(owner, &status, 0);
  if (started) {
    EXPECT_EQ(kill(child, 0), 0) << "the child must still be running for this check to mean anything";
    // A process's files are closed before it can be reaped, and the kernel drops an
    // owner table as its socket closes: the table is gone by now.
    EXPECT_TRUE(Tables().empty()) << "the session table outlived its process";
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace ruvo::killswitch
