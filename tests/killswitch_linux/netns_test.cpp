// The kill switch for real: nftables rules installed by ServiceGuard inside a network
// namespace that the test builds, checked with real connections.
//
// Two namespaces, "guarded" (G) and "peer" (P), joined by two veth pairs:
//
//   G up0   10.99.0.1/24 203.0.113.1/24 2001:db8:99::1/64  <->  P up0p  .2 (and 203.0.113.3, 2001:db8:99::3)
//   G rtun0 198.18.0.1/24 (stands in for the tunnel)        <->  P rtunp 198.18.0.2/24
//
// 10.99.0.0/24 is a local network; 203.0.113.0/24, 2001:db8:99::/64 and 198.18.0.0/24
// are not. The guard runs in G; TCP listeners wait in P (port 7000) and in G (7001 and
// 7002). No packet leaves the two namespaces, which are deleted at the end.
//
// Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN) and nf_tables; without them every test fails
// with the reason.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/command.h"
#include "support/tempdir.h"
#include "killswitch_linux/nft_firewall.h"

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
      EXPECT_TRUE(MarkSocket(fd, *markTag));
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
  static inline std::string g_, p_;
  static inline std::string setupError_;
  static inline std::vector<int> listeners_;
  static inline int tunIndex_ = 0;

  static void SetUpTestSuite() {
    g_ = "ruvo-ks-g-" + std::to_string(getpid());
    p_ = "ruvo-ks-p-" + std::to_string(getpid());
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
    for (auto [ns, port] : {std::pair{p_, 7000}, std::pair{g_, 7001}, std::pair{g_, 7002}}) {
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
    ::unsetenv("RUVO_GUARD_INBOUND_PORTS");
    // Whatever a failed test left: the persistent table and any stray table of ours.
    RunCmd({"ip", "netns", "exec", g_, "nft", "delete", "table", "inet", std::string(kPersistentTable)});
    RunCmd({"ip", "netns", "exec", g_, "nft", "delete", "table", "inet", "bystander"});
  }

  // The guard as the service start makes it, inside G.
  std::shared_ptr<ServiceGuard> NewGuard() {
    return InNetnsOrAbort(g_, [&] { return NewServiceGuard(statePath_); });
  }
  Status Engage(ServiceGuard& g, int ifIndex, std::vector<Prefix> excludes) {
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

  std::string StateFile() {
    std::ifstream f(statePath_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  TempDir dir_;
  std::string statePath_;
};

Prefix P(const char* s) { return *ParsePrefix(s); }

TEST_F(GuardNetns, DynamicFormWithoutLanLetsOnlyThePermitsThrough) {
  ::setenv("RUVO_GUARD_INBOUND_PORTS", "7002, junk", 1);
  auto guard = NewGuard();
  EXPECT_FALSE(guard->Persistent());
  guard->SetMode(/*killSwitch=*/false, /*allowLan=*/false);
  ASSERT_TRUE(Engage(*guard, tunIndex_, {P("203.0.113.2/32"), P("2001:db8:99::2/128")}));
  EXPECT_EQ(Tables(), std::set<std::string>{std::string(kSessionTable)});
  EXPECT_EQ(StateFile(), R"({"killSwitch":false,"allowLan":false,"exclude":["203.0.113.2/32","2001:db8:99::2/128"]})");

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
  ASSERT_TRUE(Engage(*guard, tunIndex_, {P("203.0.113.3/32")}));
  Expect({{"old exclude", true, {"203.0.113.2", 7000}, false}, {"new exclude", true, {"203.0.113.3", 7000}, true}},
         "second");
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

}  // namespace
}  // namespace ruvo::killswitch
