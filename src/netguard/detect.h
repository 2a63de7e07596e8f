// Address conflicts between the tunnel and the machine's networks, other VPNs on the
// machine, and the sentences that explain them to the user.
//
//   DetectInput in{.TunnelNetwork = tn, .OwnAddress = own, .Interfaces = *Enumerate()};
//   DetectResult r = Detect(in);
//   if (r.Fatal) ...                      // the first fatal conflict blocks the endpoint
//   cfg.ExcludeRoutes = r.Excludes;       // local networks kept outside the tunnel
//   Describe(r.Conflicts[0]);             // "локальная сеть [10.8.0.0/24] пересекается ..."
//   ForeignVPNName(ForeignTunnels(ifaces, std::nullopt, ours));   // "Tailscale" or ""
//
// Every function here is pure over its inputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/netip.h"
#include "netguard/netguard.h"

namespace ruvo::netguard {

// What the conflict detection looks at.
struct DetectInput {
  Prefix TunnelNetwork;  // the endpoint's tunnel network; may be invalid
  Prefix OwnAddress;     // the address the endpoint gives this device, with its length; may be invalid
  std::vector<Iface> Interfaces;
  std::optional<TunnelIdentity> Own;      // the tunnel open now
  std::vector<TunnelIdentity> Leftovers;  // tunnels of earlier runs and other own identities
  netguard::Baseline Baseline;
  bool AllowLan = false;  // the user lets local networks bypass the tunnel
};

struct DetectResult {
  std::vector<Conflict> Conflicts;  // in the order found
  bool Fatal = false;               // at least one conflict is fatal
  std::vector<Prefix> Excludes;     // masked, without duplicates, sorted by text form
  std::vector<int> OwnIndexes;      // interfaces that are our own tunnel, now or from an earlier run
};

// The range the service hands tunnel addresses out of when an endpoint names no network.
Prefix DefaultTunnelRange();  // 10.64.0.0/10

// Conflicts of the tunnel described by `in` with the machine's interfaces.
DetectResult Detect(const DetectInput& in);

// The other VPNs present: interfaces that look like tunnels, are not ours and carry a
// usable IPv4 address. With a baseline only interfaces that were there at its snapshot
// count (a zero baseline therefore yields nothing). Up and down interfaces alike.
std::vector<Conflict> ForeignTunnels(const std::vector<Iface>& ifaces, const std::optional<Baseline>& baseline,
                                     const std::vector<TunnelIdentity>& leftovers);

// Point-to-point, a VPN link kind, or a name with one of the usual VPN name fragments.
bool LooksLikeForeignTunnel(const Iface& ifc);

// The name to show for the first foreign VPN whose interface name says something to the
// user (not empty, not a generic tun0/wg1/ppp0-style name); empty when none does.
std::string ForeignVPNName(const std::vector<Conflict>& conflicts);

// True when the name is a generic tunnel name: utun, tun, tap, ppp, ipsec, gif, stf or wg,
// in any case, followed only by digits.
bool IsGenericTunnelName(std::string_view name);

// The user-facing sentence for a conflict.
std::string Describe(const Conflict& c);

// The masked prefix lies inside 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or fc00::/7.
bool IsPrivate(const Prefix& p);

// Addresses that never count: invalid, loopback, link-local unicast or multicast, and
// the unspecified addresses.
bool SkipAddr(const Prefix& p);

// The prefixes that cover `p` without `s`, lower half first. Both are masked first.
std::vector<Prefix> SubtractPrefix(const Prefix& p, const Prefix& s);

// A free /24 inside the tunnel network (or the default range when `tunnelNetwork` is
// invalid) that does not overlap `p`, in text form; empty when there is none.
std::string SuggestAlternative(const Prefix& p, const Prefix& tunnelNetwork);

}  // namespace ruvo::netguard
