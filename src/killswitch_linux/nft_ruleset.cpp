#include "killswitch_linux/nft_ruleset.h"

#include <algorithm>
#include <vector>

#include "core/text.h"

namespace ruvo::killswitch {

namespace {

constexpr std::string_view kNdOut = "nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert";
constexpr std::string_view kNdIn = "nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect";

// The permits of one family, masked, with every permit that another one covers left
// out: the interval sets refuse overlapping elements, and two prefixes overlap only when
// one holds the other. An invalid permit is an error.
Result<std::vector<Permit>> family(const std::vector<Permit>& ps, bool v4) {
  std::vector<Permit> out;
  for (Permit p : ps) {
    if (!p.IsValid()) return Fail(Errorf("killswitch: невалидное разрешение {}", p.String()));
    if (p.To.addr().Is4() != v4) continue;
    p.To = p.To.Masked();
    if (std::any_of(out.begin(), out.end(), [&](const Permit& q) { return p.CoveredBy(q); })) continue;
    std::erase_if(out, [&](const Permit& q) { return q.CoveredBy(p); });
    out.push_back(p);
  }
  return out;
}

bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

class Chain {
 public:
  Chain(std::string_view hook, int priority) : hook_(hook), priority_(priority) {}
  void rule(std::string r) { rules_.push_back(std::move(r)); }
  // Points every permit set reference of the rules at the bank.
  void bank(char b);
  // The chain with its rules; with `declareOnly`, without them (a declaration that
  // changes nothing in a chain that exists).
  void render(std::string& out, bool declareOnly = false) const {
    out += fmt::format("\tchain {} {{\n\t\ttype filter hook {} priority {}; policy drop;\n", hook_, hook_, priority_);
    if (!declareOnly)
      for (const std::string& r : rules_) out += "\t\t" + r + "\n";
    out += "\t}\n";
  }
  std::string_view hook() const { return hook_; }

