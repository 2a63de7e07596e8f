/*
 * Builds and runs the application service that sits between the UI and the connection engine.
 * Service::New opens the secret store, creates the auth manager and the API client, and picks the
 * dialer: the privileged service backend when the opener is one, otherwise the platform's dialer.
 * It then wires telemetry, the device registry, Routes, diagnostic uploads, the account and the
 * door upkeep, and builds the engine last; the engine's ports call back into the service through a
 * raw pointer. Connect prepares kill-switch flags, bypass addresses and leftover cleanup before
 * handing a route preference to the engine. Teardown stops door upkeep, the engine, uploads,
 * routes, jobs and telemetry in that order, because each one's callbacks reach into those after
 * it.
 */
#include "app/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "apiclient/errors.h"
#include "apiclient/idempotency.h"
#include "apiclient/url.h"
#include "app/adapters.h"
#include "app/analysis.h"
#include "config/leftover.h"
#include "core/build_info.h"
#include "core/files.h"
#include "core/text.h"
#include "deploy/deploy.h"
#include "doorlists/doorlists.h"
#include "doors/doors.h"
#include "keyset/keyset.h"
#include "oob/fetch.h"
#include "core/files.h"
#include "logging/logging.h"
#include "killswitch/service_guard.h"
#include "svcbackend/backend.h"
#include "netguard/detect.h"
#include "netguard/netguard.h"
#include "plan/plan.h"
#include "diagnostics/report.h"

namespace ruvo::app {

namespace {

// True for five engine states. noteSessionEnd uses it to decide whether a stop ends a session, and
// ReapplyRoute uses it to decide whether a reconnect is needed.
bool activeState(const engine::State& s) {
  return s == engine::StateConnected || s == engine::StateFailover || s == engine::StatePreparing ||
         s == engine::StateConnecting || s == engine::StateReconnecting;
}

// Works byte by byte. The cast to unsigned char keeps negative bytes away from tolower, where they
// would be undefined. Multi-byte UTF-8 letters are left as the C locale leaves them.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Same byte-wise mapping as lower. SetPreferredCountry uses it to normalise country codes.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The leftover-tunnel record for the engine, kept in the data directory.
class LeftoverFile final : public engine::LeftoverRecord {
 public:
  // Every call reads or writes the record in this directory afresh, so the engine always sees the
  // file's current contents.
  explicit LeftoverFile(std::string dir) : dir_(std::move(dir)) {}
  // The engine gets only the tunnel identity part of the stored leftover record.
  netguard::TunnelIdentity Load() override { return config::LoadLeftoverIn(dir_).Identity(); }
  void Remember(const std::string& a, const std::string& i, const std::string& addr) override {
    config::RememberLeftoverIn(dir_, a, i, addr);
  }

 private:
  std::string dir_;
};

}  // namespace

// Tester e-mail addresses: the deployment's list, compared trimmed and in lower case,
// also with a plus-label removed from the local part.
bool IsTester(std::string_view email) {
  std::string e = lower(TrimSpace(email));
  if (e.empty()) return false;
  auto listed = [](std::string_view a) {
    return std::ranges::any_of(deploy::Current().testers, [&](std::string_view t) { return t == a; });
  };
  if (listed(e)) return true;
  const auto plus = e.find('+');
  const auto at = e.rfind('@');
  if (plus != std::string::npos && plus > 0 && at != std::string::npos && plus < at)
    return listed(e.substr(0, plus) + e.substr(at));
  return false;
}

// A recent session end forces a fresh route. Example: an end at 100 s with now at 400 s gives 300
// s, which asks the server; now at 1100 s gives 1000 s, which does not. An end stamped in the
// future gives a negative interval and does not ask. 0 means no end was recorded.
bool AskServerAfter(const engine::State& state, std::int64_t endedAtNs, Time now) {
  if (state == engine::StateError) return true;
  if (endedAtNs == 0) return false;
  const auto since = now.time_since_epoch() - std::chrono::nanoseconds(endedAtNs);
  return since >= Duration{} && since <= std::chrono::seconds(900);
}

// ----------------------------------------------------------------------------------------
// The engine's ports that the service implements. They hold a plain pointer: the
// service shuts the engine down before it goes.

class Service::RouteAdapter final : public engine::RouteSource {
 public:
  // Holds the service without owning it. New creates routes_ before the engine, so routes_ exists
  // whenever the engine can ask for a route.
  explicit RouteAdapter(Service* s) : s_(s) {}
  Result<engine::EnvelopePtr> Route(const Context& ctx, const engine::RoutePreference* pref) override {
    return s_->routes_->Route(ctx, pref);
  }

 private:
  Service* s_;
};

// Forwards the engine's three telemetry reports unchanged to the service's Telemetry object.
class Service::TelemetryAdapter final : public engine::TelemetrySink {
 public:
  explicit TelemetryAdapter(Service* s) : s_(s) {}
  ruvo::Status Report(const Context& ctx, const engine::TelemetrySample& sample) override {
    return s_->telemetry_->Report(ctx, sample);
  }
  ruvo::Status TunnelUp(const Context& ctx, const engine::TunnelUpReport& report) override {
    return s_->telemetry_->TunnelUp(ctx, report);
  }
  ruvo::Status Disconnected(const Context& ctx, const engine::DisconnectReport& report) override {
    return s_->telemetry_->Disconnected(ctx, report);
  }

