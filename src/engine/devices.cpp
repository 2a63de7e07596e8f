#include "engine/devices.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "engine/choose.h"
#include "engine/errors.h"

namespace ruvo::engine {

namespace {
bool linkLocal4(const Addr& a) {
  auto b = a.As4();
  return b[0] == 169 && b[1] == 254;
}

bool sameIP(const Prefix& a, const Prefix& b) { return a.IsValid() && b.IsValid() && a.addr() == b.addr(); }

bool carries(const netguard::Iface& ifc, const Prefix& own) {
  return std::any_of(ifc.Addrs.begin(), ifc.Addrs.end(), [&](const Prefix& p) { return sameIP(p, own); });
}

std::uint16_t portOrAny(std::int64_t port) { return port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0; }

// What the dialers send to a node endpoint: AmneziaWG datagrams to its UDP port; VLESS
// over TCP to each transport's port ("tcp-reality" the endpoint's port, "ws-tls" 443)
// or, over KCP, UDP to a port the credentials do not name. An endpoint whose
// credentials do not say is permitted for every protocol, as are its addresses when
// nothing else is known.
std::vector<tunnel::Permit> endpointPermits(const manifest::RouteEndpoint& ep, const std::vector<Prefix>& addrs) {
  using tunnel::Transport;
  std::vector<std::pair<Transport, std::uint16_t>> uses;
  if (ep.protocol == kProtoAWG) {
    if (auto c = ep.Awg()) uses.push_back({Transport::UDP, portOrAny(c->port)});
  } else if (ep.protocol == kProtoVLESS) {
    if (auto c = ep.Vless()) {
      if (c->transports.empty()) uses.push_back({Transport::TCP, portOrAny(c->port)});
      for (const auto& t : c->transports) {
        if (t.type == "tcp-reality")
          uses.push_back({Transport::TCP, portOrAny(c->port)});
        else if (t.type == "ws-tls")
          uses.push_back({Transport::TCP, 443});
        else if (t.type == "kcp")
          uses.push_back({Transport::UDP, 0});
      }
    }
  }
  std::vector<tunnel::Permit> out;
  for (const Prefix& a : addrs) {
    if (uses.empty()) out.emplace_back(a);
    for (const auto& [proto, port] : uses) {
      tunnel::Permit p(a, proto, port);
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
  }
  return out;
}

}  // namespace

Devices::Devices(const Ports& ports, NetworkAnalysis& analysis, Publisher& pub, GuardControl& guard, Logger log,
                 Spawn spawn, std::function<bool()> allowLan)
    : ports_(ports),
      analysis_(analysis),
      pub_(pub),
      guard_(guard),
      log_(std::move(log)),
      spawn_(std::move(spawn)),
      allowLan_(std::move(allowLan)) {}

std::vector<netguard::Iface> Devices::interfacesOrEmpty() {
  auto r = ports_.Interfaces();
  return r ? *r : std::vector<netguard::Iface>{};
}

std::string Devices::PhysicalFingerprint() {
  auto ifaces = ports_.Interfaces();
  if (!ifaces) return "";
  std::vector<std::string> entries;
  for (const auto& ifc : *ifaces) {
    if (!ifc.Up || ifc.Loopback || analysis_.LooksLikeForeignTunnel(ifc)) continue;
    for (const auto& p : ifc.Addrs)
      if (p.IsValid() && p.addr().Is4() && !linkLocal4(p.addr())) entries.push_back(ifc.Name + "=" + p.String());
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ",";
    out += e;
  }
  return out;
}

std::optional<std::set<int>> Devices::InterfaceIndexes() {
  auto ifaces = ports_.Interfaces();
  if (!ifaces) return std::nullopt;
  std::set<int> out;
  for (const auto& ifc : *ifaces) out.insert(ifc.Index);
  return out;
}

std::vector<netguard::TunnelIdentity> Devices::LeftoverIdentities() {
  if (!ports_.Leftover) return {};
  netguard::TunnelIdentity id = ports_.Leftover->Load();
  if (id.InterfaceName.empty()) return {};
  return {id};
}

void Devices::RememberLeftover(const std::string& assignment, const DevicePtr& dev) {
  if (!ports_.Leftover || !dev) return;
  const auto id = dev->Identity();
  ports_.Leftover->Remember(assignment, id.InterfaceName, id.Addresses.empty() ? "" : id.Addresses.front().String());
}

Devices::ConflictCheck Devices::CheckConflicts(const std::optional<netguard::TunnelIdentity>& own,
                                               const std::vector<netguard::TunnelIdentity>& ours,
                                               const manifest::RouteEndpoint& ep,
                                               const manifest::ConnectionPolicy& policy) {
  DetectInput in;
  if (auto ifaces = ports_.Interfaces())
    in.Interfaces = std::move(*ifaces);
  else
    log_.Warn("не удалось прочитать интерфейсы", {Attr::Err(ifaces.error())});
  in.TunnelNetwork = ep.TunnelPrefix();
  in.OwnAddress = ownAddress(ep);
  in.Own = own;
  in.Leftovers = ours;
  for (auto& l : LeftoverIdentities()) in.Leftovers.push_back(std::move(l));
  in.Baseline = baseline_;
  in.AllowLan = (policy.allowLanAccess && !*policy.allowLanAccess) ? false : allowLan_();
  ConflictCheck out;
  out.report = analysis_.Detect(in);
  for (const auto& c : out.report.Conflicts)
    if (c.Fatal) {
      out.blocking = c;
      break;
    }
  return out;
}

std::vector<Prefix> Devices::endpointExcludes(const Context& ctx, const manifest::RouteEndpoint& ep) {
  const std::string host = TrimSpace(endpointHost(ep));
  if (host.empty()) return {};
  std::vector<Addr> addrs;
  if (auto a = ParseAddr(host)) {
    addrs.push_back(a->Unmap());
  } else if (ports_.LookupIPv4) {
    auto [lctx, cancel] = WithTimeout(ctx, 3s, *ports_.Clock);
    auto r = ports_.LookupIPv4(lctx, host);
    cancel();
    if (r)
      for (const Addr& x : *r) addrs.push_back(x.Unmap());
  }
  std::vector<Prefix> out;
  for (const Addr& a : addrs) {
    if (!a.Is4()) continue;
    Prefix p(a, 32);
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

Result<DevicePtr> Devices::Open(const Context& ctx, const manifest::RouteEndpoint& ep, const EnvelopePtr& env,
                               const manifest::ConnectionPolicy& policy, const DetectResult& report) {
  const std::vector<Prefix> entry = ports_.EntryPrefixes ? ports_.EntryPrefixes() : std::vector<Prefix>{};
  const std::vector<Prefix> epx = endpointExcludes(ctx, ep);
  std::vector<Prefix> excludes = report.Excludes;
  excludes.insert(excludes.end(), entry.begin(), entry.end());
  excludes.insert(excludes.end(), epx.begin(), epx.end());

  // Addresses that must keep working whatever the split-tunnel list says.
  std::vector<Addr> protectedAddrs = ports_.EntryAddrs ? ports_.EntryAddrs() : std::vector<Addr>{};
  auto addHost = [&](const manifest::RouteEndpoint& e) {
    if (auto a = ParseAddr(TrimSpace(endpointHost(e)))) protectedAddrs.push_back(a->Unmap());
    if (e.protocol == kProtoAWG)
      for (const Addr& d : endpointDNS(e)) protectedAddrs.push_back(d);
  };
  addHost(ep);
  if (env) {
    addHost(env->manifest.primary);
    for (const auto& alt : env->manifest.alternatives) addHost(alt);
  }
  for (const Prefix& p : excludes)
    if (p.IsSingleIP()) protectedAddrs.push_back(p.addr());
  const manifest::SplitTunnelResult split =
      manifest::SplitTunnelPrefixes(protectedAddrs, excludes, policy.splitTunnel);
  if (split.version != 0 || !split.prefixes.empty() || split.skipped != 0)
    log_.Info("сайты без VPN", {{"version", split.version}, {"applied", split.prefixes.size()}, {"dropped", split.skipped}});
  excludes.insert(excludes.end(), split.prefixes.begin(), split.prefixes.end());
  // Under the kill switch the API doors are open for TCP to the ports the API is
  // dialled on, the node endpoint for what the dialer sends there, the split-tunnel
  // ranges for everything.
  std::vector<tunnel::Permit> permits;
  const std::vector<int> entryPorts = ports_.EntryPorts ? ports_.EntryPorts() : std::vector<int>{};
  for (const Prefix& p : entry) {
    bool narrowed = false;
    for (int port : entryPorts)
      if (const std::uint16_t pp = portOrAny(port); pp != 0) {
        permits.emplace_back(p, tunnel::Transport::TCP, pp);
        narrowed = true;
      }
    if (!narrowed) permits.emplace_back(p);
  }
  for (const tunnel::Permit& p : endpointPermits(ep, epx)) permits.push_back(p);
  permits.insert(permits.end(), split.prefixes.begin(), split.prefixes.end());

  waitForCloses(ctx);
  tunnel::Config cfg;
  cfg.NameHint = "ruvo0";
  if (Prefix own = ownAddress(ep); own.IsValid()) cfg.Addresses.push_back(own);
  cfg.MTU = mtuFor(ep);
  cfg.DNS = endpointDNS(ep);
  cfg.ExcludeRoutes = std::move(excludes);

  auto dev = openWithTimeout(ctx, 45s, cfg);
  if (!dev) return dev;

  guard_.EngageForDevice((*dev)->Identity().InterfaceIndex, permits);
  if (auto* w = tunnel::Query<tunnel::SetupWarner>(*dev))
    for (const auto& warn : w->SetupWarnings()) log_.Warn("настройка адаптера не полная, продолжаем", {{"warn", warn}});
  return dev;
}

Result<DevicePtr> Devices::openWithTimeout(const Context& ctx, Duration timeout, const tunnel::Config& cfg) {
  struct Shared {
    std::mutex mu;
    bool abandoned = false;
    std::optional<Result<DevicePtr>> result;
    Signal done;
  };
  auto sh = std::make_shared<Shared>();
  auto [octx, ocancel] = WithTimeout(ctx, timeout, *ports_.Clock);
  auto opener = ports_.Opener;
  const bool started = spawn_([opener, octx, cfg, sh] {
    auto r = opener->Open(octx, cfg);
    std::unique_lock lk(sh->mu);
    if (sh->abandoned) {
      lk.unlock();
      if (r && *r) (void)(*r)->Close();  // nobody waits for it any more
      return;
    }
    sh->result = std::move(r);
    lk.unlock();
    sh->done.Close();
  });
  if (!started) return ruvo::Fail(ctx.Err() ? *ctx.Err() : ErrCanceled);  // shut down meanwhile
  WaitAny({sh->done, octx.Done()});
  std::optional<Result<DevicePtr>> r;
  {
    std::lock_guard lk(sh->mu);
    if (sh->result)
      r = std::move(sh->result);
    else
      sh->abandoned = true;
  }
  const bool expired = octx.IsDone() && !ctx.IsDone();
  ocancel();
  if (r) {
    if (!*r && expired) return ruvo::Fail(ErrAdapterTimeout);
    return std::move(*r);
  }
  if (ctx.IsDone()) return ruvo::Fail(*ctx.Err());
  return ruvo::Fail(ErrAdapterTimeout);
}

void Devices::waitForCloses(const Context& ctx) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!closing_.WaitFor(20ms)) {
    if (ctx.IsDone()) return;  // the opening below reports the cancellation
    if (std::chrono::steady_clock::now() >= until) {
      log_.Warn("прежний туннель ещё закрывается — открываем новый");
      return;
    }
  }
}

void Devices::Close(const DevicePtr& dev) {
  if (!dev) return;
  closing_.Add(1);
  struct Done {
    WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{closing_};
  {
    std::lock_guard lk(liveMu_);
    if (live_ == dev) live_.reset();
  }
  if (!tunnel::Query<tunnel::SystemOwned>(dev)) {
    const auto id = dev->Identity();
    if (auto st = tunnel::GuardForeign(id, baseline_, interfacesOrEmpty()); !st) {
      log_.Error("отказ закрывать интерфейс: он не наш", {Attr::Err(st.error()), {"index", id.InterfaceIndex}});
      return;
    }
  }
  if (auto st = dev->Close(); !st) log_.Warn("закрытие туннеля", {Attr::Err(st.error())});
  pub_.edit([](engine::Snapshot& s) {
    s.InterfaceName.clear();
    s.InterfaceIndex = 0;
  });
}

void Devices::Forget(const DevicePtr& dev) {
  std::lock_guard lk(liveMu_);
  if (live_ == dev) live_.reset();
}

void Devices::Attach(const DevicePtr& dev) {
  std::lock_guard lk(liveMu_);
  live_ = dev;
}

void Devices::DropLive() {
  DevicePtr d;
  {
    std::lock_guard lk(liveMu_);
    d.swap(live_);
  }
  if (!d) return;
  if (!spawn_([this, d] { Close(d); })) Close(d);  // shutting down: close it here
}

DNSState Devices::DNSInTunnel() {
  DevicePtr d;
  {
    std::lock_guard lk(liveMu_);
    d = live_;
  }
  if (!d) return {false, "туннель не поднят"};
  if (auto* r = tunnel::Query<tunnel::DNSReporter>(d))
    if (std::optional<Error> err = r->DNSApplied()) return {false, err->Message()};
  return {true, ""};
}

std::vector<netguard::TunnelIdentity> Devices::NoteAppearedOurs(std::vector<netguard::TunnelIdentity> ours,
                                                              const std::optional<std::set<int>>& before,
                                                              const manifest::RouteEndpoint& ep) {
  const Prefix own = ownAddress(ep);
  if (!own.IsValid() || !before) return ours;
  auto ifaces = ports_.Interfaces();
  if (!ifaces) return ours;
  for (const auto& ifc : *ifaces) {
    if (before->contains(ifc.Index) || baseline_.IsForeign(ifc) || !carries(ifc, own)) continue;
    const bool listed = std::any_of(ours.begin(), ours.end(), [&](const netguard::TunnelIdentity& id) {
      return id.InterfaceName == ifc.Name &&
             std::any_of(id.Addresses.begin(), id.Addresses.end(), [&](const Prefix& p) { return sameIP(p, own); });
    });
    if (listed) continue;
    ours.push_back(netguard::TunnelIdentity{.InterfaceName = ifc.Name, .Addresses = {own}});
    log_.Info("после неудачной попытки остался наш туннель — на повторе он не чужой", {{"iface", ifc.Name}});
  }
  return ours;
}

std::optional<Devices::ForeignVPN> Devices::ForeignVPNs(const DevicePtr& dev, const manifest::RouteEndpoint& ep) {
  auto ifaces = ports_.Interfaces();
  if (!ifaces) return std::nullopt;
  const Prefix own = ownAddress(ep);
  std::vector<netguard::Iface> rest;
  for (const auto& ifc : *ifaces)
    if (!(own.IsValid() && carries(ifc, own))) rest.push_back(ifc);
  std::vector<netguard::TunnelIdentity> ours = LeftoverIdentities();
  if (dev) ours.push_back(dev->Identity());
  ForeignVPN out{.conflicts = analysis_.ForeignTunnels(rest, ours)};
  if (out.conflicts.empty()) return std::nullopt;
  out.name = analysis_.ForeignVPNName(out.conflicts);
  return out;
}

void Devices::SweepLeftoverBypass() {
  if (guard_.KillSwitchOnly() || !ports_.SweepBypass) return;
  auto r = ports_.SweepBypass();
  if (!r)
    log_.Warn("остаточные обходы не сняты", {Attr::Err(r.error())});
  else if (*r > 0)
    log_.Info("сняты остаточные обходы", {{"count", *r}});
}

void Devices::LogBypass(const DevicePtr& dev) {
  auto* rep = tunnel::Query<tunnel::BypassReporter>(dev);
  if (!rep) return;
  const tunnel::BypassStats b = rep->BypassStats();
  std::vector<Attr> attrs{{"added", b.Added},
                          {"covered", b.Covered},
                          {"failed", b.Failed},
                          {"swept", b.Swept},
                          {"noUplink", b.NoUplink}};
  if (b.Err) attrs.push_back(Attr::Err(*b.Err));
  log_.Info("маршруты мимо туннеля", std::move(attrs));
}

void Devices::LogOSTunnel(const std::string& event, const DevicePtr& dev) {
  std::vector<Attr> attrs{{"event", event}, {"opener", ports_.Opener->Kind()}};
  if (auto* os = tunnel::Query<tunnel::OSStater>(ports_.Opener)) attrs.emplace_back("os", os->OSState());
  auto ifaces = ports_.Interfaces();
  if (!ifaces) {
    attrs.emplace_back("ifaces", ifaces.error().Message());
    log_.Info("состояние туннеля ОС", std::move(attrs));
    return;
  }
  std::string ours = "нет";
  if (dev) {
    const auto id = dev->Identity();
    const netguard::Iface* hit = nullptr;
    for (const auto& ifc : *ifaces) {
      const bool match = id.InterfaceIndex > 0 ? ifc.Index == id.InterfaceIndex
                                               : (ifc.Name == "ruvo0" || ifc.Name == id.InterfaceName);
      if (match) {
        hit = &ifc;
        break;
      }
    }
    ours = hit ? fmt::format("{} up={} addrs={}", hit->Name, hit->Up, hit->Addrs.size())
               : fmt::format("нет в системе (был {} #{})", id.InterfaceName, id.InterfaceIndex);
  }
  std::string foreign, net;
  for (const auto& ifc : *ifaces) {
    const bool tun = analysis_.LooksLikeForeignTunnel(ifc);
    if (tun && ifc.Name != "ruvo0") foreign += (foreign.empty() ? "" : ",") + ifc.Name;
    if (!tun && ifc.Up && !ifc.Loopback &&
        std::any_of(ifc.Addrs.begin(), ifc.Addrs.end(),
                    [](const Prefix& p) { return p.addr().Is4() && !linkLocal4(p.addr()); }))
      net += (net.empty() ? "" : ",") + ifc.Name;
  }
  attrs.emplace_back("ours", ours);
  attrs.emplace_back("foreign", foreign);
  attrs.emplace_back("net", net);
  log_.Info("состояние туннеля ОС", std::move(attrs));
}

}  // namespace ruvo::engine
