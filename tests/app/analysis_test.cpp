#include <gtest/gtest.h>

#include <algorithm>

#include "app/analysis.h"

namespace ruvo::app {
namespace {

using netguard::Conflict;
using netguard::Iface;
using netguard::TunnelIdentity;

Prefix P(const char* s) { return *ParsePrefix(s); }

Iface If(int index, std::string name, std::vector<Prefix> addrs, bool p2p = false) {
  return Iface{.Index = index, .Name = std::move(name), .Addrs = std::move(addrs), .PointToPoint = p2p, .Up = true};
}

// Every member of the engine's input reaches the detection: each one below decides part
// of the result.
TEST(Analysis, DetectUsesEveryInput) {
  engine::DetectInput in{
      .TunnelNetwork = P("10.8.0.0/24"),
      .OwnAddress = P("10.8.0.5/32"),
      .Interfaces = {If(20, "ruvo0", {P("10.8.0.5/32")}, true), If(21, "ruvo-old", {P("10.9.0.2/32")}, true),
                     If(3, "eth0", {P("10.8.0.200/25")}), If(4, "wlan0", {P("192.168.50.7/24")}),
                     If(5, "tun5", {P("10.8.0.5/24")}, true)},
      .Own = TunnelIdentity{.InterfaceIndex = 20, .InterfaceName = "ruvo0"},
      .Leftovers = {TunnelIdentity{.InterfaceName = "ruvo-old", .Addresses = {P("10.9.0.2/32")}}},
      .AllowLan = true,
  };
  Analysis a;
  engine::DetectResult r = a.Detect(in);
  EXPECT_EQ(r.OwnIndexes, (std::vector<int>{20, 21}));
  ASSERT_EQ(r.Conflicts.size(), 2u);
  EXPECT_EQ(r.Conflicts[0], (Conflict{.Kind = "lan_overlap", .OverlappingCIDRs = {"10.8.0.128/25"},
                                      .ForeignInterfaceIndex = 3, .ForeignInterfaceName = "eth0"}));
  EXPECT_EQ(r.Conflicts[1], (Conflict{.Kind = "existing_vpn", .OverlappingCIDRs = {"10.8.0.0/24", "10.8.0.5/32"},
                                      .ForeignInterfaceIndex = 5, .ForeignInterfaceName = "tun5", .Fatal = true}));
  EXPECT_TRUE(r.Fatal);
  EXPECT_EQ(r.Excludes, (std::vector<Prefix>{P("10.8.0.128/25"), P("192.168.50.0/24")}));
  EXPECT_EQ(a.Describe(r.Conflicts[1]),
            "на этой машине уже работает другой VPN (tun5), он занял наш адрес [10.8.0.0/24 10.8.0.5/32]. Мы не "
            "выключаем чужой VPN — отключите его сами или выберите другой узел");
}

TEST(Analysis, ForeignVPNs) {
  Analysis a;
  const std::vector<Iface> ifaces = {If(2, "eth0", {P("192.168.1.5/24")}), If(3, "Tailscale", {P("100.64.1.2/32")}),
                                     If(4, "tun0", {P("10.9.0.2/32")}, true), If(5, "ruvo0", {P("10.8.0.5/32")}, true)};
  const auto conflicts =
      a.ForeignTunnels(ifaces, {TunnelIdentity{.InterfaceName = "ruvo0", .Addresses = {P("10.8.0.5/24")}}});
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(conflicts[0].ForeignInterfaceName, "Tailscale");
  EXPECT_EQ(conflicts[1].ForeignInterfaceName, "tun0");
  EXPECT_EQ(a.ForeignVPNName(conflicts), "Tailscale");
  EXPECT_EQ(a.ForeignVPNName({conflicts[1]}), "");
  EXPECT_TRUE(a.LooksLikeForeignTunnel(ifaces[1]));
  EXPECT_FALSE(a.LooksLikeForeignTunnel(ifaces[0]));
}

TEST(Analysis, SystemInterfaces) {
  auto ifaces = SystemInterfaces()();
  ASSERT_TRUE(ifaces) << ifaces.error().Message();
  auto lo = std::find_if(ifaces->begin(), ifaces->end(), [](const Iface& i) { return i.Loopback; });
  ASSERT_NE(lo, ifaces->end());
  EXPECT_GT(lo->Index, 0);
  EXPECT_FALSE(lo->Name.empty());
}

}  // namespace
}  // namespace ruvo::app
