#include "svchost/host.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "core/json.h"
#include "core/text.h"
#include "engine/choose.h"
#include "keyset/keyset.h"

namespace ruvo::svchost {
namespace {

constexpr std::size_t kMaxDoors = 32;
constexpr Duration kDefaultExpiryInterval = 60s;
constexpr Duration kWindowPresent = 30s;
constexpr Duration kLaunchBefore = 1h;
constexpr int kMinHoldCapSec = 15;
constexpr int kMaxHoldCapSec = 1800;
constexpr Duration kDefaultHoldCap = 60s;

const std::string kNoRoute = "служба: маршрута нет — откройте Ruvo";
const std::string kNoKey = "служба: ключа устройства нет — откройте Ruvo";

void zero(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// The engine states in which a cycle works or holds a session.
bool working(const engine::State& s) {
  return s == engine::StateFailover || s == engine::StateConnected || s == engine::StatePreparing ||
         s == engine::StateConnecting || s == engine::StateReconnecting;
}

// A reply's JSON text; a serialisation failure becomes {"error":"<its text>"}.
template <class F>
std::string mustJSON(F&& encode) {
  try {
    return encode();
  } catch (const std::exception& e) {
    return "{\"error\":" + Quote(e.what()) + "}";
  }
}

ModeSetter* modeSetterOf(tunnel::Guard* g) {
  if (auto* m = dynamic_cast<ModeSetter*>(g)) return m;
  return nullptr;
}

// Finds the doors as single-address prefixes, or the refusal's text.
Result<std::vector<Prefix>> doorPrefixes(const std::vector<std::string>& doors) {
  if (doors.size() > kMaxDoors) return Fail(Error::New("слишком много адресов API"));
  std::vector<Prefix> out;
  for (const auto& d : doors) {
    Prefix p;
    if (auto pp = ParsePrefix(d)) {
      p = *pp;
    } else if (auto a = ParseAddr(d)) {
      p = Prefix(*a, a->BitLen());
    } else {
      return Fail(Error::New("адрес API не разобран"));
    }
    if (!p.IsSingleIP()) return Fail(Error::New("адрес API — только отдельный адрес"));
    out.push_back(p);
  }
  return out;
}

// The engine's route source: the host, which outlives its engine's jobs (Close shuts the
// engine down before the host goes).
class HostRoutes : public engine::RouteSource {
 public:
  explicit HostRoutes(Host* h) : h_(h) {}
  Result<engine::EnvelopePtr> Route(const Context& ctx, const engine::RoutePreference* pref) override {
    return h_->Route(ctx, pref);
  }

 private:
  Host* h_;
};

}  // namespace

// ---------------------------------------------------------------------------------------

std::vector<manifest::RouteEndpoint> pick(const std::vector<manifest::RouteEndpoint>& endpoints,
                                          const std::vector<std::string>& ids) {
  std::unordered_map<std::string, const manifest::RouteEndpoint*> byKey;
  for (const auto& ep : endpoints) byKey[engine::endpointKey(ep)] = &ep;
  std::vector<manifest::RouteEndpoint> out;
  for (const auto& id : ids)
    if (auto it = byKey.find(id); it != byKey.end()) out.push_back(*it->second);
  return out;
}

// ---------------------------------------------------------------------------------------

ruvo::Status StoppingGuard::Engage(int tunnelIfIndex, const std::vector<tunnel::Permit>& allowed) {
  if (stopping_.load()) return Ok();
  return inner_->Engage(tunnelIfIndex, allowed);
}

ruvo::Status StoppingGuard::Release() {
  if (stopping_.load()) return Ok();
  return inner_->Release();
}

void StoppingGuard::SetMode(bool killSwitch, bool allowLan) {
  if (auto* sg = dynamic_cast<killswitch::ServiceGuard*>(inner_.get())) return sg->SetMode(killSwitch, allowLan);
  if (auto* m = dynamic_cast<ModeSetter*>(inner_.get())) m->SetMode(killSwitch, allowLan);
}

bool StoppingGuard::Persistent() {
  if (auto* sg = dynamic_cast<killswitch::ServiceGuard*>(inner_.get())) return sg->Persistent();
  if (auto* p = dynamic_cast<PersistentReporter*>(inner_.get())) return p->Persistent();
  return false;
}

killswitch::Restored StoppingGuard::RestoreOnStart() {
  if (auto* sg = dynamic_cast<killswitch::ServiceGuard*>(inner_.get())) return sg->RestoreOnStart();
  return {};
}

// ---------------------------------------------------------------------------------------

void ExcludeOverride::Set(std::vector<Prefix> prefixes, std::vector<int> ports) {
  std::lock_guard lk(mu_);
  prefixes_ = std::move(prefixes);
  ports_ = std::move(ports);
}

std::vector<int> ExcludeOverride::Ports() const {
  std::lock_guard lk(mu_);
  return ports_;
}

std::vector<Prefix> ExcludeOverride::Prefixes() const {
  std::lock_guard lk(mu_);
  return prefixes_;
}

std::vector<Addr> ExcludeOverride::Addrs() const {
  std::lock_guard lk(mu_);
  std::vector<Addr> out;
  for (const auto& p : prefixes_) out.push_back(p.addr());
  return out;
}

// ---------------------------------------------------------------------------------------

Result<std::unique_ptr<Host>> NewHost(HostDeps deps) {
  std::unique_ptr<Host> h(new Host());
  h->log_ = deps.log ? *deps.log : DefaultLogger();
  h->clock_ = deps.clock ? deps.clock : &SystemClockRef();
  h->guard_ = deps.guard ? deps.guard : std::make_shared<tunnel::NopGuard>();
  h->store_ = deps.store;
  h->launch_ = deps.launch;

  if (!deps.keysetPath.empty()) keyset::Open(deps.keysetPath);

  Host* raw = h.get();
  engine::Ports ports = std::move(deps.ports);
  ports.Route = std::make_shared<HostRoutes>(raw);
  ports.Opener = deps.opener;
  ports.Dialer = deps.dialerFactory ? deps.dialerFactory([raw] { return raw->privateKey(); }) : nullptr;
  ports.Telemetry = std::make_shared<noTelemetry>();
  ports.Log = h->log_;
  ports.DataProbe = deps.dataProbe;
  ports.Guard = h->guard_;
  ports.Clock = h->clock_;
  ports.Interfaces = deps.interfaces;
  ports.EntryPrefixes = [ex = h->exclude_] { return ex->Prefixes(); };
  ports.EntryAddrs = [ex = h->exclude_] { return ex->Addrs(); };
  ports.EntryPorts = [ex = h->exclude_] { return ex->Ports(); };
  auto eng = engine::Engine::New(std::move(ports), std::move(deps.stages));
  if (!eng) return Fail(Wrap(eng.error(), "служба: движок не создан"));
  h->eng_ = *eng;
  h->eng_->SetManifestExpiryByHost(true);

  if (deps.expiryInterval >= Duration::zero()) {
    const Duration every = deps.expiryInterval == Duration::zero() ? kDefaultExpiryInterval : deps.expiryInterval;
    auto [ctx, cancel] = WithCancel(Background());
    h->stopExpiry_ = cancel;
    if (!h->tasks_.Go([raw, ctx = ctx, every] { raw->expiryLoop(ctx, every); })) cancel();
  }
  return h;
}

Host::~Host() { Close(); }

void Host::Close() {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lk(tasksMu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, c] : feeds_) cancels.push_back(c);
    if (stopExpiry_) cancels.push_back(stopExpiry_);
  }
  for (auto& c : cancels) c();
  tasks_.Close();
  if (eng_) eng_->Shutdown(10s);
  std::lock_guard lk(mu_);
  zeroKeyLocked();
}

