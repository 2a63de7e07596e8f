// clang-format off
#include <net/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
// clang-format on
#include "tunnel_linux/device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "core/text.h"
#include "netlink_linux/socket.h"

namespace ruvo::tunnel::linuxdev {

namespace {

using netlink::Message;
using netlink::Socket;

// How long a write may wait for room in the device's queue.
constexpr auto kWriteWait = std::chrono::seconds(1);
// The virtio-net header in front of every packet on the descriptor (IFF_VNET_HDR).
constexpr size_t kVnetHdrSize = 10;

// A failure to create the interface: lack of rights is ErrNeedPrivileges.
Error createError(const Error& err) {
  // Lack of rights is recognised by errno, so callers can test for ErrNeedPrivileges; any other
  // error is wrapped with its own message.
  const int code = ErrnoOf(err);
  if (code == EPERM || code == EACCES) return Wrapf(ErrNeedPrivileges, "{}: {}", ErrNeedPrivileges, err);
  return Wrapf(err, "создание адаптера TUN: {}", err);
}

// The request limit, shortened to what is left of the context.
Duration limitFor(const Context& ctx, Duration limit) {
  // With a context deadline, the limit is the remaining time held between 1 ms and limit. With 300
  // ms left and a 5 s limit, the request gets 300 ms. With the deadline already past, it still
  // gets 1 ms rather than zero.
  if (auto left = ctx.Remaining(SystemClockRef()))
    return std::clamp<Duration>(*left, std::chrono::milliseconds(1), limit);
  return limit;
}

// Opens a fresh netlink socket for each request and sends one RTM_NEWLINK message that fill
// completes; the socket goes away when the function returns. A failed open or a failed Request is
// returned as the status.
Status linkRequest(Duration limit, const std::function<void(Message&)>& fill) {
  auto sock = Socket::Open();
  if (!sock) return Fail(sock.error());
  Message m(RTM_NEWLINK, 0);
  fill(m);
  auto r = sock->Request(m, limit);
  if (!r) return Fail(r.error());
  return Ok();
}

// Sets the link's MTU as an IFLA_MTU attribute on the interface with this index.
Status setMTU(std::uint32_t index, int mtu, Duration limit) {
  return linkRequest(limit, [&](Message& m) {
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = static_cast<int>(index);
    m.Body(ifi);
    m.AttrU32(IFLA_MTU, static_cast<std::uint32_t>(mtu));
  });
}

Status setUp(std::uint32_t index, Duration limit) {
  return linkRequest(limit, [&](Message& m) {
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = static_cast<int>(index);
    // ifi_change masks which flag bits the kernel applies, so only IFF_UP changes and the link's
    // other flags stay as they are.
    ifi.ifi_flags = IFF_UP;
    ifi.ifi_change = IFF_UP;
    m.Body(ifi);
  });
}

Status addAddress(std::uint32_t index, const Prefix& p, Duration limit) {
  auto sock = Socket::Open();
  if (!sock) return Fail(sock.error());
  // NLM_F_REPLACE lets an address already present on the interface be replaced instead of the
  // request failing.
  Message m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  ifaddrmsg ifa{};
  ifa.ifa_family = p.addr().Is4() ? AF_INET : AF_INET6;
  ifa.ifa_prefixlen = static_cast<unsigned char>(p.Bits());
  // No duplicate detection: the address is ours alone on a point-to-point tunnel.
  ifa.ifa_flags = p.addr().Is6() ? IFA_F_NODAD : 0;
  ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  ifa.ifa_index = index;
  m.Body(ifa);
  // IFA_LOCAL and IFA_ADDRESS get the same raw 4 or 16 address bytes.
  const size_t len = p.addr().Is4() ? 4 : 16;
  m.Attr(IFA_LOCAL, p.addr().Bytes(), len);
  m.Attr(IFA_ADDRESS, p.addr().Bytes(), len);
  auto r = sock->Request(m, limit);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The devices an opener has open, so that sweeps leave their routes and DNS alone.

struct LinuxOpener::Registry {
  std::mutex mu;
  // Weak pointers, so the registry never keeps a device alive; a destroyed device simply stops
  // appearing in live().
  std::vector<std::weak_ptr<LinuxDevice>> devices;

  void add(const std::shared_ptr<LinuxDevice>& d) {
    std::lock_guard lk(mu);
    // Expired entries are pruned only here, when a device is added.
    std::erase_if(devices, [](const auto& w) { return w.expired(); });
    devices.push_back(d);
  }
  std::vector<std::shared_ptr<LinuxDevice>> live() {
    std::lock_guard lk(mu);
    std::vector<std::shared_ptr<LinuxDevice>> out;
    for (const auto& w : devices)
      if (auto d = w.lock()) out.push_back(std::move(d));
    return out;
  }
  // A predicate that claims the bypass rows open devices hold right now.
  HeldRows held() {
    std::vector<RouteRow> rows;
    for (const auto& d : live()) {
      auto h = d->heldRows();
      rows.insert(rows.end(), h.begin(), h.end());
    }
    // The rows are copied now, so rows a device gains later are not in the predicate. A row
    // matches only when prefix, interface index, next hop and metric all agree.
    return [rows = std::move(rows)](const RouteRow& r) {
      return std::any_of(rows.begin(), rows.end(), [&](const RouteRow& h) {
        return h.Prefix == r.Prefix && h.IfIndex == r.IfIndex && h.NextHop == r.NextHop && h.Metric == r.Metric;
      });
    };
  }
  // True as soon as any live device has asked its DNS backend, even if that request failed.
  bool dnsHeld() {
    for (const auto& d : live())
      if (d->holdsDNS()) return true;
    return false;
  }
};

// ---------------------------------------------------------------------------------------
// Opener.

LinuxOpener::LinuxOpener(OpenerOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.TimeSource ? *opts_.TimeSource : SystemClockRef()),
      reg_(std::make_shared<Registry>()) {}

std::string LinuxOpener::Kind() const { return "tun"; }

// The override wins. Otherwise ChooseDNS decides anew on each call, so devices of one opener can
// get different backends.
std::shared_ptr<DNSConfigurator> LinuxOpener::dnsFor() const {
  if (opts_.DNSBackendOverride) return opts_.DNSBackendOverride;
  return ChooseDNS(opts_.DNS);
}

Result<std::shared_ptr<Device>> LinuxOpener::Open(const Context& ctx, const Config& cfg) {
  if (auto st = cfg.Validate(); !st) return Fail(st.error());
  // An empty NameHint falls back to kDefaultName before the name is validated.
  const std::string name = cfg.NameHint.empty() ? std::string(kDefaultName) : cfg.NameHint;
  if (!ValidInterfaceName(name)) return Fail(Errorf("tunnel: недопустимое имя интерфейса {}", Quote(name)));
  if (auto err = ctx.Err()) return Fail(*err);

  // Asked before the interface exists, so the answer is the physical uplink.
  const std::uint32_t uplink = FindUplink4(opts_.UplinkProbe, limitFor(ctx, opts_.RequestLimit));

  // O_NONBLOCK makes reads and writes return EAGAIN instead of blocking; ReadPacket and
  // WritePacket then poll the data descriptor and the wake-up eventfd together.
  UniqueFd fd(::open(opts_.DevicePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(createError(SysError("открытие " + opts_.DevicePath, errno)));
  ifreq ifr{};
  // With a virtio-net header on the descriptor, a protocol session can turn on the TUN
  // offloads (large TCP segments cross the boundary once); see PacketDevice::VnetHdr.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL | IFF_VNET_HDR;
  // At most IFNAMSIZ-1 bytes go into the zeroed ifreq, so the name stays NUL-terminated.
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) {
    // errno is saved before SysError and createError run further code that could change it.
    const int e = errno;
    return Fail(createError(SysError("TUNSETIFF " + name, e)));
  }
  ifreq got{};
  // The kernel's name is read back, and that name, not the requested one, goes into the identity
  // and to the DNS backend.
  if (::ioctl(fd.get(), TUNGETIFF, &got) < 0) return Fail(SysError("имя адаптера", errno));
  const std::string actual(got.ifr_name, strnlen(got.ifr_name, IFNAMSIZ));
  const unsigned index = ::if_nametoindex(actual.c_str());
  // if_nametoindex returns 0 when no interface has that name.
  if (index == 0) {
    const Error e = SysError("if_nametoindex", errno);
    return Fail(Wrapf(e, "индекс адаптера {}: {}", actual, e));
  }
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return Fail(SysError("eventfd", errno));

  TunnelIdentity id{.InterfaceIndex = static_cast<int>(index),
                    .InterfaceName = actual,
                    .Addresses = cfg.Addresses,
                    .PlatformHandle = std::string(kPlatformHandle)};
  // The device takes ownership of both descriptors. On a configuration failure, Close releases
  // them, and with the descriptor the non-persistent interface goes too.
  std::shared_ptr<LinuxDevice> dev(new LinuxDevice(reg_, std::move(fd), std::move(wake), std::move(id), clock_.Now(),
                                                   uplink, cfg.MTUOrDefault(), dnsFor(), opts_.RequestLimit));
  if (auto st = dev->configure(ctx, cfg); !st) {
    (void)dev->Close();
    return Fail(st.error());
  }
  // Registered only after configure succeeds, so a half-made device is never consulted by sweeps.
  reg_->add(dev);
  return std::shared_ptr<Device>(dev);
}

Status LinuxOpener::ReapOurs(const Context& ctx, const std::string&, const std::string&) {
  if (auto err = ctx.Err()) return Fail(*err);
  NetlinkRouteTable table(limitFor(ctx, opts_.RequestLimit));
  // The held predicate keeps the bypass rows of devices this opener still has open out of the
  // sweep.
  SweepResult sw = sweepBypass(table, reg_->held());
  std::optional<Error> dnsErr;
  // DNS reaping is skipped while any open device has touched DNS, so a live setting is not
  // reverted.
  if (!reg_->dnsHeld()) {
    // A run that died may have rewritten resolv.conf whatever backend is chosen now;
    // systemd-resolved forgets a link's settings when the link goes.
    std::shared_ptr<DNSConfigurator> reaper =
        opts_.DNSBackendOverride ? opts_.DNSBackendOverride : std::make_shared<ResolvConfDNS>(opts_.DNS.ResolvConfPath);
    if (auto st = reaper->ReapLeftover(ctx); !st) dnsErr = Wrapf(st.error(), "возврат DNS: {}", st.error());
  }
  // Both the route sweep and the DNS reap are attempted; the route error is reported ahead of the
  // DNS error.
  if (sw.Err) return Fail(*sw.Err);
  if (dnsErr) return Fail(*dnsErr);
  return Ok();
}

Result<int> LinuxOpener::SweepLeftoverBypass() {
  // No context here, so the table gets the full RequestLimit.
  NetlinkRouteTable table(opts_.RequestLimit);
  SweepResult sw = sweepBypass(table, reg_->held());
  if (sw.Err) return Fail(*sw.Err);
  return sw.Removed;
}

std::shared_ptr<Opener> NewSystemOpener(OpenerOptions opts) { return std::make_shared<LinuxOpener>(std::move(opts)); }

// ---------------------------------------------------------------------------------------
// Device.

LinuxDevice::LinuxDevice(std::shared_ptr<LinuxOpener::Registry> reg, UniqueFd fd, UniqueFd wake, TunnelIdentity id,
                         Time since, std::uint32_t uplink4, int mtu, std::shared_ptr<DNSConfigurator> dns,
                         Duration limit)
    : reg_(std::move(reg)),
      id_(std::move(id)),
      since_(since),
      uplink4_(uplink4),
      mtu_(mtu),
      dns_(std::move(dns)),
      limit_(limit),
      table_(limit),
      fd_(std::move(fd)),
      wake_(std::move(wake)) {}

LinuxDevice::~LinuxDevice() { (void)Close(); }

// The steps run in order: MTU, each address, then bringing the link up. The context is checked
// between steps, and each request's time is cut by limitFor. cfg_ is stored only on success, for
// ApplyRoutes.
Status LinuxDevice::configure(const Context& ctx, const Config& cfg) {
  const auto index = static_cast<std::uint32_t>(id_.InterfaceIndex);
  if (auto st = setMTU(index, cfg.MTUOrDefault(), limitFor(ctx, limit_)); !st)
    return Fail(Wrapf(st.error(), "установка MTU: {}", st.error()));
  for (const Prefix& a : cfg.Addresses) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (auto st = addAddress(index, a, limitFor(ctx, limit_)); !st)
      return Fail(Wrapf(st.error(), "назначение адреса: {}", st.error()));
  }
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto st = setUp(index, limitFor(ctx, limit_)); !st)
    return Fail(Wrapf(st.error(), "подъём интерфейса: {}", st.error()));
  std::lock_guard lk(mu_);
  cfg_ = cfg;
  return Ok();
}

// Copies the configuration and the progress flags under mu_, then makes the slow system changes
// without the lock. After each change it retakes mu_ and checks closed_; if Close ran meanwhile,
// the change just made is undone here, because Close could not have seen it.
Status LinuxDevice::ApplyRoutes() {
  Config cfg;
  bool needDNS = false;
  bool needBypass = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrClosed);
    if (routed_) return Ok();
    cfg = cfg_;
    needDNS = !dnsDone_;
    needBypass = !bypass_;
  }
  const auto index = static_cast<std::uint32_t>(id_.InterfaceIndex);

