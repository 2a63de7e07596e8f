// The machine's links and routes as values: what a platform backend reads from the
// system (netguard_linux on Linux) and what the classifications here work on.
//
//   SystemNetwork sys{.Links = {eth0, wlan0}, .Routes = {defaultVia192}};
//   for (const Route& r : sys.Routes)
//     if (r.IsDefault() && r.Table == kMainTable) ...
//   std::vector<Iface> ifaces = ToIfaces(sys.Links);
//
// The numeric vocabulary (flags, hardware types, operational states, route types) is
// Linux's, as its kernel reports it; another platform's backend translates into it.
// Nothing here makes a system call.
#pragma once

#include <string>
#include <vector>

#include "core/netip.h"
#include "netguard/netguard.h"

namespace ruvo::netguard {

// The main routing table.
inline constexpr int kMainTable = 254;

// Link flags (IFF_* values).
inline constexpr unsigned kFlagUp = 0x1;
inline constexpr unsigned kFlagLoopback = 0x8;
inline constexpr unsigned kFlagPointToPoint = 0x10;
inline constexpr unsigned kFlagRunning = 0x40;
inline constexpr unsigned kFlagLowerUp = 0x10000;

// Operational states (IF_OPER_* values) the rules here look at.
inline constexpr int kOperUnknown = 0;
inline constexpr int kOperUp = 6;

// One link of the system with everything the classifications here need.
struct Link {
  int Index = 0;
  std::string Name;
  unsigned Flags = 0;  // kFlag* bits (IFF_RUNNING, IFF_LOWER_UP included)
  int Type = 0;        // ARPHRD_* hardware type
  // The link kind ("veth", "bridge", "wireguard", ...); TUN/TAP devices are "tun" or
  // "tap" by their mode. Empty for plain hardware.
  std::string Kind;
  int OperState = 0;  // IF_OPER_*
  int MTU = 0;
  bool Wireless = false;      // an 802.11 device
  bool Cellular = false;      // a wireless-WAN (mobile broadband) device
  std::vector<Prefix> Addrs;  // unicast addresses with prefix lengths; IPv4-mapped ones as IPv4

  bool Up() const;       // administratively up
  bool Running() const;  // up and operationally up (or with an unknown state but a carrier)
  bool Loopback() const;
  bool PointToPoint() const;
};

// One route of the system; a multipath route appears once per next hop.
struct Route {
  Prefix Dst;    // 0.0.0.0/0 or ::/0 for a default route
  Addr Gateway;  // invalid for an on-link route
  Addr PrefSrc;  // invalid when not set
  int OutIndex = 0;
  int Metric = 0;  // the route's priority; lower wins
  int Table = 0;
  int Type = 0;  // RTN_*
  int Protocol = 0;
  int Scope = 0;

  bool IsDefault() const { return Dst.IsValid() && Dst.Bits() == 0; }
};

struct SystemNetwork {
  std::vector<Link> Links;
  std::vector<Route> Routes;
};

// The interface records of the links, in the given order.
std::vector<Iface> ToIfaces(const std::vector<Link>& links);

}  // namespace ruvo::netguard