 private:
  Service* s_;
};

// ----------------------------------------------------------------------------------------
// Building.

Service::Service(std::shared_ptr<tunnel::Opener> opener, Platform platform, ServiceOptions opts)
    : platform_(std::move(platform)),
      opts_(std::move(opts)),
      clock_(opts_.Clock ? *opts_.Clock : SystemClockRef()),
      log_(opts_.Log),
      dataDir_(opts_.DataDir.empty() ? config::DataDir() : opts_.DataDir),
      logDir_(opts_.LogDir.empty() ? config::LogDir() : opts_.LogDir),
      opener_(std::move(opener)) {}

// The service lives in a shared_ptr because several hooks below hold it through weak_ptr. Settings
// are loaded first because the API base, the consent header and the LAN preference below read
// them.
Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<tunnel::Opener> opener, Platform platform,
                                              ServiceOptions opts) {
  std::shared_ptr<Service> s(new Service(std::move(opener), std::move(platform), std::move(opts)));
  s->settings_ = config::Load(s->dataDir_);

  // Without a store opener the service cannot be built. The error returned at 338 keeps the
  // store's own error wrapped inside it.
  if (!s->platform_.OpenStore) return Fail(Error::New("хранилище секретов: не задано"));
  auto store = s->platform_.OpenStore(s->dataDir_);
  if (!store) return Fail(WrapMsg(store.error(), "хранилище секретов: " + store.error().Message()));
  s->store_ = *store;
  s->log_.Info("хранилище секретов", {{"backend", s->store_->Backend()}});

  // The auth manager must exist before the API options, because WithTokens takes it. Attach at 365
  // then links it back to the finished client.
  s->auth_ = std::make_unique<auth::Manager>(s->store_, s->log_, s->clock_);
  std::vector<apiclient::Option> apiOpts = {
      apiclient::WithTokens(s->auth_.get()),
      apiclient::WithUserAgent(apiclient::AppUserAgent()),
      apiclient::WithDistribution("site"),
      apiclient::WithConsent([w = std::weak_ptr<Service>(s)] {
        // Read at every request. Once the service is gone the lock fails and the header is sent
        // empty.
        auto self = w.lock();
        return self ? self->settings_.DataConsentHeader() : std::string();
      }),
      apiclient::WithLogger(s->log_),
      apiclient::WithClock(s->clock_),
  };
  // The CA file and the socket mark are added only when the platform sets them. 0 means no mark.
  if (!s->platform_.CAFile.empty()) apiOpts.push_back(apiclient::WithCAFile(s->platform_.CAFile));
  if (s->platform_.SocketMark != 0) apiOpts.push_back(apiclient::WithSocketMark(s->platform_.SocketMark));
  // The deployment's own API base goes through the process-wide door rotation (alternate
  // domains, IP and tunnel doors, quarantine, probes); any other base, a developer's
  // server named by RUVO_API_URL above all, is the one fixed door it names.
  if (apiclient::TrimBase(s->settings_.BaseURL) == apiclient::TrimBase(deploy::Current().apiBase)) {
    // doors_ is set only for the deployment's own base. Later code uses doors_ != nullptr to mean
    // "default base": entryHosts, entryPrefixes, the door hooks and the upkeep's defaultBase flag.
    s->doors_ = doors::Global();
    s->doors_->SetProbeTrust(s->platform_.CAFile, s->platform_.SocketMark);
    apiOpts.push_back(apiclient::WithDoors(s->doors_));
  }
  s->api_ = std::make_unique<apiclient::Client>(s->settings_.BaseURL, std::move(apiOpts));
  s->auth_->Attach(s->api_.get());
  // The incident hook is read when an incident is reported, not now. The diagnostics default
  // installed at 539 therefore applies even though it is set later.
  if (s->platform_.MachineCopy) {
    s->auth_->SetMachineCopy(s->platform_.MachineCopy,
                             [w = std::weak_ptr<Service>(s)](const std::string& code, const std::string& detail) {
                               auto self = w.lock();
                               if (self && self->opts_.Later.FileIncident) self->opts_.Later.FileIncident(code, detail);
                             });
  }

  // Connection telemetry; the hooks it serves unless the caller brought its own.
  Service* raw = s.get();
  // The telemetry lambdas capture the raw pointer and read auth_ and opts_ when called. Telemetry
  // is closed last in teardown, after everything that could report through it.
  s->telemetry_ = std::make_unique<app::Telemetry>(TelemetryDeps{
      .API = s->api_.get(),
      .DeviceID = [raw] { return raw->auth_->DeviceID(); },
      .Settings = &s->settings_,
      .Store = s->store_,
      .LinkKind = s->platform_.LinkKind,
      .FileIncident =
          [raw](const std::string& code, const std::string& detail) {
            if (raw->opts_.Later.FileIncident) raw->opts_.Later.FileIncident(code, detail);
          },
      .Clock = &s->clock_,
      .Log = s->log_,
      .DataDir = s->dataDir_,
  });
  // Defaults only fill hooks the caller left empty. They must be filled before RouteDeps copies
  // the three telemetry hooks at 471–473; a later default would not reach Routes.
  Hooks& later = s->opts_.Later;
  if (!later.NoteFirstRun) later.NoteFirstRun = [raw](const std::string& t) { raw->telemetry_->FirstRoute().NoteStep(t); };
  if (!later.NoteRouteRequested) later.NoteRouteRequested = [raw] { raw->telemetry_->FirstRoute().NoteRouteRequested(); };
  if (!later.FlushAttempts) later.FlushAttempts = [raw] { raw->telemetry_->Circles().RequestFlush(); };
  if (!later.BufferAttempt)
    later.BufferAttempt = [raw](const std::string& code) { raw->telemetry_->Circles().Buffer(code, {}); };
  if (!later.RecordExit) later.RecordExit = [raw] { raw->telemetry_->FirstRoute().OnExit(); };

  // The dialer and its protocols: the privileged service's backend is its own dialer,
  // fed from here with the route, the device key and the user's settings; otherwise the
  // platform's protocol registry. The service runs this same program, so the registry
  // built here also says which protocols the service can bring up.
  std::shared_ptr<engine::Dialer> local;
  // The local dialer exists only when the platform supplies NewDialer. Its key callback reads the
  // device key at each dial.
  if (s->platform_.NewDialer)
    local = s->platform_.NewDialer([raw] { return raw->auth_->DevicePrivateKey(); }, s->log_);
  // When the opener is the service backend, that backend is also the dialer. Every value it needs
  // (envelope, keys, identity, LAN setting, doors) is a callback, so it always reads the service's
  // current state.
  if (auto backend = std::dynamic_pointer_cast<svcbackend::Backend>(s->opener_)) {
    s->backend_ = backend;
    backend->Log = s->log_;
    backend->Envelope = [raw] { return raw->routes_->LastEnvelope(); };
    backend->PrivateKey = [raw] { return raw->auth_->DevicePrivateKey(); };
    backend->DeviceID = [raw] { return raw->auth_->DeviceID(); };
    backend->Account = [raw] { return raw->auth_->UserID(); };
    backend->AllowLan = [raw] { return raw->settings_.AllowLanAccess; };
    backend->Doors = [raw] {
      // Example: 40 prefixes, with the door exclude prefixes first and the entry addresses after
      // them, are cut to the first 32. Entry addresses at the end are the ones dropped.
      std::vector<Prefix> out = raw->entryPrefixes();
      if (out.size() > 32) out.resize(32);
      return out;
    };
    backend->DoorPorts = [raw] { return raw->entryPorts(); };
    backend->HoldCap = [raw] { return raw->KillSwitchHoldCap(); };
    backend->KeysetBlob = [] { return keyset::CurrentBlob(); };
    // Without a local dialer the backend keeps its own Protocols callback, if it has one.
    if (local) backend->Protocols = [local](const std::string& p) { return local->Supports(p); };
    s->dialer_ = backend;
  } else {
    s->dialer_ = local;
  }
  // Neither a backend nor a platform dialer leaves nothing to connect with, so New fails here.
  if (!s->dialer_) return Fail(Error::New("нет протоколов подключения"));
  // The route request names the VLESS transports only when VLESS can be dialled.
  if (s->dialer_->Supports("vless-reality")) s->api_->SetRouteTransports({"ws-tls"});

  // The guard: the service backend's mirror of the service's kill switch, else the
  // in-process firewall guard.
  if (s->backend_)
    s->guard_ = s->backend_->Guard();
  else
    s->guard_ = s->platform_.NewGuard ? s->platform_.NewGuard(s->dataDir_) : nullptr;
  // From here guard_ is never null, so later code calls it without checking.
  if (!s->guard_) s->guard_ = std::make_shared<tunnel::NopGuard>();

  {
    std::unique_lock lk(s->planMu_);
    // Starts with the plan view built from no API data. Account's SetPlanView replaces it under
    // the same mutex.
    s->planView_ = plan::FromAPI(std::nullopt);
  }

  // routes_ and engine_ are created further down, so these lambdas must not run before New
  // returns. PlanPriceLabel is taken from the plan view as it stands now, the one set at 440.
  DeviceDeps dd{
      .Auth = s->auth_.get(),
      .API = s->api_.get(),
      .Settings = &s->settings_,
      .Log = s->log_,
      .Clock = &s->clock_,
      .DeleteCachedRoute = [raw] { raw->routes_->DeleteCache(); },
      .NoteFirstRun = [raw](const std::string& step) { raw->noteFirstRun(step); },
      .DisconnectEngine = [raw] { raw->engine_->Disconnect(); },
      .PlanPriceLabel = s->PlanView().priceLabel,
  };
  s->devices_ = std::make_unique<DeviceRegistry>(std::move(dd));

  // Fingerprint returns "" while engine_ is still null. The telemetry hooks are copies of
  // opts_.Later taken now, including the defaults filled at 391–396.
  RouteDeps rd{
      .Store = s->store_,
      .DeviceID = [raw] { return raw->auth_->DeviceID(); },
      .API = s->api_.get(),
      .Log = s->log_,
      .Clock = &s->clock_,
      .Supports = [raw](const std::string& p) { return raw->dialer_->Supports(p); },
      .Fingerprint = [raw] { return raw->engine_ ? raw->engine_->PhysicalFingerprint() : std::string(); },
      .EnsureDevice = [raw](const Context& c) { return raw->devices_->EnsureDevice(c); },
      .DeviceGeneration = [raw] { return raw->devices_->Generation(); },
      .ReregisterStale = [raw](const Context& c, std::uint64_t g) { return raw->devices_->ReregisterStale(c, g); },
      .EntryHosts = [raw] { return raw->telemetry_->EntryHosts(); },
      .StopToken = [raw] { return raw->engine_->StopToken(); },
      .EngineState = [raw] { return raw->engine_->Snapshot().State; },
      .StopWithReason = [raw](const engine::Reason& r, const std::string& m) { raw->engine_->StopWithReason(r, m); },
      .NoteRouteRequested = s->opts_.Later.NoteRouteRequested,
      .FlushAttempts = s->opts_.Later.FlushAttempts,
      .BufferAttempt = s->opts_.Later.BufferAttempt,
  };
  s->routes_ = std::make_unique<app::Routes>(std::move(rd));

  // The engine's ports. Route and Telemetry are adapters over the raw service pointer; the rest
  // are shared components or platform functions.
  engine::Ports ports;
  ports.Route = std::make_shared<RouteAdapter>(raw);
  ports.Opener = s->opener_;
  ports.Dialer = s->dialer_;
  ports.Telemetry = std::make_shared<TelemetryAdapter>(raw);
  // Without a platform interface lister the system one is used. WithNotices and Diagnostics make
  // the same choice.
  ports.Interfaces = s->platform_.Interfaces ? s->platform_.Interfaces : SystemInterfaces();
  ports.Clock = &s->clock_;
  ports.Log = s->log_;
  // Path events go to onPath, which resets or refreshes the API client's path.
  ports.OnPath = [raw](const std::string& ev) { raw->onPath(ev); };
  // A VLESS endpoint from the cache that refused goes to Routes, which may fetch a fresh route in
  // the background.
  ports.OnRefusedVless = [raw](const engine::RoutePreference* p, const std::string& a) {
    raw->routes_->RefreshAfterRefusedVless(p, a);
  };
  ports.Probe = s->platform_.Probe;
  ports.DataProbe = s->platform_.DataProbe;
  ports.Guard = s->guard_;
  ports.InboundPorts = s->platform_.InboundPorts;
  // Bypass sweeping is offered only when the opener can reap its leftover routes.
  if (auto* sweeper = tunnel::Query<tunnel::LeftoverSweeper>(s->opener_)) {
    ports.SweepBypass = [sweeper]() -> Result<int> {
      auto [ctx_, cancel_] = WithTimeout(Background(), std::chrono::seconds(4));
  Context ctx = ctx_;
  CancelFunc cancel = cancel_;
      // Empty interface and address ask for a general sweep of our routes within 4 s. Success
      // reports 0; failure passes the sweeper's error on.
      ruvo::Status st = sweeper->ReapOurs(ctx, "", "");
      cancel();
      if (!st) return Fail(st.error());
      return 0;
    };
  }
  ports.LookupIPv4 = s->platform_.LookupIPv4;
  ports.EntryAddrs = [raw] { return raw->entryAddrs(); };
  ports.EntryPrefixes = [raw] { return raw->entryPrefixes(); };
  ports.EntryPorts = [raw] { return raw->entryPorts(); };
  // The engine reads and writes the leftover record through the same data-directory file that
  // Connect and reapOurLeftover use.
  ports.Leftover = std::make_shared<LeftoverFile>(s->dataDir_);

  // Uploads queue under the data directory and read the log journal and the in-memory log lines.
  s->diag_ = std::make_unique<DiagUploads>(DiagDeps{
      .Settings = &s->settings_,
      .API = s->api_.get(),
      .DeviceID = [raw] { return raw->auth_->DeviceID(); },
      .NoteKillSwitch = [raw](std::optional<bool> ks) { (void)raw->settings_.SetKillSwitchAccountOff(ks && !*ks); },
      .Log = s->log_,
      .Clock = &s->clock_,
      .QueueDir = JoinPath(s->dataDir_, "diag-queue"),
      .JournalDir = logging::JournalDir(),
      .RingLines = [] { return logging::Lines(); },
      .OSVersion = OSProductVersion(),
  });
  // Account shares device registration with Routes and DeviceRegistry through the same registry
  // calls.
  s->account_ = std::make_unique<app::Account>(AccountDeps{
      .API = s->api_.get(),
      .EnsureDevice = [raw](const Context& c) { return raw->devices_->EnsureDevice(c); },
      .DeviceGeneration = [raw] { return raw->devices_->Generation(); },
      .ReregisterStale = [raw](const Context& c, std::uint64_t g) { return raw->devices_->ReregisterStale(c, g); },
      .SetPlanView = [raw](const plan::View& v) {
        // Writers take the exclusive lock; PlanView reads under a shared lock.
        std::unique_lock lk(raw->planMu_);
        raw->planView_ = v;
      },
      .Log = s->log_,
      .Clock = &s->clock_,
      .RecentFile = JoinPath(s->dataDir_, "recent-topups.json"),
      .PendingFile = JoinPath(s->dataDir_, "pending-topup.json"),
      .AccountID = [raw] { return raw->auth_->UserID(); },
  });
  // Incidents and permission upkeep go to the diagnostic uploads unless the caller
  // brought its own.
  if (!s->opts_.Later.FileIncident)
    s->opts_.Later.FileIncident = [raw](const std::string& code, const std::string& detail) {
      // Incidents are stamped with the service clock's current time and queued by the diagnostic
      // uploads.
      raw->diag_->NoteIncident(code, detail, raw->clock_.Now());
    };
  if (!s->opts_.Later.RefreshDiagSettings)
    s->opts_.Later.RefreshDiagSettings = [raw](const Context& c) { raw->diag_->Refresh(c); };

  // The upkeep of the API doors: saved lists, keyset and out-of-band configuration back
  // in force now; refreshes through the API from then on.
  {
    // defaultBase mirrors whether the door rotation was attached at 360. Both out-of-band fetches
    // reuse the platform socket mark, converted to long.
    const bool defaultBase = s->doors_ != nullptr;
    const std::uint32_t mark = s->platform_.SocketMark;
    DoorUpkeepDeps d{
        .settings = &s->settings_,
        .doors = doors::Global(),
        .lists = &doorlists::Global(),
        .oob = &oob::Default(),
        .keyset = &keyset::Default(),
        .fetchAppConfig = [raw](const Context& c) { return raw->api_->AppConfigRaw(c, std::string(build::kPlatform)); },
        .fetchProfile = [raw](const Context& c) { return raw->api_->GetNetworkProfile(c); },
        .signedIn = [raw] { return raw->auth_->LoggedIn(); },
        .defaultBase = defaultBase,
        .fingerprint = [raw] { return raw->engine_ ? raw->engine_->PhysicalFingerprint() : std::string(); },
        .noteNetworkClass = nullptr,
        .fetchDNSBlobs =
            [mark](const Context& c) {
              return oob::FetchOOBBlobs(c, oob::Default(), oob::FetchOptions{.socketMark = static_cast<long>(mark)});
            },
        .fetchRemoteConfigBlobs =
            [mark](const Context& c) {
              return oob::FetchRemoteConfigBlobs(c, oob::Default(),
                                                 oob::FetchOptions{.socketMark = static_cast<long>(mark)});
            },
        .log = s->log_,
        .clock = &s->clock_,
        .random = nullptr,
    };
    s->doorUpkeep_ = std::make_unique<DoorUpkeep>(std::move(d));
    // Saved door lists, the keyset and the out-of-band configuration take effect now, before any
    // refresh and before the engine exists.
    s->doorUpkeep_->Restore();
    if (!s->opts_.Later.RefreshDoors)
      s->opts_.Later.RefreshDoors = [raw](const Context& c) { raw->doorUpkeep_->RefreshAPIDoors(c); };
    // A door switch asks for fresh lists soon; a probe that found no door at all asks the
    // out-of-band channels. The door state lives for the process and runs its hooks on
    // its own threads, so they hold the service only weakly.
    if (s->doors_) {
      // The door state outlives the service, so its hooks lock a weak pointer. They also do
      // nothing after Shutdown, which has already stopped the upkeep.
      std::weak_ptr<Service> w = s;
      s->doors_->SetHooks(
          [w] {
            if (auto self = w.lock(); self && !self->shutDown_) self->doorUpkeep_->RefreshSoon();
          },
          [w] {
            if (auto self = w.lock(); self && !self->shutDown_) (void)self->doorUpkeep_->FetchOOBDomains();
          });
    }
  }

  // The engine is built last, once every port is wired. If it fails, New returns the error and the
  // destructor copes with the missing engine.
  engine::Stages stages{.Network = std::make_shared<Analysis>()};
  auto eng = engine::Engine::New(std::move(ports), std::move(stages));
  if (!eng) return Fail(eng.error());
  s->engine_ = *eng;
  // Gives the engine the saved LAN preference at start; Connect applies it again each time.
  s->engine_->SetAllowLanAccessPref(s->settings_.AllowLanAccess);
  return s;
}