  // DNS: the IPv4 servers; the tunnel carries IPv4 only.
  std::vector<Addr> servers;
  for (const Addr& a : cfg.DNS)
    if (a.Is4()) servers.push_back(a);
  // With no IPv4 server, DNS is skipped and dnsDone_ stays false, so each later call checks again.
  if (needDNS && !servers.empty()) {
    // Each tool run of the backend has its own time limit.
    auto st = dns_->Apply(Background(), id_.InterfaceName, servers);
    std::optional<Error> failed;
    if (!st) failed = Wrapf(st.error(), "настройка DNS: {}", st.error());
    std::unique_lock lk(mu_);
    // dnsErr_ always reflects the latest attempt and becomes empty again after a success.
    dnsErr_ = failed;
    if (closed_) {
      // Close has run meanwhile and did not know about this setting.
      lk.unlock();
      (void)dns_->Revert(Background(), id_.InterfaceName);
      return Fail(failed ? *failed : ErrClosed);
    }
    // Also after a failure: whatever part of the setting was made is taken back by
    // Close. The next ApplyRoutes tries again.
    dnsTouched_ = true;
    if (failed) return Fail(*failed);
    dnsDone_ = true;
  }
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrClosed);
  }

  // Bypass routes. Their trouble shows in BypassStats, not here. Done once: a later call
  // after a failure further down keeps the rows already held.
  if (needBypass) {
    // The result is kept even when some rows failed. Since bypass_ is then set, later calls do not
    // run applyBypass again.
    BypassSet set = applyBypass(table_, cfg.ExcludeRoutes, uplink4_, index, reg_->held());
    std::unique_lock lk(mu_);
    if (closed_) {
      lk.unlock();
      (void)set.Remove();
      return Fail(ErrClosed);
    }
    bypass_ = std::move(set);
  }

  // Routes into the tunnel.
  std::set<Prefix> excluded;
  for (const Prefix& p : cfg.ExcludeRoutes) excluded.insert(p.Masked());
  std::set<std::string> have;
  {
    std::lock_guard lk(mu_);
    have.insert(routes_.begin(), routes_.end());
  }
  // Invalid and non-IPv4 prefixes are skipped. Each remaining prefix is masked and skipped when
  // excluded or already added by an earlier call, which lets a call after a partial failure add
  // only what is missing.
  for (const Prefix& p : cfg.EffectiveIncludes()) {
    if (!p.IsValid() || !p.addr().Is4()) continue;
    const Prefix m = p.Masked();
    if (excluded.contains(m) || have.contains(m.String())) continue;
    // ErrRouteExists counts as success and the route is still recorded, so Close deletes it.
    auto st = AddTunnelRoute(m, index, limit_);
    // The same route on our own interface is ours whoever added it.
    if (!st && !Is(st.error(), ErrRouteExists))
      return Fail(Wrapf(st.error(), "маршрут {}: {}", p.String(), st.error()));
    std::unique_lock lk(mu_);
    if (closed_) {
      lk.unlock();
      (void)DeleteTunnelRoute(m, index, limit_);
      return Fail(ErrClosed);
    }
    routes_.push_back(m.String());
  }

  std::lock_guard lk(mu_);
  if (closed_) return Fail(ErrClosed);
  // routed_ is set only after every step succeeded; from then on calls return Ok at once.
  routed_ = true;
  return Ok();
}