void Host::expiryLoop(Context ctx, Duration interval) {
  while (clock_->Sleep(ctx, interval)) CheckExpiry();
}

// ---------------------------------------------------------------------------------------
// Requests.

std::string Host::Handle(std::string_view request) {
  {
    std::lock_guard lk(mu_);
    lastClient_ = clock_->Now();
  }
  constexpr std::string_view kConnect = "connect:";
  if (request.starts_with(kConnect)) {
    std::string body(request.substr(kConnect.size()));
    servicepipe::Reply r = connect(body);
    if (r.accepted && store_) {
      if (auto st = store_->Save(body); !st)
        log_.Warn("служба: маршрут не сохранён — после перезапуска поднимется только с окном", {Attr::Err(st.error())});
    }
    zero(body);
    return mustJSON([&] { return servicepipe::EncodeReply(r); });
  }
  if (request == "status") return mustJSON([&] { return servicepipe::EncodeServiceStatus(Status()); });
  if (request == "retry") return mustJSON([&] { return servicepipe::EncodeReply(retry()); });
  if (request == "stop") return mustJSON([&] { return servicepipe::EncodeReply(stop()); });
  if (request == "diagnose") {
    return mustJSON([&] {
      servicepipe::Diagnose d;
      d.status = Status();
      for (const auto& s : d.status.snapshot.Steps) d.notes.push_back(s.str());
      return servicepipe::EncodeDiagnose(d);
    });
  }
  return mustJSON([] { return servicepipe::EncodeReply({.accepted = false, .error = "неизвестная команда"}); });
}

