// Construction, settings, Connect with its retry loop, the stop operations and
// shutdown, and the StageHost the stages see.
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

// What the stages see of the engine.
class Engine::Host final : public StageHost {
 public:
  explicit Host(Engine& e) : e_(e) {}

  Clock& clock() override { return *e_.ports_.Clock; }
  Duration monotonic() override { return e_.ports_.Monotonic(); }
  Status sleep(const Context& ctx, Duration d) override { return e_.ports_.Sleep(ctx, d); }
  Timer after(Duration d, std::function<void()> fn) override {
    std::weak_ptr<Engine> weak = e_.weak_from_this();
    return e_.ports_.Clock->AfterFunc(d, [weak, fn = std::move(fn)] {
      if (auto e = weak.lock()) fn();
    });
  }
  void background(std::function<void()> job) override { e_.background(std::move(job)); }
  const Logger& log() const override { return e_.log_; }
  const Tunables& tunables() const override { return e_.tunables_; }

  Result<EnvelopePtr> route(const Context& ctx, const RoutePreference* pref) override {
    return e_.ports_.Route->Route(ctx, pref);
  }
  bool manifestExpiryByHost() const override { return e_.ManifestExpiryByHost(); }
  std::shared_ptr<engine::Dialer> dialer() override { return e_.ports_.Dialer; }
  Status probeNode(const Context& ctx, const Addr& addr) override {
    if (!e_.ports_.Probe) return Ok();
    auto [pctx, cancel] = WithTimeout(ctx, 5s, clock());
    Status st = e_.ports_.Probe(pctx, addr.String());
    cancel();
    return st;
  }
  const std::function<Status(const Context&, const std::string&)>& dataProbe() override {
    return e_.ports_.DataProbe;
  }

  std::string physicalFingerprint() override { return e_.devices_.PhysicalFingerprint(); }
  void logOSTunnel(const std::string& event, const DevicePtr& dev) override { e_.devices_.LogOSTunnel(event, dev); }

  Publisher& publisher() override { return e_.pub_; }
  GuardControl& guard() override { return e_.guard_; }

 private:
  Engine& e_;
};

