// The rtnetlink enumeration, run for real inside a network namespace that the test
// builds with iproute2: a veth pair with IPv4 and IPv6 addresses and routes (one of them
// multipath), a bridge left down, a TUN device with a point-to-point address and a TAP
// device. What the enumeration reads is compared with what `ip -json` reports, an
// independent reader of the same kernel tables. No packet leaves the namespace.
//
// Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and /dev/net/tun; without them every test
// fails with the reason.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "core/json.h"
#include "netguard/detect.h"
#include "netguard_linux/enumerate.h"
#include "support/command.h"
#include "netguard/netclass.h"

extern char** environ;

namespace ruvo::netguard {
namespace {

using ruvo::testing::InNetns;
using ruvo::testing::Output;
using ruvo::testing::RunCmd;

Prefix P(const char* s) { return *ParsePrefix(s); }

std::vector<std::string> Texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

class LinuxNetns : public ::testing::Test {
 protected:
  static inline std::string ns_;
  static inline std::string setupError_;

  static void SetUpTestSuite() {
    ns_ = "ruvo-ng-" + std::to_string(getpid());
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", ns_},
        {"ip", "-n", ns_, "link", "set", "lo", "up"},
        {"ip", "-n", ns_, "link", "add", "rvA", "type", "veth", "peer", "name", "rvB"},
        {"ip", "-n", ns_, "addr", "add", "10.77.0.1/24", "dev", "rvA"},
        {"ip", "-n", ns_, "addr", "add", "fd77::1/64", "dev", "rvA", "nodad"},
        {"ip", "-n", ns_, "link", "set", "rvA", "up"},
        {"ip", "-n", ns_, "link", "set", "rvB", "up"},
        {"ip", "-n", ns_, "link", "add", "rvbr", "type", "bridge"},
        {"ip", "-n", ns_, "addr", "add", "10.78.0.1/16", "dev", "rvbr"},
        {"ip", "-n", ns_, "tuntap", "add", "dev", "vpn77", "mode", "tun"},
        {"ip", "-n", ns_, "addr", "add", "10.79.0.1", "peer", "10.79.0.2", "dev", "vpn77"},
        {"ip", "-n", ns_, "link", "set", "vpn77", "up"},
        {"ip", "-n", ns_, "tuntap", "add", "dev", "lab77", "mode", "tap"},
        {"ip", "-n", ns_, "addr", "add", "192.168.77.5/24", "dev", "lab77"},
        {"ip", "-n", ns_, "link", "set", "lab77", "up"},
        {"ip", "-n", ns_, "route", "add", "default", "via", "10.77.0.254", "dev", "rvA", "metric", "50"},
        {"ip", "-n", ns_, "route", "add", "default", "via", "10.77.0.250", "dev", "rvB", "metric", "80", "onlink"},
        {"ip", "-n", ns_, "route", "add", "192.0.2.0/24", "via", "10.77.0.254", "dev", "rvA", "metric", "7"},
        {"ip", "-n", ns_, "route", "add", "198.51.100.0/24", "nexthop", "via", "10.77.0.253", "dev", "rvA", "nexthop",
         "via", "10.77.0.252", "dev", "rvA"},
        {"ip", "-n", ns_, "-6", "route", "add", "default", "via", "fd77::fe", "dev", "rvA", "metric", "9"},
    };
    for (const auto& step : steps) {
      Output o = RunCmd(step);
      if (o.code != 0) {
        std::string cmd;
        for (const auto& a : step) cmd += a + " ";
        setupError_ = "cannot build the test network namespace (root with CAP_NET_ADMIN and /dev/net/tun needed): " +
                      cmd + "-> " + o.text;
        return;
      }
    }
  }

  static void TearDownTestSuite() { RunCmd({"ip", "netns", "del", ns_}); }

  void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }

  static Json IpJson(const std::vector<std::string>& what) {
    std::vector<std::string> args = {"ip", "-n", ns_, "-json", "-details"};
    args.insert(args.end(), what.begin(), what.end());
    Output o = RunCmd(args);
    EXPECT_EQ(o.code, 0) << o.text;
    auto j = ParseJson(o.text);
    EXPECT_TRUE(j) << o.text;
    return j ? *j : Json::array();
  }

