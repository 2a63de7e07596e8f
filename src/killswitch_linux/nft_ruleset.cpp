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
  explicit Chain(std::string_view hook) : hook_(hook) {}
  void rule(std::string r) { rules_.push_back(std::move(r)); }
  void render(std::string& out) const {
    out += fmt::format("\tchain {} {{\n\t\ttype filter hook {} priority {}; policy drop;\n", hook_, hook_,
                       kGuardChainPriority);
    for (const std::string& r : rules_) out += "\t\t" + r + "\n";
    out += "\t}\n";
  }

 private:
  std::string_view hook_;
  std::vector<std::string> rules_;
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

Result<std::string> NftGuardTable(const FilterSet& set, const NftTableSpec& table, std::string_view tunnelIface) {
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

  Chain output("output");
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
  output.rule(fmt::format("icmpv6 type {{ {} }} ip6 hoplimit 255 accept", kNdOut));

  Chain input("input");
  input.rule("iifname \"lo\" accept");
  input.rule(fmt::format("ct mark & {} == {} accept", mask, mark));
  if (!tunnelIface.empty()) input.rule(fmt::format("iifname \"{}\" accept", tunnelIface));
  if (!in4->empty()) input.rule(set4("saddr", *in4) + " accept");
  if (!in6->empty()) input.rule(set6("saddr", *in6) + " accept");
  if (!out4->empty()) input.rule("ct direction reply " + set4("saddr", *out4) + " accept");
  if (!out6->empty()) input.rule("ct direction reply " + set6("saddr", *out6) + " accept");
  if (!ports.empty()) input.rule(fmt::format("meta l4proto {{ tcp, udp }} th dport {{ {} }} accept", joinList(ports)));
  if (set.NoLan) {
    input.rule("meta nfproto ipv4 udp sport 67 udp dport 68 accept");
    input.rule("meta nfproto ipv6 udp sport 547 udp dport 546 accept");
  }
  input.rule(fmt::format("icmpv6 type {{ {} }} ip6 hoplimit 255 accept", kNdIn));
  input.rule("ct state related meta l4proto { icmp, ipv6-icmp } accept");

  std::string out = fmt::format("table inet {} {{\n", table.Name);
  if (table.Owner) out += "\tflags owner\n";
  out += fmt::format("\tcomment \"{}\"\n", kGuardTableComment);
  output.render(out);
  input.render(out);
  out += "}\n";
  return out;
}

}  // namespace ruvo::killswitch
