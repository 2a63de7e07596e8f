// The nftables text of one guard table, built from a FilterSet. Every value that goes
// into the text is checked first: table and interface names must match
// [A-Za-z0-9_.-]{1,15} and [A-Za-z][A-Za-z0-9_]{0,31}, prefixes must be valid (they are written masked, from their
// parsed form), ports must lie in 1..65535. Nothing else from outside reaches the text,
// so no input can add rules, statements or includes of its own.
//
// The table ("inet": IPv4 and IPv6 alike) has four base chains with policy drop: output,
// input and forward at kGuardChainPriority, and postrouting at kGuardLeavePriority. The
// permits live in named sets (two banks of each, see NftGuardReplace): permit4/permit6
// (every protocol), permitproto4/6 (address and protocol), permitport4/6 (address,
// protocol and destination port), inbound4/6 and inports; a narrowed permit of a whole
// range is a rule of its own. What the chains accept:
//
//   output                                         input
//   oifname "lo"                                   iifname "lo"
//   our socket mark (remembered as the ct mark)    ct mark of our sockets' connections
//   oifname <tunnel>                               iifname <tunnel>
//   daddr (, protocol, dport) permitted            saddr in the inbound permits
//   replies to daddr in the inbound permits        replies from a permitted saddr (, sport)
//   replies from the inbound ports                 th dport in the inbound ports
//   without LAN: UDP to port 67 (v4), 547 (v6)     without LAN: DHCP replies (67→68, 547→546)
//   of on-link servers                             from on-link servers we asked (v4, v6) or
//                                                  link-local addresses (v6)
//   neighbour discovery (hop limit 255) to         neighbour discovery, router adverts,
//   link-local, link-scope multicast and           redirects (hop limit 255)
//   on-link addresses
//   ICMP errors related to known connections       ICMP errors related to known connections
//
//   forward (traffic routed for guests)            postrouting (where a packet leaves, after
//                                                  other tables' NAT and rerouting)
//   oifname <tunnel>                               oifname "lo", our socket mark
//   replies coming in from the tunnel              oifname <tunnel>
//   from the tunnel to daddr in permit4/6          daddr (, protocol, dport) permitted
//   daddr in permit4/6, and saddr in the inbound   replies (their first packet was checked here)
//     permits when daddr is in them too            the DHCP and neighbour discovery of output
//   daddr, protocol (, dport) permitted            ICMP errors related to known connections
//   replies from a permitted saddr (, sport)
//   ICMP errors related to known connections
//
// Broadcast and multicast are among the always-reachable ranges. The forward check on
// the source keeps the local ranges, which are permitted both ways, from opening guests
// to the internet: a connection into a local range (a container behind a published port,
// say) must come from a local range, as it must to reach this machine itself.
//
// "Replies" are packets in the reply direction of a tracked connection, so a permit for
// new connections one way never opens new connections the other way. A connection whose
// first packet is dropped is never confirmed by connection tracking, so it has no replies.
// "On-link" means the kernel's route to the address has no gateway: the rules put the
// next hop of every outgoing neighbour discovery and DHCP request packet into the sets
// onlink4/onlink6 (kept two minutes), and an address is on-link when it is found there,
// having been its own next hop or a router's address. Only a change of routes, which
// takes CAP_NET_ADMIN, can add an address that is not on-link.
//
// What no rule here sees: frames a process sends through a packet socket (AF_PACKET,
// which needs CAP_NET_RAW), and frames a bridge forwards between its ports, which pass
// the inet hooks only when br_netfilter is loaded (net.bridge.bridge-nf-call-iptables);
// a guest bridged straight onto the uplink is not filtered by the guard.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "killswitch/permits.h"

namespace ruvo::killswitch {

// Runs after connection tracking (-200), whose state the rules read, and before the
// mangle (-150), NAT (-100) and the usual filter (0) chains of other tables.
inline constexpr int kGuardChainPriority = -190;
// The postrouting check runs after every usual priority of other tables (source NAT is
// 100, connection-tracking helpers 300), so it sees the destination and interface a
// packet really leaves with; and before connection tracking confirms a connection
// (INT_MAX), so a packet dropped here leaves no connection whose replies would pass.
inline constexpr int kGuardLeavePriority = 1000;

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

// The "table inet <name> { ... }" block for the set with its rules on bank "a", followed
// by the commands that add that bank's elements. tunnelIface is the name of the
// tunnel interface (the backend looks it up from set.TunnelIfIndex), empty for none.
Result<std::string> NftGuardTable(const FilterSet& set, const NftTableSpec& table, std::string_view tunnelIface);

// A replacement runs as two transactions. Every permit set exists in two banks, "_a"
// and "_b", and the rules use one of them. Fill flushes and fills the other bank, which
// no rule uses, so it changes nothing in force; Switch then declares the table, its
// sets and its base chains (creating what is missing, leaving what exists hooked),
// flushes the base chains and fills them again with rules that use the freshly filled
// bank. The chains never leave their hooks and the bank was complete before the switch,
// so while Switch commits every packet meets either the old rules with their elements
// or the new ones, each ending in drop. (Changing the elements in the rules' own
// transaction is not the same: the kernel does not take every set's new elements into
// use at the same moment as the new rules, and a stream to an address that stays
// permitted loses a few packets in some replacements, with anonymous sets in the rules
// and with named sets once a permit moves between sets of different kinds.) Deleting
// the table and adding it anew is not the same either: the kernel unhooks the old chains
// before the new ones take effect. A table left by an earlier release gains the chains
// and sets it lacks. The kernel cannot change a base chain's hook or priority in place,
// nor a set's type or flags: changing those needs new names.
struct NftReplaceBatches {
  std::string Fill;
  std::string Switch;
};
// activeBank: the bank the rules in force use ('a', 'b'; 0 when none: bank 'a' is filled).
Result<NftReplaceBatches> NftGuardReplace(const FilterSet& set, const NftTableSpec& table,
                                          std::string_view tunnelIface, char activeBank);

// The bank the rules of a chain listing ("list chain inet <table> output") use; 0 when
// they use none.
char NftActiveBank(std::string_view chainListing);

}  // namespace ruvo::killswitch