// Also runs after a failed New, so every member is checked before use.
Service::~Service() {
  // The door timer and refreshes read the engine and the API client: they stop first.
  if (doorUpkeep_) doorUpkeep_->Shutdown();
  // After Shutdown the engine has already been shut down and is not shut down twice.
  if (!shutDown_) {
    if (engine_) engine_->Shutdown(std::chrono::seconds(3));
  }
  if (diag_) diag_->Stop();
  // Routes is closed before the task group and before the engine is dropped. Route fails from then
  // on instead of reaching a closing API client.
  if (routes_) routes_->Close();
  tasks_.Close();
  // The engine's jobs call back into the routes, the telemetry and the API client: it
  // goes first.
  engine_.reset();
  // Telemetry is closed after the engine is gone, so no engine report can arrive at a closed sink.
  if (telemetry_) telemetry_->Close();
}

// Background jobs run in the service's task group, which Shutdown and the destructor close.
bool Service::go(std::function<void()> job) { return tasks_.Go(std::move(job)); }

// Forwards to the first-run hook; by default that goes to telemetry's first-route tracker.
void Service::noteFirstRun(const std::string& step) {
  if (opts_.Later.NoteFirstRun) opts_.Later.NoteFirstRun(step);
}

// ----------------------------------------------------------------------------------------
// Entry points of the API that bypass the tunnel.

