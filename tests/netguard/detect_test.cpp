#include <gtest/gtest.h>

#include "netguard/detect.h"

namespace ruvo::netguard {
namespace {

Prefix P(const char* s) {
  auto p = ParsePrefix(s);
  EXPECT_TRUE(p) << s;
  return p ? *p : Prefix();
}

std::vector<std::string> Texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

Iface Lan(int index, std::string name, std::vector<Prefix> addrs) {
  return Iface{.Index = index, .Name = std::move(name), .Addrs = std::move(addrs), .Up = true};
}

Iface PointToPoint(int index, std::string name, std::vector<Prefix> addrs) {
  Iface i = Lan(index, std::move(name), std::move(addrs));
  i.PointToPoint = true;
  return i;
}

using Strings = std::vector<std::string>;

TEST(Detect, Cases) {
  struct Case {
    const char* what;
    const char* tunnelNetwork;  // "" for none
    const char* ownAddress;     // "" for none
    Iface ifc;
    bool allowLan;
    std::vector<Conflict> want;
    bool fatal;
    Strings excludes;
  } cases[] = {
      {"a 10/8 LAN around an address of the default range keeps all but the tunnel's part",
       "", "10.64.3.7/32", Lan(3, "wlan0", {P("10.1.2.3/8")}), false,
       {{.Kind = "lan_overlap", .OverlappingCIDRs = {"10.64.0.0/10"}, .ForeignInterfaceIndex = 3,
         .ForeignInterfaceName = "wlan0"}},
       false, {"10.0.0.0/10", "10.128.0.0/9"}},
      {"a 10/9 LAN is treated the same way",
       "", "10.64.3.7/32", Lan(3, "eth0", {P("10.20.0.1/9")}), false,
       {{.Kind = "lan_overlap", .OverlappingCIDRs = {"10.64.0.0/10"}, .ForeignInterfaceIndex = 3,
         .ForeignInterfaceName = "eth0"}},
       false, {"10.0.0.0/10"}},
      {"our address inside the LAN is fatal, with a free range of the tunnel network",
       "10.64.0.0/10", "192.168.1.50/32", Lan(4, "eth0", {P("192.168.1.7/24")}), false,
       {{.Kind = "own_address_in_local_net", .OverlappingCIDRs = {"192.168.1.0/24"}, .ForeignInterfaceIndex = 4,
         .ForeignInterfaceName = "eth0", .SuggestedAlternativeCIDR = "10.64.0.0/24", .Fatal = true}},
       true, {}},
      {"a private LAN around the tunnel network is routed outside the tunnel",
       "10.8.0.0/24", "", Lan(5, "eth0", {P("10.8.3.3/16")}), false,
       {{.Kind = "lan_overlap", .OverlappingCIDRs = {"10.8.0.0/24"}, .ForeignInterfaceIndex = 5,
         .ForeignInterfaceName = "eth0"}},
       false, {"10.8.0.0/16"}},
      {"the same LAN holding our address is fatal instead",
       "10.8.0.0/24", "10.8.0.5/32", Lan(5, "eth0", {P("10.8.3.3/16")}), false,
       {{.Kind = "own_address_in_local_net", .OverlappingCIDRs = {"10.8.0.0/16"}, .ForeignInterfaceIndex = 5,
         .ForeignInterfaceName = "eth0", .SuggestedAlternativeCIDR = "", .Fatal = true}},
       true, {}},
      {"a LAN inside the tunnel network but away from our address is routed around",
       "10.8.0.0/24", "10.8.0.5/32", Lan(5, "eth0", {P("10.8.0.130/25")}), false,
       {{.Kind = "lan_overlap", .OverlappingCIDRs = {"10.8.0.128/25"}, .ForeignInterfaceIndex = 5,
         .ForeignInterfaceName = "eth0"}},
       false, {"10.8.0.128/25"}},
      {"another VPN holding our address is fatal and lists every overlapping scope prefix",
       "10.8.0.0/24", "10.8.0.5/32", PointToPoint(6, "tun3", {P("10.8.0.5/24")}), false,
       {{.Kind = "existing_vpn", .OverlappingCIDRs = {"10.8.0.0/24", "10.8.0.5/32"}, .ForeignInterfaceIndex = 6,
         .ForeignInterfaceName = "tun3", .Fatal = true}},
       true, {}},
      {"another VPN next to our address only is reported but not fatal, and never excluded",
       "10.8.0.0/24", "10.8.0.5/32", Lan(6, "tailscale0", {P("10.8.0.77/32")}), true,
       {{.Kind = "existing_vpn", .OverlappingCIDRs = {"10.8.0.77/32"}, .ForeignInterfaceIndex = 6,
         .ForeignInterfaceName = "tailscale0"}},
       false, {}},
      {"a public network swallowing the tunnel cannot be routed around",
       "100.64.5.0/24", "", Lan(7, "eth1", {P("100.64.0.9/10")}), false,
       {{.Kind = "lan_overlap", .OverlappingCIDRs = {"100.64.5.0/24"}, .ForeignInterfaceIndex = 7,
         .ForeignInterfaceName = "eth1", .Fatal = true}},
       true, {}},
      {"a public network inside the tunnel network is routed around",
       "100.64.0.0/10", "", Lan(7, "eth1", {P("100.64.5.9/24")}), false,
       {{.Kind = "lan_overlap", .OverlappingCIDRs = {"100.64.5.0/24"}, .ForeignInterfaceIndex = 7,
         .ForeignInterfaceName = "eth1"}},
       false, {"100.64.5.0/24"}},
      {"with LAN access an unrelated private LAN is excluded without a conflict",
       "10.8.0.0/24", "10.8.0.5/32", Lan(8, "eth0", {P("192.168.50.10/24"), P("fd12:3456::1/64"), P("8.8.8.8/24")}),
       true, {}, false, {"192.168.50.0/24", "fd12:3456::/64"}},
      {"without LAN access it is left alone",
       "10.8.0.0/24", "10.8.0.5/32", Lan(8, "eth0", {P("192.168.50.10/24")}), false, {}, false, {}},
      {"with LAN access a foreign tunnel's private network is still not excluded",
       "10.8.0.0/24", "10.8.0.5/32", Lan(8, "wg0", {P("192.168.50.10/24")}), true, {}, false, {}},
      {"loopback, link-local and unspecified addresses never conflict",
       "", "10.64.3.7/32", Lan(9, "eth0", {P("127.0.0.1/8"), P("169.254.1.1/16"), P("fe80::1/10"), P("0.0.0.0/0")}),
       true, {}, false, {}},
      {"an IPv6 tunnel network: an overlapping ULA LAN is routed around",
       "fd00:77::/64", "", Lan(10, "eth0", {P("fd00:77::9/48")}), false,
       {{.Kind = "lan_overlap", .OverlappingCIDRs = {"fd00:77::/64"}, .ForeignInterfaceIndex = 10,
         .ForeignInterfaceName = "eth0"}},
       false, {"fd00:77::/48"}},
  };
  for (const auto& c : cases) {
    DetectInput in{.TunnelNetwork = *c.tunnelNetwork ? P(c.tunnelNetwork) : Prefix(),
                   .OwnAddress = *c.ownAddress ? P(c.ownAddress) : Prefix(),
                   .Interfaces = {c.ifc},
                   .AllowLan = c.allowLan};
    DetectResult r = Detect(in);
    EXPECT_EQ(r.Conflicts, c.want) << c.what;
    EXPECT_EQ(r.Fatal, c.fatal) << c.what;
    EXPECT_EQ(Texts(r.Excludes), c.excludes) << c.what;
    EXPECT_TRUE(r.OwnIndexes.empty()) << c.what;
  }
}

TEST(Detect, NothingToCheckWithoutTunnelScope) {
  // Neither network nor address: the result is empty, own interfaces included.
  const TunnelIdentity own{.InterfaceIndex = 2, .InterfaceName = "ruvo0"};
  DetectResult r = Detect(DetectInput{.Interfaces = {Lan(2, "ruvo0", {}), Lan(3, "eth0", {P("10.8.0.1/24")})},
                                      .Own = own,
                                      .AllowLan = true});
  EXPECT_TRUE(r.Conflicts.empty());
  EXPECT_FALSE(r.Fatal);
  EXPECT_TRUE(r.Excludes.empty());
  EXPECT_TRUE(r.OwnIndexes.empty());
}

TEST(Detect, OwnInterfacesAreSkippedDownAndLoopbackIgnoredExcludesMergedAndSorted) {
  Iface down = Lan(5, "eth1", {P("10.8.0.9/16")});
  down.Up = false;
  Iface lo = Lan(1, "lo", {P("10.8.0.1/8")});
  lo.Loopback = true;
  const std::vector<Iface> ifaces = {
      lo,
      PointToPoint(20, "ruvo0", {P("10.8.0.5/32")}),      // the tunnel open now (by index)
      PointToPoint(21, "ruvo0", {P("10.8.0.5/24")}),      // an earlier run's adapter, same IP
      PointToPoint(22, "ruvo-old", {P("10.9.9.9/32")}),  // a listed leftover
      down,
      Lan(3, "eth0", {P("172.16.4.4/24"), P("10.8.0.200/25")}),
      Lan(4, "eth2", {P("172.16.4.9/24"), P("10.8.0.201/25")}),
  };
  DetectInput in{.TunnelNetwork = P("10.8.0.0/24"),
                 .OwnAddress = P("10.8.0.5/32"),
                 .Interfaces = ifaces,
                 .Own = TunnelIdentity{.InterfaceIndex = 20, .InterfaceName = "ruvo0", .Addresses = {P("10.8.0.5/32")}},
                 .Leftovers = {TunnelIdentity{.InterfaceName = "ruvo-old", .Addresses = {P("10.9.9.9/32")}}},
                 .AllowLan = true};
  DetectResult r = Detect(in);
  EXPECT_EQ(r.OwnIndexes, (std::vector<int>{20, 21, 22}));
  ASSERT_EQ(r.Conflicts.size(), 2u);
  EXPECT_EQ(r.Conflicts[0].ForeignInterfaceName, "eth0");
  EXPECT_EQ(r.Conflicts[1].ForeignInterfaceName, "eth2");
  EXPECT_FALSE(r.Fatal);
  // The same networks through two interfaces appear once, in byte order of their text.
  EXPECT_EQ(Texts(r.Excludes), (Strings{"10.8.0.128/25", "172.16.4.0/24"}));
}

TEST(Detect, SubtractPrefix) {
  struct Case {
    const char* p;
    const char* s;
    Strings want;
  } cases[] = {
      {"10.0.0.0/8", "10.64.0.0/10", {"10.0.0.0/10", "10.128.0.0/9"}},
      {"10.1.2.3/9", "10.64.0.0/10", {"10.0.0.0/10"}},
      {"192.168.0.0/16", "10.64.0.0/10", {"192.168.0.0/16"}},
      {"10.64.0.0/16", "10.64.0.0/10", {}},
      {"10.0.0.0/22", "10.0.1.0/24", {"10.0.0.0/24", "10.0.2.0/23"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Texts(SubtractPrefix(P(c.p), P(c.s))), c.want) << c.p << " - " << c.s;
}

TEST(Detect, SuggestAlternative) {
  struct Case {
    const char* p;
    const char* base;  // "" for the default range
    const char* want;
  } cases[] = {
      {"10.64.0.0/16", "", "10.65.0.0/24"},
      {"192.168.1.0/24", "10.64.0.0/10", "10.64.0.0/24"},
      {"10.64.0.0/10", "", ""},         // the whole default range is taken
      {"10.8.0.0/16", "10.8.0.0/24", ""},  // the only /24 of the base overlaps
      {"192.168.1.0/24", "fd00::/64", ""},  // no suggestion for an IPv6 base
      {"10.0.0.0/8", "172.16.0.0/12", "172.16.0.0/24"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SuggestAlternative(P(c.p), *c.base ? P(c.base) : Prefix()), c.want) << c.p << " in " << c.base;
}

TEST(Detect, IsPrivateAndSkipAddr) {
  struct Case {
    const char* p;
    bool priv;
    bool skip;
  } cases[] = {
      {"10.1.2.3/8", true, false},      {"10.0.0.0/7", false, false},  // wider than the range
      {"172.31.0.1/16", true, false},   {"172.32.0.1/16", false, false},
      {"192.168.7.1/24", true, false},  {"fd00::1/64", true, false},
      {"fe80::1/64", false, true},      {"169.254.3.3/16", false, true},
      {"127.0.0.1/8", false, true},     {"::1/128", false, true},
      {"0.0.0.0/0", false, true},       {"::/0", false, true},
      {"224.0.0.251/32", false, true},  {"ff02::fb/128", false, true},
      {"239.1.1.1/32", false, false},   {"::ffff:127.0.0.1/128", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrivate(P(c.p)), c.priv) << c.p;
    EXPECT_EQ(SkipAddr(P(c.p)), c.skip) << c.p;
  }
  EXPECT_FALSE(IsPrivate(Prefix()));
  EXPECT_TRUE(SkipAddr(Prefix()));
}

TEST(ForeignTunnels, RecognitionAndFilters) {
  struct Case {
    Iface ifc;
    bool looks;
  } looks[] = {
      {Lan(1, "eth0", {}), false},
      {Lan(1, "enp3s0", {}), false},
      {PointToPoint(1, "office", {}), true},
      {Lan(1, "Tailscale", {}), true},
      {Lan(1, "NordLynx", {}), true},
      {Lan(1, "proton0", {}), true},
      {Lan(1, "my-wg-link", {}), true},
      {Lan(1, "zt7nnig26", {}), true},
      {Iface{.Index = 1, .Name = "office", .Kind = "wireguard"}, true},
      {Iface{.Index = 1, .Name = "vpn", .Kind = "tap"}, true},
      {Iface{.Index = 1, .Name = "br0", .Kind = "bridge"}, false},
  };
  for (const auto& c : looks) EXPECT_EQ(LooksLikeForeignTunnel(c.ifc), c.looks) << c.ifc.Name << " " << c.ifc.Kind;

  Iface downVPN = Lan(6, "proton0", {P("10.2.0.2/32")});
  downVPN.Up = false;
  const std::vector<Iface> ifaces = {
      Lan(2, "eth0", {P("192.168.1.5/24")}),
      Lan(3, "tailscale0", {P("100.101.1.2/32")}),
      PointToPoint(4, "tun0", {P("fe80::1/64"), P("fd00::2/64")}),  // no usable IPv4 address
      PointToPoint(5, "ruvo0", {P("10.8.0.5/32")}),                  // ours from an earlier run
      downVPN,
      PointToPoint(7, "wg1", {P("169.254.0.2/16"), P("10.9.0.2/32")}),
  };
  const std::vector<TunnelIdentity> ours = {TunnelIdentity{.InterfaceName = "ruvo0", .Addresses = {P("10.8.0.5/24")}}};

  auto names = [](const std::vector<Conflict>& cs) {
    Strings out;
    for (const auto& c : cs) {
      EXPECT_EQ(c.Kind, "existing_vpn");
      EXPECT_FALSE(c.Fatal);
      EXPECT_TRUE(c.OverlappingCIDRs.empty());
      out.push_back(c.ForeignInterfaceName + "#" + std::to_string(c.ForeignInterfaceIndex.value_or(-1)));
    }
    return out;
  };
  EXPECT_EQ(names(ForeignTunnels(ifaces, std::nullopt, ours)), (Strings{"tailscale0#3", "proton0#6", "wg1#7"}));

  // With a baseline only what was there at its snapshot counts; a zero baseline holds nothing.
  ManualClock clock;
  Baseline atStart = SnapshotBaselineExcept({ifaces[0], ifaces[1], ifaces[5]}, {}, clock);
  EXPECT_EQ(names(ForeignTunnels(ifaces, atStart, ours)), (Strings{"tailscale0#3", "wg1#7"}));
  EXPECT_TRUE(ForeignTunnels(ifaces, Baseline{}, ours).empty());
}

TEST(ForeignTunnels, DisplayName) {
  auto vpn = [](std::string name) { return Conflict{.Kind = "existing_vpn", .ForeignInterfaceName = std::move(name)}; };
  struct Case {
    std::vector<Conflict> cs;
    const char* want;
  } cases[] = {
      {{vpn("Tailscale")}, "Tailscale"},
      {{vpn("tun0")}, ""},
      {{vpn("tun0"), vpn("  "), vpn("WG12"), vpn(" NordLynx ")}, "NordLynx"},
      {{Conflict{.Kind = "lan_overlap", .ForeignInterfaceName = "Wi-Fi"}, vpn("proton0")}, "proton0"},
      {{vpn("ppp"), vpn("utun3"), vpn("ipsec0"), vpn("gif0"), vpn("stf0"), vpn("tap9")}, ""},
      {{vpn("tun0a")}, "tun0a"},
      {{vpn("wireguard")}, "wireguard"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ForeignVPNName(c.cs), c.want);
}

TEST(Describe, Texts) {
  struct Case {
    Conflict c;
    const char* want;
  } cases[] = {
      {{.Kind = "existing_vpn", .OverlappingCIDRs = {"10.8.0.0/24", "10.8.0.5/32"}, .ForeignInterfaceName = "tun3",
        .Fatal = true},
       "на этой машине уже работает другой VPN (tun3), он занял наш адрес [10.8.0.0/24 10.8.0.5/32]. Мы не выключаем "
       "чужой VPN — отключите его сами или выберите другой узел"},
      {{.Kind = "existing_vpn", .OverlappingCIDRs = {"10.8.0.77/32"}, .ForeignInterfaceName = "Tailscale"},
       "на этой машине включён другой VPN (Tailscale). Мы его не выключаем"},
      {{.Kind = "existing_vpn", .ForeignInterfaceName = "wg0", .Fatal = true},
       "на этой машине включён другой VPN (wg0). Мы его не выключаем"},
      {{.Kind = "own_address_in_local_net", .OverlappingCIDRs = {"192.168.1.0/24"}, .ForeignInterfaceName = "eth0",
        .SuggestedAlternativeCIDR = "10.64.0.0/24", .Fatal = true},
       "выданный нам адрес попадает в вашу локальную сеть (eth0: [192.168.1.0/24]); свободный диапазон для замены: "
       "10.64.0.0/24"},
      {{.Kind = "own_address_in_local_net", .OverlappingCIDRs = {"10.8.0.0/16"}, .ForeignInterfaceName = "eth0"},
       "выданный нам адрес попадает в вашу локальную сеть (eth0: [10.8.0.0/16])"},
      {{.Kind = "lan_overlap", .OverlappingCIDRs = {"10.64.0.0/10"}, .ForeignInterfaceName = "wlan0"},
       "локальная сеть [10.64.0.0/10] пересекается с туннелем и выведена из него"},
      {{.Kind = "something_new"}, "something_new"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(c.c), c.want);
}

}  // namespace
}  // namespace ruvo::netguard
