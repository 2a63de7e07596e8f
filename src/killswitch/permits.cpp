#include "killswitch/permits.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/text.h"

namespace ruvo::killswitch {

namespace {

std::vector<Prefix> parseAll(std::initializer_list<const char*> texts) {
  std::vector<Prefix> out;
  for (const char* t : texts) out.push_back(*ParsePrefix(t));
  return out;
}

}  // namespace

const std::vector<Prefix>& BuiltinPermits(bool allowLan) {
  static const std::vector<Prefix> withLan =
      parseAll({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "169.254.0.0/16", "224.0.0.0/4",
                "255.255.255.255/32", "fe80::/10", "ff00::/8"});
  static const std::vector<Prefix> withoutLan =
      parseAll({"169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32", "fe80::/10", "ff00::/8"});
  return allowLan ? withLan : withoutLan;
}

std::vector<Prefix> GuardPermitsFor(const std::vector<Prefix>& extra, bool allowLan) {
  std::vector<Prefix> out;
  auto add = [&out](const Prefix& p) {
    if (!p.IsValid()) return;
    Prefix m = p.Masked();
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  };
  for (const Prefix& p : BuiltinPermits(allowLan)) add(p);
  for (const Prefix& p : extra) add(p);
  return out;
}

std::vector<Permit> GuardOutboundPermits(const std::vector<Permit>& extra, bool allowLan) {
  std::vector<Permit> out;
  auto add = [&out](Permit p) {
    if (!p.IsValid()) return;
    p.To = p.To.Masked();
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const Prefix& p : BuiltinPermits(allowLan)) add(Permit(p));
  for (const Permit& p : extra) add(p);
  return out;
}

std::vector<int> ParseInboundPorts(std::string_view text) {
  std::vector<int> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    std::string item =
        TrimSpace(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    std::string_view digits = item;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) {
      // Stop counting once past the largest port, so long texts cannot overflow.
      int v = 0;
      for (char c : digits) v = std::min(v * 10 + (c - '0'), 65536);
      if (v >= 1 && v <= 65535) out.push_back(v);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<int> GuardDevInboundPorts() {
  const char* v = std::getenv(std::string(kInboundPortsEnv).c_str());
  return v == nullptr ? std::vector<int>{} : ParseInboundPorts(v);
}

FilterSet GuardFilterSet(int tunnelIfIndex, const std::vector<Permit>& excludes, bool allowLan,
                         std::vector<int> inboundPorts) {
  return FilterSet{
      .TunnelIfIndex = tunnelIfIndex,
      .Outbound = GuardOutboundPermits(excludes, allowLan),
      .Inbound = GuardPermitsFor({}, allowLan),
      .InboundPorts = std::move(inboundPorts),
      .NoLan = !allowLan,
  };
}

}  // namespace ruvo::killswitch