// The state is taken out and closed_ set under mu_. A second call therefore returns Ok at once,
// and a concurrent ApplyRoutes sees closed_ and undoes its own latest change.
Status LinuxDevice::Close() {
  std::vector<std::string> routes;
  std::optional<BypassSet> bypass;
  bool dnsSet = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
    routes = std::move(routes_);
    routes_.clear();
    bypass = std::move(bypass_);
    bypass_.reset();
    dnsSet = std::exchange(dnsTouched_, false);
    dnsDone_ = false;
  }
  const auto index = static_cast<std::uint32_t>(id_.InterfaceIndex);

  // Routes into the tunnel: only those still on the interface. When the interface is
  // gone, its routes went with it.
  char nameBuf[IF_NAMESIZE] = {};
  // If the index no longer names an interface, its routes went with it and nothing is deleted.
  // Otherwise only routes still on the interface are kept; when the table cannot be read, every
  // recorded route is tried.
  if (!routes.empty() && ::if_indextoname(index, nameBuf) == nullptr) {
    routes.clear();
  } else if (!routes.empty()) {
    if (auto rows = table_.Routes()) {
      std::set<std::string> present;
      for (const RouteRow& r : *rows)
        if (r.IfIndex == index) present.insert(r.Prefix.Masked().String());
      std::erase_if(routes, [&](const std::string& t) { return !present.contains(t); });
    }
  }
  std::optional<Error> routeErr;
  for (const std::string& text : routes) {
    auto p = ParsePrefix(text);
    if (!p) continue;
    auto st = DeleteTunnelRoute(*p, index, limit_);
    // ErrRouteMissing is ignored. Only the first other error is kept, while the remaining routes
    // are still tried.
    if (!st && !Is(st.error(), ErrRouteMissing) && !routeErr)
      routeErr = Wrapf(st.error(), "снятие маршрута {}: {}", text, st.error());
  }

  std::optional<Error> dnsErr;
  if (dnsSet) {
    if (auto st = dns_->Revert(Background(), id_.InterfaceName); !st)
      dnsErr = Wrapf(st.error(), "возврат DNS: {}", st.error());
  }

  std::optional<Error> bypassErr;
  if (bypass)
    if (auto st = bypass->Remove(); !st) bypassErr = st.error();

  // Packet I/O closes last, after routes, DNS and bypass rows are taken back; closing fd_ closes
  // the TUN interface.
  closeIO();

  // Errors are reported in the order routes, DNS, bypass.
  for (const auto& e : {routeErr, dnsErr, bypassErr})
    if (e) return Fail(*e);
  return Ok();
}