  static SystemNetwork ReadInside() {
    auto sys = InNetns(ns_, [] { return ReadSystem(); });
    if (!sys) return {};
    EXPECT_TRUE(*sys) << (*sys ? "" : sys->error().Message());
    return *sys ? **sys : SystemNetwork{};
  }

  static const Link* Find(const SystemNetwork& sys, std::string_view name) {
    for (const Link& l : sys.Links)
      if (l.Name == name) return &l;
    return nullptr;
  }
};

TEST_F(LinuxNetns, LinksAndAddressesMatchIproute) {
  const SystemNetwork sys = ReadInside();

  // Every link with its index, flags and kind, as iproute2 sees them.
  std::map<int, std::string> want, got;
  for (const Json& l : IpJson({"link", "show"})) {
    const int index = l.value("ifindex", 0);
    want[index] = l.value("ifname", "");
    const Link* mine = Find(sys, l.value("ifname", ""));
    ASSERT_NE(mine, nullptr) << l.value("ifname", "");
    EXPECT_EQ(mine->Index, index);
    std::set<std::string> flags;
    for (const Json& f : l.value("flags", Json::array())) flags.insert(f.get<std::string>());
    EXPECT_EQ(mine->Up(), flags.contains("UP")) << mine->Name;
    EXPECT_EQ(mine->PointToPoint(), flags.contains("POINTOPOINT")) << mine->Name;
    EXPECT_EQ(mine->Loopback(), flags.contains("LOOPBACK")) << mine->Name;
    EXPECT_EQ(mine->MTU, l.value("mtu", 0)) << mine->Name;
    std::string kind;
    if (l.contains("linkinfo")) {
      kind = l["linkinfo"].value("info_kind", "");
      if (kind == "tun") kind = l["linkinfo"]["info_data"].value("type", "");
    }
    EXPECT_EQ(mine->Kind, kind) << mine->Name;
  }
  for (const Link& l : sys.Links) got[l.Index] = l.Name;
  EXPECT_EQ(got, want);

  // Every address with its prefix length: the local side of a point-to-point address.
  std::set<std::string> wantAddrs, gotAddrs;
  for (const Json& l : IpJson({"addr", "show"}))
    for (const Json& a : l.value("addr_info", Json::array()))
      wantAddrs.insert(l.value("ifname", "") + " " + a.value("local", "") + "/" + std::to_string(a.value("prefixlen", -1)));
  for (const Link& l : sys.Links)
    for (const Prefix& p : l.Addrs) gotAddrs.insert(l.Name + " " + p.String());
  EXPECT_EQ(gotAddrs, wantAddrs);

  // The points the rest of the program relies on, spelled out.
  const Link* veth = Find(sys, "rvA");
  const Link* tun = Find(sys, "vpn77");
  const Link* tap = Find(sys, "lab77");
  const Link* br = Find(sys, "rvbr");
  const Link* lo = Find(sys, "lo");
  ASSERT_TRUE(veth && tun && tap && br && lo);
  EXPECT_EQ(lo->Index, 1);
  EXPECT_TRUE(lo->Loopback());
  EXPECT_EQ(veth->Kind, "veth");
  EXPECT_TRUE(veth->Running());
  EXPECT_EQ(tun->Kind, "tun");
  EXPECT_TRUE(tun->PointToPoint());
  EXPECT_EQ(Texts(tun->Addrs), (std::vector<std::string>{"10.79.0.1/32"}));
  EXPECT_FALSE(tun->Running()) << "no process holds the TUN device, so it has no carrier";
  EXPECT_EQ(tap->Kind, "tap");
  EXPECT_FALSE(tap->PointToPoint());
  EXPECT_EQ(br->Kind, "bridge");
  EXPECT_FALSE(br->Up());
  EXPECT_EQ(Texts(br->Addrs), (std::vector<std::string>{"10.78.0.1/16"}));
  for (const Link& l : sys.Links) EXPECT_FALSE(l.Wireless || l.Cellular) << l.Name;
}

