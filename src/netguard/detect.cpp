#include "netguard/detect.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/text.h"

namespace ruvo::netguard {

namespace {

Prefix P4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int bits) {
  return Prefix(Addr::V4(a, b, c, d), bits);
}

Prefix P6(std::uint8_t first, std::uint8_t second, int bits) {
  std::array<std::uint8_t, 16> b{};
  b[0] = first;
  b[1] = second;
  return Prefix(Addr::V6(b), bits);
}

const Prefix& privateRange(int i) {
  static const std::array<Prefix, 4> ranges = {P4(10, 0, 0, 0, 8), P4(172, 16, 0, 0, 12), P4(192, 168, 0, 0, 16),
                                               P6(0xfc, 0, 7)};
  return ranges[static_cast<size_t>(i)];
}

// Name fragments of VPN interfaces of other programs, in the order they are tried.
constexpr std::array<std::string_view, 12> kForeignFragments = {
    "utun", "tun", "tap", "wg", "ppp", "ipsec", "gpd", "nordlynx", "proton", "wireguard", "tailscale", "zt"};

// Link kinds of VPN devices on Linux: TUN/TAP devices (OpenVPN, Tailscale, most
// userspace VPNs), kernel WireGuard and its AmneziaWG variant, and IPsec interfaces.
constexpr std::array<std::string_view, 7> kForeignKinds = {"tun",  "tap", "wireguard", "amneziawg",
                                                           "xfrm", "vti", "vti6"};

constexpr std::array<std::string_view, 8> kGenericNames = {"utun", "tun", "tap", "ppp", "ipsec", "gif", "stf", "wg"};

std::string joinList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

// The prefixes the tunnel occupies.
std::vector<Prefix> tunnelScope(const DetectInput& in) {
  std::vector<Prefix> scope;
  if (in.TunnelNetwork.IsValid()) scope.push_back(in.TunnelNetwork.Masked());
  if (in.OwnAddress.IsValid()) {
    if (!in.TunnelNetwork.IsValid() && in.OwnAddress.addr().Is4()) scope.push_back(DefaultTunnelRange());
    scope.push_back(in.OwnAddress.Masked());
  }
  return scope;
}

// For every scope prefix that overlaps p, the longer of the two in text form; no
// duplicates, in scope order.
std::vector<std::string> overlapsAny(const Prefix& p, const std::vector<Prefix>& scope) {
  std::vector<std::string> out;
  for (const Prefix& s : scope) {
    if (!p.Overlaps(s)) continue;
    std::string text = (p.Bits() >= s.Bits() ? p : s).String();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

// Some scope prefix lies inside p.
bool coversAny(const Prefix& p, const std::vector<Prefix>& scope) {
  return std::any_of(scope.begin(), scope.end(),
                     [&](const Prefix& s) { return s.Bits() >= p.Bits() && p.Contains(s.addr()); });
}

bool skipOwn(const Iface& ifc, const DetectInput& in) {
  if (in.Own && (in.Own->Owns(ifc) || in.Own->OwnsLeftover(ifc))) return true;
  return std::any_of(in.Leftovers.begin(), in.Leftovers.end(),
                     [&](const TunnelIdentity& id) { return id.OwnsLeftover(ifc); });
}

Conflict conflictOn(const Iface& ifc, std::string_view kind, std::vector<std::string> cidrs, bool fatal) {
  return Conflict{.Kind = std::string(kind),
                  .OverlappingCIDRs = std::move(cidrs),
                  .ForeignInterfaceIndex = ifc.Index,
                  .ForeignInterfaceName = ifc.Name,
                  .Fatal = fatal};
}

// Sets the bit at position `bit` (0 is the most significant) of the address.
Addr withBit(const Addr& a, int bit) {
  std::array<std::uint8_t, 16> b = a.As16();
  b[static_cast<size_t>(bit / 8)] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
  return a.Is4() ? Addr::V4(b[0], b[1], b[2], b[3]) : Addr::V6(b);
}

void subtractInto(const Prefix& p, const Prefix& s, std::vector<Prefix>& out) {
  if (!p.Overlaps(s)) {
    out.push_back(p);
    return;
  }
  if (p.Bits() >= s.Bits()) return;  // p lies inside s
  const Prefix lower(p.addr(), p.Bits() + 1);
  const Prefix upper(withBit(p.addr(), p.Bits()), p.Bits() + 1);
  subtractInto(lower, s, out);
  subtractInto(upper, s, out);
}

}  // namespace

Prefix DefaultTunnelRange() { return P4(10, 64, 0, 0, 10); }

bool IsPrivate(const Prefix& p) {
  if (!p.IsValid()) return false;
  const Prefix m = p.Masked();
  for (int i = 0; i < 4; i++) {
    const Prefix& r = privateRange(i);
    if (m.Bits() >= r.Bits() && r.Contains(m.addr())) return true;
  }
  return false;
}

bool SkipAddr(const Prefix& p) {
  if (!p.IsValid()) return true;
  const Addr a = p.addr().Unmap();
  if (a.IsLoopback() || a.IsUnspecified()) return true;
  if (a.Is4()) {
    const auto b = a.As4();
    if (b[0] == 169 && b[1] == 254) return true;             // link-local unicast
    if (b[0] == 224 && b[1] == 0 && b[2] == 0) return true;  // link-local multicast
    return false;
  }
  const auto& b = a.As16();
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return true;  // link-local scope multicast
  return false;
}

std::vector<Prefix> SubtractPrefix(const Prefix& p, const Prefix& s) {
  std::vector<Prefix> out;
  if (!p.IsValid()) return out;
  subtractInto(p.Masked(), s.Masked(), out);
  return out;
}

std::string SuggestAlternative(const Prefix& p, const Prefix& tunnelNetwork) {
  const Prefix base = tunnelNetwork.IsValid() ? tunnelNetwork : DefaultTunnelRange();
  if (!base.addr().Is4()) return "";
  const auto b = base.addr().As4();
  for (int i = 0; i < 64; i++) {
    const Prefix cand = P4(b[0], static_cast<std::uint8_t>((b[1] + i) % 256), 0, 0, 24);
    if (!cand.Overlaps(p) && base.Contains(cand.addr())) return cand.String();
  }
  return "";
}

bool LooksLikeForeignTunnel(const Iface& ifc) {
  if (ifc.PointToPoint) return true;
  const std::string kind = ToLowerASCII(ifc.Kind);
  if (std::find(kForeignKinds.begin(), kForeignKinds.end(), kind) != kForeignKinds.end()) return true;
  const std::string name = ToLowerASCII(ifc.Name);
  return std::any_of(kForeignFragments.begin(), kForeignFragments.end(),
                     [&](std::string_view f) { return name.find(f) != std::string::npos; });
}

DetectResult Detect(const DetectInput& in) {
  DetectResult r;
  const std::vector<Prefix> scope = tunnelScope(in);
  if (scope.empty()) return r;

  const Prefix wide = DefaultTunnelRange();
  const Prefix ten = P4(10, 0, 0, 0, 8);
  const bool own = in.OwnAddress.IsValid();
  const Addr ownIP = in.OwnAddress.addr();

  for (const Iface& ifc : in.Interfaces) {
    if (skipOwn(ifc, in)) {
      r.OwnIndexes.push_back(ifc.Index);
      continue;
    }
    if (ifc.Loopback || !ifc.Up) continue;
    const bool foreign = LooksLikeForeignTunnel(ifc);

    for (const Prefix& addr : ifc.Addrs) {
      if (SkipAddr(addr)) continue;
      const Prefix p = addr.Masked();

      // A LAN as wide as 10.0.0.0/8 or /9 around a tunnel address from the default range:
      // the LAN stays reachable except for the part the tunnel uses.
      if (!foreign && own && wide.Contains(ownIP) && p.addr().Is4() && (p.Bits() == 8 || p.Bits() == 9) &&
          ten.Contains(p.addr()) && p.Contains(wide.addr())) {
        r.Conflicts.push_back(conflictOn(ifc, KindLanOverlap, {wide.String()}, false));
        for (const Prefix& part : SubtractPrefix(p, wide)) r.Excludes.push_back(part);
        continue;
      }
      // The address we are given is inside a local network: traffic to it would stay local.
      if (!foreign && own && p.Contains(ownIP)) {
        Conflict c = conflictOn(ifc, KindOwnAddressInLocalNet, {p.String()}, true);
        c.SuggestedAlternativeCIDR = SuggestAlternative(p, in.TunnelNetwork);
        r.Conflicts.push_back(std::move(c));
        r.Fatal = true;
        continue;
      }
      std::vector<std::string> overlap = overlapsAny(p, scope);
      if (!overlap.empty() && foreign) {
        // Another VPN on our addresses; fatal when it holds our own address.
        const bool fatal = own && p.Contains(ownIP);
        r.Conflicts.push_back(conflictOn(ifc, KindExistingVPN, std::move(overlap), fatal));
        if (fatal) r.Fatal = true;
      } else if (!overlap.empty() && !IsPrivate(p) && coversAny(p, scope)) {
        // A public network of the machine swallowing the tunnel cannot be routed around.
        r.Conflicts.push_back(conflictOn(ifc, KindLanOverlap, std::move(overlap), true));
        r.Fatal = true;
      } else if (!overlap.empty()) {
        r.Conflicts.push_back(conflictOn(ifc, KindLanOverlap, std::move(overlap), false));
        r.Excludes.push_back(p);
      } else if (in.AllowLan && !foreign && IsPrivate(p)) {
        r.Excludes.push_back(p);  // LAN access under split routing
      }
    }
  }

  std::vector<std::pair<std::string, Prefix>> keyed;
  keyed.reserve(r.Excludes.size());
  for (const Prefix& p : r.Excludes) keyed.emplace_back(p.String(), p);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  keyed.erase(std::unique(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              keyed.end());
  r.Excludes.clear();
  for (auto& [text, p] : keyed) r.Excludes.push_back(p);
  return r;
}

std::vector<Conflict> ForeignTunnels(const std::vector<Iface>& ifaces, const std::optional<Baseline>& baseline,
                                     const std::vector<TunnelIdentity>& leftovers) {
  std::vector<Conflict> out;
  for (const Iface& ifc : ifaces) {
    if (std::any_of(leftovers.begin(), leftovers.end(), [&](const TunnelIdentity& id) { return id.OwnsLeftover(ifc); }))
      continue;
    if (baseline && !baseline->IsForeign(ifc)) continue;
    if (!LooksLikeForeignTunnel(ifc)) continue;
    const bool usable = std::any_of(ifc.Addrs.begin(), ifc.Addrs.end(), [](const Prefix& p) {
      return p.IsValid() && p.addr().Unmap().Is4() && !SkipAddr(p);
    });
    if (!usable) continue;
    out.push_back(Conflict{
        .Kind = std::string(KindExistingVPN), .ForeignInterfaceIndex = ifc.Index, .ForeignInterfaceName = ifc.Name});
  }
  return out;
}

bool IsGenericTunnelName(std::string_view name) {
  const std::string lower = ToLowerASCII(name);
  size_t end = lower.size();
  while (end > 0 && lower[end - 1] >= '0' && lower[end - 1] <= '9') end--;
  const std::string_view stem(lower.data(), end);
  return std::find(kGenericNames.begin(), kGenericNames.end(), stem) != kGenericNames.end();
}

std::string ForeignVPNName(const std::vector<Conflict>& conflicts) {
  for (const Conflict& c : conflicts) {
    if (c.Kind != KindExistingVPN) continue;
    std::string name = TrimSpace(c.ForeignInterfaceName);
    if (name.empty() || IsGenericTunnelName(name)) continue;
    return name;
  }
  return "";
}

std::string Describe(const Conflict& c) {
  if (c.Kind == KindExistingVPN) {
    if (!c.OverlappingCIDRs.empty() && c.Fatal)
      return fmt::format(
          "на этой машине уже работает другой VPN ({}), он занял наш адрес {}. Мы не выключаем чужой VPN — "
          "отключите его сами или выберите другой узел",
          c.ForeignInterfaceName, joinList(c.OverlappingCIDRs));
    return fmt::format("на этой машине включён другой VPN ({}). Мы его не выключаем", c.ForeignInterfaceName);
  }
  if (c.Kind == KindOwnAddressInLocalNet) {
    std::string s = fmt::format("выданный нам адрес попадает в вашу локальную сеть ({}: {})", c.ForeignInterfaceName,
                                joinList(c.OverlappingCIDRs));
    if (!c.SuggestedAlternativeCIDR.empty()) s += "; свободный диапазон для замены: " + c.SuggestedAlternativeCIDR;
    return s;
  }
  if (c.Kind == KindLanOverlap)
    return fmt::format("локальная сеть {} пересекается с туннелем и выведена из него", joinList(c.OverlappingCIDRs));
  return c.Kind;
}

}  // namespace ruvo::netguard
