// The nftables text of one guard table, built from a FilterSet. Every value that goes
// into the text is checked first: table and interface names must match
// [A-Za-z0-9_.-]{1,15} and [A-Za-z][A-Za-z0-9_]{0,31}, prefixes must be valid (they are written masked, from their
// parsed form), ports must lie in 1..65535. Nothing else from outside reaches the text,
// so no input can add rules, statements or includes of its own.
//
// The table ("inet": IPv4 and IPv6 alike) has two base chains, output and input, with
// policy drop at priority kGuardChainPriority. What they accept:
//
//   output                                         input
//   oifname "lo"                                   iifname "lo"
//   our socket mark (remembered as the ct mark)    ct mark of our sockets' connections
//   oifname <tunnel>                               iifname <tunnel>
//   daddr in the outbound permits                  saddr in the inbound permits
//   replies to daddr in the inbound permits        replies from saddr in the outbound permits
//   replies from the inbound ports                 th dport in the inbound ports
//   without LAN: UDP to port 67 (v4), 547 (v6)     without LAN: DHCP replies (67→68, 547→546)
//   neighbour discovery (hop limit 255)            neighbour discovery, router adverts,
//                                                  redirects (hop limit 255); ICMP errors
//                                                  related to known connections
//
// "Replies" are packets in the reply direction of a tracked connection, so a permit for
// new connections one way never opens new connections the other way. Forwarded traffic
// is not filtered.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "killswitch_linux/permits.h"

namespace ruvo::killswitch {

// Runs after connection tracking (-200), whose state the rules read, and before the
// mangle (-150), NAT (-100) and the usual filter (0) chains of other tables.
inline constexpr int kGuardChainPriority = -190;

// The comment on our tables: what they are and how to remove them by hand.
inline constexpr std::string_view kGuardTableComment =
    "Закрытая сеть Ruvo VPN (kill switch). Снять: ruvo-vpn --remove-filters";

// True for interface names of the form [A-Za-z0-9_.-]{1,15}.
bool ValidIfaceName(std::string_view name);
// True for table names of the form [A-Za-z][A-Za-z0-9_]{0,31}.
bool ValidTableName(std::string_view name);

struct NftTableSpec {
  std::string_view Name;  // table name in family inet
  bool Owner = false;     // "flags owner": the table dies with the netlink socket that made it
};

// The "table inet <name> { ... }" block for the set. tunnelIface is the name of the
// tunnel interface (the backend looks it up from set.TunnelIfIndex), empty for none.
Result<std::string> NftGuardTable(const FilterSet& set, const NftTableSpec& table, std::string_view tunnelIface);

}  // namespace ruvo::killswitch