TEST_F(LinuxNetns, Routes) {
  const SystemNetwork sys = ReadInside();
  ASSERT_FALSE(sys.Links.empty());
  std::map<std::string, int> index;
  for (const Link& l : sys.Links) index[l.Name] = l.Index;

  std::set<std::string> got;
  for (const Route& r : sys.Routes) {
    if (r.Table != kMainTable) continue;
    got.insert(r.Dst.String() + " via " + (r.Gateway.IsValid() ? r.Gateway.String() : "-") + " dev " +
               std::to_string(r.OutIndex) + " metric " + std::to_string(r.Metric) + (r.IsDefault() ? " default" : ""));
  }
  const auto dev = [&](const char* n) { return std::to_string(index[n]); };
  for (const std::string& want : {
           "0.0.0.0/0 via 10.77.0.254 dev " + dev("rvA") + " metric 50 default",
           "0.0.0.0/0 via 10.77.0.250 dev " + dev("rvB") + " metric 80 default",
           "192.0.2.0/24 via 10.77.0.254 dev " + dev("rvA") + " metric 7",
           "198.51.100.0/24 via 10.77.0.253 dev " + dev("rvA") + " metric 0",
           "198.51.100.0/24 via 10.77.0.252 dev " + dev("rvA") + " metric 0",
           "10.77.0.0/24 via - dev " + dev("rvA") + " metric 0",
           "::/0 via fd77::fe dev " + dev("rvA") + " metric 9 default",
       })
    EXPECT_TRUE(got.contains(want)) << want;

  // The local table is read as well: our own address there, not in the main table.
  EXPECT_TRUE(std::any_of(sys.Routes.begin(), sys.Routes.end(), [](const Route& r) {
    return r.Table == 255 && r.Dst == P("10.77.0.1/32");
  }));
  EXPECT_FALSE(ReadRoutes(12345)) << "an unknown address family is refused";
  auto late = ReadLinks(Duration::zero());
  ASSERT_FALSE(late) << "a spent time limit fails the read instead of waiting";
  EXPECT_NE(late.error().Message().find("нет ответа netlink"), std::string::npos) << late.error().Message();
}

TEST_F(LinuxNetns, EnumerateFeedsDetectionAndUplinkClass) {
  auto ifaces = InNetns(ns_, [] { return Enumerate(); });
  ASSERT_TRUE(ifaces && *ifaces);

  // A tunnel whose address lies in the veth's network, and the TUN and TAP devices as
  // other VPNs: the TUN device by its point-to-point flag, the TAP device by its kind,
  // neither by name.
  DetectResult r = Detect(DetectInput{.OwnAddress = P("10.77.0.9/32"), .Interfaces = **ifaces});
  ASSERT_FALSE(r.Conflicts.empty());
  EXPECT_EQ(r.Conflicts[0].Kind, "own_address_in_local_net");
  EXPECT_EQ(r.Conflicts[0].ForeignInterfaceName, "rvA");
  EXPECT_EQ(r.Conflicts[0].OverlappingCIDRs, (std::vector<std::string>{"10.77.0.0/24"}));
  EXPECT_TRUE(r.Fatal);

  std::vector<std::string> foreign;
  for (const Conflict& c : ForeignTunnels(**ifaces, std::nullopt, {})) foreign.push_back(c.ForeignInterfaceName);
  EXPECT_EQ(foreign, (std::vector<std::string>{"vpn77", "lab77"}));

  // The uplink: running, not a tunnel, the default route of the lowest metric.
  auto candidates = InNetns(ns_, [] {
    auto sys = ReadSystem({AF_INET});
    return sys ? Candidates(*sys) : std::vector<Candidate>{};
  });
  ASSERT_TRUE(candidates);
  std::map<std::string, std::pair<bool, int>> byName;
  for (const Candidate& c : *candidates) {
    EXPECT_EQ(c.Class, "other") << c.Name;
    byName[c.Name] = {c.Gateway, c.Metric};
  }
  EXPECT_EQ(byName, (std::map<std::string, std::pair<bool, int>>{{"rvA", {true, 50}}, {"rvB", {true, 80}}}));
  EXPECT_EQ(Choose(*candidates), "other");
}

}  // namespace
}  // namespace ruvo::netguard