std::vector<std::string> Service::entryHosts() {
  // Collects hosts in order without duplicates. Without doors only the base URL's host counts, and
  // none if the URL does not parse.
  std::vector<std::string> out;
  auto add = [&](const std::string& h) {
    if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  };
  if (!doors_) {
    if (auto u = apiclient::ParseURL(api_->BaseURL())) add(u->host);
    return out;
  }
  // Under the doors the base's own host is only a name for URLs: the domain doors (the
  // current one first) and the network profile's entry hosts are what is dialled.
  const std::string cur = doors_->CurrentDoor();
  // The current door comes first, but only when it is a domain door; address doors are not host
  // names.
  if (doors_->IsDomainDoor(cur)) add(cur);
  for (const std::string& d : doors_->Domains()) add(d);
  if (doorUpkeep_)
    if (auto hosts = doorUpkeep_->EntryHosts())
      for (const std::string& h : *hosts) add(h);
  return out;
}

std::vector<Prefix> Service::entryPrefixes() {
  std::vector<Prefix> out;
  auto add = [&](const Prefix& p) {
    // Loopback never leaves the machine, so it needs no way around the tunnel.
    if (p.addr().IsLoopback()) return;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  if (doors_)
    for (const std::string& text : doors_->ExcludePrefixes())
      if (auto p = ParsePrefix(text)) add(p->Masked());
  for (const Addr& a : entryAddrs()) add(Prefix(a, a.Is4() ? 32 : 128));
  return out;
}

std::vector<int> Service::entryPorts() {
  // An API base whose parsed port is 0 or less gives no ports.
  auto u = apiclient::ParseURL(api_->BaseURL());
  if (!u || u->port <= 0) return {};
  return {u->port};
}

std::vector<Addr> Service::entryAddrs() {
  // Returns a copy, so callers never hold entryMu_; Connect replaces the vector under the same
  // lock.
  std::lock_guard lk(entryMu_);
  return entryAddrs_;
}

// ----------------------------------------------------------------------------------------
// Path events.

void Service::onPath(const std::string& event) {
  // Tunnel up or down only refreshes the path. A network change, and any event not named here,
  // resets the API client.
  if (event == "tunnel-up" || event == "tunnel-down") {
    api_->RefreshPath(event);
  } else if (event == "network-change") {
    api_->Reset(event);
  } else if (event == "handshake-fail") {
    reapOurLeftover();
    api_->RefreshPath(event);
  } else if (event == "route-retry") {
    // The record is read before reapOurLeftover, which may clear it, so its lease can still be
    // released.
    const config::Leftover rec = config::LoadLeftoverIn(dataDir_);
    reapOurLeftover();
    releaseLease(rec.AssignmentID);
    api_->RefreshPath(event);
  } else {
    api_->Reset(event);
  }
}

// Skips everything while the engine is connected on a live interface; that tunnel is ours and
// current. With a sweeper it does a general sweep, then sweeps the recorded interface
// specifically. A recorded interface is swept only when it has an address, its name does not start
// with "fake", and it differs from the live one. The record is cleared only when that specific
// sweep succeeds.
void Service::reapOurLeftover(bool adopted) {
  const engine::Snapshot snap = engine_->Snapshot();
  if (snap.State == engine::StateConnected && !snap.InterfaceName.empty()) {
    log_.Info("живой туннель не leftover, reap пропущен", {{"iface", snap.InterfaceName}});
    return;
  }
  if (auto* sweeper = tunnel::Query<tunnel::LeftoverSweeper>(opener_)) {
    bool swept = false;
    {
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(4), clock_);
      // The general sweep's result does not change anything; the record-based sweep below runs
      // either way.
      swept = static_cast<bool>(sweeper->ReapOurs(ctx, "", ""));
      cancel();
    }
    const config::Leftover rec = config::LoadLeftoverIn(dataDir_);
    if (!rec.IfName.empty() && !rec.Address.empty() && !rec.IfName.starts_with("fake") &&
        rec.IfName != snap.InterfaceName) {
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(4), clock_);
      ruvo::Status st = sweeper->ReapOurs(ctx, rec.IfName, rec.Address);
      cancel();
      if (!st) {
        log_.Warn("наши leftover-маршруты не сняты", {{"iface", rec.IfName}, Attr::Err(st.error())});
      } else {
        log_.Info("сняты leftover-маршруты нашего туннеля", {{"iface", rec.IfName}});
        config::ClearLeftoverIn(dataDir_);
      }
    }
    (void)swept;
    return;
  }
  // Without a sweeper the routes are not touched here. The record is cleared unless the tunnel was
  // adopted, because HasLiveTunnel needs its AssignmentID.
  const config::Leftover rec = config::LoadLeftoverIn(dataDir_);
  if (rec.IfName.empty()) return;
  log_.Info("leftover: маршруты снимает системное расширение, приложение их не трогает", {{"iface", rec.IfName}});
  if (!adopted) config::ClearLeftoverIn(dataDir_);
}

