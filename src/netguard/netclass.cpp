#include "netguard/netclass.h"

#include <algorithm>
#include <array>
#include <map>

namespace ruvo::netguard {

namespace {

constexpr int kArphrdLoopback = 772;
constexpr int kArphrdNone = 0xFFFE;
// IP-in-IP, IPv6-in-IP, SIT and GRE tunnels.
constexpr std::array<int, 5> kTunnelTypes = {768, 769, 776, 778, 823};

// Links that never carry the machine's own traffic out: tunnels (ours and other VPNs')
// and purely virtual devices.
constexpr std::array<std::string_view, 12> kNonUplinkKinds = {
    "tun", "tap", "wireguard", "amneziawg", "ipip", "gre", "sit", "ip6tnl", "xfrm", "dummy", "ifb", "nlmon"};

bool excluded(const Link& l) {
  if (l.Loopback() || l.Type == kArphrdLoopback) return true;
  // A modem in raw-IP mode has no hardware type either, but it is an uplink.
  if (l.Wireless || l.Cellular) return false;
  if (l.Type == kArphrdNone) return true;
  if (std::find(kTunnelTypes.begin(), kTunnelTypes.end(), l.Type) != kTunnelTypes.end()) return true;
  return std::find(kNonUplinkKinds.begin(), kNonUplinkKinds.end(), l.Kind) != kNonUplinkKinds.end();
}

}  // namespace

std::vector<Candidate> Candidates(const SystemNetwork& sys) {
  // The lowest metric of the IPv4 default routes of each link.
  std::map<int, int> gateways;
  for (const Route& r : sys.Routes) {
    if (!r.IsDefault() || !r.Dst.addr().Is4() || r.Table != kMainTable || r.Type != 1 /* RTN_UNICAST */) continue;
    auto [it, added] = gateways.emplace(r.OutIndex, r.Metric);
    if (!added) it->second = std::min(it->second, r.Metric);
  }
  std::vector<Candidate> out;
  for (const Link& l : sys.Links) {
    if (!l.Running() || excluded(l)) continue;
    Candidate c{.Name = l.Name, .Class = std::string(NetOther)};
    if (l.Wireless)
      c.Class = NetWifi;
    else if (l.Cellular)
      c.Class = NetCellular;
    if (auto it = gateways.find(l.Index); it != gateways.end()) {
      c.Gateway = true;
      c.Metric = it->second;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string Choose(const std::vector<Candidate>& candidates, std::string_view prefer) {
  if (!prefer.empty())
    for (const Candidate& c : candidates)
      if (c.Name == prefer) return c.Class;
  const Candidate* best = nullptr;
  for (const Candidate& c : candidates)
    if (c.Gateway && (!best || c.Metric < best->Metric)) best = &c;
  if (best) return best->Class;
  if (candidates.empty()) return "";
  for (const Candidate& c : candidates)
    if (c.Class != candidates.front().Class) return "";
  return candidates.front().Class;
}

NetClassCache::NetClassCache(Reader read, Clock& clock) : read_(std::move(read)), clock_(clock) {}

std::string NetClassCache::Current() {
  std::lock_guard lk(mu_);
  const Time now = clock_.Now();
  if (have_ && now - at_ < kNetClassTTL && now >= at_) return value_;
  auto sys = read_();
  value_ = sys ? Choose(Candidates(*sys)) : "";
  at_ = now;
  have_ = true;
  return value_;
}

}  // namespace ruvo::netguard
