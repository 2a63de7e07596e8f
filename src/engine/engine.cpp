// Construction, settings, Connect with its retry loop, the stop operations, shutdown, and
// the kill switch's engage and release.
#include "engine/engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/timefmt.h"
#include "engine/errors.h"
#include "engine/holdcap.h"
#include "engine/vless_return.h"
#include "engine/watch.h"

namespace ruvo::engine {

namespace {
const Addr kLegacyTunnelAddr = Addr::V4(10, 8, 1, 18);

Error missingPort(std::string_view name) { return Errorf("движок: не задан порт {}", name); }
}  // namespace

Engine::Engine(Ports ports, Stages stages)
    : ports_(std::move(ports)),
      stages_(std::move(stages)),
      clock_(ports_.Clock),
      log_(*ports_.Log),
      sleep_(ports_.Sleep),
      pub_(*ports_.Clock, *ports_.Log),
      rng_(std::random_device{}()) {
  nopGuard_ = tunnel::Query<tunnel::NopGuard>(ports_.Guard) != nullptr;
  if (!stages_.Watch) stages_.Watch = std::make_shared<Watcher>(*this);
  if (!stages_.Hold) stages_.Hold = std::make_shared<HoldCap>(*this);
  if (!stages_.Vless) stages_.Vless = std::make_shared<VlessReturns>(*this);
  pub_.setTransitionListener(stages_.Hold.get());
}

Engine::~Engine() { pub_.setTransitionListener(nullptr); }

Result<std::shared_ptr<Engine>> Engine::New(Ports ports, Stages stages) {
  if (!ports.Route) return ruvo::Fail(missingPort("Route"));
  if (!ports.Opener) return ruvo::Fail(missingPort("Opener"));
  if (!ports.Dialer) return ruvo::Fail(missingPort("Dialer"));
  if (!ports.Interfaces) return ruvo::Fail(missingPort("Interfaces"));
  if (!stages.Network) return ruvo::Fail(missingPort("Network"));
  if (!ports.Clock) ports.Clock = &SystemClockRef();
  if (!ports.Sleep) {
    Clock* c = ports.Clock;
    ports.Sleep = [c](const Context& ctx, Duration d) { return c->Sleep(ctx, d); };
  }
  if (!ports.Log) ports.Log = DefaultLogger();
  if (!ports.Guard) ports.Guard = std::make_shared<tunnel::NopGuard>();
  if (!ports.Monotonic)
    ports.Monotonic = [] { return Duration(std::chrono::steady_clock::now().time_since_epoch()); };

  auto ifaces = ports.Interfaces();
  if (!ifaces) return ruvo::Fail(Wrapf(ifaces.error(), "снимок интерфейсов: {}", ifaces.error()));

  std::shared_ptr<Engine> e(new Engine(std::move(ports), std::move(stages)));
  std::vector<netguard::TunnelIdentity> ours = e->leftoverIdentities();
  for (const auto& ifc : *ifaces)
    for (const auto& p : ifc.Addrs)
      if (p.addr() == kLegacyTunnelAddr) ours.push_back(netguard::TunnelIdentity{.InterfaceName = ifc.Name, .Addresses = {p}});
  e->baseline_ = netguard::SnapshotBaselineExcept(*ifaces, ours, *e->clock_);
  e->log_.Info("зафиксировано чужое сетевое окружение", {{"foreignInterfaces", e->baseline_.ForeignCount()}});
  return e;
}

// ----- settings

void Engine::SetAutoRetryDelays(std::vector<Duration> delays) {
  std::lock_guard lk(settingsMu_);
  autoRetryDelays_ = std::move(delays);
}
std::vector<Duration> Engine::AutoRetryDelays() const {
  std::lock_guard lk(settingsMu_);
  return autoRetryDelays_;
}
void Engine::SetKillSwitch(bool on) {
  std::lock_guard lk(settingsMu_);
  killSwitch_ = on;
}
bool Engine::KillSwitch() const {
  std::lock_guard lk(settingsMu_);
  return killSwitch_;
}
void Engine::SetKillSwitchHoldCap(Duration cap) {
  std::lock_guard lk(settingsMu_);
  killSwitchHoldCap_ = cap;
}
Duration Engine::KillSwitchHoldCap() const {
  std::lock_guard lk(settingsMu_);
  return killSwitchHoldCap_;
}
void Engine::SetAllowLanAccessPref(bool allow) {
  std::lock_guard lk(settingsMu_);
  allowLanAccessPref_ = allow;
}
bool Engine::AllowLanAccessPref() const {
  std::lock_guard lk(settingsMu_);
  return allowLanAccessPref_;
}
void Engine::SetManifestExpiryByHost(bool on) {
  std::lock_guard lk(settingsMu_);
  manifestExpiryByHost_ = on;
}
bool Engine::ManifestExpiryByHost() const {
  std::lock_guard lk(settingsMu_);
  return manifestExpiryByHost_;
}

// ----- small helpers

double Engine::rnd() {
  std::lock_guard lk(rndMu_);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
}

void Engine::background(std::function<void()> job) {
  if (ports_.Background)
    ports_.Background(std::move(job));
  else
    bg_.Go(std::move(job));
}

Status Engine::probeNode(const Context& ctx, const Addr& addr) {
  if (!ports_.Probe) return Ok();
  auto [pctx, cancel] = WithTimeout(ctx, 5s, *clock_);
  Status st = ports_.Probe(pctx, addr.String());
  cancel();
  return st;
}

void Engine::onPath(const std::string& ev) {
  if (ports_.OnPath) ports_.OnPath(ev);
}

std::optional<Signal> Engine::currentDone() {
  std::lock_guard lk(runMu_);
  return done_;
}

bool Engine::cycleLive() {
  auto d = currentDone();
  return d && !d->IsClosed();
}

void Engine::stopHandoffTimer() {
  std::lock_guard lk(handoffMu_);
  if (handoffStop_) handoffStop_->Stop();
  handoffStop_.reset();
}

void Engine::publishUserIdle() {
  pub_.set(StateIdle, [](engine::Snapshot& s) {
    s.Reason = ReasonUserRequested;
    s.Message.clear();
  });
}

void Engine::MarkConnect(std::string trigger, Time at) {
  std::lock_guard lk(pendingMu_);
  pendingStart_ = ConnectStart{std::move(trigger), at, false};
}

ConnectStart Engine::takePendingStart() {
  std::optional<ConnectStart> p;
  {
    std::lock_guard lk(pendingMu_);
    p.swap(pendingStart_);
  }
  const Time t = now();
  if (!p || t - p->at > 60s) return ConnectStart{"auto", t, false};
  return *p;
}

// ----- connect

void Engine::Connect(std::optional<RoutePreference> pref) {
  std::unique_lock start(startMu_);
  stopHandoffTimer();
  const std::uint64_t seq = ++connectSeq_;
  guardHandoff_ = true;  // the kill switch must not be released in between

  if (auto prev = currentDone(); prev && !prev->IsClosed()) {
    internalDisconnect();
    if (!prev->WaitFor(5s)) {
      guardHandoff_ = false;
      log_.Warn("предыдущий цикл ещё не завершился — подключение после него");
      const std::uint64_t stopAt = pub_.stopGen.load();
      std::weak_ptr<Engine> weak = weak_from_this();
      bg_.Go([weak, prev = *prev, seq, stopAt, pref] {
        if (prev.WaitFor(30s)) {
          auto self = weak.lock();
          if (self && self->connectSeq_.load() == seq && self->pub_.stopGen.load() == stopAt) self->Connect(pref);
          return;
        }
        if (auto self = weak.lock()) self->log_.Warn("предыдущий цикл так и не завершился — подключение отменено");
      });
      return;
    }
  }
  reports_.WaitFor(5s);

  const std::uint64_t gen = pub_.stopGen.load();
  {
    std::lock_guard lk(runMu_);
    if (pub_.stopGen.load() == gen) {
      guardHandoff_ = false;
      auto [ctx, cancel] = WithCancel(Background());
      cancel_ = cancel;
      Signal done;
      done_ = done;
      pub_.activeGen.store(gen);
      std::vector<Duration> delays;
      {
        std::lock_guard slk(settingsMu_);
        delays = autoRetryDelays_;
        cycleKillSwitch_ = killSwitch_;
        cycleHoldCap_ = killSwitchHoldCap_.count();
      }
      stages_.Hold->resumeHoldOutage();
      auto self = shared_from_this();
      const bool started = bg_.Go([self, ctx, gen, pref, delays, done] {
        self->retryLoop(ctx, gen, pref, delays);
        done.Close();
      });
      if (!started) done.Close();  // shut down meanwhile: no cycle will run
      return;
    }
  }
  // A stop arrived while we waited.
  guardHandoff_ = false;
  releaseGuard();
  stages_.Hold->stopHoldOutage();
}

void Engine::retryLoop(Context ctx, std::uint64_t gen, std::optional<RoutePreference> pref,
                       std::vector<Duration> delays) {
  ConnectStart start = takePendingStart();
  size_t i = 0;
  EnvelopePtr reuse;
  bool haveDeadline = false;  // a reuse deadline is set
  Time reuseDeadline{};
  Time seqStart = now();
  for (;;) {
    const std::uint64_t ups = pub_.upCount.load();
    EnvelopePtr used = runCycle(ctx, gen, pref, reuse, start, static_cast<int>(i) + 1);
    if (ctx.IsDone() || !genCurrent(gen)) break;
    if (used && used != reuse) {
      const Duration base = now() - seqStart < 1h ? Duration(5min) : Duration(15min);
      reuseDeadline = now() + jitter(base);
      haveDeadline = true;
    }
    if (pub_.upCount.load() != ups) {  // a session came up: the schedule starts over
      seqStart = now();
      i = 0;
      haveDeadline = false;
    }
    Duration delay;
    if (i < delays.size())
      delay = delays[i];
    else if (cycleKillSwitch_ && !delays.empty())
      delay = delays.back();
    else
      break;  // the failure stays on screen

    const engine::Snapshot s = pub_.Snapshot();
    const bool retryable = s.State == StateError &&
                           (s.Reason == ReasonHandshakeFailed || s.Reason == ReasonAttemptsExhausted ||
                            s.Reason == ReasonProtectionLost || (s.Reason == ReasonAPIError && !s.Fail.empty()));
    if (!retryable) break;

    const Duration pause = jitter(delay);
    if (i < 10 || i % 10 == 0)
      log_.Info("автоповтор подключения после неудачи", {{"retry", i + 1},
                                                          Attr::Dur("pause", pause),
                                                          {"killSwitch", cycleKillSwitch_.load()},
                                                          {"reason", s.Reason.str()}});
    const Pause p = sleepWithWake(ctx, pause);
    if (p == Pause::Cancelled || !genCurrent(gen)) break;
    const bool keep = p == Pause::Slept && haveDeadline && now() < reuseDeadline && used &&
                      used->manifest.TimeLeft(now()) > 600s;
    reuse = keep ? used : nullptr;
    i++;
  }
  if (!guardHandoff_) releaseGuard();
}

Engine::Pause Engine::sleepWithWake(const Context& ctx, Duration d) {
  const std::string fp = physicalFingerprint();
  Duration elapsed{};
  while (elapsed < d) {
    const Duration slice = std::min<Duration>(2s, d - elapsed);
    const Time before = now();
    if (!sleep(ctx, slice)) return Pause::Cancelled;
    const Time after = now();
    elapsed += slice;
    if (after - before > slice + 10s) {
      log_.Info("автоповтор раньше паузы: компьютер проснулся");
      return Pause::Woke;
    }
    if (elapsed >= 10s) {
      const std::string cur = physicalFingerprint();
      if (!fp.empty() && !cur.empty() && fp != cur) {
        log_.Info("автоповтор раньше паузы: сменилась сеть");
        return Pause::Woke;
      }
    }
  }
  return Pause::Slept;
}

// ----- stopping

void Engine::internalDisconnect() {
  pub_.stopGen.fetch_add(1);
  CancelFunc cancel;
  std::optional<Signal> done;
  {
    std::lock_guard lk(runMu_);
    cancel = cancel_;
    done = done_;
  }
  if (cancel) cancel();
  dropLive();
  sweepLeftoverBypass();
  pub_.set(StateIdle, [](engine::Snapshot& s) {
    s.Reason = ReasonUserRequested;
    s.Message.clear();
    s.ConnectedAt.reset();
    s.InterfaceName.clear();
    s.InterfaceIndex = 0;
    s.NodeID.clear();
    s.Country.clear();
    s.City.clear();
    s.Protocol.clear();
  });
  if (done) done->WaitFor(3s);
}

void Engine::Disconnect() {
  stopHandoffTimer();
  guardHandoff_ = false;
  stages_.Hold->stopHoldOutage();
  const bool live = cycleLive();
  internalDisconnect();
  if (!live) releaseGuard();  // a live cycle releases it itself on exit
  reports_.WaitFor(5s);
}

void Engine::RequestStop() {
  stopHandoffTimer();
  guardHandoff_ = false;
  stages_.Hold->stopHoldOutage();
  if (!cycleLive()) releaseGuard();
  pub_.stopGen.fetch_add(1);
  CancelFunc cancel;
  {
    std::lock_guard lk(runMu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  dropLive();
  pub_.set(StateIdle, [](engine::Snapshot& s) {
    s.Reason = ReasonUserRequested;
    s.Message.clear();
    s.ConnectedAt.reset();
    s.InterfaceName.clear();
    s.InterfaceIndex = 0;
    s.NodeID.clear();
    s.Country.clear();
    s.City.clear();
    s.Protocol.clear();
  });
}

void Engine::DisconnectKeepGuard() {
  guardHandoff_ = true;
  internalDisconnect();
  std::weak_ptr<Engine> weak = weak_from_this();
  Timer t = clock_->AfterFunc(10s, [weak] {
    auto self = weak.lock();
    if (!self || !self->guardHandoff_.load() || self->cycleLive()) return;
    self->guardHandoff_ = false;
    self->log_.Warn("закрытая сеть снята: подключение не началось");
    self->releaseGuard();
    self->stages_.Hold->stopHoldOutage();
  });
  std::lock_guard lk(handoffMu_);
  if (handoffStop_) handoffStop_->Stop();
  handoffStop_ = t;
}

void Engine::StopWithReason(const Reason& reason, const std::string& message) {
  Disconnect();
  auto done = currentDone();
  if (done && !done->WaitFor(10s)) {
    log_.Warn("цикл не закончился — причина отказа не показана", {{"reason", reason.str()}});
    return;
  }
  std::lock_guard lk(runMu_);
  const bool sameCycle = (!done && !done_) || (done && done_ && done->SameAs(*done_));
  if (!sameCycle || pub_.state() != StateIdle) return;
  pub_.activeGen.store(pub_.stopGen.load());
  pub_.set(StateError, [&](engine::Snapshot& s) {
    s.Reason = reason;
    s.Message = message;
    s.ConnectedAt.reset();
  });
}

bool Engine::WaitFor(Duration d) {
  auto done = currentDone();
  if (!done) return true;
  return done->WaitFor(d);
}

void Engine::Wait() {
  if (auto done = currentDone()) done->Wait();
}

bool Engine::Shutdown(Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  RequestStop();
  if (!WaitFor(timeout)) return false;
  auto left = [&] { return std::max<Duration>(Duration::zero(), deadline - std::chrono::steady_clock::now()); };
  if (!reports_.WaitFor(left())) return false;
  return stopBackground(left());
}

bool Engine::stopBackground(Duration timeout) {
  // The cycle is cancelled; what remains (an abandoned adapter opening, a report under
  // its own time limit, a device closing) ends on its own. Wait for it, so that after a
  // true return nothing the engine started still runs and its ports may be destroyed.
  // After a false return the engine's destructor still waits for the rest.
  stopHandoffTimer();
  return bg_.CloseFor(timeout);
}

bool Engine::KeepsTunnelOnExit() {
  if (!tunnel::Query<ListDialer>(ports_.Dialer)) return false;
  const State s = pub_.state();
  if (s == StateConnected) return true;
  if (s == StateError) return guardOn_.load();
  if (s == StateFailover || s == StatePreparing || s == StateConnecting || s == StateReconnecting) {
    auto* live = tunnel::Query<SystemTunnelLive>(ports_.Dialer);
    return cycleKillSwitch_.load() && live && live->LiveTunnel();
  }
  return false;
}

bool Engine::ShutdownKeepTunnel(Duration timeout) {
  if (!KeepsTunnelOnExit()) return Shutdown(timeout);
  keepLive_ = true;
  stopHandoffTimer();
  guardHandoff_ = true;
  pub_.stopGen.fetch_add(1);
  CancelFunc cancel;
  {
    std::lock_guard lk(runMu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!WaitFor(timeout)) return false;
  return stopBackground(std::max<Duration>(Duration::zero(), deadline - std::chrono::steady_clock::now()));
}

// ----- failures and the kill switch

void Engine::Fail(const State& state, const Reason& reason, const std::string& message) { fail(state, reason, message); }

void Engine::fail(const State& state, const Reason& reason, const std::string& message) {
  auto* lt = tunnel::Query<LiveTunnelGuard>(ports_.Guard);
  const bool engaged = guardOn_.load();
  std::optional<bool> tunnelUp;
  if (lt && engaged) tunnelUp = lt->TunnelUp();
  pub_.set(state, [&](engine::Snapshot& s) {
    if (tunnelUp) s.TunnelUp = *tunnelUp;
    s.Reason = reason;
    s.Message = message;
    s.ConnectedAt.reset();
    s.Fail.clear();
  });
  if (state == StateError && lt && engaged) stages_.Hold->watchTunnelUp();
}

Status Engine::engageGuard(int ifIndex, const std::vector<Prefix>& permits) {
  std::lock_guard lk(guardMu_);
  if (stages_.Hold->holdReleased()) return Ok();
  if (auto st = ports_.Guard->Engage(ifIndex, permits); !st) return st;
  if (!nopGuard_ && !guardOn_.exchange(true)) {
    pub_.publishGuardFailed(false);
    log_.Info("закрытая сеть включена", {{"permits", permits.size()}});
    pub_.publishInternetClosed(true);
  }
  return Ok();
}

void Engine::releaseGuard() {
  std::lock_guard lk(guardMu_);
  if (auto st = ports_.Guard->Release(); !st) {
    log_.Warn("закрытая сеть не снята", {Attr::Err(st.error())});
    return;
  }
  pub_.publishGuardFailed(false);
  if (guardOn_.exchange(false)) {
    log_.Info("закрытая сеть снята");
    pub_.publishInternetClosed(false);
  }
}

}  // namespace ruvo::engine