// Needs both an assignment and a registered device. It reports a user disconnect within 3 s.
void Service::releaseLease(const std::string& assignmentID) {
  const std::string dev = auth_->DeviceID();
  if (assignmentID.empty() || dev.empty()) return;
  auto [ctx_, cancel_] = WithTimeout(Background(), std::chrono::seconds(3), clock_);
  Context ctx = ctx_;
  CancelFunc cancel = cancel_;
  ruvo::Status st = api_->PostDisconnect(ctx, dev, assignmentID, "user", "");
  cancel();
  if (st) return;
  // These two codes mean the server no longer holds the lease, so they are logged at debug level
  // only.
  if (apiclient::IsAPICode(st.error(), "VALIDATION_FAILED") || apiclient::IsAPICode(st.error(), "NOT_FOUND"))
    log_.Debug("старая аренда уже отпущена", {Attr::Err(st.error())});
  else
    log_.Warn("старый lease не освобождён", {Attr::Err(st.error())});
}

// ----------------------------------------------------------------------------------------
// Connect and stop.

void Service::Connect() {
  noteFirstRun("нажато «Подключить»");
  // Only testers who chose a protocol get one of the two named protocols; everyone else connects
  // with "auto".
  std::string protocol = "auto";
  if (Tester() && settings_.ProtocolChosen &&
      (settings_.PreferredProtocol == "amneziawg" || settings_.PreferredProtocol == "vless-reality"))
    protocol = settings_.PreferredProtocol;

  engine::RoutePreference pref;
  const std::string country = PreferredCountry();
  // An empty country code means automatic mode; a stored code means country mode with that code.
  if (!country.empty()) {
    pref.Mode = "country";
    pref.CountryCode = country;
  } else {
    pref.Mode = "auto";
  }
  pref.Protocol = protocol;

  // Settings are pushed to the engine before the active-state check, so even a redundant Connect
  // applies the current LAN and kill-switch choices. ensureAccountFlags may spend up to 3 s on the
  // API once per login.
  engine_->SetAllowLanAccessPref(settings_.AllowLanAccess);
  ensureAccountFlags();
  const bool ks = KillSwitchEnabled();
  engine_->SetKillSwitch(ks);
  engine_->SetKillSwitchHoldCap(KillSwitchHoldCap());
  if (auto* sg = dynamic_cast<killswitch::ServiceGuard*>(guard_.get())) sg->SetMode(ks, settings_.AllowLanAccess);

  const engine::Snapshot snap = engine_->Snapshot();
  // A connect while one is already running or connected does nothing more.
  if (snap.State.Active()) {
    noteFirstRun("«Подключить» — подключение уже идёт (" + snap.State.str() + ")");
    return;
  }
  // Routes then skips the cached route if the last session failed or ended within 15 minutes.
  const bool ask = AskServerAfter(snap.State, sessionEndedAt_, clock_.Now());
  routes_->SetAskServer(ask);

  // Door and diagnostic-settings refreshes run as a background job and do not delay the connect.
  if (opts_.Later.RefreshDoors || opts_.Later.RefreshDiagSettings) {
    go([this] {
      auto [ctx, cancel] = WithCancel(Background());
      if (opts_.Later.RefreshDoors) opts_.Later.RefreshDoors(ctx);
      if (opts_.Later.RefreshDiagSettings) opts_.Later.RefreshDiagSettings(ctx);
      cancel();
    });
  }

  // A user stop during the blocking steps below changes the engine's stop token. Each stopped()
  // check then ends Connect before the engine starts.
  const std::uint64_t stopGen = engine_->StopToken();
  auto stopped = [&] { return engine_->StopToken() != stopGen; };
  const bool connected = snap.State == engine::StateConnected;
  // A previous run's tunnel that is still live is adopted. It is not stopped, its leftover record
  // stays, and its lease is not released.
  const bool adopt = !connected && HasLiveTunnel();
  if (adopt) log_.Info("туннель прошлого запуска работает — подхватываем без остановки");
  // Otherwise the backend's orphaned tunnel, if any, is stopped within 8 s.
  if (!connected && !adopt && backend_) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(8), clock_);
    if (backend_->StopOrphan(ctx)) log_.Info("туннель прошлого запуска снят перед подключением");
    cancel();
  }
  if (stopped()) return;

  // The API hosts' addresses bypass the tunnel and stay open under the kill switch: the
  // base's host, or under the doors every domain door and entry host, all looked up
  // within one limit (a blocked resolver costs the connect at most that).
  if (platform_.LookupIPv4) {
    // The whole lookup shares one 4 s limit, and no new host is tried once 16 addresses are held.
    // One host can still push the count past 16: with 15 held, a host giving 3 addresses ends at
    // 18. Literal IPs are kept without a lookup. If nothing is found, the previous entryAddrs_
    // stay.
    if (auto hosts = entryHosts(); !hosts.empty()) {
      std::vector<Addr> addrs;
      auto keep = [&](const Addr& a) {
        if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
      };
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(4), clock_);
      for (const std::string& h : hosts) {
        if (ctx.IsDone() || addrs.size() >= 16) break;
        if (auto ip = ParseAddr(h)) {
          keep(*ip);
        } else if (auto r = platform_.LookupIPv4(ctx, h)) {
          for (const Addr& a : *r) keep(a);
        }
      }
      cancel();
      if (!addrs.empty()) {
        std::lock_guard lk(entryMu_);
        entryAddrs_ = std::move(addrs);
      }
    }
  }

  // The record is read before the sweep, which clears it: its lease is still to go back.
  const config::Leftover left = config::LoadLeftoverIn(dataDir_);
  // With adopt set, a sweeper-less platform keeps the leftover record for the adopted tunnel.
  reapOurLeftover(adopt);
  if (stopped()) return;
  // The API client refreshes its path once leftovers are gone.
  api_->RefreshPath("leftover");
  if (stopped()) return;
  // The previous run's lease is released before a new route is asked for, unless the tunnel was
  // adopted.
  if (!adopt) releaseLease(left.AssignmentID);
  if (stopped()) return;
  // From here the engine takes over; it asks for the route through RouteAdapter.
  engine_->Connect(pref);
}