Engine::Engine(Ports ports, Stages stages)
    : ports_(std::move(ports)),
      stages_(std::move(stages)),
      log_(*ports_.Log),
      pub_(*ports_.Clock, *ports_.Log),
      guard_(ports_.Guard, pub_, *ports_.Log, ports_.InboundPorts),
      devices_(ports_, *stages_.Network, pub_, guard_, *ports_.Log,
               [this](std::function<void()> job) { return spawn(std::move(job)); },
               [this] { return AllowLanAccessPref(); }),
      routes_(*ports_.Route, pub_, devices_, *ports_.Clock, ports_.Sleep, [this](Duration d) { return jitter(d); },
              *ports_.Log),
      reports_(ports_.Telemetry, [this](std::function<void()> job) { return spawn(std::move(job)); }, *ports_.Clock,
               *ports_.Log),
      host_(std::make_unique<Host>(*this)),
      rng_(std::random_device{}()) {
  if (!stages_.Watch) stages_.Watch = std::make_shared<Watcher>(*host_);
  if (!stages_.Hold) stages_.Hold = std::make_shared<HoldCap>(*host_);
  if (!stages_.Vless) stages_.Vless = std::make_shared<VlessReturns>(*host_);
  guard_.setHold(stages_.Hold.get());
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
  std::vector<netguard::TunnelIdentity> ours = e->devices_.LeftoverIdentities();
  for (const auto& ifc : *ifaces)
    for (const auto& p : ifc.Addrs)
      if (p.addr() == kLegacyTunnelAddr) ours.push_back(netguard::TunnelIdentity{.InterfaceName = ifc.Name, .Addresses = {p}});
  e->devices_.SetBaseline(netguard::SnapshotBaselineExcept(*ifaces, ours, *e->ports_.Clock));
  e->log_.Info("зафиксировано чужое сетевое окружение", {{"foreignInterfaces", e->devices_.Baseline().ForeignCount()}});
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

bool Engine::spawn(std::function<void()> job) {
  return bg_.Go([self = shared_from_this(), job = std::move(job)] { job(); });
}

void Engine::background(std::function<void()> job) {
  auto run = [self = shared_from_this(), job = std::move(job)] { job(); };
  if (ports_.Background)
    ports_.Background(std::move(run));
  else
    bg_.Go(std::move(run));
}

CycleParts Engine::cycleParts() {
  return CycleParts{.ports = ports_,
                    .stages = stages_,
                    .pub = pub_,
                    .guard = guard_,
                    .devices = devices_,
                    .routes = routes_,
                    .reports = reports_,
                    .clock = *ports_.Clock,
                    .log = log_,
                    .sleep = ports_.Sleep};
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

void Engine::publishStopped() {
  pub_.set(StateIdle, [](engine::Snapshot& s) {
    s.Reason = ReasonUserRequested;
    s.Message.clear();
    s.ClearSession();
    s.InterfaceName.clear();
    s.InterfaceIndex = 0;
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
  const Time t = ports_.Clock->Now();
  if (!p || t - p->at > 60s) return ConnectStart{"auto", t, false};
  return *p;
}

// ----- connect

void Engine::Connect(std::optional<RoutePreference> pref) {
  std::unique_lock start(startMu_);
  stopHandoffTimer();
  const std::uint64_t seq = ++connectSeq_;
  guard_.SetHandoff(true);  // the kill switch must not be released in between

  if (auto prev = currentDone(); prev && !prev->IsClosed()) {
    internalDisconnect();
    if (!prev->WaitFor(5s)) {
      guard_.SetHandoff(false);
      log_.Warn("предыдущий цикл ещё не завершился — подключение после него");
      const std::uint64_t stopAt = pub_.StopToken();
      std::weak_ptr<Engine> weak = weak_from_this();
      bg_.Go([weak, prev = *prev, seq, stopAt, pref] {
        if (prev.WaitFor(30s)) {
          auto self = weak.lock();
          if (self && self->connectSeq_.load() == seq && self->pub_.Current(stopAt)) self->Connect(pref);
          return;
        }
        if (auto self = weak.lock()) self->log_.Warn("предыдущий цикл так и не завершился — подключение отменено");
      });
      return;
    }
  }
  reports_.WaitFor(5s);

  const std::uint64_t gen = pub_.StopToken();
  {
    std::lock_guard lk(runMu_);
    if (pub_.Current(gen)) {
      guard_.SetHandoff(false);
      auto [ctx, cancel] = WithCancel(Background());
      cancel_ = cancel;
      Signal done;
      done_ = done;
      pub_.BeginCycle(gen);
      std::vector<Duration> delays;
      {
        std::lock_guard slk(settingsMu_);
        delays = autoRetryDelays_;
        guard_.StartCycle(killSwitch_, killSwitchHoldCap_);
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
  guard_.SetHandoff(false);
  guard_.Release();
  stages_.Hold->stopHoldOutage();
}

void Engine::retryLoop(Context ctx, std::uint64_t gen, std::optional<RoutePreference> pref,
                       std::vector<Duration> delays) {
  ConnectStart start = takePendingStart();
  size_t i = 0;
  EnvelopePtr reuse;
  bool haveDeadline = false;  // a reuse deadline is set
  Time reuseDeadline{};
  auto now = [this] { return ports_.Clock->Now(); };
  Time seqStart = now();
  for (;;) {
    const std::uint64_t ups = pub_.UpCount();
    Cycle cycle(cycleParts(), ctx, gen, pref, start, static_cast<int>(i) + 1);
    EnvelopePtr used = cycle.Run(reuse);
    if (ctx.IsDone() || !pub_.Current(gen)) break;
    if (used && used != reuse) {
      const Duration base = now() - seqStart < 1h ? Duration(5min) : Duration(15min);
      reuseDeadline = now() + jitter(base);
      haveDeadline = true;
    }
    if (pub_.UpCount() != ups) {  // a session came up: the schedule starts over
      seqStart = now();
      i = 0;
      haveDeadline = false;
    }
    Duration delay;
    if (i < delays.size())
      delay = delays[i];
    else if (guard_.CycleKillSwitch() && !delays.empty())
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
                                                          {"killSwitch", guard_.CycleKillSwitch()},
                                                          {"reason", s.Reason.str()}});
    const Pause p = sleepWithWake(ctx, pause);
    if (p == Pause::Cancelled || !pub_.Current(gen)) break;
    const bool keep = p == Pause::Slept && haveDeadline && now() < reuseDeadline && used &&
                      used->manifest.TimeLeft(now()) > 600s;
    reuse = keep ? used : nullptr;
    i++;
  }
  if (!guard_.Handoff()) guard_.Release();
}

Engine::Pause Engine::sleepWithWake(const Context& ctx, Duration d) {
  auto now = [this] { return ports_.Clock->Now(); };
  const std::string fp = devices_.PhysicalFingerprint();
  Duration elapsed{};
  while (elapsed < d) {
    const Duration slice = std::min<Duration>(2s, d - elapsed);
    const Time before = now();
    if (!ports_.Sleep(ctx, slice)) return Pause::Cancelled;
    const Time after = now();
    elapsed += slice;
    if (after - before > slice + 10s) {
      log_.Info("автоповтор раньше паузы: компьютер проснулся");
      return Pause::Woke;
    }
    if (elapsed >= 10s) {
      const std::string cur = devices_.PhysicalFingerprint();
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
  pub_.AdvanceStop();
  CancelFunc cancel;
  std::optional<Signal> done;
  {
    std::lock_guard lk(runMu_);
    cancel = cancel_;
    done = done_;
  }
  if (cancel) cancel();
  devices_.DropLive();
  devices_.SweepLeftoverBypass();
  publishStopped();
  if (done) done->WaitFor(3s);
}

void Engine::Disconnect() {
  stopHandoffTimer();
  guard_.SetHandoff(false);
  stages_.Hold->stopHoldOutage();
  const bool live = cycleLive();
  internalDisconnect();
  if (!live) guard_.Release();  // a live cycle releases it itself on exit
  reports_.WaitFor(5s);
}

void Engine::RequestStop() {
  stopHandoffTimer();
  guard_.SetHandoff(false);
  stages_.Hold->stopHoldOutage();
  if (!cycleLive()) guard_.Release();
  pub_.AdvanceStop();
  CancelFunc cancel;
  {
    std::lock_guard lk(runMu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  devices_.DropLive();
  publishStopped();
}

void Engine::DisconnectKeepGuard() {
  guard_.SetHandoff(true);
  internalDisconnect();
  std::weak_ptr<Engine> weak = weak_from_this();
  Timer t = ports_.Clock->AfterFunc(10s, [weak] {
    auto self = weak.lock();
    if (!self || !self->guard_.Handoff() || self->cycleLive()) return;
    self->guard_.SetHandoff(false);
    self->log_.Warn("закрытая сеть снята: подключение не началось");
    self->guard_.Release();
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
  pub_.AcceptAfterStop();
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
  if (s == StateError) return guard_.On();
  if (s == StateFailover || s == StatePreparing || s == StateConnecting || s == StateReconnecting) {
    auto* live = tunnel::Query<SystemTunnelLive>(ports_.Dialer);
    return guard_.CycleKillSwitch() && live && live->LiveTunnel();
  }
  return false;
}

bool Engine::ShutdownKeepTunnel(Duration timeout) {
  if (!KeepsTunnelOnExit()) return Shutdown(timeout);
  devices_.SetKeepLive(true);
  stopHandoffTimer();
  guard_.SetHandoff(true);
  pub_.AdvanceStop();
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

// ----- failures

void Engine::Fail(const State& state, const Reason& reason, const std::string& message) {
  guard_.PublishFailure(state, reason, message);
}

}  // namespace ruvo::engine
