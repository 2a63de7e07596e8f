#include "killswitch_linux/nft_ruleset.h"

#include <algorithm>
#include <vector>

#include "core/text.h"

namespace ruvo::killswitch {

namespace {

constexpr std::string_view kNdOut = "nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert";
constexpr std::string_view kNdIn = "nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect";

// The masked texts of the valid prefixes of one family; an invalid prefix is an error.
Result<std::vector<std::string>> family(const std::vector<Prefix>& ps, bool v4) {
  std::vector<std::string> out;
  for (const Prefix& p : ps) {
    if (!p.IsValid()) return Fail(Errorf("killswitch: невалидный префикс {}", p.String()));
    if (p.addr().Is4() != v4) continue;
    out.push_back(p.Masked().String());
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

struct Tables {
  std::string head;           // "table inet <name> {", flags, comment, sets
  std::vector<Chain> chains;  // output, input, forward, postrouting
};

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

Result<Tables> build(const FilterSet& set, const NftTableSpec& table, std::string_view tunnelIface) {
  if (!ValidTableName(table.Name)) return Fail(Errorf("killswitch: имя таблицы {} не годится", Quote(table.Name)));
  if (!tunnelIface.empty() && !ValidIfaceName(tunnelIface))
    return Fail(Errorf("killswitch: имя интерфейса {} не годится для правил", Quote(tunnelIface)));
  std::vector<std::string> ports;
  for (int p : set.InboundPorts) {
    if (p < 1 || p > 65535) return Fail(Errorf("killswitch: порт {} вне 1..65535", p));
    std::string s = std::to_string(p);
    if (std::find(ports.begin(), ports.end(), s) == ports.end()) ports.push_back(std::move(s));
  }
  auto out4 = family(set.Outbound, true);
  if (!out4) return Fail(out4.error());
  auto out6 = family(set.Outbound, false);
  auto in4 = family(set.Inbound, true);
  if (!in4) return Fail(in4.error());
  auto in6 = family(set.Inbound, false);

  const std::string mark = fmt::format("0x{:08x}", kSocketMark);
  const std::string mask = fmt::format("0x{:08x}", kSocketMarkMask);
  // Anonymous sets merge overlapping prefixes by themselves.
  auto set4 = [](std::string_view dir, const std::vector<std::string>& ps) {
    return fmt::format("ip {} {{ {} }}", dir, joinList(ps));
  };
  auto set6 = [](std::string_view dir, const std::vector<std::string>& ps) {
    return fmt::format("ip6 {} {{ {} }}", dir, joinList(ps));
  };
  const std::string related = "ct state related meta l4proto { icmp, ipv6-icmp } accept";
  // Neighbour discovery out: to the link only. A raw socket could otherwise send these
  // types, with any payload, to any address through the router.
  const std::vector<std::string> ndOut = {
      fmt::format("icmpv6 type {{ {} }} ip6 hoplimit 255 ip6 daddr {{ fe80::/10, ff02::/16 }} accept", kNdOut),
      fmt::format("icmpv6 type {{ {} }} ip6 hoplimit 255 update @onlink6 {{ rt ip6 nexthop }} ip6 daddr @onlink6 accept",
                  kNdOut),
  };

  Chain output("output", kGuardChainPriority);
  output.rule("oifname \"lo\" accept");
  output.rule(fmt::format("meta mark & {} == {} ct mark set meta mark accept", mask, mark));
  if (!tunnelIface.empty()) output.rule(fmt::format("oifname \"{}\" accept", tunnelIface));
  if (!out4->empty()) output.rule(set4("daddr", *out4) + " accept");
  if (!out6->empty()) output.rule(set6("daddr", *out6) + " accept");
  if (!in4->empty()) output.rule("ct direction reply " + set4("daddr", *in4) + " accept");
  if (!in6->empty()) output.rule("ct direction reply " + set6("daddr", *in6) + " accept");
  if (!ports.empty())
    output.rule(
        fmt::format("ct direction reply meta l4proto {{ tcp, udp }} th sport {{ {} }} accept", joinList(ports)));
  if (set.NoLan) {
    output.rule("meta nfproto ipv4 udp dport 67 accept");
    output.rule("meta nfproto ipv6 udp dport 547 accept");
  }
  for (const std::string& r : ndOut) output.rule(r);
  // Also the errors this machine sends about traffic it routes for guests.
  output.rule(related);

  Chain input("input", kGuardChainPriority);
  input.rule("iifname \"lo\" accept");
  input.rule(fmt::format("ct mark & {} == {} accept", mask, mark));
  if (!tunnelIface.empty()) input.rule(fmt::format("iifname \"{}\" accept", tunnelIface));
  if (!in4->empty()) input.rule(set4("saddr", *in4) + " accept");
  if (!in6->empty()) input.rule(set6("saddr", *in6) + " accept");
  if (!out4->empty()) input.rule("ct direction reply " + set4("saddr", *out4) + " accept");
  if (!out6->empty()) input.rule("ct direction reply " + set6("saddr", *out6) + " accept");
  if (!ports.empty()) input.rule(fmt::format("meta l4proto {{ tcp, udp }} th dport {{ {} }} accept", joinList(ports)));
  if (set.NoLan) {
    // Replies of a DHCP exchange on the link only: the outbound permit names no address,
    // and replies from anywhere would make it a two-way channel to any host.
    input.rule("meta nfproto ipv4 udp sport 67 udp dport 68 ip saddr @onlink4 accept");
    input.rule("meta nfproto ipv6 udp sport 547 udp dport 546 ip6 saddr fe80::/10 accept");
    input.rule("meta nfproto ipv6 udp sport 547 udp dport 546 ip6 saddr @onlink6 accept");
  }
  input.rule(fmt::format("icmpv6 type {{ {} }} ip6 hoplimit 255 accept", kNdIn));
  input.rule(related);

  Chain forward("forward", kGuardChainPriority);
  if (!tunnelIface.empty()) {
    forward.rule(fmt::format("oifname \"{}\" accept", tunnelIface));
    forward.rule(fmt::format("iifname \"{}\" ct direction reply accept", tunnelIface));
  }
  if (!out4->empty()) forward.rule(set4("daddr", *out4) + " accept");
  if (!out6->empty()) forward.rule(set6("daddr", *out6) + " accept");
  if (!out4->empty()) forward.rule("ct direction reply " + set4("saddr", *out4) + " accept");
  if (!out6->empty()) forward.rule("ct direction reply " + set6("saddr", *out6) + " accept");
  forward.rule(related);

  Chain post("postrouting", kGuardLeavePriority);
  post.rule("oifname \"lo\" accept");
  post.rule(fmt::format("meta mark & {} == {} accept", mask, mark));
  if (!tunnelIface.empty()) post.rule(fmt::format("oifname \"{}\" accept", tunnelIface));
  if (!out4->empty()) post.rule(set4("daddr", *out4) + " accept");
  if (!out6->empty()) post.rule(set6("daddr", *out6) + " accept");
  // Output and forward have judged replies already, and NAT cannot send a reply anywhere
  // new: it is bound to a connection whose first packet passed this chain.
  post.rule("ct direction reply accept");
  if (set.NoLan) {
    post.rule("meta nfproto ipv4 udp dport 67 update @onlink4 { rt ip nexthop } accept");
    post.rule("meta nfproto ipv6 udp dport 547 update @onlink6 { rt ip6 nexthop } accept");
  }
  for (const std::string& r : ndOut) post.rule(r);
  post.rule(related);

  Tables t;
  t.head = fmt::format("table inet {} {{\n", table.Name);
  if (table.Owner) t.head += "\tflags owner\n";
  t.head += fmt::format("\tcomment \"{}\"\n", kGuardTableComment);
  t.head += kOnlinkSets;
  t.chains = {std::move(output), std::move(input), std::move(forward), std::move(post)};
  return t;
}

}  // namespace

Result<std::string> NftGuardTable(const FilterSet& set, const NftTableSpec& table, std::string_view tunnelIface) {
  auto t = build(set, table, tunnelIface);
  if (!t) return Fail(t.error());
  std::string out = t->head;
  for (const Chain& c : t->chains) c.render(out);
  out += "}\n";
  return out;
}

Result<std::string> NftGuardReplace(const FilterSet& set, const NftTableSpec& table, std::string_view tunnelIface) {
  auto t = build(set, table, tunnelIface);
  if (!t) return Fail(t.error());
  std::string out = t->head;
  for (const Chain& c : t->chains) c.render(out, /*declareOnly=*/true);
  out += "}\n";
  for (const Chain& c : t->chains) out += fmt::format("flush chain inet {} {}\n", table.Name, c.hook());
  out += t->head;
  for (const Chain& c : t->chains) c.render(out);
  out += "}\n";
  return out;
}

}  // namespace ruvo::killswitch