// Stores the end time in nanoseconds since the epoch, and only when a session was active.
// AskServerAfter reads it on the next Connect.
void Service::noteSessionEnd() {
  if (activeState(engine_->Snapshot().State))
    sessionEndedAt_ = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
}

void Service::Disconnect() {
  noteSessionEnd();
  engine_->Disconnect();
}

// Unlike Disconnect, this also cancels the route fetch in flight through Routes.DropStale. A plain
// stop otherwise leaves that fetch running for the next connect.
void Service::Cancel() {
  noteSessionEnd();
  engine_->RequestStop();
  routes_->DropStale("stop");
}

std::string Service::PreferredCountry() {
  return settings_.PreferredCountry;
}

ruvo::Status Service::SetPreferredCountry(std::string code) {
  // Codes are trimmed and upper-cased before they are compared and saved. An empty code switches
  // Connect to automatic mode.
  code = upper(TrimSpace(code));
  const bool changed = code != settings_.PreferredCountry;
  settings_.PreferredCountry = code;
  if (ruvo::Status st = settings_.Save(); !st) return st;
  // A change while connected reconnects after 800 ms. Bumping locGen_ makes any earlier pending
  // reconnect give up.
  if (changed && engine_->Snapshot().State == engine::StateConnected) {
    const std::uint64_t gen = ++locGen_;
    go([this, gen] { reconnectFresh(gen, std::chrono::milliseconds(800), "смена страны"); });
  }
  return Ok();
}

ruvo::Status Service::SetPreferredProtocol(std::string protocol) {
  protocol = TrimSpace(protocol);
  // Any value other than the two named protocols is stored as "auto".
  if (protocol != "amneziawg" && protocol != "vless-reality") protocol = "auto";
  const std::string& saved = settings_.PreferredProtocol;
  // before is the protocol in effect: the saved one counts only if it was chosen. Example: not
  // chosen, saved "amneziawg", new "amneziawg" gives before "auto", so a connected session
  // reconnects. before must be computed before 874, because saved refers to the same field.
  const std::string before =
      settings_.ProtocolChosen && (saved == "amneziawg" || saved == "vless-reality") ? saved : "auto";
  settings_.PreferredProtocol = protocol;
  settings_.ProtocolChosen = true;
  if (ruvo::Status st = settings_.Save(); !st) return st;
  if (before != protocol && engine_->Snapshot().State == engine::StateConnected) {
    const std::uint64_t gen = ++locGen_;
    go([this, gen] { reconnectFresh(gen, std::chrono::milliseconds(800), "смена протокола"); });
  }
  return Ok();
}

void Service::ReapplyRoute() {
  // The fetch in flight is forgotten first, so the reconnect cannot join an answer made for the
  // old split-tunnel set.
  routes_->ForgetPending();
  // Reconnects at once for any of the five active states, not only when connected.
  if (activeState(engine_->Snapshot().State)) {
    const std::uint64_t gen = ++locGen_;
    go([this, gen] { reconnectFresh(gen, Duration{}, "сайты без VPN изменились"); });
  }
}

void Service::reconnectFresh(std::uint64_t gen, Duration delay, std::string label) {
  // A sleep that reports false ends the reconnect before anything is torn down.
  if (delay > Duration{} && !clock_.Sleep(Background(), delay)) return;
  // A newer reconnect request (locGen_ bumped) or a shutdown wins over this one.
  if (locGen_ != gen || shutDown_) return;
  log_.Info(label + ": снимаем старый туннель");
  // The old tunnel goes down while the guard stays up, so traffic stays held during the switch.
  engine_->DisconnectKeepGuard();
  if (locGen_ != gen) return;
  const std::uint64_t stopGen = engine_->StopToken();
  (void)clock_.Sleep(Background(), std::chrono::milliseconds(400));
  // A user stop during the 400 ms pause changes the stop token and cancels the reconnect.
  if (locGen_ != gen || engine_->StopToken() != stopGen || shutDown_) return;
  log_.Info(label + ": подключаемся с новым маршрутом");
  Connect();
}

// ----------------------------------------------------------------------------------------
// Status.

engine::Snapshot Service::Status() { return WithNotices(engine_->Snapshot()); }

