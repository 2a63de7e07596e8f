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
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <system_error>

#include "netguard_linux/enumerate.h"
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

// An interrupted dump (the tables changed while it ran) is read again this many times.
constexpr int kDumpTries = 3;

using Bytes = std::span<const std::uint8_t>;

Error sysError(std::string_view what, int err) {
  return Errorf("netguard: {}: {}", what, std::error_code(err, std::generic_category()).message());
}

const Error& errInterrupted() {
  static const Error e = Error::New("netguard: таблица изменилась во время чтения");
  return e;
}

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

// Calls fn(type, payload) for each well-formed attribute of a netlink attribute stream;
// a malformed attribute ends the walk.
template <class Fn>
void forEachAttr(Bytes b, Fn&& fn) {
  size_t off = 0;
  while (off + sizeof(rtattr) <= b.size()) {
    rtattr a{};
    std::memcpy(&a, b.data() + off, sizeof a);
    if (a.rta_len < sizeof(rtattr) || off + a.rta_len > b.size()) return;
    fn(static_cast<int>(a.rta_type & NLA_TYPE_MASK), b.subspan(off + sizeof(rtattr), a.rta_len - sizeof(rtattr)));
    off += align4(a.rta_len);
  }
}

// One NETLINK_ROUTE socket: sends dump requests and reads the replies addressed to it.
class RouteSocket {
 public:
  static Result<RouteSocket> Open() {
    RouteSocket s;
    s.fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s.fd_ < 0) return Fail(sysError("открытие сокета netlink", errno));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(s.fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0)
      return Fail(sysError("привязка сокета netlink", errno));
    socklen_t len = sizeof local;
    if (::getsockname(s.fd_, reinterpret_cast<sockaddr*>(&local), &len) < 0)
      return Fail(sysError("адрес сокета netlink", errno));
    s.port_ = local.nl_pid;
    return s;
  }

  RouteSocket(RouteSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_), seq_(o.seq_) {}
  RouteSocket& operator=(RouteSocket&&) = delete;
  ~RouteSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends one dump request with the given header body and hands every reply message's
  // type and payload to onMsg until the dump ends, fails or the time limit passes.
  template <class Body>
  Status Dump(std::uint16_t type, const Body& body, Duration limit,
              const std::function<void(std::uint16_t, Bytes)>& onMsg) {
    for (int attempt = 0;; attempt++) {
      Status st = dumpOnce(type, &body, sizeof body, limit, onMsg);
      if (st || !Is(st.error(), errInterrupted()) || attempt + 1 >= kDumpTries) return st;
    }
  }

 private:
  RouteSocket() = default;

  Status dumpOnce(std::uint16_t type, const void* body, size_t bodyLen, Duration limit,
                  const std::function<void(std::uint16_t, Bytes)>& onMsg);

  int fd_ = -1;
  std::uint32_t port_ = 0;
  std::uint32_t seq_ = 0;
};

