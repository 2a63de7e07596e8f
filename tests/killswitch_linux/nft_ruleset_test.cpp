// The nftables text of a guard table: exact text for representative filter sets, and
// refusal of every value that could change what the text means.
#include "killswitch_linux/nft_ruleset.h"

#include <gtest/gtest.h>

namespace ruvo::killswitch {
namespace {

Prefix P(const char* s) { return *ParsePrefix(s); }
using tunnel::Permit;
using tunnel::Transport;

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
                 .Outbound = {P("169.254.0.0/16"), P("fe80::/10"), P("203.0.113.7/24"), P("2001:db8::1/64"),
                              Permit(P("192.0.2.9/32"), Transport::UDP, 51820),
                              Permit(P("2001:db8:77::9/128"), Transport::TCP, 443),
                              // A range narrowed to a protocol: rules of its own.
                              Permit(P("198.51.100.0/24"), Transport::UDP),
                              // Covered by the /24 above: left out, the interval set
                              // would refuse the overlap.
                              Permit(P("203.0.113.9/32"), Transport::TCP, 443), P("203.0.113.0/25")},
                 .Inbound = {P("169.254.0.0/16"), P("fe80::/10")},
                 .InboundPorts = {8080, 22, 8080},
                 .NoLan = true},
       {.Name = "ruvo_guard", .Owner = false},
       "ruvo0",
       R"(table inet ruvo_guard {
	comment "Закрытая сеть Ruvo VPN (kill switch). Снять: ruvo-vpn --remove-filters"
	set onlink4 { type ipv4_addr; size 65535; flags dynamic,timeout; timeout 2m; }
	set onlink6 { type ipv6_addr; size 65535; flags dynamic,timeout; timeout 2m; }
	set permit4_a { type ipv4_addr; flags interval; }
	set permit6_a { type ipv6_addr; flags interval; }
	set permitproto4_a { type ipv4_addr . inet_proto; }
	set permitproto6_a { type ipv6_addr . inet_proto; }
	set permitport4_a { type ipv4_addr . inet_proto . inet_service; }
	set permitport6_a { type ipv6_addr . inet_proto . inet_service; }
	set inbound4_a { type ipv4_addr; flags interval; }
	set inbound6_a { type ipv6_addr; flags interval; }
	set inports_a { type inet_service; }
	set permit4_b { type ipv4_addr; flags interval; }
	set permit6_b { type ipv6_addr; flags interval; }
	set permitproto4_b { type ipv4_addr . inet_proto; }
	set permitproto6_b { type ipv6_addr . inet_proto; }
	set permitport4_b { type ipv4_addr . inet_proto . inet_service; }
	set permitport6_b { type ipv6_addr . inet_proto . inet_service; }
	set inbound4_b { type ipv4_addr; flags interval; }
	set inbound6_b { type ipv6_addr; flags interval; }
	set inports_b { type inet_service; }
	chain output {
		type filter hook output priority -190; policy drop;
		oifname "lo" accept
		meta mark & 0xffffff00 == 0x52555600 ct mark set meta mark accept
		oifname "ruvo0" accept
		ip daddr @permit4_a accept
		ip daddr . meta l4proto @permitproto4_a accept
		ip daddr . meta l4proto . th dport @permitport4_a accept
		ip6 daddr @permit6_a accept
		ip6 daddr . meta l4proto @permitproto6_a accept
		ip6 daddr . meta l4proto . th dport @permitport6_a accept
		ip daddr 198.51.100.0/24 meta l4proto udp accept
		ct direction reply ip daddr @inbound4_a accept
		ct direction reply ip6 daddr @inbound6_a accept
		ct direction reply meta l4proto { tcp, udp } th sport @inports_a accept
		meta nfproto ipv4 udp dport 67 update @onlink4 { rt ip nexthop } ip daddr @onlink4 accept
		meta nfproto ipv6 udp dport 547 update @onlink6 { rt ip6 nexthop } ip6 daddr @onlink6 accept
		icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 ip6 daddr { fe80::/10, ff02::/16 } accept
		icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 update @onlink6 { rt ip6 nexthop } ip6 daddr @onlink6 accept
		ct state related meta l4proto { icmp, ipv6-icmp } accept
	}
	chain input {
		type filter hook input priority -190; policy drop;
		iifname "lo" accept
		ct mark & 0xffffff00 == 0x52555600 accept
		iifname "ruvo0" accept
		ip saddr @inbound4_a accept
		ip6 saddr @inbound6_a accept
		ct direction reply ip saddr @permit4_a accept
		ct direction reply ip saddr . meta l4proto @permitproto4_a accept
		ct direction reply ip saddr . meta l4proto . th sport @permitport4_a accept
		ct direction reply ip6 saddr @permit6_a accept
		ct direction reply ip6 saddr . meta l4proto @permitproto6_a accept
		ct direction reply ip6 saddr . meta l4proto . th sport @permitport6_a accept
		ct direction reply ip saddr 198.51.100.0/24 meta l4proto udp accept
		meta l4proto { tcp, udp } th dport @inports_a accept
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
		iifname "ruvo0" ip daddr @permit4_a accept
		iifname "ruvo0" ip6 daddr @permit6_a accept
		ip saddr @inbound4_a ip daddr @permit4_a accept
		ip daddr != @inbound4_a ip daddr @permit4_a accept
		ip6 saddr @inbound6_a ip6 daddr @permit6_a accept
		ip6 daddr != @inbound6_a ip6 daddr @permit6_a accept
		ip daddr . meta l4proto @permitproto4_a accept
		ip daddr . meta l4proto . th dport @permitport4_a accept
		ip6 daddr . meta l4proto @permitproto6_a accept
		ip6 daddr . meta l4proto . th dport @permitport6_a accept
		ip daddr 198.51.100.0/24 meta l4proto udp accept
		ct direction reply ip saddr @permit4_a accept
		ct direction reply ip saddr . meta l4proto @permitproto4_a accept
		ct direction reply ip saddr . meta l4proto . th sport @permitport4_a accept
		ct direction reply ip6 saddr @permit6_a accept
		ct direction reply ip6 saddr . meta l4proto @permitproto6_a accept
		ct direction reply ip6 saddr . meta l4proto . th sport @permitport6_a accept
		ct direction reply ip saddr 198.51.100.0/24 meta l4proto udp accept
		ct state related meta l4proto { icmp, ipv6-icmp } accept
	}
	chain postrouting {
		type filter hook postrouting priority 1000; policy drop;
		oifname "lo" accept
		meta mark & 0xffffff00 == 0x52555600 accept
		oifname "ruvo0" accept
		ip daddr @permit4_a accept
		ip daddr . meta l4proto @permitproto4_a accept
		ip daddr . meta l4proto . th dport @permitport4_a accept
		ip6 daddr @permit6_a accept
		ip6 daddr . meta l4proto @permitproto6_a accept
		ip6 daddr . meta l4proto . th dport @permitport6_a accept
		ip daddr 198.51.100.0/24 meta l4proto udp accept
		ct direction reply accept
		meta nfproto ipv4 udp dport 67 update @onlink4 { rt ip nexthop } ip daddr @onlink4 accept
		meta nfproto ipv6 udp dport 547 update @onlink6 { rt ip6 nexthop } ip6 daddr @onlink6 accept
		icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 ip6 daddr { fe80::/10, ff02::/16 } accept
		icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 update @onlink6 { rt ip6 nexthop } ip6 daddr @onlink6 accept
		ct state related meta l4proto { icmp, ipv6-icmp } accept
	}
}
add element inet ruvo_guard permit4_a { 169.254.0.0/16, 203.0.113.0/24 }
add element inet ruvo_guard permit6_a { fe80::/10, 2001:db8::/64 }
add element inet ruvo_guard permitport4_a { 192.0.2.9 . udp . 51820 }
add element inet ruvo_guard permitport6_a { 2001:db8:77::9 . tcp . 443 }
add element inet ruvo_guard inbound4_a { 169.254.0.0/16 }
add element inet ruvo_guard inbound6_a { fe80::/10 }
add element inet ruvo_guard inports_a { 8080, 22 }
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
	set permit4_a { type ipv4_addr; flags interval; }
	set permit6_a { type ipv6_addr; flags interval; }
	set permitproto4_a { type ipv4_addr . inet_proto; }
	set permitproto6_a { type ipv6_addr . inet_proto; }
	set permitport4_a { type ipv4_addr . inet_proto . inet_service; }
	set permitport6_a { type ipv6_addr . inet_proto . inet_service; }
	set inbound4_a { type ipv4_addr; flags interval; }
	set inbound6_a { type ipv6_addr; flags interval; }
	set inports_a { type inet_service; }
	set permit4_b { type ipv4_addr; flags interval; }
	set permit6_b { type ipv6_addr; flags interval; }
	set permitproto4_b { type ipv4_addr . inet_proto; }
	set permitproto6_b { type ipv6_addr . inet_proto; }
	set permitport4_b { type ipv4_addr . inet_proto . inet_service; }
	set permitport6_b { type ipv6_addr . inet_proto . inet_service; }
	set inbound4_b { type ipv4_addr; flags interval; }
	set inbound6_b { type ipv6_addr; flags interval; }
	set inports_b { type inet_service; }
	chain output {
		type filter hook output priority -190; policy drop;
		oifname "lo" accept
		meta mark & 0xffffff00 == 0x52555600 ct mark set meta mark accept
		ip daddr @permit4_a accept
		ip daddr . meta l4proto @permitproto4_a accept
		ip daddr . meta l4proto . th dport @permitport4_a accept
		ip6 daddr @permit6_a accept
		ip6 daddr . meta l4proto @permitproto6_a accept
		ip6 daddr . meta l4proto . th dport @permitport6_a accept
		ct direction reply ip daddr @inbound4_a accept
		ct direction reply ip6 daddr @inbound6_a accept
		ct direction reply meta l4proto { tcp, udp } th sport @inports_a accept
		icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 ip6 daddr { fe80::/10, ff02::/16 } accept
		icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 update @onlink6 { rt ip6 nexthop } ip6 daddr @onlink6 accept
		ct state related meta l4proto { icmp, ipv6-icmp } accept
	}
	chain input {
		type filter hook input priority -190; policy drop;
		iifname "lo" accept
		ct mark & 0xffffff00 == 0x52555600 accept
		ip saddr @inbound4_a accept
		ip6 saddr @inbound6_a accept
		ct direction reply ip saddr @permit4_a accept
		ct direction reply ip saddr . meta l4proto @permitproto4_a accept
		ct direction reply ip saddr . meta l4proto . th sport @permitport4_a accept
		ct direction reply ip6 saddr @permit6_a accept
		ct direction reply ip6 saddr . meta l4proto @permitproto6_a accept
		ct direction reply ip6 saddr . meta l4proto . th sport @permitport6_a accept
		meta l4proto { tcp, udp } th dport @inports_a accept
		icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } ip6 hoplimit 255 accept
		ct state related meta l4proto { icmp, ipv6-icmp } accept
	}
	chain forward {
		type filter hook forward priority -190; policy drop;
		ip saddr @inbound4_a ip daddr @permit4_a accept
		ip daddr != @inbound4_a ip daddr @permit4_a accept
		ip6 saddr @inbound6_a ip6 daddr @permit6_a accept
		ip6 daddr != @inbound6_a ip6 daddr @permit6_a accept
		ip daddr . meta l4proto @permitproto4_a accept
		ip daddr . meta l4proto . th dport @permitport4_a accept
		ip6 daddr . meta l4proto @permitproto6_a accept
		ip6 daddr . meta l4proto . th dport @permitport6_a accept
		ct direction reply ip saddr @permit4_a accept
		ct direction reply ip saddr . meta l4proto @permitproto4_a accept
		ct direction reply ip saddr . meta l4proto . th sport @permitport4_a accept
		ct direction reply ip6 saddr @permit6_a accept
		ct direction reply ip6 saddr . meta l4proto @permitproto6_a accept
		ct direction reply ip6 saddr . meta l4proto . th sport @permitport6_a accept
		ct state related meta l4proto { icmp, ipv6-icmp } accept
	}
	chain postrouting {
		type filter hook postrouting priority 1000; policy drop;
		oifname "lo" accept
		meta mark & 0xffffff00 == 0x52555600 accept
		ip daddr @permit4_a accept
		ip daddr . meta l4proto @permitproto4_a accept
		ip daddr . meta l4proto . th dport @permitport4_a accept
		ip6 daddr @permit6_a accept
		ip6 daddr . meta l4proto @permitproto6_a accept
		ip6 daddr . meta l4proto . th dport @permitport6_a accept
		ct direction reply accept
		icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 ip6 daddr { fe80::/10, ff02::/16 } accept
		icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 update @onlink6 { rt ip6 nexthop } ip6 daddr @onlink6 accept
		ct state related meta l4proto { icmp, ipv6-icmp } accept
	}
}
add element inet ruvo_guard_session permit4_a { 10.0.0.0/8 }
add element inet ruvo_guard_session inbound4_a { 10.0.0.0/8 }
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
  badPrefix = good;
  badPrefix.Outbound.push_back(Permit(P("192.0.2.1/32"), Transport::Any, 80));  // a port needs a protocol
  EXPECT_FALSE(NftGuardTable(badPrefix, table, ""));
}