servicepipe::Handler Host::Handler() {
  return [this](std::string_view req) -> std::optional<std::string> { return Handle(req); };
}

servicepipe::StatusFeed Host::StatusFeed() {
  return [this](const Context& ctx) { return Feed(ctx); };
}

servicepipe::Reply Host::connect(std::string_view body) {
  auto decoded = servicepipe::DecodeConnectRequest(body);
  if (!decoded) return {.accepted = false, .error = "разбор запроса"};
  // The request's destructor zeroes the decoded key whatever the outcome.
  servicepipe::ConnectRequest req = std::move(*decoded);

  if (!req.keyset.empty()) {
    const std::string verdict = keyset::Adopt(req.keyset);
    if (verdict != "accept" && verdict != "unchanged")
      log_.Warn("служба: keyset окна не принят, действует keyset службы", {{"verdict", verdict}});
  }

  auto verified = manifest::Verify(req.envelope, req.deviceId, clock_->Now());
  if (!verified) return {.accepted = false, .error = "маршрут не прошёл проверку: " + verified.error().Message()};
  auto env = std::make_shared<manifest::Envelope>(std::move(*verified));

  if (!req.ids.empty()) {
    auto chosen = pick(env->manifest.EndpointsByPriority(), req.ids);
    if (chosen.empty()) return {.accepted = false, .error = "в маршруте нет присланных способов"};
    env->manifest.primary = chosen.front();
    env->manifest.alternatives.assign(chosen.begin() + 1, chosen.end());
  }

  auto doors = doorPrefixes(req.doors);
  if (!doors) return {.accepted = false, .error = doors.error().Message()};

  std::lock_guard op(opMu_);
  std::string prevAccount;
  {
    std::lock_guard lk(mu_);
    prevAccount = req_.account;
  }
  if (!prevAccount.empty() && prevAccount != req.account && !req.killSwitch) {
    log_.Info("служба: список другого аккаунта — прежний туннель снимается");
    eng_->Disconnect();
  } else {
    eng_->DisconnectKeepGuard();
  }

  exclude_->Set(std::move(*doors), req.doorPorts);

  const std::size_t endpoints = 1 + env->manifest.alternatives.size();
  const bool killSwitch = req.killSwitch;
  const bool allowLan = req.allowLan;
  const int holdCap = req.killSwitchHoldCapSec;
  std::uint64_t seq = 0;
  engine::EnvelopePtr accepted = env;
  {
    std::lock_guard lk(mu_);
    zeroKeyLocked();
    key_ = req.privateKey;
    req.Wipe();
    env_ = accepted;
    idOrder_ = req.ids;
    req_ = std::move(req);
    seq = ++seq_;
  }

  eng_->SetKillSwitch(killSwitch);
  eng_->SetKillSwitchHoldCap(holdCap >= kMinHoldCapSec && holdCap <= kMaxHoldCapSec ? Duration(std::chrono::seconds(holdCap))
                                                                                     : kDefaultHoldCap);
  eng_->SetAllowLanAccessPref(allowLan);
  // The request's "countryPinned" matters only to route requests, which the service's
  // engine never makes (its route comes from the window); it is kept with the request.
  if (auto* m = modeSetterOf(guard_.get())) m->SetMode(killSwitch, allowLan);

  log_.Info("служба: маршрут принят", {{"endpoints", endpoints}, {"killSwitch", killSwitch}});
  armExpiry(accepted);
  eng_->Connect(std::nullopt);
  return {.accepted = true, .seq = seq};
}

