// The IPv4 routing table as the tunnel device sees it, and the bypass routes: host- or
// network-specific routes that keep excluded destinations (server endpoints, the control
// plane, split-tunnel sites) on the physical uplink while the tunnel carries the rest.
//
//   NetlinkRouteTable table;                               // the main table, via rtnetlink
//   BypassSet set = applyBypass(table, cfg.ExcludeRoutes, uplink, tunIndex);
//   set.Stats();                                           // tunnel::BypassStats
//   set.Remove();                                          // takes back what it added
//
// Every route the program installs carries its own routing protocol number
// (kRouteProtocol); a bypass route also carries the marker metric. A row with both is a
// marker row: it belongs to this program, and one left behind by a run that died is
// removed by the next applyBypass or sweepBypass. Other programs' routes never match.
//
// All bypass logic works through the RouteTable interface, so planning and bookkeeping
// run against an in-memory table as well as the system's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/netip.h"
#include "tunnel/tunnel.h"

namespace ruvo::tunnel::linuxdev {

// Route metric of every bypass route; with kRouteProtocol it marks the program's rows.
inline constexpr std::uint32_t kMarkerMetric = 4731;
// Route metric of the routes into the tunnel.
inline constexpr std::uint32_t kTunnelRouteMetric = 5;
// The routing protocol number of every route the program adds (unassigned in the
// iproute2 registry; 0..4 are the kernel's own).
inline constexpr int kRouteProtocol = 147;
// The destination used to ask the system which interface is the physical uplink.
inline const Addr kUplinkProbe = Addr::V4(1, 1, 1, 1);

// "маршрут уже существует" and "маршрута нет".
extern const Error ErrRouteExists;
extern const Error ErrRouteMissing;

// One IPv4 row of the main routing table.
struct RouteRow {
  ruvo::Prefix Prefix;  // destination
  std::uint32_t IfIndex = 0;
  Addr NextHop = Addr::V4(0, 0, 0, 0);  // 0.0.0.0 when the row has none
  std::uint32_t Metric = 0;
  // Installed by this program: the row carries kRouteProtocol.
  bool Static = false;

  // "<prefix> if=<index> via=<next hop> metric=<metric>".
  std::string String() const;
  bool operator==(const RouteRow&) const = default;
};

// A static bypass row: ours, with the marker metric, IPv4, of length 1 or more.
bool isMarkerRow(const RouteRow& r);

class RouteTable {
 public:
  virtual ~RouteTable() = default;
  // Adds a row; ErrRouteExists when the same row is there already.
  virtual Status Add(const RouteRow& r) = 0;
  // Deletes a row; ErrRouteMissing when there is no such row.
  virtual Status Delete(const RouteRow& r) = 0;
  // Every IPv4 unicast row of the table.
  virtual Result<std::vector<RouteRow>> Routes() = 0;
};

// The system's main table through rtnetlink, in the calling thread's network namespace.
// Rows it adds carry kRouteProtocol; Delete removes only rows that carry it.
class NetlinkRouteTable : public RouteTable {
 public:
  explicit NetlinkRouteTable(Duration limit = std::chrono::seconds(5)) : limit_(limit) {}
  Status Add(const RouteRow& r) override;
  Status Delete(const RouteRow& r) override;
  Result<std::vector<RouteRow>> Routes() override;

 private:
  Duration limit_;
};

// The interface index the system would send IPv4 packets for `probe` through, asked
// without sending anything; 0 when there is no route or the question fails.
std::uint32_t FindUplink4(const Addr& probe = kUplinkProbe, Duration limit = std::chrono::seconds(5));

// The next hop of the lowest-metric IPv4 default row on the uplink (the first of equals;
// 0.0.0.0 when that row has none); nullopt when the uplink has no default row.
std::optional<Addr> uplinkGateway(const std::vector<RouteRow>& rows, std::uint32_t uplink);

// True when a row other than a marker row, not on the tunnel, IPv4, of length 2 or more
// but not longer than the candidate, whose address is neither multicast nor
// 255.255.255.255, contains the candidate's address: the destination already leaves
// through a more specific route of its own (a local network, another VPN's route).
bool coveredElsewhere(const Prefix& candidate, const std::vector<RouteRow>& rows, std::uint32_t tunnel);

struct BypassPlan {
  std::vector<RouteRow> Add;
  int Covered = 0;
  bool NoUplink = false;
};

// The rows that keep the excludes on the uplink: IPv4 excludes of length 2 or more,
// masked, without duplicates, by address and then shorter first; those covered
// elsewhere are only counted. Nothing when the uplink is 0, is the tunnel, or has no
// default gateway.
BypassPlan planBypass(const std::vector<Prefix>& excludes, const std::vector<RouteRow>& rows, std::uint32_t uplink,
                      std::uint32_t tunnel);

// Rows that a sweep must leave alone (bypass rows of devices still open in this process).
using HeldRows = std::function<bool(const RouteRow&)>;

struct SweepResult {
  int Removed = 0;
  std::optional<Error> Err;
};

// Deletes every marker row of the table that `held` does not claim; a row already gone
// counts as removed. The first other failure is kept, the rest are still tried.
SweepResult sweepBypass(RouteTable& table, const HeldRows& held = nullptr);

// The bypass rows of one device.
class BypassSet {
 public:
  BypassSet() = default;
  explicit BypassSet(RouteTable* table) : table_(table) {}

  // Added = rows held; the other counters as planning and adding left them.
  tunnel::BypassStats Stats() const;
  // Deletes the held rows (a row already gone is fine) and forgets them; the first
  // failure is returned. The counters stay.
  Status Remove();
  // The rows this set installed and still holds.
  const std::vector<RouteRow>& Held() const { return added_; }

 private:
  friend BypassSet applyBypass(RouteTable&, const std::vector<Prefix>&, std::uint32_t, std::uint32_t, const HeldRows&);
  RouteTable* table_ = nullptr;
  std::vector<RouteRow> added_;
  int covered_ = 0;
  int failed_ = 0;
  int swept_ = 0;
  bool noUp_ = false;
  std::optional<Error> lastErr_;
};

// Sweeps leftover marker rows, plans against the table and adds the planned rows: an
// added row is held; one that exists already counts as covered and is not held; any
// other failure counts as failed.
BypassSet applyBypass(RouteTable& table, const std::vector<Prefix>& excludes, std::uint32_t uplink,
                      std::uint32_t tunnel, const HeldRows& held = nullptr);

// Routes into the tunnel interface: on-link, in the main table, with the tunnel metric.
Status AddTunnelRoute(const Prefix& p, std::uint32_t ifIndex, Duration limit = std::chrono::seconds(5));
// ErrRouteMissing when the route is not there.
Status DeleteTunnelRoute(const Prefix& p, std::uint32_t ifIndex, Duration limit = std::chrono::seconds(5));

}  // namespace ruvo::tunnel::linuxdev