Result<tunnel::Stats> LinuxDevice::Stats() {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(ErrClosed);
  // Only Since is filled in; the counters stay zero.
  return tunnel::Stats{.Since = since_};
}

tunnel::BypassStats LinuxDevice::BypassStats() {
  std::lock_guard lk(mu_);
  return bypass_ ? bypass_->Stats() : tunnel::BypassStats{};
}

std::vector<std::string> LinuxDevice::SetupWarnings() {
  std::lock_guard lk(mu_);
  return warnings_;
}

std::optional<Error> LinuxDevice::DNSApplied() {
  std::lock_guard lk(mu_);
  return dnsErr_;
}

std::vector<std::string> LinuxDevice::Routes() const {
  std::lock_guard lk(mu_);
  return routes_;
}

std::vector<RouteRow> LinuxDevice::heldRows() {
  std::lock_guard lk(mu_);
  return bypass_ ? bypass_->Held() : std::vector<RouteRow>{};
}

bool LinuxDevice::holdsDNS() {
  std::lock_guard lk(mu_);
  return dnsTouched_;
}

// ----- packet I/O

bool LinuxDevice::enterIO() {
  std::lock_guard lk(ioMu_);
  // Once closeIO has started, no new reader or writer may enter.
  if (ioClosed_) return false;
  ioActive_++;
  return true;
}

