// Linux backend of the interface enumeration: a small rtnetlink client that dumps links,
// addresses and routes, with sysfs consulted only to recognise Wi-Fi and mobile-broadband
// hardware, which rtnetlink does not report.
//
// net/if.h must come before the kernel's headers so that the two agree on the names they
// both define.
// clang-format off
#include <net/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <system_error>

#include "netguard_linux/enumerate.h"
#include "netlink_linux/socket.h"
#include "netguard/netclass.h"

namespace ruvo::netguard {

namespace {

// Values of the kernel ABI, named here so that older headers do not matter.
constexpr int kArphrdNone = 0xFFFE;
constexpr int kArphrdRawIP = 519;
constexpr int kArphrdIeee80211 = 801;
constexpr int kArphrdIeee80211Radiotap = 803;
constexpr int kTunTypeAttr = 3;           // IFLA_TUN_TYPE inside IFLA_INFO_DATA of a "tun" link
constexpr unsigned kTunModeTap = 0x0002;  // IFF_TAP

using netlink::Bytes;

constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

template <class T>
bool readAs(Bytes b, T& out) {
  if (b.size() < sizeof(T)) return false;
  std::memcpy(&out, b.data(), sizeof(T));
  return true;
}

std::uint32_t u32(Bytes b) {
  std::uint32_t v = 0;
  readAs(b, v);
  return v;
}

std::string str(Bytes b) {
  const auto* p = reinterpret_cast<const char*>(b.data());
  return std::string(p, strnlen(p, b.size()));
}

Addr addrOf(Bytes b) {
  if (b.size() == 4) return Addr::V4(b[0], b[1], b[2], b[3]);
  if (b.size() == 16) {
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), b.data(), 16);
    return Addr::V6(a);
  }
  return Addr();
}

// ----- links

void parseLink(Bytes payload, std::vector<Link>& out) {
  ifinfomsg ifi{};
  if (!readAs(payload, ifi)) return;
  Link l;
  l.Index = ifi.ifi_index;
  l.Type = ifi.ifi_type;
  l.Flags = ifi.ifi_flags;
  std::optional<unsigned> tunMode;
  netlink::ForEachAttr(netlink::AttrsAfter(payload, sizeof ifi), [&](int type, Bytes v) {
    switch (type) {
      case IFLA_IFNAME:
        l.Name = str(v);
        break;
      case IFLA_MTU:
        l.MTU = static_cast<int>(u32(v));
        break;
      case IFLA_OPERSTATE:
        if (!v.empty()) l.OperState = v[0];
        break;
      case IFLA_LINKINFO:
        netlink::ForEachAttr(v, [&](int itype, Bytes iv) {
          if (itype == IFLA_INFO_KIND) l.Kind = str(iv);
          if (itype == IFLA_INFO_DATA)
            netlink::ForEachAttr(iv, [&](int dtype, Bytes dv) {
              if (dtype == kTunTypeAttr && !dv.empty()) tunMode = dv[0];
            });
        });
        break;
      default:
        break;
    }
  });
  // TUN and TAP devices share the kind "tun"; the mode tells them apart, and kernels
  // that do not report it still give a TUN device no hardware type.
  if (l.Kind == "tun") {
    const bool tap = tunMode ? (*tunMode & kTunModeTap) != 0 : l.Type != kArphrdNone;
    if (tap) l.Kind = "tap";
  }
  if (l.Index > 0) out.push_back(std::move(l));
}

bool safePathName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Wi-Fi and mobile broadband: from the hardware type where it says so, else from sysfs.
// sysfs shows the network namespace it was mounted in, so its entry is used only when it
// has the same index as the link.
void classifyHardware(Link& l) {
  if (l.Type >= kArphrdIeee80211 && l.Type <= kArphrdIeee80211Radiotap) l.Wireless = true;
  if (l.Type == kArphrdRawIP || l.Kind == "wwan") l.Cellular = true;
  if (!safePathName(l.Name)) return;
  const std::filesystem::path dir = std::filesystem::path("/sys/class/net") / l.Name;
  std::ifstream idx(dir / "ifindex");
  int sysIndex = 0;
  if (!(idx >> sysIndex) || sysIndex != l.Index) return;
  std::error_code ec;
  if (std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec)) l.Wireless = true;
  std::ifstream uevent(dir / "uevent");
  for (std::string line; std::getline(uevent, line);) {
    if (line == "DEVTYPE=wlan") l.Wireless = true;
    if (line == "DEVTYPE=wwan") l.Cellular = true;
  }
}

