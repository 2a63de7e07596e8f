#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/json.h"
#include "netguard/netguard.h"

namespace ruvo::netguard {
namespace {

Prefix P(const char* s) { return *ParsePrefix(s); }

Iface If(int index, std::string name, std::vector<Prefix> addrs = {}) {
  return Iface{.Index = index, .Name = std::move(name), .Addrs = std::move(addrs), .Up = true};
}

TEST(TunnelIdentity, Owns) {
  const TunnelIdentity id{.InterfaceIndex = 7,
                          .InterfaceName = "ruvo0",
                          .Addresses = {P("10.8.1.18/24")},
                          .PlatformHandle = "{6A1F0C2E-0000-4000-8000-000000000001}"};
  struct Case {
    const char* what;
    Iface ifc;
    bool want;
  } cases[] = {
      {"same index, any name", If(7, "eth0"), true},
      {"handle names the interface", If(3, "{6A1F0C2E-0000-4000-8000-000000000001}"), true},
      {"same name and exact address", If(3, "ruvo0", {P("192.168.1.2/24"), P("10.8.1.18/24")}), true},
      {"same name, prefix length differs", If(3, "ruvo0", {P("10.8.1.18/32")}), false},
      {"same name, no address", If(3, "ruvo0"), false},
      {"exact address under another name", If(3, "eth0", {P("10.8.1.18/24")}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(id.Owns(c.ifc), c.want) << c.what;

  // Without an index an identity owns nothing, whatever else matches.
  TunnelIdentity noIndex = id;
  noIndex.InterfaceIndex = 0;
  EXPECT_FALSE(noIndex.Valid());
  for (const Iface& ifc : {If(0, "eth0"), If(3, id.PlatformHandle), If(3, "ruvo0", {P("10.8.1.18/24")})})
    EXPECT_FALSE(noIndex.Owns(ifc)) << ifc.Name;
  // An empty handle does not match an interface without a name.
  EXPECT_FALSE((TunnelIdentity{.InterfaceIndex = 7}).Owns(If(3, "")));
}

TEST(TunnelIdentity, OwnsLeftover) {
  const TunnelIdentity id{.InterfaceIndex = 7, .InterfaceName = "ruvo0", .Addresses = {P("10.8.1.18/24")},
                          .PlatformHandle = "h"};
  struct Case {
    const char* what;
    TunnelIdentity id;
    Iface ifc;
    bool want;
  } cases[] = {
      {"same name and IP, lengths differ", id, If(12, "ruvo0", {P("10.8.1.18/32")}), true},
      {"same name, other IP", id, If(12, "ruvo0", {P("10.8.1.19/24")}), false},
      {"same IP, other name", id, If(12, "eth0", {P("10.8.1.18/24")}), false},
      {"index and handle are not used", id, If(7, "h", {P("10.8.1.18/24")}), false},
      {"identity without addresses", TunnelIdentity{.InterfaceName = "ruvo0"}, If(12, "ruvo0", {P("10.8.1.18/24")}),
       false},
      {"identity without a name", TunnelIdentity{.Addresses = {P("10.8.1.18/24")}}, If(12, "", {P("10.8.1.18/24")}),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.id.OwnsLeftover(c.ifc), c.want) << c.what;
  // The leftover match does not make Owns hold: the lengths differ.
  EXPECT_FALSE((TunnelIdentity{.InterfaceIndex = 99, .InterfaceName = "ruvo0", .Addresses = {P("10.8.1.18/24")}})
                   .Owns(If(12, "ruvo0", {P("10.8.1.18/32")})));
}

TEST(Baseline, ZeroBaselineFindsNothingForeign) {
  Baseline b;
  EXPECT_FALSE(b.IsForeign(If(1, "lo")));
  EXPECT_EQ(b.ForeignCount(), 0);
  EXPECT_TRUE(b.ForeignNames().empty());
}

TEST(Baseline, SnapshotLeavesOutOwnLeftoverAndMatchesByIndex) {
  ManualClock clock;
  const std::vector<Iface> now = {
      If(5, "eth0", {P("192.168.1.5/24")}), If(2, "Wi-Fi"), If(9, "ruvo0", {P("10.8.1.18/32")}),
      If(4, "Подключение"), If(3, "Ethernet"),
  };
  const TunnelIdentity leftover{.InterfaceName = "ruvo0", .Addresses = {P("10.8.1.18/24")}};
  Baseline b = SnapshotBaselineExcept(now, {leftover}, clock);

  EXPECT_EQ(b.TakenAt, clock.Now());
  EXPECT_EQ(b.ForeignCount(), 4);
  EXPECT_FALSE(b.IsForeign(now[2])) << "our own leftover adapter is never foreign";
  EXPECT_TRUE(b.IsForeign(If(5, "renamed"))) << "matched by index, not by name";
  EXPECT_FALSE(b.IsForeign(If(6, "eth0")));
  EXPECT_EQ(b.ForeignNames(), (std::vector<std::string>{"Ethernet", "Wi-Fi", "eth0", "Подключение"}));

  // Without leftovers every interface is in the snapshot.
  EXPECT_EQ(SnapshotBaselineExcept(now, {}, clock).ForeignCount(), 5);
}

TEST(Conflict, JsonForm) {
  Conflict full{.Kind = "own_address_in_local_net",
                .OverlappingCIDRs = {"192.168.1.0/24"},
                .ForeignInterfaceIndex = 0,
                .ForeignInterfaceName = "Wi-Fi",
                .SuggestedAlternativeCIDR = "10.64.0.0/24",
                .Fatal = true};
  EXPECT_EQ(DumpJson(ToJson(full)),
            R"({"kind":"own_address_in_local_net","overlappingCidrs":["192.168.1.0/24"],)"
            R"("foreignInterfaceIndex":0,"foreignInterfaceName":"Wi-Fi",)"
            R"("suggestedAlternativeCidr":"10.64.0.0/24","fatal":true})");
  Conflict bare{.Kind = "existing_vpn"};
  EXPECT_EQ(DumpJson(ToJson(bare)), R"({"kind":"existing_vpn","overlappingCidrs":[],"fatal":false})");

  // Lists convert through the nlohmann hooks, and the text reads back the same.
  std::vector<Conflict> list = {full, bare};
  Json j = list;
  auto back = ParseJson(DumpJson(j));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get<std::vector<Conflict>>(), list);
}

TEST(Conflict, LenientReading) {
  auto j = ParseJson(R"({"kind":"lan_overlap","extra":{"x":1},"overlappingCidrs":null,)"
                     R"("foreignInterfaceIndex":"7","fatal":1})");
  ASSERT_TRUE(j);
  EXPECT_EQ(ConflictFromJson(*j), Conflict{.Kind = "lan_overlap"});
  EXPECT_EQ(ConflictFromJson(Json::array()), Conflict{});
  EXPECT_EQ(ConflictFromJson(Json("text")), Conflict{});
}

}  // namespace
}  // namespace ruvo::netguard