servicepipe::Reply Host::retry() {
  std::lock_guard op(opMu_);
  if (!routeAccepted()) return {.accepted = false, .error = "маршрута нет"};
  if (working(eng_->Snapshot().State)) {
    std::lock_guard lk(mu_);
    return {.accepted = true, .seq = seq_};
  }
  eng_->DisconnectKeepGuard();
  std::uint64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    seq = ++seq_;
  }
  eng_->Connect(std::nullopt);
  return {.accepted = true, .seq = seq};
}

servicepipe::Reply Host::stop() {
  std::lock_guard op(opMu_);
  stopLocked();
  return {.accepted = true};
}

void Host::stopLocked() {
  disarmExpiry();
  eng_->Disconnect();
  exclude_->Clear();
  if (store_) {
    if (auto st = store_->Clear(); !st) log_.Warn("служба: сохранённый маршрут не стёрт", {Attr::Err(st.error())});
  }
  std::lock_guard lk(mu_);
  env_.reset();
  req_ = servicepipe::ConnectRequest{};
  idOrder_.clear();
  zeroKeyLocked();
}

void Host::zeroKeyLocked() { zero(key_); }

bool Host::routeAccepted() {
  std::lock_guard lk(mu_);
  return env_ != nullptr;
}

// ---------------------------------------------------------------------------------------
// What the engine and the window read.

Result<engine::EnvelopePtr> Host::Route(const Context&, const engine::RoutePreference*) {
  std::lock_guard lk(mu_);
  if (!env_) return Fail(Error::New(kNoRoute));
  return engine::EnvelopePtr(std::make_shared<manifest::Envelope>(*env_));
}

Result<std::string> Host::privateKey() {
  std::lock_guard lk(mu_);
  if (key_.empty()) return Fail(Error::New(kNoKey));
  return std::string(key_);
}

servicepipe::ServiceStatus Host::Status() {
  servicepipe::ServiceStatus st;
  st.snapshot = eng_->Snapshot();
  engine::EnvelopePtr env;
  {
    std::lock_guard lk(mu_);
    st.seq = seq_;
    st.killSwitch = req_.killSwitch;
    st.account = req_.account;
    env = env_;
  }
  const bool active = working(st.snapshot.State);
  st.live = env && (active || st.snapshot.InternetClosed);
  if (auto* p = dynamic_cast<PersistentReporter*>(guard_.get()); p && p->Persistent()) {
    if (!env || !active) {
      st.live = true;
      st.snapshot.InternetClosed = true;
    }
  }
  if (env) {
    const auto eps = env->manifest.EndpointsByPriority();
    const int i = st.snapshot.EndpointIndex;
    if (i >= 0 && static_cast<std::size_t>(i) < eps.size()) st.activeId = engine::endpointKey(eps[i]);
  }
  return st;
}