// ----- addresses

Prefix unmapped(const Addr& a, int bits) {
  if (a.Is6() && bits >= 96) {
    const auto& b = a.As16();
    const bool mapped =
        std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xFF && b[11] == 0xFF;
    if (mapped) return Prefix(Addr::V4(b[12], b[13], b[14], b[15]), bits - 96);
  }
  return Prefix(a, bits);
}

void parseAddr(Bytes payload, std::vector<Link>& links, const std::map<int, size_t>& byIndex) {
  ifaddrmsg ifa{};
  if (!readAs(payload, ifa)) return;
  Addr address, local;
  netlink::ForEachAttr(netlink::AttrsAfter(payload, sizeof ifa), [&](int type, Bytes v) {
    if (type == IFA_ADDRESS) address = addrOf(v);
    if (type == IFA_LOCAL) local = addrOf(v);
  });
  // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL our own address.
  const Addr a = local.IsValid() ? local : address;
  const Prefix p = unmapped(a, ifa.ifa_prefixlen);
  auto it = byIndex.find(static_cast<int>(ifa.ifa_index));
  if (!p.IsValid() || it == byIndex.end()) return;
  links[it->second].Addrs.push_back(p);
}

// ----- routes

void parseRoute(Bytes payload, std::vector<Route>& out) {
  rtmsg rtm{};
  if (!readAs(payload, rtm)) return;
  if (rtm.rtm_flags & RTM_F_CLONED) return;
  Route r;
  r.Table = rtm.rtm_table;
  r.Type = rtm.rtm_type;
  r.Protocol = rtm.rtm_protocol;
  r.Scope = rtm.rtm_scope;
  Addr dst;
  Bytes multipath;
  const auto viaAddr = [](Bytes v) {
    // struct rtvia: a two-byte family, then the address.
    return v.size() > 2 ? addrOf(v.subspan(2)) : Addr();
  };
  netlink::ForEachAttr(netlink::AttrsAfter(payload, sizeof rtm), [&](int type, Bytes v) {
    switch (type) {
      case RTA_DST:
        dst = addrOf(v);
        break;
      case RTA_GATEWAY:
        r.Gateway = addrOf(v);
        break;
      case RTA_VIA:
        r.Gateway = viaAddr(v);
        break;
      case RTA_PREFSRC:
        r.PrefSrc = addrOf(v);
        break;
      case RTA_OIF:
        r.OutIndex = static_cast<int>(u32(v));
        break;
      case RTA_PRIORITY:
        r.Metric = static_cast<int>(u32(v));
        break;
      case RTA_TABLE:
        r.Table = static_cast<int>(u32(v));
        break;
      case RTA_MULTIPATH:
        multipath = v;
        break;
      default:
        break;
    }
  });
  if (!dst.IsValid()) {
    if (rtm.rtm_family == AF_INET) dst = Addr::V4(0, 0, 0, 0);
    if (rtm.rtm_family == AF_INET6) dst = Addr::V6({});
  }
  r.Dst = Prefix(dst, rtm.rtm_dst_len);
  if (!r.Dst.IsValid()) return;
  if (multipath.empty()) {
    out.push_back(r);
    return;
  }
  // One entry per next hop: struct rtnexthop, then its own attributes.
  size_t off = 0;
  while (off + sizeof(rtnexthop) <= multipath.size()) {
    rtnexthop nh{};
    std::memcpy(&nh, multipath.data() + off, sizeof nh);
    if (nh.rtnh_len < sizeof(rtnexthop) || off + nh.rtnh_len > multipath.size()) break;
    Route hop = r;
    hop.OutIndex = nh.rtnh_ifindex;
    hop.Gateway = Addr();
    netlink::ForEachAttr(
        multipath.subspan(off + align4(sizeof nh), nh.rtnh_len - std::min<size_t>(nh.rtnh_len, align4(sizeof nh))),
        [&](int type, Bytes v) {
          if (type == RTA_GATEWAY) hop.Gateway = addrOf(v);
          if (type == RTA_VIA) hop.Gateway = viaAddr(v);
        });
    out.push_back(hop);
    off += align4(nh.rtnh_len);
  }
}

