// The machine's network interfaces as the program sees them, the identity by which the
// program recognises its own tunnel interfaces (also after a restart), the baseline of
// interfaces that existed before the engine started, and the conflict record that the
// engine publishes in its snapshot.
//
//   Iface eth{.Index = 3, .Name = "eth0", .Addrs = {*ParsePrefix("192.168.1.5/24")}, .Up = true};
//   TunnelIdentity id{.InterfaceIndex = 901, .InterfaceName = "fake901", ...};
//   id.Owns(eth);                                  // false: other index, name and handle
//   Baseline b = SnapshotBaselineExcept(ifaces, {leftover});
//   b.IsForeign(eth);                              // true: eth0 was there at start
//   Json j = ToJson(conflict);                     // snapshot form
//
// Everything here is a plain value and free of system calls; enumerating the real
// interfaces is a separate step that hands its result to these functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/netip.h"

namespace ruvo::netguard {

// One interface of the machine.
struct Iface {
  int Index = 0;
  std::string Name;
  std::vector<Prefix> Addrs;  // unicast addresses with their prefix lengths
  bool PointToPoint = false;
  bool Loopback = false;
  bool Up = false;  // administratively up
  // The kind of link as the system names it, for telling tunnels apart from hardware:
  // "tun" or "tap" for TUN/TAP devices, "wireguard", "veth", "bridge" and the like;
  // empty for plain hardware and for lists built by hand.
  std::string Kind;

  bool operator==(const Iface&) const = default;
};

// How a tunnel interface of this program is recognised later.
struct TunnelIdentity {
  int InterfaceIndex = 0;  // 0 or below: unknown
  std::string InterfaceName;
  std::vector<Prefix> Addresses;  // the addresses given at open time (a private copy)
  std::string PlatformHandle;     // e.g. "fake-handle-901"; empty when none

  bool Valid() const { return InterfaceIndex > 0; }

  // The interface is this tunnel now: same index; or the handle names it; or the same
  // name carrying one of our addresses exactly (address and prefix length). An identity
  // without an index owns nothing.
  bool Owns(const Iface& ifc) const;

  // The interface is this tunnel as left by an earlier run, whose index may have
  // changed: same non-empty name and one of our addresses' IPs on it (lengths and the
  // index are not compared).
  bool OwnsLeftover(const Iface& ifc) const;

  bool operator==(const TunnelIdentity&) const = default;
};

// The interfaces that existed when the engine started. A default-constructed baseline
// holds nothing and so finds nothing foreign.
class Baseline {
 public:
  Baseline() = default;

  Time TakenAt{};

  // The interface existed at snapshot time (matched by index, the name is not compared).
  bool IsForeign(const Iface& ifc) const { return byIndex_.contains(ifc.Index); }
  // Number of interfaces in the snapshot.
  int ForeignCount() const { return static_cast<int>(byIndex_.size()); }
  // The snapshot's names in ascending byte order.
  std::vector<std::string> ForeignNames() const;

 private:
  friend Baseline SnapshotBaselineExcept(const std::vector<Iface>& current,
                                         const std::vector<TunnelIdentity>& leftovers, Clock& clock);
  std::map<int, std::string> byIndex_;
};

// A baseline of every current interface except those that one of the leftover
// identities recognises as an own tunnel of an earlier run, taken at clock.Now().
Baseline SnapshotBaselineExcept(const std::vector<Iface>& current,
                                const std::vector<TunnelIdentity>& leftovers,
                                Clock& clock = SystemClockRef());

// Conflict kinds.
inline constexpr std::string_view KindLanOverlap = "lan_overlap";
inline constexpr std::string_view KindOwnAddressInLocalNet = "own_address_in_local_net";
inline constexpr std::string_view KindExistingVPN = "existing_vpn";

// An address or VPN conflict between the tunnel and the machine's networks.
struct Conflict {
  std::string Kind;                           // "kind": one of the kinds above
  std::vector<std::string> OverlappingCIDRs;  // "overlappingCidrs": prefixes in text form
  std::optional<int> ForeignInterfaceIndex;   // "foreignInterfaceIndex", left out when absent
  std::string ForeignInterfaceName;           // "foreignInterfaceName", left out when empty
  std::string SuggestedAlternativeCIDR;       // "suggestedAlternativeCidr", left out when empty
  bool Fatal = false;                         // "fatal"

  bool operator==(const Conflict&) const = default;
};

// JSON form, keys in field order. The CIDR list is always written, as [] when empty.
Json ToJson(const Conflict& c);
// Lenient reading: unknown keys are ignored, missing or mistyped members keep their
// defaults, and a non-object gives an empty conflict.
Conflict ConflictFromJson(const Json& j);

// nlohmann hooks so that lists convert directly: Json j = conflicts; j.get<std::vector<Conflict>>().
void to_json(Json& j, const Conflict& c);
void from_json(const Json& j, Conflict& c);

}  // namespace ruvo::netguard