// A replacement fills the bank of permit sets that the rules in force do not use, then
// switches the rules to it: it declares the table and chains (a no-op for what exists),
// flushes the chains and fills them again, all in one transaction. Deleting the table
// instead would unhook the chains for a moment.
TEST(NftGuardReplace, FillsTheUnusedBankThenSwitchesTheRulesToIt) {
  const FilterSet set{
      .TunnelIfIndex = 0, .Outbound = {P("10.0.0.0/8")}, .Inbound = {P("10.0.0.0/8")}, .InboundPorts = {}, .NoLan = false};
  const NftTableSpec table{.Name = "ruvo_guard_session", .Owner = true};
  auto full = NftGuardTable(set, table, "");  // rules on bank a
  ASSERT_TRUE(full);
  const size_t chains = full->find("\tchain output {");
  const size_t elements = full->find("add element");
  ASSERT_NE(chains, std::string::npos);
  ASSERT_NE(elements, std::string::npos);
  const std::string head = full->substr(0, chains);
  const std::string rules = full->substr(0, elements);

  for (char active : {'\0', 'b'}) {
    auto r = NftGuardReplace(set, table, "", active);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Fill, head + R"(}
flush set inet ruvo_guard_session permit4_a
flush set inet ruvo_guard_session permit6_a
flush set inet ruvo_guard_session permitproto4_a
flush set inet ruvo_guard_session permitproto6_a
flush set inet ruvo_guard_session permitport4_a
flush set inet ruvo_guard_session permitport6_a
flush set inet ruvo_guard_session inbound4_a
flush set inet ruvo_guard_session inbound6_a
flush set inet ruvo_guard_session inports_a
add element inet ruvo_guard_session permit4_a { 10.0.0.0/8 }
add element inet ruvo_guard_session inbound4_a { 10.0.0.0/8 }
)");
    EXPECT_EQ(r->Switch, head + R"(	chain output {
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
)" + rules);
    EXPECT_EQ(r->Switch.find("delete"), std::string::npos);
    EXPECT_EQ(NftActiveBank(r->Switch), 'a');
  }

  // The other way round: bank b is filled and used, and nothing of bank a is touched.
  auto r = NftGuardReplace(set, table, "", 'a');
  ASSERT_TRUE(r);
  EXPECT_NE(r->Fill.find("add element inet ruvo_guard_session permit4_b { 10.0.0.0/8 }"), std::string::npos);
  EXPECT_EQ(r->Fill.find("flush set inet ruvo_guard_session permit4_a"), std::string::npos);
  EXPECT_EQ(r->Switch.find("@permit4_a"), std::string::npos);
  EXPECT_NE(r->Switch.find("ip daddr @permit4_b accept"), std::string::npos);
  EXPECT_EQ(NftActiveBank(r->Switch), 'b');
  EXPECT_EQ(NftActiveBank("table inet ruvo_guard {\n\tchain output {\n\t\tip daddr { 10.0.0.0/8 } accept\n"), 0);
  EXPECT_FALSE(NftGuardReplace(set, table, "bad name", 0));
}

}  // namespace
}  // namespace ruvo::killswitch