engine::Snapshot Service::WithNotices(engine::Snapshot s) {
  // Adds the time the API went silent, in milliseconds since the epoch, when one is known.
  const Time silent = api_->APISilentSince();
  if (silent != Time{})
    s.APISilentSinceMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(silent.time_since_epoch()).count();
  // When an existing VPN is already reported, the foreign-tunnel scan is skipped.
  for (const auto& c : s.Conflicts)
    if (c.Kind == "existing_vpn") return s;
  // If the interfaces cannot be listed, the snapshot is returned without tunnel notices.
  auto ifaces = platform_.Interfaces ? platform_.Interfaces() : SystemInterfaces()();
  if (!ifaces) return s;
  std::vector<netguard::TunnelIdentity> leftovers;
  const config::Leftover rec = config::LoadLeftoverIn(dataDir_);
  // Our own recorded leftover tunnel is passed to the scan along with the engine's baseline.
  if (!rec.IfName.empty()) leftovers.push_back(rec.Identity());
  const auto found = netguard::ForeignTunnels(*ifaces, engine_->Baseline(), leftovers);
  s.Conflicts.insert(s.Conflicts.end(), found.begin(), found.end());
  return s;
}

// ----------------------------------------------------------------------------------------
// Shutdown.

bool Service::serviceHeld() const { return dynamic_cast<svcbackend::WindowGuard*>(guard_.get()) != nullptr; }
// The tunnel is kept on exit only when the service holds it and the engine also keeps it.
bool Service::KeepsTunnelOnExit() { return serviceHeld() && engine_->KeepsTunnelOnExit(); }
bool Service::TunnelSurvivesExit() { return serviceHeld(); }

// A live tunnel needs the backend, a leftover record with an assignment, and the backend reporting
// a live tunnel. Without the backend it is always false.
bool Service::HasLiveTunnel() {
  if (!backend_) return false;
  return !config::LoadLeftoverIn(dataDir_).AssignmentID.empty() && backend_->LiveTunnel();
}

// With the backend, any live tunnel counts, recorded or not. Without it this is always false,
// through HasLiveTunnel.
bool Service::HasLeftTunnel() { return backend_ ? backend_->AnyLiveTunnel() : HasLiveTunnel(); }

// Stops a left-over tunnel within 8 s; without the backend nothing is stopped.
bool Service::StopLeftTunnel() {
  if (!backend_ || !HasLeftTunnel()) return false;
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(8), clock_);
  const bool stopped = backend_->StopOrphan(ctx);
  cancel();
  if (stopped) log_.Info("туннель прошлого запуска снят: без входа его не подхватить");
  return stopped;
}

void Service::Shutdown() {
  // exchange makes Shutdown run once. It also tells the destructor that the engine is already shut
  // down.
  if (shutDown_.exchange(true)) return;
  if (doorUpkeep_) doorUpkeep_->Shutdown();
  if (opts_.Later.RecordExit) opts_.Later.RecordExit();
  (void)settings_.Save();
  // The choice to keep the tunnel is made before the engine goes, because KeepsTunnelOnExit asks
  // the engine.
  const bool keep = KeepsTunnelOnExit();
  bool done;
  if (keep) {
    const engine::Snapshot snap = engine_->Snapshot();
    // The exit hook gets the manifest expiry, or a zero Time when the snapshot has none.
    if (OnExitKeepTunnel) OnExitKeepTunnel(snap.ManifestExpiresAt.value_or(Time{}));
    done = engine_->ShutdownKeepTunnel(std::chrono::seconds(3));
  } else {
    done = engine_->Shutdown(std::chrono::seconds(3));
  }
  if (!done) log_.Warn("выход: уборка подключения не закончилась за отведённое время", {{"wait", "3s"}});
  if (keep) {
    log_.Info("выход: VPN продолжает работать без приложения");
  } else if (serviceHeld()) {
    if (ruvo::Status st = guard_->Release(); !st) log_.Warn("выход: удержание расширения не снято", {Attr::Err(st.error())});
  }
  // Same teardown order as the destructor, after the engine has been handled above.
  diag_->Stop();
  routes_->Close();
  tasks_.Close();
  telemetry_->Close();
}

// ----------------------------------------------------------------------------------------
// Connection telemetry and in-app messages.

void Service::StartFirstRouteWatch() { telemetry_->FirstRoute().Start(); }

void Service::NoteNetworkProfile(const apiclient::NetworkProfile& profile) { telemetry_->NoteNetworkProfile(profile); }

Result<apiclient::AppMessages> Service::AppMessages(const Context& ctx) {
  // Messages are asked for the registered device, registering one first if needed.
  auto dev = devices_->EnsureDevice(ctx);
  if (!dev) return Fail(dev.error());
  return api_->GetAppMessages(ctx, *dev);
}

ruvo::Status Service::AppMessageEvent(const Context& ctx, const std::string& messageID, apiclient::AppMessageEvent ev) {
  auto dev = devices_->EnsureDevice(ctx);
  if (!dev) return Fail(dev.error());
  ev.DeviceID = *dev;
  // An event without an id gets a new operation id; an id the caller supplied is kept.
  if (ev.EventID.empty()) ev.EventID = auth::newOperationID();
  return api_->PostAppMessageEvent(ctx, messageID, ev);
}

std::unique_ptr<MessagePoller> Service::NewMessagePoller(MessageHooks hooks) {
  // The poller holds the service weakly. Once the service is gone, both calls fail with
  // ErrCanceled.
  std::weak_ptr<Service> w = weak_from_this();
  return std::make_unique<MessagePoller>(
      [w](const Context& ctx) -> Result<apiclient::AppMessages> {
        auto self = w.lock();
        if (!self) return Fail(ErrCanceled);
        return self->AppMessages(ctx);
      },
      [w](const Context& ctx, const std::string& id, const apiclient::AppMessageEvent& ev) -> ruvo::Status {
        auto self = w.lock();
        if (!self) return Fail(ErrCanceled);
        return self->AppMessageEvent(ctx, id, ev);
      },
      std::move(hooks), JoinPath(dataDir_, std::string(kShownMessagesFile)), log_, clock_);
}

void Service::RefreshDoors(const Context& ctx) {
  // Runs the door refresh hook, by default the door upkeep's API refresh.
  if (opts_.Later.RefreshDoors) opts_.Later.RefreshDoors(ctx);
}

std::optional<std::string> Service::NoteAppConfig(std::string_view raw) { return doorUpkeep_->NoteAppConfig(raw); }

void Service::StartAPIDoorsTimer(std::function<bool()> allowed) {
  // Does nothing after Shutdown, so no new timer outlives the stopped upkeep.
  if (shutDown_) return;
  doorUpkeep_->StartTimer(std::move(allowed));
}

void Service::RefreshDiagSettings(const Context& ctx) {
  if (opts_.Later.RefreshDiagSettings) opts_.Later.RefreshDiagSettings(ctx);
}

void Service::StartDiagQueue() {
  if (shutDown_) return;
  // The diagnostic queue gets the engine's watch and the login state as callbacks. It is not
  // started after Shutdown.
  diag_->Start([raw = this] { return raw->engine_->Watch(); }, [raw = this] { return raw->auth_->LoggedIn(); });
}

