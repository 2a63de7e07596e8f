#include "app/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "app/adapters.h"
#include "apiclient/errors.h"
#include "apiclient/progress.h"
#include "core/build_info.h"
#include "core/json.h"
#include "core/rawjson.h"
#include "core/timefmt.h"
#include "engine/choose.h"
#include "manifest/manifest.h"

namespace ruvo::app {

using engine::EnvelopePtr;
using engine::RoutePreference;

// ----------------------------------------------------------------------------------------
// Keys and records.

namespace {

std::string modeOf(const RoutePreference& p) {
  if (!p.Mode.empty()) return p.Mode;
  return p.CountryCode.empty() ? "auto" : "country";
}
std::string protocolOf(const RoutePreference& p) { return p.Protocol.empty() ? "auto" : p.Protocol; }

std::string jsonString(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string CachePrefKey(const RoutePreference* p) {
  if (!p) return "auto||auto";
  return modeOf(*p) + "|" + p->CountryCode + "|" + protocolOf(*p);
}

std::string JoinPrefKey(const RoutePreference* p) {
  if (!p) return "auto||auto";
  std::string k = CachePrefKey(p) + "|" + p->AvoidNodeID + "|";
  if (p->Retry > 0) k += std::to_string(p->Retry);
  if (!p->ExcludeNodeIDs.empty()) {
    k += "|x:";
    for (std::size_t i = 0; i < p->ExcludeNodeIDs.size(); ++i) k += (i ? "," : "") + p->ExcludeNodeIDs[i];
  }
  return k;
}

std::string AppBuildText() { return fmt::format("{}+{}", build::kAppVersion, build::kBuildNumber); }

std::string EncodeCachedRoute(const CachedRoute& c) {
  // The body goes in as the bytes the server sent, so that the stored copy verifies
  // exactly as the answer did.
  std::string out = "{\"deviceId\":" + jsonString(c.DeviceID) + ",\"prefKey\":" + jsonString(c.PrefKey) +
                    ",\"body\":" + c.Body + ",\"savedAt\":" + jsonString(FormatRFC3339(c.SavedAt)) +
                    ",\"appBuild\":" + jsonString(c.AppBuild);
  if (!c.Net.empty()) out += ",\"net\":" + jsonString(c.Net);
  return out + "}";
}

Result<CachedRoute> DecodeCachedRoute(std::string_view text) {
  auto v = rawjson::ReadAll(text);
  if (!v) return Fail(v.error());
  if (!v->IsObject()) return Fail(Error::New("маршрут в памяти: ожидался объект"));
  CachedRoute c;
  auto str = [&](std::string_view key, std::string& out) {
    if (const rawjson::Value* m = v->Find(key); m && m->IsString()) out = m->text;
  };
  str("deviceId", c.DeviceID);
  str("prefKey", c.PrefKey);
  str("appBuild", c.AppBuild);
  str("net", c.Net);
  if (const rawjson::Value* b = v->Find("body"); b && !b->IsNull()) c.Body = std::string(b->raw);
  std::string saved;
  str("savedAt", saved);
  if (auto t = ParseRFC3339(saved)) c.SavedAt = *t;
  else return Fail(Wrap(t.error(), "маршрут в памяти: savedAt"));
  return c;
}

bool FinalRefusal(const Error& err) {
  const apiclient::APIError* e = apiclient::AsAPIError(err);
  if (!e) return false;
  static constexpr std::string_view kCodes[] = {"NOT_FOUND",          "DEVICE_REVOKED",       "DEVICE_NOT_FOUND",
                                                "PAYMENT_REQUIRED",   "ENTITLEMENT_INACTIVE", "PROTOCOL_NOT_ALLOWED",
                                                "ENTITLEMENT_SUSPENDED"};
  return e->Status == 402 || std::ranges::find(kCodes, e->Code) != std::end(kCodes);
}

bool AccessDenied(const Error& err) {
  return apiclient::NeedsPayment(err) || apiclient::IsAPICode(err, "DEVICE_REVOKED") ||
         apiclient::IsAPICode(err, "DEVICE_NOT_FOUND") || apiclient::IsAPICode(err, "PAYMENT_REQUIRED");
}

bool RouteInProgress(const Error& err) {
  const apiclient::APIError* e = apiclient::AsAPIError(err);
  if (!e || e->Status != 503) return false;
  auto it = e->Details.find("reason");
  return it != e->Details.end() && it->second.is_string() && it->second.get<std::string>() == "route_in_progress";
}

// ----------------------------------------------------------------------------------------
// The one result of a fetch, delivered to every waiter.

struct Routes::Slot {
  Signal done;
  std::mutex mu;
  std::optional<Result<EnvelopePtr>> result;

  void Put(Result<EnvelopePtr> r) {
    {
      std::lock_guard lk(mu);
      result = std::move(r);
    }
    done.Close();
  }
  Result<EnvelopePtr> Get() {
    std::lock_guard lk(mu);
    return *result;
  }
};

namespace {
std::pair<Context, CancelFunc> lifetime() { return WithCancel(Background()); }
}  // namespace

Routes::Routes(RouteDeps deps)
    : d_(std::move(deps)), clock_(d_.Clock ? *d_.Clock : SystemClockRef()), life_(lifetime()) {}

Routes::~Routes() { Close(); }

void Routes::Close() {
  closed_ = true;
  life_.second();
  {
    std::lock_guard lk(routeMu_);
    if (pending_ && pending_->cancel) pending_->cancel();
  }
  tasks_.Close();
}

bool Routes::go(std::function<void()> job) { return !closed_ && tasks_.Go(std::move(job)); }

EnvelopePtr Routes::LastEnvelope() const {
  std::lock_guard lk(envMu_);
  return lastEnv_;
}

Duration Routes::serverOffset() {
  auto [offset, known] = d_.API->ClockOffset();
  return known ? offset : Duration{};
}
Time Routes::serverNow() { return clock_.Now() + serverOffset(); }

apiclient::RoutePreference Routes::toAPI(const RoutePreference& p) {
  return ToAPI(p, d_.EntryHosts ? d_.EntryHosts() : std::vector<std::string>{});
}

// ----------------------------------------------------------------------------------------
// The route source.

Result<EnvelopePtr> Routes::Route(const Context& ctx, const RoutePreference* pref) {
  if (closed_) return Fail(ErrCanceled);
  auto r = routeWithCache(ctx, pref);
  if (r) {
    {
      std::lock_guard lk(envMu_);
      lastEnv_ = *r;
    }
    if (!(*r)->fromCache && d_.FlushAttempts) go(d_.FlushAttempts);
    return r;
  }
  const Error& err = r.error();
  const bool unreachable = !apiclient::AsAPIError(err) && !Is(err, apiclient::ErrNoSession) &&
                           !Is(err, ErrCanceled) && !ctx.IsDone();
  if (unreachable && d_.BufferAttempt) d_.BufferAttempt("ROUTE_UNREACHABLE");
  return r;
}

void Routes::logCacheUse(std::string_view msg, const Cached& c) {
  const auto& m = c.env->manifest;
  const Time now = clock_.Now();
  d_.Log.Info(msg, {{"nodeId", m.primary.nodeId},
                    {"age", FormatDuration(std::chrono::round<std::chrono::seconds>(now - c.savedAt))},
                    {"left", FormatDuration(std::chrono::round<std::chrono::minutes>(m.expiresAt - now))}});
}

Result<EnvelopePtr> Routes::routeWithCache(const Context& ctx, const RoutePreference* pref) {
  if (pref && (pref->Retry > 0 || !pref->AvoidNodeID.empty() || !pref->ExcludeNodeIDs.empty())) {
    DeleteCache();
    return startOrJoin(ctx, pref);
  }
  std::optional<Cached> cached = loadCached(pref);
  const bool otherNet = cached && otherNetwork();
  if (otherNet) d_.Log.Info("маршрут в памяти — из другой сети: сначала API");
  const bool ask = askServer_;
  if (cached && ask) d_.Log.Info("маршрут в памяти — переподключение после недавней сессии: сначала API");

  const Time now = clock_.Now();
  if (cached && !otherNet && !ask && now - cached->savedAt < kCacheMaxAge &&
      cached->env->manifest.expiresAt - now >= kCacheMinLeftFirst) {
    logCacheUse("маршрут из памяти — без запроса к API", *cached);
    return cached->env;
  }

  Context fetchCtx = ctx;
  CancelFunc cancelFetch = [] {};
  if (cached) std::tie(fetchCtx, cancelFetch) = WithTimeout(ctx, kCachedFetchLimit, clock_);

  std::optional<RoutePreference> widened;
  const RoutePreference* use = pref;
  if (cached && ask) {
    const std::string& node = cached->env->manifest.primary.nodeId;
    const bool listed = pref && std::ranges::find(pref->ExcludeNodeIDs, node) != pref->ExcludeNodeIDs.end();
    if (!node.empty() && !listed) {
      widened = pref ? *pref : RoutePreference{};
      widened->ExcludeNodeIDs.push_back(node);
      use = &*widened;
    }
  }

  auto r = startOrJoin(fetchCtx, use);
  // The node of the last session was excluded so that a reconnect gets a fresh one; in a
  // country with that node alone the exclusion leaves nothing, and the node itself is
  // the answer.
  if (!r && widened && engine::exclusionsLeftNothing(&*widened, r.error())) {
    d_.Log.Info("исключения не оставили узлов — маршрут без исключений",
                {{"excluded", static_cast<std::int64_t>(widened->ExcludeNodeIDs.size())}});
    r = startOrJoin(fetchCtx, pref);
  }
  cancelFetch();
  if (r) {
    askServer_ = false;
    return r;
  }
  const Error err = r.error();
  if (FinalRefusal(err)) DeleteCache();
  const apiclient::APIError* api = apiclient::AsAPIError(err);
  if (cached && !ctx.IsDone() && !(api && !api->Code.empty()) && !Is(err, apiclient::ErrNoSession)) {
    logCacheUse("API не ответил — маршрут из памяти", *cached);
    refreshInBackground(pref);
    askServer_ = false;
    return cached->env;
  }
  return r;
}

// ----------------------------------------------------------------------------------------
// Single-flight fetches.

Result<EnvelopePtr> Routes::startOrJoin(const Context& ctx, const RoutePreference* pref) {
  const std::string key = JoinPrefKey(pref);
  std::shared_ptr<Slot> slot;
  bool joined = false;
  {
    std::lock_guard lk(routeMu_);
    // A fetch that has delivered its result is over even before its task clears the
    // slot: a request that comes after it asks again rather than taking the old answer.
    if (pending_ && pending_->key == key && !pending_->slot->done.IsClosed()) {
      slot = pending_->slot;
      joined = true;
    } else {
      if (closed_) return Fail(ErrCanceled);
      slot = std::make_shared<Slot>();
      // Detached from the caller's cancellation, but still telling the caller's
      // progress reporter how the request goes.
      auto [fctx_, cancel_] = WithTimeout(apiclient::Carry(ctx, life_.first), kFetchLimit, clock_);
  Context fctx = fctx_;
  CancelFunc cancel = cancel_;
      std::optional<RoutePreference> copy = pref ? std::optional(*pref) : std::nullopt;
      pending_ = Pending{key, slot, cancel};
      const bool started = tasks_.Go([this, fctx, cancel, slot, key, copy] {
        slot->Put(fetchIsolated(fctx, copy ? &*copy : nullptr));
        {
          std::lock_guard lk(routeMu_);
          if (pending_ && pending_->key == key && pending_->slot == slot) pending_.reset();
        }
        cancel();
      });
      if (!started) {
        pending_.reset();
        cancel();
        return Fail(ErrCanceled);
      }
    }
  }
  if (joined) d_.Log.Info("стоп не обрывает: ждём уже запрошенный маршрут");

  if (auto e = ctx.Err()) return Fail(*e);
  WaitAny({slot->done, ctx.Done()});
  if (auto e = ctx.Err()) return Fail(*e);
  return slot->Get();
}

Result<EnvelopePtr> Routes::fetchIsolated(const Context& ctx, const RoutePreference* pref) {
  if (!d_.EnsureDevice) return Fail(apiclient::ErrNoSession);
  auto dev = d_.EnsureDevice(ctx);
  if (!dev) return Fail(dev.error());
  std::string deviceID = *dev;
  apiclient::NoteAccount(ctx);
  if (d_.NoteRouteRequested) d_.NoteRouteRequested();
  const std::uint64_t gen = d_.DeviceGeneration ? d_.DeviceGeneration() : 0;

  std::optional<apiclient::RoutePreference> api = pref ? std::optional(toAPI(*pref)) : std::nullopt;
  const apiclient::RoutePreference* apiPref = api ? &*api : nullptr;
  auto body = d_.API->GetRouteRaw(ctx, deviceID, apiPref, nullptr);
  if (!body) {
    const bool notFound = apiclient::IsAPICode(body.error(), "NOT_FOUND");
    const bool revoked = apiclient::IsAPICode(body.error(), "DEVICE_REVOKED");
    if ((notFound || revoked) && d_.ReregisterStale) {
      d_.Log.Info(notFound ? "устройство не найдено в этом аккаунте, регистрируем заново"
                           : "устройство отозвано, регистрируем заново");
      auto again = d_.ReregisterStale(ctx, gen);
      if (!again) return Fail(again.error());
      deviceID = *again;
      body = d_.API->GetRouteRaw(ctx, deviceID, apiPref, nullptr);
    }
  }
  if (!body) return Fail(body.error());

  auto [offset, known] = d_.API->ClockOffset();
  if (!known) offset = Duration{};
  auto env = manifest::Verify(*body, deviceID, clock_.Now() + offset);
  if (!env) {
    d_.Log.Error("манифест отвергнут", {{"reason", env.error().Message()},
                                        {"clockKnown", known},
                                        {"clockOffset", FormatDuration(offset)}});
    reportRejection(*body, deviceID, env.error());
    return Fail(env.error());
  }
  if (offset > std::chrono::seconds(60) || offset < -std::chrono::seconds(60))
    d_.Log.Warn("часы компьютера расходятся с сервером", {{"clockOffset", FormatDuration(offset)}});

  save(pref, deviceID, *body);
  env->manifest.ToLocalClock(offset);
  const auto& m = env->manifest;
  d_.Log.Info("маршрут получен", {{"nodeId", m.primary.nodeId},
                                  {"country", m.primary.countryCode},
                                  {"protocol", m.primary.protocol},
                                  {"alternatives", static_cast<std::int64_t>(m.alternatives.size())}});
  return std::make_shared<const manifest::Envelope>(std::move(*env));
}

void Routes::DropStale(std::string_view reason) {
  ForgetPending();
  d_.API->Reset(reason);
  d_.Log.Info("сняты тухнущие запросы", {{"reason", std::string(reason)}});
}

void Routes::ForgetPending() {
  std::optional<Pending> p;
  {
    std::lock_guard lk(routeMu_);
    p.swap(pending_);
  }
  if (p && p->cancel) p->cancel();
}

// ----------------------------------------------------------------------------------------
// Background refreshes.

void Routes::refreshInBackground(const RoutePreference* pref) {
  if (refreshing_.exchange(true)) return;
  const std::uint64_t stopGen = d_.StopToken ? d_.StopToken() : 0;
  std::optional<RoutePreference> copy = pref ? std::optional(*pref) : std::nullopt;
  auto [ctx_, cancel_] = WithTimeout(life_.first, kRefreshLimit, clock_);
  Context ctx = ctx_;
  CancelFunc cancel = cancel_;
  const bool started = go([this, ctx, cancel, copy, stopGen] {
    const RoutePreference* p = copy ? &*copy : nullptr;
    for (int attempt = 1; attempt <= 4; ++attempt) {
      auto r = startOrJoin(ctx, p);
      if (r) {
        d_.Log.Info("начатая выдача маршрута забрана в фоне", {{"try", attempt}});
        break;
      }
      const Error& err = r.error();
      if (FinalRefusal(err)) {
        DeleteCache();
        if (AccessDenied(err)) {
          if (!d_.StopToken || d_.StopToken() == stopGen) {
            stopOnLateDenial(err);
          } else {
            const apiclient::APIError* e = apiclient::AsAPIError(err);
            d_.Log.Info("поздний отказ доступа — подключение уже другое, туннель не трогаем",
                        {{"code", e ? e->Code : ""}});
          }
        }
      }
      if (ctx.IsDone() || !RouteInProgress(err) || attempt == 4) break;
      d_.Log.Info("сервер готовит маршрут — забираем повтором", {{"try", attempt}});
      if (attempt >= 2) {
        const apiclient::APIError* e = apiclient::AsAPIError(err);
        const Duration wait = std::clamp<Duration>(e ? e->RetryAfter : Duration{}, std::chrono::seconds(1),
                                                   std::chrono::seconds(10));
        if (!clock_.Sleep(ctx, wait)) break;
      }
    }
    cancel();
    refreshing_ = false;
  });
  if (!started) {
    cancel();
    refreshing_ = false;
  }
}

void Routes::stopOnLateDenial(const Error& err) {
  if (!d_.EngineState || !d_.StopWithReason) return;
  if (!d_.EngineState().Active() && d_.EngineState() != engine::StateConnected) return;
  const apiclient::APIError* e = apiclient::AsAPIError(err);
  d_.Log.Warn("поздний отказ доступа — туннель снят", {{"code", e ? e->Code : ""}});
  d_.StopWithReason(engine::routeReason(err), engine::routeFailMessage(err));
}

void Routes::RefreshAfterRefusedVless(const RoutePreference* pref, const std::string& assignmentID) {
  {
    std::lock_guard lk(vlessMu_);
    const Time now = clock_.Now();
    if (std::ranges::find(vlessSeen_, assignmentID) != vlessSeen_.end()) return;
    if (vlessLastRefresh_ && now - *vlessLastRefresh_ < kVlessRefreshSpacing) return;
    vlessLastRefresh_ = now;
    vlessSeen_.push_back(assignmentID);
    while (vlessSeen_.size() > 8) vlessSeen_.pop_front();
  }
  std::optional<RoutePreference> copy = pref ? std::optional(*pref) : std::nullopt;
  auto [ctx_, cancel_] = WithTimeout(life_.first, std::chrono::seconds(30), clock_);
  Context ctx = ctx_;
  CancelFunc cancel = cancel_;
  const bool started = go([this, ctx, cancel, copy] {
    d_.Log.Info("VLESS из памяти отказал, подключились запасным — фоновый маршрут мимо памяти");
    auto r = startOrJoin(ctx, copy ? &*copy : nullptr);
    if (!r) {
      d_.Log.Warn("фоновый маршрут не выдан", {Attr::Err(r.error())});
    } else {
      std::lock_guard lk(vlessMu_);
      vlessSeen_.push_back((*r)->manifest.assignmentId);
      while (vlessSeen_.size() > 8) vlessSeen_.pop_front();
    }
    cancel();
  });
  if (!started) cancel();
}

// ----------------------------------------------------------------------------------------
// The cache.

void Routes::DeleteCache() {
  if (d_.Store) (void)d_.Store->Delete(kRouteCacheKey);
}

std::optional<Routes::Cached> Routes::loadCached(const RoutePreference* pref) {
  if (!d_.Store || !d_.DeviceID) return std::nullopt;
  auto raw = d_.Store->Get(kRouteCacheKey);
  if (!raw) return std::nullopt;
  auto rec = DecodeCachedRoute(*raw);
  if (!rec) return std::nullopt;
  if (rec->AppBuild != AppBuildText()) {
    DeleteCache();
    return std::nullopt;
  }
  if (rec->PrefKey != CachePrefKey(pref)) return std::nullopt;
  const std::string deviceID = d_.DeviceID();
  if (deviceID.empty() || deviceID != rec->DeviceID) return std::nullopt;

  const Duration offset = serverOffset();
  const Time now = clock_.Now() + offset;
  auto env = manifest::Verify(rec->Body, deviceID, now);
  if (!env) {
    reportRejection(rec->Body, deviceID, env.error());
    return std::nullopt;
  }
  if (env->manifest.expiresAt - now < kCacheMinLeft) return std::nullopt;
  bool usable = false;
  for (const auto& ep : env->manifest.EndpointsByPriority())
    if (d_.Supports && d_.Supports(ep.protocol)) usable = true;
  if (!usable) {
    DeleteCache();
    return std::nullopt;
  }
  env->manifest.ToLocalClock(offset);
  env->fromCache = true;
  return Cached{std::make_shared<const manifest::Envelope>(std::move(*env)), rec->SavedAt};
}

bool Routes::otherNetwork() {
  if (!d_.Store) return false;
  auto raw = d_.Store->Get(kRouteCacheKey);
  if (!raw) return false;
  auto rec = DecodeCachedRoute(*raw);
  if (!rec || rec->Net.empty()) return false;
  const std::string now = d_.Fingerprint ? d_.Fingerprint() : std::string();
  return !now.empty() && now != rec->Net;
}

void Routes::save(const RoutePreference* pref, const std::string& deviceID, const std::string& body) {
  if (!d_.Store || deviceID.empty() || body.empty()) return;
  CachedRoute rec{.DeviceID = deviceID,
                  .PrefKey = CachePrefKey(pref),
                  .Body = body,
                  .SavedAt = clock_.Now(),
                  .AppBuild = AppBuildText(),
                  .Net = d_.Fingerprint ? d_.Fingerprint() : std::string()};
  if (Status st = d_.Store->Set(kRouteCacheKey, EncodeCachedRoute(rec)); !st)
    d_.Log.Warn("маршрут не сохранён в память", {Attr::Err(st.error())});
}

// ----------------------------------------------------------------------------------------
// Rejected manifests.

void Routes::reportRejection(const std::string& body, const std::string& deviceID, const Error& verifyErr) {
  std::string code;
  if (Is(verifyErr, manifest::ErrUnknownKey)) code = "MANIFEST_UNKNOWN_KEY";
  else if (Is(verifyErr, manifest::ErrSignatureInvalid) || Is(verifyErr, manifest::ErrUnsupportedAlgorithm))
    code = "MANIFEST_SIGNATURE_INVALID";
  else return;
  auto env = manifest::Parse(body);
  if (!env) return;
  static const std::regex kUUID("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  const std::string assignment = env->manifest.assignmentId;
  if (!std::regex_match(assignment, kUUID)) return;
  const std::string fail =
      apiclient::FailHeader(code, env->signature.keyId.empty() ? std::string("none") : env->signature.keyId);
  if (deviceID.empty() || !d_.API) return;
  {
    std::lock_guard lk(rejectedMu_);
    if (!rejected_.insert(assignment).second) return;
  }
  d_.Log.Info("серверу: маршрут отвергнут", {{"fail", fail}});
  auto [ctx_, cancel_] = WithTimeout(life_.first, std::chrono::seconds(15), clock_);
  Context ctx = ctx_;
  CancelFunc cancel = cancel_;
  if (!go([this, ctx, cancel, deviceID, assignment, fail] {
        (void)d_.API->PostDisconnect(ctx, deviceID, assignment, "error", fail);
        cancel();
      }))
    cancel();
}

}  // namespace ruvo::app