Status RouteSocket::dumpOnce(std::uint16_t type, const void* body, size_t bodyLen, Duration limit,
                             const std::function<void(std::uint16_t, Bytes)>& onMsg) {
  const std::uint32_t seq = ++seq_;
  std::vector<std::uint8_t> req(NLMSG_SPACE(bodyLen), 0);
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(bodyLen));
  h.nlmsg_type = type;
  h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  h.nlmsg_seq = seq;
  h.nlmsg_pid = port_;
  std::memcpy(req.data(), &h, sizeof h);
  std::memcpy(req.data() + NLMSG_HDRLEN, body, bodyLen);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t n =
        ::sendto(fd_, req.data(), h.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sysError("запрос netlink", errno));
    if (static_cast<size_t>(n) != h.nlmsg_len) return Fail(Error::New("netguard: запрос netlink отправлен не целиком"));
    break;
  }

  // Collected first and handed out only when the dump completed, so that an interrupted
  // dump leaves nothing behind.
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> msgs;
  bool interrupted = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return Fail(Errorf("netguard: нет ответа netlink за {} мс",
                         std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
    const int pr = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return Fail(sysError("ожидание ответа netlink", errno));
    if (pr == 0) continue;  // the deadline check above reports the time-out

    sockaddr_nl from{};
    iovec iov{.iov_base = buf.data(), .iov_len = buf.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd_, &mh, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return Fail(sysError("чтение ответа netlink", errno));
    if (mh.msg_flags & MSG_TRUNC) return Fail(Error::New("netguard: ответ netlink не поместился в буфер"));
    if (from.nl_pid != 0) continue;  // only the kernel answers dumps

    const Bytes data(buf.data(), static_cast<size_t>(n));
    size_t off = 0;
    while (off + sizeof(nlmsghdr) <= data.size()) {
      nlmsghdr m{};
      std::memcpy(&m, data.data() + off, sizeof m);
      if (m.nlmsg_len < sizeof(nlmsghdr) || off + m.nlmsg_len > data.size())
        return Fail(Error::New("netguard: повреждённый ответ netlink"));
      const Bytes payload = data.subspan(off + NLMSG_HDRLEN, m.nlmsg_len - std::min<size_t>(m.nlmsg_len, NLMSG_HDRLEN));
      off += align4(m.nlmsg_len);
      if (m.nlmsg_seq != seq || m.nlmsg_pid != port_) continue;  // a reply to an earlier request
      if (m.nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      switch (m.nlmsg_type) {
        case NLMSG_NOOP:
          break;
        case NLMSG_OVERRUN:
          return Fail(Error::New("netguard: переполнение при чтении netlink"));
        case NLMSG_ERROR: {
          nlmsgerr e{};
          if (!readAs(payload, e)) return Fail(Error::New("netguard: повреждённый ответ netlink"));
          if (e.error != 0) return Fail(sysError("ответ netlink", -e.error));
          break;  // an acknowledgement
        }
        case NLMSG_DONE: {
          int code = 0;
          if (readAs(payload, code) && code < 0) return Fail(sysError("ответ netlink", -code));
          if (interrupted) return Fail(errInterrupted());
          for (auto& [t, bytes] : msgs) onMsg(t, Bytes(bytes));
          return Ok();
        }
        default:
          msgs.emplace_back(m.nlmsg_type, std::vector<std::uint8_t>(payload.begin(), payload.end()));
      }
    }
  }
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
  forEachAttr(payload.subspan(std::min(payload.size(), align4(sizeof ifi))), [&](int type, Bytes v) {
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
        forEachAttr(v, [&](int itype, Bytes iv) {
          if (itype == IFLA_INFO_KIND) l.Kind = str(iv);
          if (itype == IFLA_INFO_DATA)
            forEachAttr(iv, [&](int dtype, Bytes dv) {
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
  forEachAttr(payload.subspan(std::min(payload.size(), align4(sizeof ifa))), [&](int type, Bytes v) {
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
  forEachAttr(payload.subspan(std::min(payload.size(), align4(sizeof rtm))), [&](int type, Bytes v) {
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
    forEachAttr(
        multipath.subspan(off + align4(sizeof nh), nh.rtnh_len - std::min<size_t>(nh.rtnh_len, align4(sizeof nh))),
        [&](int type, Bytes v) {
          if (type == RTA_GATEWAY) hop.Gateway = addrOf(v);
          if (type == RTA_VIA) hop.Gateway = viaAddr(v);
        });
    out.push_back(hop);
    off += align4(nh.rtnh_len);
  }
}

Result<std::vector<Link>> readLinks(RouteSocket& s, Duration limit) {
  std::vector<Link> links;
  ifinfomsg req{};
  req.ifi_family = AF_UNSPEC;
  auto st = s.Dump(RTM_GETLINK, req, limit, [&](std::uint16_t type, Bytes p) {
    if (type == RTM_NEWLINK) parseLink(p, links);
  });
  if (!st) return Fail(Wrap(st.error(), "netguard: список интерфейсов"));
  for (Link& l : links) classifyHardware(l);

  std::map<int, size_t> byIndex;
  for (size_t i = 0; i < links.size(); i++) byIndex[links[i].Index] = i;
  std::vector<Link> withAddrs = links;
  ifaddrmsg areq{};
  areq.ifa_family = AF_UNSPEC;
  auto ast = s.Dump(RTM_GETADDR, areq, limit, [&](std::uint16_t type, Bytes p) {
    if (type == RTM_NEWADDR) parseAddr(p, withAddrs, byIndex);
  });
  // Interfaces whose addresses cannot be read are listed without addresses.
  if (!ast) return links;
  return withAddrs;
}

Result<std::vector<Route>> readRoutes(RouteSocket& s, int family, Duration limit) {
  std::vector<Route> routes;
  rtmsg req{};
  req.rtm_family = static_cast<unsigned char>(family);
  auto st = s.Dump(RTM_GETROUTE, req, limit, [&](std::uint16_t type, Bytes p) {
    if (type == RTM_NEWROUTE) parseRoute(p, routes);
  });
  if (!st) return Fail(Wrap(st.error(), "netguard: таблица маршрутов"));
  return routes;
}

}  // namespace

// The portable records use the kernel's flag values.
static_assert(kFlagUp == IFF_UP && kFlagLoopback == IFF_LOOPBACK && kFlagPointToPoint == IFF_POINTOPOINT &&
              kFlagRunning == IFF_RUNNING);

Result<std::vector<Link>> ReadLinks(Duration limit) {
  auto s = RouteSocket::Open();
  if (!s) return Fail(s.error());
  return readLinks(*s, limit);
}

Result<std::vector<Route>> ReadRoutes(int family, Duration limit) {
  if (family != AF_INET && family != AF_INET6)
    return Fail(Errorf("netguard: неизвестное семейство адресов {}", family));
  auto s = RouteSocket::Open();
  if (!s) return Fail(s.error());
  return readRoutes(*s, family, limit);
}

Result<SystemNetwork> ReadSystem(const std::vector<int>& families, Duration limit) {
  for (int family : families)
    if (family != AF_INET && family != AF_INET6)
      return Fail(Errorf("netguard: неизвестное семейство адресов {}", family));
  auto s = RouteSocket::Open();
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