void LinuxDevice::leaveIO() {
  std::lock_guard lk(ioMu_);
  // The last one to leave wakes closeIO, which waits for ioActive_ to reach zero.
  if (--ioActive_ == 0) ioCv_.notify_all();
}

// Sets ioClosed_ so no new I/O starts, signals the eventfd to wake pollers, waits for every active
// call to leave, and only then closes the descriptors, so no I/O call uses fd_ after it has
// closed.
void LinuxDevice::closeIO() {
  std::unique_lock lk(ioMu_);
  if (ioClosed_) return;
  ioClosed_ = true;
  // The wake-up descriptor stays readable from now on, so every waiting reader returns.
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  // The wait releases ioMu_, so leaveIO can take it and decrement the count.
  ioCv_.wait(lk, [&] { return ioActive_ == 0; });
  fd_.reset();
  wake_.reset();
}

int LinuxDevice::Fd() const {
  std::lock_guard lk(ioMu_);
  return fd_.get();
}

Result<size_t> LinuxDevice::ReadPacket(std::span<std::uint8_t> buf, Duration limit) {
  if (!enterIO()) return Fail(ErrClosed);
  // The turn is given back on every return path when turn goes out of scope.
  IOTurn turn{this};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint8_t hdr[kVnetHdrSize];
    iovec iov[2] = {{hdr, sizeof hdr}, {buf.data(), buf.size()}};
    // readv splits each packet: the first 10 bytes, the virtio-net header, go into hdr and are
    // dropped; the rest fills buf. A read of 1510 bytes returns 1500.
    const ssize_t n = ::readv(fd_.get(), iov, 2);
    if (n >= static_cast<ssize_t>(sizeof hdr)) return static_cast<size_t>(n) - sizeof hdr;
    // A read shorter than the header is discarded and the loop reads again.
    if (n >= 0) continue;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SysError("чтение пакета", errno));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Reaching the deadline with nothing read returns 0 bytes, not an error.
    if (left.count() <= 0) return size_t{0};
    pollfd pfd[2] = {{.fd = fd_.get(), .events = POLLIN, .revents = 0},
                     {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
    // Each poll waits at most 60 s; the loop then checks the deadline again.
    const int pr = ::poll(pfd, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (pr < 0 && errno != EINTR) return Fail(SysError("ожидание пакета", errno));
    // A readable eventfd means closeIO has started, so the read ends with ErrClosed.
    if (pr > 0 && (pfd[1].revents & POLLIN)) return Fail(ErrClosed);
  }
}

Status LinuxDevice::WritePacket(std::span<const std::uint8_t> packet) {
  if (!enterIO()) return Fail(ErrClosed);
  IOTurn turn{this};
  const auto deadline = std::chrono::steady_clock::now() + kWriteWait;
  for (;;) {
    // An all-zero header tells the kernel the packet needs no offload handling.
    std::uint8_t hdr[kVnetHdrSize] = {};  // no offload asked: a plain packet
    iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    const ssize_t n = ::writev(fd_.get(), iov, 2);
    if (n >= 0) {
      // The count includes the header: a 1500-byte packet must report 1510 bytes written.
      if (static_cast<size_t>(n) != packet.size() + sizeof hdr)
        return Fail(Error::New("запись пакета: записан не целиком"));
      return Ok();
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SysError("запись пакета", errno));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // After kWriteWait of a full queue, the write fails with EAGAIN as its error number.
    if (left.count() <= 0) return Fail(SysError("запись пакета", EAGAIN));
    pollfd pfd[2] = {{.fd = fd_.get(), .events = POLLOUT, .revents = 0},
                     {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
    const int pr = ::poll(pfd, 2, static_cast<int>(left.count()));
    if (pr < 0 && errno != EINTR) return Fail(SysError("ожидание записи пакета", errno));
    if (pr > 0 && (pfd[1].revents & POLLIN)) return Fail(ErrClosed);
  }
}

}  // namespace ruvo::tunnel::linuxdev