// ----------------------------------------------------------------------------------------
// Account flags and the kill switch.

void Service::ensureAccountFlags() {
  // Checked once per login. accountChecked_ is set even when GetMe fails, so a failure is not
  // retried until ForgetAccountFlags.
  if (accountChecked_ || !auth_->LoggedIn()) return;
  auto [ctx_, cancel_] = WithTimeout(Background(), std::chrono::seconds(3), clock_);
  Context ctx = ctx_;
  CancelFunc cancel = cancel_;
  auto me = api_->GetMe(ctx);
  cancel();
  if (me) {
    // Only an explicit false from the account turns the kill switch off; a missing value leaves it
    // as the server or default decides.
    const bool off = me->KillSwitch.has_value() && !*me->KillSwitch;
    if (ruvo::Status st = settings_.SetKillSwitchAccountOff(off); !st)
      log_.Warn("признак kill switch аккаунта не сохранён", {Attr::Err(st.error())});
  }
  accountChecked_ = true;
}

void Service::ForgetAccountFlags() {
  accountChecked_ = false;
  (void)settings_.SetKillSwitchAccountOff(false);
}

// Precedence: an account that turned it off wins, then the server's saved value, and otherwise the
// kill switch is on.
bool Service::KillSwitchEnabled() {
  if (settings_.SavedKillSwitchAccountOff()) return false;
  if (auto v = settings_.SavedKillSwitchServer()) return *v;
  return true;
}

Duration Service::KillSwitchHoldCap() {
  // A hold cap of 0 or less means the 60 s default.
  const std::int64_t s = holdCapSec_;
  return s > 0 ? Duration(std::chrono::seconds(s)) : Duration(std::chrono::seconds(60));
}

bool Service::Tester() { return IsTester(auth_->Email()); }

// ----------------------------------------------------------------------------------------
// Support and account.

ruvo::Status Service::SendSupport(const Context& ctx, std::string subject, std::string text) {
  // Trims both fields and rejects a message with either one empty. Then it cuts the subject to 120
  // and the text to 2000 through TruncateUTF8.
  subject = TrimSpace(subject);
  text = TrimSpace(text);
  if (subject.empty() || text.empty()) return Fail(Error::New("заполните тему и текст"));
  subject = TruncateUTF8(subject, 120);
  text = TruncateUTF8(text, 2000);
  const std::string dev = auth_->DeviceID();
  // The idempotency key is built from the device, subject and text.
  const std::string key = apiclient::NewIdempotencyKey({"support", dev, subject, text});
  return api_->SendSupportPlatform(ctx, subject, text, dev, std::string(build::kPlatform), "android",
                                   fmt::format("RuvoVPN-Desktop/{} ({})", build::kAppVersion, build::kPlatform),
                                   key);
}

ruvo::Status Service::DeleteAccount(const Context& ctx) {
  // If the API refuses, nothing local changes. Otherwise the connection is stopped, the cached
  // route deleted and the credentials cleared.
  if (ruvo::Status st = api_->DeleteMe(ctx); !st) return st;
  Cancel();
  routes_->DeleteCache();
  return auth_->Clear();
}

// ----------------------------------------------------------------------------------------
// Accessors.

namespace {

// The service as the diagnostics report's source.
class DiagSource final : public diagnostics::Source {
 public:
  // Diagnostics read the service through this adapter. Interfaces come from the same lister choice
  // as the engine's ports.
  DiagSource(Service& s, std::function<Result<std::vector<netguard::Iface>>()> ifaces)
      : s_(s), ifaces_(std::move(ifaces)) {}
  std::string AppVersion() override { return s_.AppVersion(); }
  std::string SecureBackend() override { return s_.SecureBackend(); }
  std::string TunnelBackend() override { return s_.TunnelBackend(); }
  bool HelperInstalled() override { return s_.HelperInstalled(); }
  bool LoggedIn() override { return s_.LoggedIn(); }
  std::string EmailMasked() override { return s_.EmailMasked(); }
  bool DeviceRegistered() override { return s_.DeviceRegistered(); }
  std::string ControlPlaneURL() override { return s_.ControlPlaneURL(); }
  ruvo::Status CheckControlPlane(const Context& ctx) override { return s_.CheckControlPlane(ctx); }
  engine::Snapshot Status() override { return s_.Status(); }
  netguard::Baseline Baseline() override { return s_.Baseline(); }
  Result<std::vector<netguard::Iface>> Interfaces() override { return ifaces_(); }
  std::optional<diagnostics::DNSInTunnelState> DNSInTunnel() override {
    // The engine's DNS state maps field by field into the report's form.
    const engine::DNSState d = s_.DNSInTunnel();
    return diagnostics::DNSInTunnelState{d.InTunnel, d.Note};
  }

 private:
  Service& s_;
  std::function<Result<std::vector<netguard::Iface>>()> ifaces_;
};

}  // namespace

diagnostics::Report Service::Diagnostics(const Context& ctx) {
  // Builds a short-lived source over this service and collects the report with the service clock.
  DiagSource src(*this, platform_.Interfaces ? platform_.Interfaces : SystemInterfaces());
  return diagnostics::Collect(ctx, src, clock_);
}

plan::View Service::PlanView() const {
  // Readers share the lock; Account's SetPlanView takes it exclusively.
  std::shared_lock lk(planMu_);
  return planView_;
}

Result<std::vector<apiclient::Location>> Service::Locations(const Context& ctx) { return api_->ListLocations(ctx); }

// The accessors below forward to the store, opener, engine, auth manager or API client without
// adding state.
std::string Service::AppVersion() const { return std::string(build::kAppVersion); }
std::string Service::SecureBackend() const { return store_->Backend(); }
std::string Service::TunnelBackend() const { return opener_->Kind(); }
engine::DNSState Service::DNSInTunnel() { return engine_->DNSInTunnel(); }
bool Service::LoggedIn() { return auth_->LoggedIn(); }
std::string Service::EmailMasked() { return auth_->EmailMasked(); }
bool Service::DeviceRegistered() { return !auth_->DeviceID().empty(); }
std::string Service::ControlPlaneURL() const { return api_->BaseURL(); }
ruvo::Status Service::CheckControlPlane(const Context& ctx) { return api_->Health(ctx); }
netguard::Baseline Service::Baseline() { return engine_->Baseline(); }
Result<std::string> Service::SplitTunnelCatalog(const Context& ctx) { return api_->SplitTunnelCatalogRaw(ctx); }
Result<std::string> Service::SplitTunnelSelection(const Context& ctx) { return api_->SplitTunnelSelectionRaw(ctx); }
Result<std::string> Service::SaveSplitTunnel(const Context& ctx, const std::vector<std::string>& removed,
                                             const std::vector<Json>& added) {
  return api_->SaveSplitTunnelRaw(ctx, removed, added);
}

}  // namespace ruvo::app
