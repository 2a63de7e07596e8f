// What stays reachable while the kill switch is in force, as plain data: the built-in
// always-reachable address ranges (with or without the local networks), the permit
// lists made from them, the complete filter set handed to a firewall backend, and the
// development switch that leaves some local ports open for inbound connections.
//
//   auto out = GuardPermitsFor(prefixes, /*allowLan=*/true);   // built-ins, then prefixes
//   FilterSet set = GuardFilterSet(ifIndex, permits, allowLan, GuardDevInboundPorts());
//
// The engine's excludes are tunnel::Permit values: an address range, narrowed to one
// protocol and port where the program knows what it sends there (the node endpoint, the
// API doors); the built-in ranges and the split-tunnel ranges permit every protocol.
//
// Nothing here touches the system; the backends (nftables today) turn a FilterSet into
// rules.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/netip.h"
#include "tunnel/permit.h"

namespace ruvo::killswitch {

using tunnel::Permit;
using tunnel::Transport;

// The environment variable that lists local ports left open for inbound connections
// while the guard is in force (development only).
inline constexpr std::string_view kInboundPortsEnv = "RUVO_GUARD_INBOUND_PORTS";

// Traffic of the program's own sockets passes the guard whatever its destination: a
// socket carries it by setting this mark (SO_MARK on Linux) with any value in its low
// byte, kSocketMark | n. A rule accepts every packet whose mark matches under
// kSocketMarkMask and remembers it on the connection, so the replies pass as well.
inline constexpr std::uint32_t kSocketMark = 0x52555600;  // "RUV" and a free byte
inline constexpr std::uint32_t kSocketMarkMask = 0xFFFFFF00;

// The always-reachable ranges: nine with the local networks, five without.
const std::vector<Prefix>& BuiltinPermits(bool allowLan);

// The built-in list chosen by allowLan followed by `extra`; every prefix masked,
// invalid ones dropped, duplicates (after masking) removed with the first kept.
std::vector<Prefix> GuardPermitsFor(const std::vector<Prefix>& extra, bool allowLan);

// The same for outbound permits: the built-in list (every protocol) followed by the
// valid `extra` permits, prefixes masked, exact duplicates removed with the first kept.
std::vector<Permit> GuardOutboundPermits(const std::vector<Permit>& extra, bool allowLan);

// A comma-separated port list: each element trimmed of white space and read as a
// decimal integer (an optional leading "+" allowed, nothing else); the values 1..65535
// are kept in order, everything else skipped.
std::vector<int> ParseInboundPorts(std::string_view text);

// ParseInboundPorts of RUVO_GUARD_INBOUND_PORTS; usually empty.
std::vector<int> GuardDevInboundPorts();

// One complete filter set: everything that is not permitted here is dropped.
struct FilterSet {
  int TunnelIfIndex = 0;          // the tunnel interface; 0: unknown, no interface permit
  std::vector<Permit> Outbound;   // destinations that new outbound connections may reach
  std::vector<Prefix> Inbound;    // sources that may open connections to this machine
  std::vector<int> InboundPorts;  // local ports open for inbound connections from anywhere
  bool NoLan = false;             // the local networks are blocked: let DHCP through

  bool operator==(const FilterSet&) const = default;
};

// The set for a tunnel interface and the engine's excludes: outbound permits are
// GuardOutboundPermits(excludes, allowLan), inbound permits GuardPermitsFor({}, allowLan).
FilterSet GuardFilterSet(int tunnelIfIndex, const std::vector<Permit>& excludes, bool allowLan,
                         std::vector<int> inboundPorts);

}  // namespace ruvo::killswitch