 private:
  std::string_view hook_;
  int priority_;
  std::vector<std::string> rules_;
};

// The next hops the rules have seen lately (see the header): the kernel decides what is
// on-link, from its routes.
constexpr std::string_view kOnlinkSets =
    "\tset onlink4 { type ipv4_addr; size 65535; flags dynamic,timeout; timeout 2m; }\n"
    "\tset onlink6 { type ipv6_addr; size 65535; flags dynamic,timeout; timeout 2m; }\n";

// The permit sets, each in two banks (see the header). The narrowed permits of single
// addresses go into hash sets, whose elements need no intervals.
struct NamedSet {
  std::string_view name;
  std::string_view type;
  bool interval;
};
constexpr NamedSet kSets[] = {
    {"permit4", "ipv4_addr", true},
    {"permit6", "ipv6_addr", true},
    {"permitproto4", "ipv4_addr . inet_proto", false},
    {"permitproto6", "ipv6_addr . inet_proto", false},
    {"permitport4", "ipv4_addr . inet_proto . inet_service", false},
    {"permitport6", "ipv6_addr . inet_proto . inet_service", false},
    {"inbound4", "ipv4_addr", true},
    {"inbound6", "ipv6_addr", true},
    {"inports", "inet_service", false},
};

struct Tables {
  std::string head;                   // "table inet <name> {", flags, comment, sets
  std::vector<Chain> chains;          // output, input, forward, postrouting
  std::vector<std::string> sets;      // the names of the bank's permit sets, to flush
  std::vector<std::string> elements;  // "add element ..." commands, one per set with elements
};

std::string bankedName(std::string_view name, char bank) { return fmt::format("{}_{}", name, bank); }

// The rule with each permit set reference pointed at the bank.
std::string banked(std::string rule, char bank) {
  std::string out;
  size_t at = 0;
  while (at < rule.size()) {
    const size_t ref = rule.find('@', at);
    if (ref == std::string::npos) break;
    size_t end = ref + 1;
    while (end < rule.size() && (isAlnum(rule[end]) || rule[end] == '_')) ++end;
    const std::string_view name(rule.data() + ref + 1, end - ref - 1);
    out.append(rule, at, end - at);
    if (std::any_of(std::begin(kSets), std::end(kSets), [&](const NamedSet& ns) { return ns.name == name; }))
      out += fmt::format("_{}", bank);
    at = end;
  }
  out.append(rule, at, std::string::npos);
  return out;
}

void Chain::bank(char b) {
  for (std::string& r : rules_) r = banked(std::move(r), b);
}

}  // namespace

bool ValidIfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isAlnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool ValidTableName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  if (!((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isAlnum(c) || c == '_'; });
}

namespace {

Result<Tables> build(const FilterSet& set, const NftTableSpec& table, std::string_view tunnelIface, char bank) {
  if (!ValidTableName(table.Name)) return Fail(Errorf("killswitch: имя таблицы {} не годится", Quote(table.Name)));
  if (!tunnelIface.empty() && !ValidIfaceName(tunnelIface))
    return Fail(Errorf("killswitch: имя интерфейса {} не годится для правил", Quote(tunnelIface)));
  std::vector<std::string> ports;
  for (int p : set.InboundPorts) {
    if (p < 1 || p > 65535) return Fail(Errorf("killswitch: порт {} вне 1..65535", p));
    std::string s = std::to_string(p);
    if (std::find(ports.begin(), ports.end(), s) == ports.end()) ports.push_back(std::move(s));
  }
  std::vector<Permit> inbound;
  for (const Prefix& p : set.Inbound) {
    if (!p.IsValid()) return Fail(Errorf("killswitch: невалидный префикс {}", p.String()));
    inbound.emplace_back(p);
  }
  auto out4 = family(set.Outbound, true);
  if (!out4) return Fail(out4.error());
  auto out6 = family(set.Outbound, false);
  auto in4 = family(inbound, true);
  auto in6 = family(inbound, false);

  // The elements of each permit set.
  std::vector<std::pair<std::string_view, std::vector<std::string>>> elements;
  auto put = [&elements](std::string_view name, std::string e) {
    for (auto& [n, list] : elements)
      if (n == name) {
        list.push_back(std::move(e));
        return;
      }
    elements.push_back({name, {std::move(e)}});
  };
  // Narrowed permits of whole ranges (the program makes none, a state file might hold
  // them) become rules of their own.
  std::vector<Permit> narrowedRanges;
  for (const auto* list : {&*out4, &*out6}) {
    for (const Permit& p : *list) {
      const bool v4 = p.To.addr().Is4();
      if (p.Proto == Transport::Any) {
        put(v4 ? "permit4" : "permit6", p.To.String());
      } else if (!p.To.IsSingleIP()) {
        narrowedRanges.push_back(p);
      } else {
        const std::string to = p.To.addr().String();
        if (p.Port == 0)
          put(v4 ? "permitproto4" : "permitproto6", fmt::format("{} . {}", to, tunnel::TransportName(p.Proto)));
        else
          put(v4 ? "permitport4" : "permitport6",
              fmt::format("{} . {} . {}", to, tunnel::TransportName(p.Proto), p.Port));
      }
    }
  }
  for (const Permit& p : *in4) put("inbound4", p.To.String());
  for (const Permit& p : *in6) put("inbound6", p.To.String());
  for (const std::string& p : ports) put("inports", p);

  const std::string mark = fmt::format("0x{:08x}", kSocketMark);
  const std::string mask = fmt::format("0x{:08x}", kSocketMarkMask);
  // The three forms of an outbound permit, by destination ("daddr", "dport") or, for
  // replies, by source ("saddr", "sport").
  auto permitted = [&narrowedRanges](std::string_view addr, std::string_view port) {
    std::vector<std::string> out;
    for (auto [fam, v] : {std::pair{"ip", "4"}, std::pair{"ip6", "6"}}) {
      out.push_back(fmt::format("{} {} @permit{}", fam, addr, v));
      out.push_back(fmt::format("{} {} . meta l4proto @permitproto{}", fam, addr, v));
      out.push_back(fmt::format("{} {} . meta l4proto . th {} @permitport{}", fam, addr, port, v));
    }
    for (const Permit& p : narrowedRanges) {
      std::string m = fmt::format("{} {} {} meta l4proto {}", p.To.addr().Is4() ? "ip" : "ip6", addr, p.To.String(),
                                  tunnel::TransportName(p.Proto));
      if (p.Port != 0) m += fmt::format(" th {} {}", port, p.Port);
      out.push_back(std::move(m));
    }
    return out;
  };
  const std::vector<std::string> toPermit = permitted("daddr", "dport");
  const std::vector<std::string> fromPermit = permitted("saddr", "sport");
  const std::string related = "ct state related meta l4proto { icmp, ipv6-icmp } accept";
  // Neighbour discovery out: to the link only. A raw socket could otherwise send these
  // types, with any payload, to any address through the router.
  const std::vector<std::string> ndOut = {
      fmt::format("icmpv6 type {{ {} }} ip6 hoplimit 255 ip6 daddr {{ fe80::/10, ff02::/16 }} accept", kNdOut),
      fmt::format("icmpv6 type {{ {} }} ip6 hoplimit 255 update @onlink6 {{ rt ip6 nexthop }} ip6 daddr @onlink6 accept",
                  kNdOut),
  };
  // DHCP requests without the local networks: to the link only, that is to an on-link
  // server (broadcast and link-scope multicast are permitted anyway). Any other address
  // would make UDP to port 67 a way out to every host.
  const std::vector<std::string> dhcpOut = {
      "meta nfproto ipv4 udp dport 67 update @onlink4 { rt ip nexthop } ip daddr @onlink4 accept",
      "meta nfproto ipv6 udp dport 547 update @onlink6 { rt ip6 nexthop } ip6 daddr @onlink6 accept",
  };

  Chain output("output", kGuardChainPriority);
  output.rule("oifname \"lo\" accept");
  output.rule(fmt::format("meta mark & {} == {} ct mark set meta mark accept", mask, mark));
  if (!tunnelIface.empty()) output.rule(fmt::format("oifname \"{}\" accept", tunnelIface));
  for (const std::string& m : toPermit) output.rule(m + " accept");
  output.rule("ct direction reply ip daddr @inbound4 accept");
  output.rule("ct direction reply ip6 daddr @inbound6 accept");
  output.rule("ct direction reply meta l4proto { tcp, udp } th sport @inports accept");
  if (set.NoLan)
    for (const std::string& r : dhcpOut) output.rule(r);
  for (const std::string& r : ndOut) output.rule(r);
  // Also the errors this machine sends about traffic it routes for guests.
  output.rule(related);

  Chain input("input", kGuardChainPriority);
  input.rule("iifname \"lo\" accept");
  input.rule(fmt::format("ct mark & {} == {} accept", mask, mark));
  if (!tunnelIface.empty()) input.rule(fmt::format("iifname \"{}\" accept", tunnelIface));
  input.rule("ip saddr @inbound4 accept");
  input.rule("ip6 saddr @inbound6 accept");
  for (const std::string& m : fromPermit) input.rule("ct direction reply " + m + " accept");
  input.rule("meta l4proto { tcp, udp } th dport @inports accept");
  if (set.NoLan) {
    // Replies of a DHCP exchange on the link only: replies from anywhere would make it a
    // two-way channel to any host.
    input.rule("meta nfproto ipv4 udp sport 67 udp dport 68 ip saddr @onlink4 accept");
    input.rule("meta nfproto ipv6 udp sport 547 udp dport 546 ip6 saddr fe80::/10 accept");
    input.rule("meta nfproto ipv6 udp sport 547 udp dport 546 ip6 saddr @onlink6 accept");
  }
  input.rule(fmt::format("icmpv6 type {{ {} }} ip6 hoplimit 255 accept", kNdIn));
  input.rule(related);

  // Routed traffic: a guest may reach what this machine may reach, and may be reached
  // from where this machine may be reached. The always-reachable ranges are permitted
  // both ways, so a new connection into one of them (where guests usually live, behind
  // a port published by destination NAT) must come from one of them too, or from the
  // tunnel; only the engine's excludes are reached from any source.
  Chain forward("forward", kGuardChainPriority);
  if (!tunnelIface.empty()) {
    forward.rule(fmt::format("oifname \"{}\" accept", tunnelIface));
    forward.rule(fmt::format("iifname \"{}\" ct direction reply accept", tunnelIface));
    forward.rule(fmt::format("iifname \"{}\" ip daddr @permit4 accept", tunnelIface));
    forward.rule(fmt::format("iifname \"{}\" ip6 daddr @permit6 accept", tunnelIface));
  }
  forward.rule("ip saddr @inbound4 ip daddr @permit4 accept");
  forward.rule("ip daddr != @inbound4 ip daddr @permit4 accept");
  forward.rule("ip6 saddr @inbound6 ip6 daddr @permit6 accept");
  forward.rule("ip6 daddr != @inbound6 ip6 daddr @permit6 accept");
  for (const std::string& m : toPermit)
    if (m.find("l4proto") != std::string::npos) forward.rule(m + " accept");
  for (const std::string& m : fromPermit) forward.rule("ct direction reply " + m + " accept");
  forward.rule(related);

  Chain post("postrouting", kGuardLeavePriority);
  post.rule("oifname \"lo\" accept");
  post.rule(fmt::format("meta mark & {} == {} accept", mask, mark));
  if (!tunnelIface.empty()) post.rule(fmt::format("oifname \"{}\" accept", tunnelIface));
  for (const std::string& m : toPermit) post.rule(m + " accept");
  // Output and forward have judged replies already, and NAT cannot send a reply anywhere
  // new: it is bound to a connection whose first packet passed this chain.
  post.rule("ct direction reply accept");
  if (set.NoLan)
    for (const std::string& r : dhcpOut) post.rule(r);
  for (const std::string& r : ndOut) post.rule(r);
  post.rule(related);

  Tables t;
  t.head = fmt::format("table inet {} {{\n", table.Name);
  if (table.Owner) t.head += "\tflags owner\n";
  t.head += fmt::format("\tcomment \"{}\"\n", kGuardTableComment);
  t.head += kOnlinkSets;
  for (char b : {'a', 'b'})
    for (const NamedSet& ns : kSets)
      t.head += fmt::format("\tset {} {{ type {};{} }}\n", bankedName(ns.name, b), ns.type,
                            ns.interval ? " flags interval;" : "");
  for (const NamedSet& ns : kSets) {
    t.sets.push_back(bankedName(ns.name, bank));
    for (const auto& [name, list] : elements)
      if (name == ns.name)
        t.elements.push_back(
            fmt::format("add element inet {} {} {{ {} }}\n", table.Name, bankedName(name, bank), joinList(list)));
  }
  t.chains = {std::move(output), std::move(input), std::move(forward), std::move(post)};
  for (Chain& c : t.chains) c.bank(bank);
  return t;
}

}  // namespace

Result<std::string> NftGuardTable(const FilterSet& set, const NftTableSpec& table, std::string_view tunnelIface) {
  auto t = build(set, table, tunnelIface, 'a');
  if (!t) return Fail(t.error());
  std::string out = t->head;
  for (const Chain& c : t->chains) c.render(out);
  out += "}\n";
  for (const std::string& e : t->elements) out += e;
  return out;
}

char NftActiveBank(std::string_view chainListing) {
  for (char b : {'a', 'b'})
    if (chainListing.find(fmt::format("@permit4_{}", b)) != std::string_view::npos) return b;
  return 0;
}

Result<NftReplaceBatches> NftGuardReplace(const FilterSet& set, const NftTableSpec& table,
                                          std::string_view tunnelIface, char activeBank) {
  auto t = build(set, table, tunnelIface, activeBank == 'a' ? 'b' : 'a');
  if (!t) return Fail(t.error());
  NftReplaceBatches out;
  out.Fill = t->head + "}\n";
  for (const std::string& name : t->sets) out.Fill += fmt::format("flush set inet {} {}\n", table.Name, name);
  for (const std::string& e : t->elements) out.Fill += e;
  out.Switch = t->head;
  for (const Chain& c : t->chains) c.render(out.Switch, /*declareOnly=*/true);
  out.Switch += "}\n";
  for (const Chain& c : t->chains) out.Switch += fmt::format("flush chain inet {} {}\n", table.Name, c.hook());
  out.Switch += t->head;
  for (const Chain& c : t->chains) c.render(out.Switch);
  out.Switch += "}\n";
  return out;
}

}  // namespace ruvo::killswitch