std::shared_ptr<BoundedQueue<std::string>> Host::Feed(const Context& ctx) {
  auto out = std::make_shared<BoundedQueue<std::string>>(1);
  auto [fctx, cancel] = WithCancel(ctx);
  std::uint64_t id = 0;
  {
    std::lock_guard lk(tasksMu_);
    if (closed_) {
      cancel();
      out->Close();
      return out;
    }
    id = nextFeed_++;
    feeds_[id] = cancel;
  }
  auto [watch, unwatch] = eng_->Watch();
  bool started = tasks_.Go([this, out, fctx = fctx, cancel = cancel, watch = watch, unwatch = unwatch, id] {
    while (auto snap = watch->Pop(fctx)) {
      std::string payload = mustJSON([&] { return servicepipe::EncodeServiceStatus(Status()); });
      if (payload.empty()) continue;
      if (!out->Push(fctx, std::move(payload))) break;
    }
    unwatch();
    out->Close();
    cancel();
    std::lock_guard lk(tasksMu_);
    feeds_.erase(id);
  });
  if (!started) {
    unwatch();
    out->Close();
    cancel();
    std::lock_guard lk(tasksMu_);
    feeds_.erase(id);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Restore and expiry.

bool Host::Restore() {
  if (!store_) return false;
  auto loaded = store_->Load();
  if (!loaded || !*loaded) return false;
  std::string body = std::move(**loaded);

  // The stored envelope, read on its own: an expired one is not offered to the engine.
  std::optional<Time> expiresAt;
  if (auto j = ParseJson(body); j && j->is_object()) {
    if (auto it = j->find("envelope"); it != j->end() && it->is_object()) {
      if (auto env = manifest::Parse(DumpJson(*it))) expiresAt = env->manifest.expiresAt;
    }
  }
  if (expiresAt && clock_->Now() >= *expiresAt) {
    zero(body);
    failOpen("сохранённый маршрут истёк");
    return false;
  }
  servicepipe::Reply r = connect(body);
  zero(body);
  if (r.accepted) {
    log_.Info("служба: туннель поднят по сохранённому маршруту");
    return true;
  }
  failOpen("сохранённый маршрут не принят (" + r.error + ")");
  return false;
}

void Host::armExpiry(const engine::EnvelopePtr& env) {
  std::lock_guard lk(mu_);
  expEnv_ = env;
  launched_ = false;
}

void Host::disarmExpiry() {
  std::lock_guard lk(mu_);
  expEnv_.reset();
}

void Host::CheckExpiry() {
  engine::EnvelopePtr env;
  bool launched = false;
  bool present = false;
  const Time now = clock_->Now();
  {
    std::lock_guard lk(mu_);
    env = expEnv_;
    launched = launched_;
    present = lastClient_ && now - *lastClient_ < kWindowPresent;
  }
  if (!env) return;
  const Time expiresAt = env->manifest.expiresAt;
  if (now >= expiresAt) {
    expire(env);
    return;
  }
  if (launched || !launch_ || expiresAt - now > kLaunchBefore || present) return;
  {
    std::lock_guard lk(mu_);
    if (expEnv_ != env || launched_) return;
    launched_ = true;
  }
  log_.Info("служба: маршрут скоро истечёт — запускаем окно Ruvo в трей");
  if (auto st = launch_(); !st) {
    log_.Warn("служба: окно не запущено", {Attr::Err(st.error())});
    std::lock_guard lk(mu_);
    if (expEnv_ == env) launched_ = false;
  }
}

void Host::expire(const engine::EnvelopePtr& env) {
  std::lock_guard op(opMu_);
  {
    std::lock_guard lk(mu_);
    if (env_ != env) return;
  }
  failOpenLocked("маршрут истёк, окно не продлило");
}

void Host::failOpen(const std::string& reason) {
  std::lock_guard op(opMu_);
  failOpenLocked(reason);
}

void Host::failOpenLocked(const std::string& reason) {
  stopLocked();
  if (auto st = guard_->Release(); !st) log_.Warn("служба: закрытая сеть не снята", {Attr::Err(st.error())});
  log_.Warn("служба: " + reason + " — туннель и закрытая сеть сняты, маршрут стёрт");
}

}  // namespace ruvo::svchost
