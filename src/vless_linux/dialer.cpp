/*
 * Dial requires a WireGuard-backed device with a TUN, parses the credentials, pins the core's
 * sockets to the IPv4 uplink, filters the direct apps, selects a transport, starts the Engine over
 * a TunPort and wraps it in a Session. The Session's thread runs a Watch over an EngineCore
 * adapter every tick, publishes each verdict as PathBroken, and finishes the session when the
 * engine reports a device failure. finish is the one closing path: its first caller records the
 * error, closes the core and signals Done. ProbeReturn only pins the uplink and runs the return
 * probe.
 */
#include "vless_linux/dialer.h"

#include "core/build_info.h"
#include "packetbridge_linux/tun_port.h"
#include "tunnel_linux/packet.h"
#include "vless/direct_apps.h"
#include "vless/uplink.h"

namespace ruvo::vless {

namespace {

using tunnel::linuxdev::UplinkReporter;
using tunnel::linuxdev::WireGuardBacked;

bool quicBlocked(const Context& ctx) {
  const bool* v = ctx.Value<bool>(manifest::quicBlockedKey);
  // A missing key counts as blocked.
  return v ? *v : true;
}

// The running engine as the watch sees it.
class EngineCore final : public WatchCore {
 public:
  // Forwards every call unchanged, so the Watch can be driven by a test core instead.
  explicit EngineCore(Engine& e) : e_(e) {}
  Result<Duration> Probe(Duration t) override { return e_.Probe(t); }
  Status ProbeLarge(Duration t) override { return e_.ProbeLarge(t); }
  Status Renew() override { return e_.Renew(); }
  int StalledTCP(Duration t) override { return e_.StalledTCP(t); }
  Counts Stats() override {
    const auto s = e_.Stats();
    return {s.up, s.down};
  }

 private:
  Engine& e_;
};

}  // namespace

Session::Session(std::shared_ptr<Engine> core, Time since) : core_(std::move(core)), since_(since) {}

// Close joins the watch thread, which holds a raw pointer to this object.
Session::~Session() {
  Close();
}

std::optional<Error> Session::Err() {
  std::lock_guard lk(mu_);
  return err_;
}

std::optional<Error> Session::PathBroken() {
  std::lock_guard lk(mu_);
  return broken_;
}

Result<tunnel::Stats> Session::Stats() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(tunnel::ErrClosed);
  }
  const auto c = core_->Stats();
  return tunnel::Stats{.BytesUp = c.up, .BytesDown = c.down, .Since = since_};
}

// Only the first call has effect: a later Close after a device failure keeps the device error. The
// core closes outside the lock.
void Session::finish(std::optional<Error> err) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    err_ = std::move(err);
  }
  core_->Close();
  done_.Close();
}

Status Session::Close() {
  stop_.Close();
  // The core closes first, so that a probe the watch is running fails at once instead of
  // holding this call for its time limit.
  finish(std::nullopt);
  std::lock_guard lk(joinMu_);
  // joinMu_ lets only one caller join. When Close runs on the watch thread itself, that thread is
  // not joined, since joining oneself throws.
  if (watch_.joinable() && watch_.get_id() != std::this_thread::get_id()) watch_.join();
  return Ok();
}

void Session::run(Duration every, std::optional<Logger> log) {
  EngineCore core(*core_);
  Watch w(core, std::move(log));
  // The engine's failure queue is polled once per tick, before Step.
  auto failed = core_->Failed();
  for (;;) {
    if (auto err = failed->TryPop()) {
      finish(Wrap(*err, "vless: устройство"));
      return;
    }
    // Both clocks are passed so that Step can tell a sleep from a slow tick.
    const auto verdict = w.Step(SystemClockRef().Now(), std::chrono::steady_clock::now());
    {
      std::lock_guard lk(mu_);
      // Overwritten every tick, so PathBroken clears as soon as Step returns no verdict.
      broken_ = verdict;
    }
    // Closing stop_ in Close ends the wait early and ends the loop.
    if (stop_.WaitFor(every)) return;
  }
}

