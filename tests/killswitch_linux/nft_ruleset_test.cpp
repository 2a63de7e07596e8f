// The nftables text of a guard table: exact text for representative filter sets, and
// refusal of every value that could change what the text means.
#include "killswitch_linux/nft_ruleset.h"

#include <gtest/gtest.h>

namespace ruvo::killswitch {
namespace {

Prefix P(const char* s) { return *ParsePrefix(s); }

TEST(NftGuardTable, RendersEveryPermitOfTheSet) {
  const struct {
    const char* name;
    FilterSet set;
    NftTableSpec table;
    const char* iface;
    const char* want;
  } cases[] = {
      {"without LAN, tunnel, ports, both families",
       FilterSet{.TunnelIfIndex = 5,
                 .Outbound = {P("169.254.0.0/16"), P("fe80::/10"), P("203.0.113.7/24"), P("2001:db8::1/64")},
                 .Inbound = {P("169.254.0.0/16"), P("fe80::/10")},
                 .InboundPorts = {8080, 22, 8080},
                 .NoLan = true},
       {.Name = "ruvo_guard", .Owner = false},
       "ruvo0",
       R"(table inet ruvo_guard {
	comment "Закрытая сеть Ruvo VPN (kill switch). Снять: ruvo-vpn --remove-filters"
	set onlink4 { type ipv4_addr; size 65535; flags dynamic,timeout; timeout 2m; }
	set onlink6 { type ipv6_addr; size 65535; flags dynamic,timeout; timeout 2m; }
	chain output {
		type filter hook output priority -190; policy drop;
		oifname "lo" accept
		meta mark & 0xffffff00 == 0x52555600 ct mark set meta mark accept
		oifname "ruvo0" accept
		ip daddr { 169.254.0.0/16, 203.0.113.0/24 } accept
		ip6 daddr { fe80::/10, 2001:db8::/64 } accept
		ct direction reply ip daddr { 169.254.0.0/16 } accept
		ct direction reply ip6 daddr { fe80::/10 } accept
		ct direction reply meta l4proto { tcp, udp } th sport { 8080, 22 } accept
		meta nfproto ipv4 udp dport 67 accept
		meta nfproto ipv6 udp dport 547 accept
		icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 ip6 daddr { fe80::/10, ff02::/16 } accept
		icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 update @onlink6 { rt ip6 nexthop } ip6 daddr @onlink6 accept
		ct state related meta l4proto { icmp, ipv6-icmp } accept
	}
	chain input {
		type filter hook input priority -190; policy drop;
		iifname "lo" accept
		ct mark & 0xffffff00 == 0x52555600 accept
		iifname "ruvo0" accept
		ip saddr { 169.254.0.0/16 } accept
		ip6 saddr { fe80::/10 } accept
		ct direction reply ip saddr { 169.254.0.0/16, 203.0.113.0/24 } accept
		ct direction reply ip6 saddr { fe80::/10, 2001:db8::/64 } accept
		meta l4proto { tcp, udp } th dport { 8080, 22 } accept
		meta nfproto ipv4 udp sport 67 udp dport 68 ip saddr @onlink4 accept
		meta nfproto ipv6 udp sport 547 udp dport 546 ip6 saddr fe80::/10 accept
		meta nfproto ipv6 udp sport 547 udp dport 546 ip6 saddr @onlink6 accept
		icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } ip6 hoplimit 255 accept
		ct state related meta l4proto { icmp, ipv6-icmp } accept
	}
	chain forward {
		type filter hook forward priority -190; policy drop;
		oifname "ruvo0" accept
		iifname "ruvo0" ct direction reply accept
		ip daddr { 169.254.0.0/16, 203.0.113.0/24 } accept
		ip6 daddr { fe80::/10, 2001:db8::/64 } accept
		ct direction reply ip saddr { 169.254.0.0/16, 203.0.113.0/24 } accept
		ct direction reply ip6 saddr { fe80::/10, 2001:db8::/64 } accept
		ct state related meta l4proto { icmp, ipv6-icmp } accept
	}
	chain postrouting {
		type filter hook postrouting priority 1000; policy drop;
		oifname "lo" accept
		meta mark & 0xffffff00 == 0x52555600 accept
		oifname "ruvo0" accept
		ip daddr { 169.254.0.0/16, 203.0.113.0/24 } accept
		ip6 daddr { fe80::/10, 2001:db8::/64 } accept
		ct direction reply accept
		meta nfproto ipv4 udp dport 67 update @onlink4 { rt ip nexthop } accept
		meta nfproto ipv6 udp dport 547 update @onlink6 { rt ip6 nexthop } accept
		icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 ip6 daddr { fe80::/10, ff02::/16 } accept
		icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 update @onlink6 { rt ip6 nexthop } ip6 daddr @onlink6 accept
		ct state related meta l4proto { icmp, ipv6-icmp } accept
	}
}
)"},
      {"session table, LAN allowed, no tunnel, IPv4 only, no ports",
       FilterSet{.TunnelIfIndex = 0,
                 .Outbound = {P("10.0.0.0/8")},
                 .Inbound = {P("10.0.0.0/8")},
                 .InboundPorts = {},
                 .NoLan = false},
       {.Name = "ruvo_guard_session", .Owner = true},
       "",
       R"(table inet ruvo_guard_session {
	flags owner
	comment "Закрытая сеть Ruvo VPN (kill switch). Снять: ruvo-vpn --remove-filters"
	set onlink4 { type ipv4_addr; size 65535; flags dynamic,timeout; timeout 2m; }
	set onlink6 { type ipv6_addr; size 65535; flags dynamic,timeout; timeout 2m; }
	chain output {
		type filter hook output priority -190; policy drop;
		oifname "lo" accept
		meta mark & 0xffffff00 == 0x52555600 ct mark set meta mark accept
		ip daddr { 10.0.0.0/8 } accept
		ct direction reply ip daddr { 10.0.0.0/8 } accept
		icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 ip6 daddr { fe80::/10, ff02::/16 } accept
		icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 update @onlink6 { rt ip6 nexthop } ip6 daddr @onlink6 accept
		ct state related meta l4proto { icmp, ipv6-icmp } accept
	}
	chain input {
		type filter hook input priority -190; policy drop;
		iifname "lo" accept
		ct mark & 0xffffff00 == 0x52555600 accept
		ip saddr { 10.0.0.0/8 } accept
		ct direction reply ip saddr { 10.0.0.0/8 } accept
		icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } ip6 hoplimit 255 accept
		ct state related meta l4proto { icmp, ipv6-icmp } accept
	}
	chain forward {
		type filter hook forward priority -190; policy drop;
		ip daddr { 10.0.0.0/8 } accept
		ct direction reply ip saddr { 10.0.0.0/8 } accept
		ct state related meta l4proto { icmp, ipv6-icmp } accept
	}
	chain postrouting {
		type filter hook postrouting priority 1000; policy drop;
		oifname "lo" accept
		meta mark & 0xffffff00 == 0x52555600 accept
		ip daddr { 10.0.0.0/8 } accept
		ct direction reply accept
		icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 ip6 daddr { fe80::/10, ff02::/16 } accept
		icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 update @onlink6 { rt ip6 nexthop } ip6 daddr @onlink6 accept
		ct state related meta l4proto { icmp, ipv6-icmp } accept
	}
}
)"},
  };
  for (const auto& c : cases) {
    auto text = NftGuardTable(c.set, c.table, c.iface);
    ASSERT_TRUE(text) << c.name << ": " << text.error().Message();
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

TEST(NftGuardTable, RefusesValuesThatCouldChangeTheText) {
  const FilterSet good{
      .TunnelIfIndex = 3, .Outbound = {P("10.0.0.0/8")}, .Inbound = {}, .InboundPorts = {22}, .NoLan = false};
  const NftTableSpec table{.Name = "ruvo_guard", .Owner = false};
  ASSERT_TRUE(NftGuardTable(good, table, "wg-0.x_Y"));
  ASSERT_TRUE(NftGuardTable(good, table, "abcdefghijklmno"));  // 15 characters

  for (const char* iface :
       {"abcdefghijklmnop", "eth 0", "a\"b", "lo\" accept", "eth0;", "x}", "et\nh0", "tun@1", "$var", "имя"}) {
    auto r = NftGuardTable(good, table, iface);
    ASSERT_FALSE(r) << iface;
    EXPECT_NE(r.error().Message().find("имя интерфейса"), std::string::npos) << r.error().Message();
  }
  EXPECT_FALSE(NftGuardTable(good, {.Name = "", .Owner = false}, ""));
  EXPECT_FALSE(NftGuardTable(good, {.Name = "t; flush ruleset", .Owner = false}, ""));

  for (int port : {0, -1, 65536}) {
    FilterSet bad = good;
    bad.InboundPorts = {22, port};
    auto r = NftGuardTable(bad, table, "");
    ASSERT_FALSE(r) << port;
    EXPECT_EQ(r.error().Message(), fmt::format("killswitch: порт {} вне 1..65535", port));
  }
  FilterSet badPrefix = good;
  badPrefix.Inbound = {Prefix{}};
  EXPECT_FALSE(NftGuardTable(badPrefix, table, ""));
  badPrefix = good;
  badPrefix.Outbound.push_back(Prefix{});
  EXPECT_FALSE(NftGuardTable(badPrefix, table, ""));
}

// A replacement keeps the table and its base chains: it declares them (a no-op for what
// exists), flushes the chains and fills them again, all in one transaction. Deleting
// the table instead would unhook the chains for a moment.
TEST(NftGuardReplace, DeclaresFlushesAndRefills) {
  const FilterSet set{
      .TunnelIfIndex = 0, .Outbound = {P("10.0.0.0/8")}, .Inbound = {P("10.0.0.0/8")}, .InboundPorts = {}, .NoLan = false};
  const NftTableSpec table{.Name = "ruvo_guard_session", .Owner = true};
  auto full = NftGuardTable(set, table, "");
  auto replace = NftGuardReplace(set, table, "");
  ASSERT_TRUE(full);
  ASSERT_TRUE(replace);
  EXPECT_EQ(*replace, R"(table inet ruvo_guard_session {
	flags owner
	comment "Закрытая сеть Ruvo VPN (kill switch). Снять: ruvo-vpn --remove-filters"
	set onlink4 { type ipv4_addr; size 65535; flags dynamic,timeout; timeout 2m; }
	set onlink6 { type ipv6_addr; size 65535; flags dynamic,timeout; timeout 2m; }
	chain output {
		type filter hook output priority -190; policy drop;
	}
	chain input {
		type filter hook input priority -190; policy drop;
	}
	chain forward {
		type filter hook forward priority -190; policy drop;
	}
	chain postrouting {
		type filter hook postrouting priority 1000; policy drop;
	}
}
flush chain inet ruvo_guard_session output
flush chain inet ruvo_guard_session input
flush chain inet ruvo_guard_session forward
flush chain inet ruvo_guard_session postrouting
)" + *full);
  EXPECT_EQ(replace->find("delete"), std::string::npos);
  EXPECT_FALSE(NftGuardReplace(set, table, "bad name"));
}

}  // namespace
}  // namespace ruvo::killswitch
