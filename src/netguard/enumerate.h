// The machine's interfaces, addresses and routes as the system reports them.
//
//   auto ifaces = Enumerate();              // Result<std::vector<Iface>>
//   auto sys = ReadSystem();                // links with addresses, plus IPv4 and IPv6 routes
//   for (const Route& r : sys->Routes)
//     if (r.IsDefault() && r.Table == kMainTable) ...
//
// On Linux everything comes from one rtnetlink socket per call (link, address and route
// dumps), each dump under a time limit; nothing is cached and every call may run on any
// thread. The reads happen in the network namespace of the calling thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/netip.h"
#include "netguard/netguard.h"

namespace ruvo::netguard {

// How long one dump may take before the read fails.
inline constexpr Duration kDumpTimeout = std::chrono::seconds(2);

// The main routing table.
inline constexpr int kMainTable = 254;

// One link of the system with everything the classifications here need.
struct Link {
  int Index = 0;
  std::string Name;
  unsigned Flags = 0;  // IFF_* as the kernel reports them (IFF_RUNNING, IFF_LOWER_UP included)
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

// The links with their addresses. The link dump's failure is returned; when only the
// address dump fails, the links come back without addresses.
Result<std::vector<Link>> ReadLinks(Duration limit = kDumpTimeout);

// The routes of one address family (AF_INET or AF_INET6), all tables, cached clones left out.
Result<std::vector<Route>> ReadRoutes(int family, Duration limit = kDumpTimeout);

// Links with addresses and the routes of the given families (AF_INET, AF_INET6); any
// failed link or route dump fails the read.
Result<SystemNetwork> ReadSystem(const std::vector<int>& families = {AF_INET, AF_INET6}, Duration limit = kDumpTimeout);

// The interface records of the links, in the system's order.
std::vector<Iface> ToIfaces(const std::vector<Link>& links);

// The system's interface list: index, name, flags, link kind and unicast addresses with
// their prefix lengths.
Result<std::vector<Iface>> Enumerate();

}  // namespace ruvo::netguard