void Dialer::info(const std::string& msg, std::vector<Attr> attrs) {
  if (Log) Log->Info(msg, std::move(attrs));
}
void Dialer::warn(const std::string& msg, std::vector<Attr> attrs) {
  if (Log) Log->Warn(msg, std::move(attrs));
}

Result<engine::SessionPtr> Dialer::Dial(const Context& ctx, const manifest::RouteEndpoint& ep,
                                        engine::DevicePtr dev) {
  auto* wg = tunnel::Query<WireGuardBacked>(dev);
  if (!wg || !wg->TunDevice()) return Fail(proto::ErrNoWireGuard);
  auto creds = ParseCredentials(ep.rawCreds);
  if (!creds) return Fail(creds.error());

  // Pinned only when SetUplink succeeded with a nonzero interface index.
  bool pinned = false;
  if (auto* up = tunnel::Query<UplinkReporter>(dev)) {
    const std::uint32_t idx = up->Uplink4();
    if (auto st = SetUplink(idx); !st) warn(fmt::format("привязка сокетов ядра к интерфейсу: {}", st.error()));
    else pinned = idx != 0;
  }
  const bool quic = quicBlocked(ctx);

  std::vector<std::string> apps = FindDirectApps ? FindDirectApps() : DirectApps();
  // Direct apps need pinned sockets; without pinning the list is dropped with a warning.
  if (!apps.empty()) {
    if (pinned) {
      info(fmt::format("мимо VPN по программе: {}", apps.size()));
    } else {
      warn("мимо VPN по программе выключено: нет привязки к физическому интерфейсу");
      apps.clear();
    }
  }

  const Duration per = PerAttempt > Duration::zero() ? PerAttempt : kDefaultPerAttempt;
  auto sel = SelectTransport(ctx, *creds, "", quic, apps, per, Options);
  for (const Attempt& a : sel.attempts) info(fmt::format("vless {}: ok={} за {} мс", a.Type, a.OK, a.Ms));
  // A cancelled context reports its own error rather than ErrNoTransportWorked.
  if (!sel.chosen) {
    if (ctx.IsDone()) return Fail(*ctx.Err());
    return Fail(ErrNoTransportWorked);
  }

  auto* tun = wg->TunDevice();
  auto port = packetbridge::NewTunPort(dev, tun);
  if (!port) return Fail(Wrap(port.error(), "vless"));
  auto core = Engine::Start(*creds, "", quic, apps, *port, *sel.chosen, tun->MTU(), Options);
  if (!core) return Fail(Wrap(core.error(), "vless"));

  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Session> s(new Session(*core, SystemClockRef().Now()));
  const Duration every = WatchEvery > Duration::zero() ? WatchEvery : kDefaultWatchEvery;
  // The thread captures a raw pointer; Close, called by the destructor, joins it before the
  // Session is freed.
  s->watch_ = std::thread([raw = s.get(), every, log = Log] { raw->run(every, log); });
  info(fmt::format("vless поднят: {}, ядро {}", sel.chosen->Type, build::kAppVersion));
  return engine::SessionPtr(s);
}

Status Dialer::ProbeReturn(const Context& ctx, const manifest::RouteEndpoint& ep, engine::DevicePtr dev) {
  auto creds = ParseCredentials(ep.rawCreds);
  if (!creds) return Fail(creds.error());
  auto* up = tunnel::Query<UplinkReporter>(dev);
  const std::uint32_t idx = up ? up->Uplink4() : 0;
  // The return probe needs a real uplink to pin to; index 0 means none.
  if (idx == 0) return Fail(ErrNoUplinkForReturn);
  if (auto st = SetUplink(idx); !st) return Fail(Wrap(st.error(), "vless: привязка к интерфейсу"));
  return vless::ProbeReturn(ctx, *creds, "", true, {}, kReturnBudget, Options);
}

}  // namespace ruvo::vless