Result<std::vector<Link>> readLinks(netlink::Socket& s, Duration limit) {
  std::vector<Link> links;
  netlink::Message req(RTM_GETLINK, 0);
  req.Body(ifinfomsg{.ifi_family = AF_UNSPEC});
  auto got = s.Dump(req, limit);
  if (!got) return Fail(Wrap(got.error(), "netguard: список интерфейсов"));
  for (const netlink::Reply& r : *got)
    if (r.Type == RTM_NEWLINK) parseLink(r.Payload, links);
  for (Link& l : links) classifyHardware(l);

  std::map<int, size_t> byIndex;
  for (size_t i = 0; i < links.size(); i++) byIndex[links[i].Index] = i;
  std::vector<Link> withAddrs = links;
  netlink::Message areq(RTM_GETADDR, 0);
  areq.Body(ifaddrmsg{.ifa_family = AF_UNSPEC});
  auto addrs = s.Dump(areq, limit);
  // Interfaces whose addresses cannot be read are listed without addresses.
  if (!addrs) return links;
  for (const netlink::Reply& r : *addrs)
    if (r.Type == RTM_NEWADDR) parseAddr(r.Payload, withAddrs, byIndex);
  return withAddrs;
}

Result<std::vector<Route>> readRoutes(netlink::Socket& s, int family, Duration limit) {
  std::vector<Route> routes;
  netlink::Message req(RTM_GETROUTE, 0);
  req.Body(rtmsg{.rtm_family = static_cast<unsigned char>(family)});
  auto got = s.Dump(req, limit);
  if (!got) return Fail(Wrap(got.error(), "netguard: таблица маршрутов"));
  for (const netlink::Reply& r : *got)
    if (r.Type == RTM_NEWROUTE) parseRoute(r.Payload, routes);
  return routes;
}

}  // namespace

// The portable records use the kernel's flag values.
static_assert(kFlagUp == IFF_UP && kFlagLoopback == IFF_LOOPBACK && kFlagPointToPoint == IFF_POINTOPOINT &&
              kFlagRunning == IFF_RUNNING);

Result<std::vector<Link>> ReadLinks(Duration limit) {
  auto s = netlink::Socket::Open();
  if (!s) return Fail(s.error());
  return readLinks(*s, limit);
}

Result<std::vector<Route>> ReadRoutes(int family, Duration limit) {
  if (family != AF_INET && family != AF_INET6)
    return Fail(Errorf("netguard: неизвестное семейство адресов {}", family));
  auto s = netlink::Socket::Open();
  if (!s) return Fail(s.error());
  return readRoutes(*s, family, limit);
}

Result<SystemNetwork> ReadSystem(const std::vector<int>& families, Duration limit) {
  for (int family : families)
    if (family != AF_INET && family != AF_INET6)
      return Fail(Errorf("netguard: неизвестное семейство адресов {}", family));
  auto s = netlink::Socket::Open();
  if (!s) return Fail(s.error());
  SystemNetwork out;
  auto links = readLinks(*s, limit);
  if (!links) return Fail(links.error());
  out.Links = std::move(*links);
  for (int family : families) {
    auto routes = readRoutes(*s, family, limit);
    if (!routes) return Fail(routes.error());
    out.Routes.insert(out.Routes.end(), routes->begin(), routes->end());
  }
  return out;
}

Result<std::vector<Iface>> Enumerate() {
  auto links = ReadLinks();
  if (!links) return Fail(links.error());
  return ToIfaces(*links);
}

std::string Current() {
  static NetClassCache cache([] { return ReadSystem({AF_INET}); });
  return cache.Current();
}

}  // namespace ruvo::netguard
