// clang-format off
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
// clang-format on
#include "tunnel_linux/routes.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "netguard_linux/enumerate.h"
#include "netlink_linux/socket.h"

namespace ruvo::tunnel::linuxdev {

const Error ErrRouteExists = Error::New("маршрут уже существует");
const Error ErrRouteMissing = Error::New("маршрута нет");

namespace {

using netlink::Message;
using netlink::Socket;

bool isZero4(const Addr& a) { return !a.IsValid() || (a.Is4() && a.IsUnspecified()); }

bool isMulticastOrBroadcast(const Addr& a) {
  const auto b = a.As4();
  return (b[0] & 0xF0) == 0xE0 || (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);
}

// An IPv4 route request for the main table with the program's protocol. A deletion
// leaves the scope open and the type unspecified, as the kernel expects for a match.
Message routeMessage(bool add, const Prefix& dst, std::uint32_t ifIndex, const Addr& via, std::uint32_t metric) {
  Message m(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  const Prefix p = dst.Masked();
  rtmsg rtm{};
  rtm.rtm_family = AF_INET;
  rtm.rtm_dst_len = static_cast<unsigned char>(p.Bits());
  rtm.rtm_table = RT_TABLE_MAIN;
  rtm.rtm_protocol = kRouteProtocol;
  if (add) {
    rtm.rtm_scope = isZero4(via) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    rtm.rtm_type = RTN_UNICAST;
  } else {
    rtm.rtm_scope = RT_SCOPE_NOWHERE;
    rtm.rtm_type = RTN_UNSPEC;
  }
  m.Body(rtm);
  if (p.Bits() > 0) m.Attr(RTA_DST, p.addr().Bytes(), 4);
  m.AttrU32(RTA_TABLE, RT_TABLE_MAIN);
  m.AttrU32(RTA_OIF, ifIndex);
  if (!isZero4(via)) m.Attr(RTA_GATEWAY, via.Bytes(), 4);
  m.AttrU32(RTA_PRIORITY, metric);
  return m;
}

Status routeRequest(bool add, const Prefix& dst, std::uint32_t ifIndex, const Addr& via, std::uint32_t metric,
                    Duration limit) {
  if (!dst.IsValid() || !dst.addr().Is4()) return Fail(Errorf("маршрут {}: не IPv4", dst.String()));
  auto sock = Socket::Open();
  if (!sock) return Fail(sock.error());
  auto r = sock->Request(routeMessage(add, dst, ifIndex, via, metric), limit);
  if (r) return Ok();
  const int code = ErrnoOf(r.error());
  if (add && code == EEXIST) return Fail(ErrRouteExists);
  if (!add && code == ESRCH) return Fail(ErrRouteMissing);
  return Fail(r.error());
}

}  // namespace

std::string RouteRow::String() const {
  return fmt::format("{} if={} via={} metric={}", Prefix.String(), IfIndex, NextHop.String(), Metric);
}

bool isMarkerRow(const RouteRow& r) {
  return r.Static && r.Metric == kMarkerMetric && r.Prefix.IsValid() && r.Prefix.addr().Is4() && r.Prefix.Bits() >= 1;
}

Status NetlinkRouteTable::Add(const RouteRow& r) {
  return routeRequest(true, r.Prefix, r.IfIndex, r.NextHop, r.Metric, limit_);
}

Status NetlinkRouteTable::Delete(const RouteRow& r) {
  return routeRequest(false, r.Prefix, r.IfIndex, r.NextHop, r.Metric, limit_);
}

Result<std::vector<RouteRow>> NetlinkRouteTable::Routes() {
  auto routes = netguard::ReadRoutes(AF_INET, limit_);
  if (!routes) return Fail(routes.error());
  std::vector<RouteRow> rows;
  for (const netguard::Route& r : *routes) {
    if (r.Table != RT_TABLE_MAIN || r.Type != RTN_UNICAST) continue;
    if (!r.Dst.IsValid() || !r.Dst.addr().Is4()) continue;
    RouteRow row;
    row.Prefix = r.Dst;
    row.IfIndex = static_cast<std::uint32_t>(r.OutIndex);
    row.NextHop = r.Gateway.IsValid() && r.Gateway.Is4() ? r.Gateway : Addr::V4(0, 0, 0, 0);
    row.Metric = static_cast<std::uint32_t>(r.Metric);
    row.Static = r.Protocol == kRouteProtocol;
    rows.push_back(row);
  }
  return rows;
}

std::uint32_t FindUplink4(const Addr& probe, Duration limit) {
  if (!probe.Is4()) return 0;
  auto sock = Socket::Open();
  if (!sock) return 0;
  Message m(RTM_GETROUTE, 0);
  rtmsg rtm{};
  rtm.rtm_family = AF_INET;
  rtm.rtm_dst_len = 32;
  m.Body(rtm);
  m.Attr(RTA_DST, probe.Bytes(), 4);
  auto replies = sock->Request(m, limit);
  if (!replies) return 0;
  for (const netlink::Reply& r : *replies) {
    if (r.Type != RTM_NEWROUTE || r.Payload.size() < sizeof(rtmsg)) continue;
    std::uint32_t oif = 0;
    netlink::ForEachAttr(netlink::AttrsAfter(r.Payload, sizeof(rtmsg)), [&](int type, netlink::Bytes v) {
      if (type == RTA_OIF && v.size() >= 4) std::memcpy(&oif, v.data(), 4);
    });
    if (oif != 0) return oif;
  }
  return 0;
}

std::optional<Addr> uplinkGateway(const std::vector<RouteRow>& rows, std::uint32_t uplink) {
  const RouteRow* best = nullptr;
  for (const RouteRow& r : rows) {
    if (r.IfIndex != uplink || !r.Prefix.IsValid() || !r.Prefix.addr().Is4() || r.Prefix.Bits() != 0) continue;
    if (!best || r.Metric < best->Metric) best = &r;
  }
  if (!best) return std::nullopt;
  return isZero4(best->NextHop) ? Addr::V4(0, 0, 0, 0) : best->NextHop;
}

bool coveredElsewhere(const Prefix& candidate, const std::vector<RouteRow>& rows, std::uint32_t tunnel) {
  for (const RouteRow& r : rows) {
    if (isMarkerRow(r) || r.IfIndex == tunnel) continue;
    if (!r.Prefix.IsValid() || !r.Prefix.addr().Is4()) continue;
    if (r.Prefix.Bits() < 2 || r.Prefix.Bits() > candidate.Bits()) continue;
    if (isMulticastOrBroadcast(r.Prefix.addr())) continue;
    if (r.Prefix.Masked().Contains(candidate.addr())) return true;
  }
  return false;
}

BypassPlan planBypass(const std::vector<Prefix>& excludes, const std::vector<RouteRow>& rows, std::uint32_t uplink,
                      std::uint32_t tunnel) {
  BypassPlan plan;
  const std::optional<Addr> gw = uplink == 0 || uplink == tunnel ? std::nullopt : uplinkGateway(rows, uplink);
  if (!gw) {
    plan.NoUplink = true;
    return plan;
  }
  std::vector<Prefix> cands;
  for (const Prefix& p : excludes) {
    if (!p.IsValid() || !p.addr().Is4() || p.Bits() < 2) continue;
    cands.push_back(p.Masked());
  }
  std::sort(cands.begin(), cands.end(), [](const Prefix& a, const Prefix& b) {
    if (a.addr() != b.addr()) return a.addr() < b.addr();
    return a.Bits() < b.Bits();
  });
  cands.erase(std::unique(cands.begin(), cands.end()), cands.end());
  for (const Prefix& c : cands) {
    if (coveredElsewhere(c, rows, tunnel)) {
      plan.Covered++;
      continue;
    }
    plan.Add.push_back(
        RouteRow{.Prefix = c, .IfIndex = uplink, .NextHop = *gw, .Metric = kMarkerMetric, .Static = true});
  }
  return plan;
}

SweepResult sweepBypass(RouteTable& table, const HeldRows& held) {
  SweepResult out;
  auto rows = table.Routes();
  if (!rows) {
    out.Err = rows.error();
    return out;
  }
  for (const RouteRow& r : *rows) {
    if (!isMarkerRow(r) || (held && held(r))) continue;
    auto st = table.Delete(r);
    if (st || Is(st.error(), ErrRouteMissing)) {
      out.Removed++;
      continue;
    }
    if (!out.Err) out.Err = Wrapf(st.error(), "снятие оставшегося маршрута {}: {}", r.Prefix.String(), st.error());
  }
  return out;
}

tunnel::BypassStats BypassSet::Stats() const {
  return tunnel::BypassStats{.Added = static_cast<int>(added_.size()),
                             .Covered = covered_,
                             .Failed = failed_,
                             .Swept = swept_,
                             .NoUplink = noUp_,
                             .Err = lastErr_};
}

Status BypassSet::Remove() {
  std::vector<RouteRow> rows = std::move(added_);
  added_.clear();
  std::optional<Error> first;
  for (const RouteRow& r : rows) {
    auto st = table_->Delete(r);
    if (st || Is(st.error(), ErrRouteMissing)) continue;
    if (!first) first = Wrapf(st.error(), "снятие маршрута мимо туннеля {}: {}", r.Prefix.String(), st.error());
  }
  if (first) return Fail(*first);
  return Ok();
}

BypassSet applyBypass(RouteTable& table, const std::vector<Prefix>& excludes, std::uint32_t uplink,
                      std::uint32_t tunnel, const HeldRows& held) {
  BypassSet set(&table);
  SweepResult sw = sweepBypass(table, held);
  set.swept_ = sw.Removed;
  set.lastErr_ = sw.Err;
  auto rows = table.Routes();
  if (!rows) {
    set.lastErr_ = rows.error();
    set.failed_ = static_cast<int>(excludes.size());
    return set;
  }
  BypassPlan plan = planBypass(excludes, *rows, uplink, tunnel);
  set.covered_ = plan.Covered;
  set.noUp_ = plan.NoUplink;
  for (const RouteRow& r : plan.Add) {
    auto st = table.Add(r);
    if (st) {
      set.added_.push_back(r);
    } else if (Is(st.error(), ErrRouteExists)) {
      set.covered_++;
    } else {
      set.failed_++;
      if (!set.lastErr_) set.lastErr_ = Wrapf(st.error(), "маршрут мимо туннеля {}: {}", r.Prefix.String(), st.error());
    }
  }
  return set;
}

Status AddTunnelRoute(const Prefix& p, std::uint32_t ifIndex, Duration limit) {
  return routeRequest(true, p, ifIndex, Addr(), kTunnelRouteMetric, limit);
}

Status DeleteTunnelRoute(const Prefix& p, std::uint32_t ifIndex, Duration limit) {
  return routeRequest(false, p, ifIndex, Addr(), kTunnelRouteMetric, limit);
}

}  // namespace ruvo::tunnel::linuxdev
