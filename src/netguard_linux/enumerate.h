// The machine's interfaces, addresses and routes as the Linux kernel reports them.
//
//   auto ifaces = Enumerate();              // Result<std::vector<Iface>>
//   auto sys = ReadSystem();                // links with addresses, plus IPv4 and IPv6 routes
//   for (const Route& r : sys->Routes)
//     if (r.IsDefault() && r.Table == kMainTable) ...
//   std::string cls = Current();            // "wifi", "cellular", "other" or ""
//
// Everything comes from one rtnetlink socket per call (link, address and route dumps),
// each dump under a time limit; nothing is cached and every call may run on any thread.
// The reads happen in the network namespace of the calling thread. The records are
// netguard's portable values (netguard/system.h).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "netguard/netguard.h"
#include "netguard/system.h"

namespace ruvo::netguard {

// How long one dump may take before the read fails.
inline constexpr Duration kDumpTimeout = std::chrono::seconds(2);

// The links with their addresses. The link dump's failure is returned; when only the
// address dump fails, the links come back without addresses.
Result<std::vector<Link>> ReadLinks(Duration limit = kDumpTimeout);

// The routes of one address family (AF_INET or AF_INET6), all tables, cached clones left out.
Result<std::vector<Route>> ReadRoutes(int family, Duration limit = kDumpTimeout);

// Links with addresses and the routes of the given families (AF_INET, AF_INET6); any
// failed link or route dump fails the read.
Result<SystemNetwork> ReadSystem(const std::vector<int>& families = {AF_INET, AF_INET6}, Duration limit = kDumpTimeout);

// The system's interface list: index, name, flags, link kind and unicast addresses with
// their prefix lengths.
Result<std::vector<Iface>> Enumerate();

// The current uplink class of this machine (netguard/netclass.h), shared by the whole
// process: the IPv4 routes and links are read at most once per kNetClassTTL.
std::string Current();

}  // namespace ruvo::netguard
