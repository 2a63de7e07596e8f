#include "app/door_upkeep.h"

#include <algorithm>

#include "core/rawjson.h"
#include "core/timefmt.h"
#include "oob/config.h"

namespace ruvo::app {
namespace {

constexpr Duration kFetchLimit = std::chrono::seconds(10);
constexpr Duration kAlternatesFreshFor = std::chrono::seconds(518400);
constexpr Duration kRCRetry = std::chrono::hours(1);
constexpr Duration kRCAfterBlobs = std::chrono::hours(12);

std::int64_t ns(Time t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

bool kept(std::string_view verdict) { return verdict == doorlists::kAccept || verdict == doorlists::kRejectUnchanged; }

// The saved domain lists: an object of key id → blob, or one blob saved whole.
std::vector<std::string> savedDomainBlobs(std::string_view raw) {
  std::vector<std::string> out;
  if (raw.empty()) return out;
  auto doc = rawjson::ReadAll(raw);
  if (!doc || !doc->IsObject()) return out;
  if (doc->Find("payload")) return {std::string(raw)};
  for (const rawjson::Member& m : doc->members) out.emplace_back(m.value.raw);
  return out;
}

}  // namespace

DoorUpkeep::DoorUpkeep(DoorUpkeepDeps deps)
    : d_(std::move(deps)), clock_(d_.clock ? d_.clock : &SystemClockRef()), log_(d_.log) {}

DoorUpkeep::~DoorUpkeep() {
  Shutdown();
  std::lock_guard lk(aliveMu_);
  alive_.reset();
}

void DoorUpkeep::Shutdown() {
  if (shutDown_.exchange(true)) return;
  {
    std::lock_guard lk(timerMu_);
    if (stopTimer_) stopTimer_();
  }
  timer_.Join();
  bg_.Close();
}

Duration DoorUpkeep::nextInterval() {
  double r;
  if (d_.random) {
    r = d_.random();
  } else {
    std::lock_guard lk(randMu_);
    r = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  }
  return std::chrono::duration_cast<Duration>(kRefreshEvery * (0.8 + 0.4 * r));
}

// ---- doors back to the deployment's ----

void DoorUpkeep::resetToBuiltin() {
  if (d_.doors) d_.doors->ResetToBuiltin();
}

void DoorUpkeep::applyFreshAlternates() {
  if (!d_.doors || !d_.settings) return;
  auto fresh = d_.settings->FreshAPIAlternateHosts(now());
  if (!fresh.empty()) (void)d_.doors->SetAlternates(fresh);
}

void DoorUpkeep::resetAlternatesLocked(std::string_view reason) {
  resetToBuiltin();
  if (d_.settings && !d_.settings->SavedAPIAlternateHosts().empty()) {
    if (auto st = d_.settings->SetAPIAlternateHosts({}); !st)
      log_.Warn("запасные входы API не стёрты", {Attr::Err(st.error())});
  }
  log_.Info(std::string(reason) + " — встроенные входы API");
}

// ---- restore ----

void DoorUpkeep::Restore() {
  if (d_.keyset) {
    std::weak_ptr<bool> alive = alive_;
    d_.keyset->OnChange([this, alive](const keyset::Keyset& ks) {
      // The keyset holder keeps its callbacks for the process; this object may be gone.
      std::lock_guard lk(aliveMu_);
      if (alive.lock()) OnKeysetChange(ks);
    });
    if (d_.settings && !d_.settings->Dir().empty()) {
      d_.keyset->Open(d_.settings->Dir() + "/signing-keyset.json");
      if (d_.oob) d_.oob->Open(d_.settings->Dir() + "/oob-config.json");
    }
    log_.Info("keyset ключей подписи", {{"keyset", d_.keyset->Describe()}});
    if (auto ks = d_.keyset->Current(); ks && !(ks->exp > now()))
      log_.Warn("keyset ключей подписи истёк — действует до нового (на зашитые не откатываемся)", {{"v", ks->v}});
    logOOB("каналы в обход API с прошлого запуска");
  }
  if (d_.defaultBase && d_.doors) {
    auto doors = d_.doors;
    bg_.Go([doors] {
      auto [ctx, cancel] = WithTimeout(Background(), kFetchLimit);
      doors->ResolveDomains(ctx);
      cancel();
    });
  }
  if (!d_.settings || !d_.lists) return;
  d_.lists->SetRevokedDoorsKids(d_.settings->SavedAPIDoorsRevoked().first);

  std::lock_guard lk(listsMu_);
  for (const std::string& blob : savedDomainBlobs(d_.settings->SavedAPIDomainsSigned())) {
    auto r = d_.lists->verifyDomainListOpt(blob, nullptr, now(), true);
    if (r.verdict != doorlists::kAccept) continue;
    auto it = domainLists_.find(r.list->Kid);
    if (it != domainLists_.end() && it->second.V >= r.list->V) continue;
    domainBlobs_[r.list->Kid] = blob;
    domainLists_[r.list->Kid] = std::move(*r.list);
  }
  handDomainListsLocked();
  std::vector<doorlists::DomainList> all;
  for (const auto& [kid, l] : domainLists_) all.push_back(l);
  if (auto active = d_.lists->ActiveDomainList(all, now()))
    log_.Info("список доменов API с прошлого запуска", {{"v", active->V}, {"count", active->Hosts.size()}});

  if (const std::string saved = d_.settings->SavedAPIDoorsSigned(); !saved.empty()) {
    auto r = d_.lists->verifyDoorList(saved, nullptr, now());
    if (r.verdict == doorlists::kAccept && d_.doors) {
      auto accepted = d_.doors->SetSignedDoors(r.list->IPs(), r.list->TunnelDoors);
      if (!accepted.empty()) {
        signedDoors_ = std::move(r.list);
        log_.Info("подписанный список входов API с прошлого запуска", {{"count", accepted.size()}});
        return;
      }
    }
  }
  if (d_.doors) {
    auto fresh = d_.settings->FreshAPIAlternateHosts(now());
    if (!fresh.empty()) {
      auto accepted = d_.doors->SetAlternates(fresh);
      if (!accepted.empty()) log_.Info("запасные входы API с прошлого запуска", {{"count", accepted.size()}});
    }
  }
}

// ---- app configuration ----

std::optional<std::string> DoorUpkeep::NoteAppConfig(std::string_view raw) {
  auto doc = rawjson::ReadAll(raw);
  if (!doc || !doc->IsObject()) return std::nullopt;
  auto member = [&](std::string_view key) -> std::optional<std::string_view> {
    const rawjson::Value* v = doc->Find(key);
    if (!v || v->IsNull()) return std::nullopt;
    return v->raw;
  };

  // 1. The server's kill switch: only a JSON true or false counts.
  std::optional<bool> ks;
  if (const rawjson::Value* v = doc->Find("killSwitch"); v && v->IsBool()) ks = v->boolean;
  if (d_.settings) {
    auto [changed, st] = d_.settings->SetKillSwitchServer(ks);
    if (!st) log_.Warn("значение kill switch не сохранено", {Attr::Err(st.error())});
    if (changed) log_.Info("kill switch от сервера", {{"value", ks ? (*ks ? "вкл" : "выкл") : "сборки"}});
  }
  // 2. The hold cap.
  int cap = kDefaultHoldCapSec;
  if (const rawjson::Value* v = doc->Find("killSwitchHoldCapSec"); v && v->IsNumber()) {
    if (auto n = rawjson::ParseInt(v->text); n && *n >= 15 && *n <= 1800) cap = static_cast<int>(*n);
  }
  holdCapSec_ = cap;
  // 3, 4.
  if (auto v = member("signingKeyset")) (void)noteKeyset(*v, "config");
  if (auto v = member("oobConfig")) (void)noteOOBConfig(*v, "config");
  // 5.
  std::lock_guard lk(listsMu_);
  if (auto v = member("apiDoorsRevoke")) noteDoorsRevokeLocked(*v);
  if (auto v = member("apiDomains")) (void)noteAPIDomainsLocked(*v, "config");
  if (auto v = member("apiDoors")) return noteSignedDoorsLocked(*v);
  return std::nullopt;
}

std::string DoorUpkeep::noteSignedDoorsLocked(std::string_view raw) {
  if (!d_.lists || !d_.doors) return "";
  auto r = d_.lists->verifyDoorList(raw, signedDoors_ ? &*signedDoors_ : nullptr, now());
  if (r.verdict == doorlists::kAccept) {
    auto accepted = d_.doors->SetSignedDoors(r.list->IPs(), r.list->TunnelDoors);
    if (accepted.empty()) {
      signedDoors_.reset();
      if (d_.settings) {
        if (auto st = d_.settings->SetAPIDoorsSigned(""); !st)
          log_.Warn("прежний список входов не стёрт", {Attr::Err(st.error())});
      }
      resetAlternatesLocked("подписанный список без годных запасных входов");
      return std::string(kRejectEmpty);
    }
    const auto v = r.list->V;
    signedDoors_ = std::move(r.list);
    if (d_.settings) {
      if (auto st = d_.settings->SetAPIDoorsSigned(std::string(raw)); !st)
        log_.Warn("подписанный список входов не сохранён", {Attr::Err(st.error())});
      if (!d_.settings->SavedAPIAlternateHosts().empty()) {
        if (auto st = d_.settings->SetAPIAlternateHosts({}); !st)
          log_.Warn("неподписанные входы не стёрты", {Attr::Err(st.error())});
      }
    }
    log_.Info("подписанный список входов принят", {{"v", v}, {"count", accepted.size()}});
    return r.verdict;
  }
  if (r.verdict != doorlists::kRejectUnchanged)
    log_.Info("подписанный список входов отвергнут", {{"verdict", r.verdict}});
  return r.verdict;
}

void DoorUpkeep::noteDoorsRevokeLocked(std::string_view raw) {
  if (!d_.lists) return;
  const std::int64_t lastV = d_.settings ? d_.settings->SavedAPIDoorsRevoked().second : 0;
  auto r = d_.lists->verifyDoorsRevoke(raw, lastV, now());
  if (r.verdict != doorlists::kAccept) {
    if (r.verdict != doorlists::kRejectUnchanged)
      log_.Info("отзыв ключа списка входов отвергнут", {{"verdict", r.verdict}});
    return;
  }
  const std::string kid = r.list->Kid;
  if (d_.settings) {
    if (auto st = d_.settings->AddAPIDoorsRevoked(kid, r.list->V); !st)
      log_.Warn("отзыв ключа списка входов не сохранён", {Attr::Err(st.error())});
  }
  log_.Info("ключ списка входов отозван", {{"kid", kid}, {"v", r.list->V}});
  if (domainLists_.erase(kid) > 0) {
    domainBlobs_.erase(kid);
    handDomainListsLocked();
    persistDomainsLocked();
  }
  if (signedDoors_ && signedDoors_->Kid == kid) {
    signedDoors_.reset();
    if (d_.settings) {
      if (auto st = d_.settings->SetAPIDoorsSigned(""); !st)
        log_.Warn("отозванный список входов не стёрт", {Attr::Err(st.error())});
    }
    resetToBuiltin();
    applyFreshAlternates();
  }
}

std::string DoorUpkeep::noteAPIDomainsLocked(std::string_view raw, std::string_view source) {
  if (!d_.lists) return "";
  // The stored list of the same key id is the reference.
  std::string kid;
  if (auto env = keyset::ReadBlob(raw)) kid = env->kid;
  auto it = domainLists_.find(kid);
  auto r = d_.lists->verifyDomainListOpt(raw, it == domainLists_.end() ? nullptr : &it->second, now(), false);
  if (r.verdict == doorlists::kAccept) {
    const auto v = r.list->V;
    const auto count = r.list->Hosts.size();
    domainBlobs_[r.list->Kid] = std::string(raw);
    domainLists_[r.list->Kid] = std::move(*r.list);
    handDomainListsLocked();
    persistDomainsLocked();
    log_.Info("список доменов API принят", {{"source", source}, {"kid", kid}, {"v", v}, {"count", count}});
  } else if (r.verdict != doorlists::kRejectUnchanged) {
    log_.Info("список доменов API отвергнут", {{"source", source}, {"verdict", r.verdict}});
  }
  return r.verdict;
}

void DoorUpkeep::handDomainListsLocked() {
  if (!d_.lists) return;
  std::vector<doorlists::DomainList> all;
  for (const auto& [kid, l] : domainLists_) all.push_back(l);
  d_.lists->SetSignedDomainLists(std::move(all), d_.doors);
}

void DoorUpkeep::persistDomainsLocked() {
  if (!d_.settings) return;
  std::string text;
  if (!domainBlobs_.empty()) {
    text = "{";
    bool first = true;
    for (const auto& [kid, blob] : domainBlobs_) {
      if (!first) text += ',';
      first = false;
      rawjson::AppendString(text, kid);
      text += ':';
      text += blob;
    }
    text += '}';
  }
  if (auto st = d_.settings->SetAPIDomainsSigned(text); !st)
    log_.Warn("список доменов API не сохранён", {Attr::Err(st.error())});
}

void DoorUpkeep::ApplyAPIAlternates(const std::vector<std::string>& hosts) {
  if (!d_.doors || !d_.settings) return;
  std::lock_guard lk(listsMu_);
  if (signedDoors_ && signedDoors_->ExpiresAt > now()) return;
  if (hosts.empty()) {
    resetAlternatesLocked("сервер: запасных входов API нет");
    return;
  }
  auto accepted = d_.doors->SetAlternates(hosts);
  if (accepted.empty()) return;
  if (accepted == d_.settings->SavedAPIAlternateHosts() &&
      !d_.settings->FreshAPIAlternateHosts(now() + kAlternatesFreshFor).empty())
    return;
  if (auto st = d_.settings->SetAPIAlternateHosts(accepted); !st)
    log_.Warn("запасные входы API не сохранены", {Attr::Err(st.error())});
  log_.Info("запасные входы API с сервера", {{"count", accepted.size()}});
}

bool DoorUpkeep::ExpireSignedDoors(Time t) {
  std::lock_guard lk(listsMu_);
  if (!signedDoors_ || signedDoors_->ExpiresAt > t) return false;
  const auto v = signedDoors_->V;
  signedDoors_.reset();
  if (d_.settings) {
    if (auto st = d_.settings->SetAPIDoorsSigned(""); !st)
      log_.Warn("истёкший список входов не стёрт", {Attr::Err(st.error())});
  }
  resetToBuiltin();
  applyFreshAlternates();
  log_.Info("срок подписанного списка входов вышел — его входы сняты", {{"v", v}});
  return true;
}

// ---- keyset and out-of-band configuration ----

std::string DoorUpkeep::noteKeyset(std::string_view raw, std::string_view source) {
  if (!d_.keyset) return "";
  const std::string verdict = d_.keyset->Note(raw);
  if (verdict.empty() || verdict == keyset::kUnchanged) return verdict;
  if (verdict == keyset::kAccept)
    log_.Info("keyset ключей подписи принят", {{"source", source}, {"keyset", d_.keyset->Describe()}});
  else
    log_.Info("keyset ключей подписи отвергнут", {{"source", source}, {"verdict", verdict}});
  return verdict;
}

std::string DoorUpkeep::noteOOBConfig(std::string_view raw, std::string_view source) {
  if (!d_.oob) return "";
  const std::string verdict = d_.oob->Note(raw);
  if (verdict == keyset::kAccept)
    logOOB("каналы в обход API приняты (" + std::string(source) + ")");
  else if (!verdict.empty() && verdict != oob::kRejectUnchanged)
    log_.Info("каналы в обход API отвергнуты", {{"source", source}, {"verdict", verdict}});
  return verdict;
}

void DoorUpkeep::logOOB(std::string_view message) {
  if (!d_.oob) return;
  auto c = d_.oob->Active();
  if (!c) return;
  log_.Info(message, {{"v", c->V}, {"txt", c->TXT.size()}, {"doh", c->DoH.size()}, {"rc", c->RC.has_value()}});
  if (!(c->Exp > now()))
    log_.Warn("блок каналов в обход API истёк — действует до нового, зашитые каналы остаются последней линией",
              {{"v", c->V}, {"exp", FormatRFC3339(c->Exp)}});
}

void DoorUpkeep::OnKeysetChange(const keyset::Keyset&) {
  if (d_.oob && d_.oob->Recheck()) log_.Info("каналы в обход API сняты по keyset — зашитые");
  if (!d_.lists) return;
  std::lock_guard lk(listsMu_);
  if (signedDoors_) {
    const std::string saved = d_.settings ? d_.settings->SavedAPIDoorsSigned() : "";
    const std::string verdict =
        saved.empty() ? std::string(doorlists::kRejectKid) : d_.lists->verifyDoorList(saved, nullptr, now()).verdict;
    if (verdict == doorlists::kRejectKid || verdict == doorlists::kRejectRevoked ||
        verdict == doorlists::kRejectSignature) {
      const std::string kid = signedDoors_->Kid;
      signedDoors_.reset();
      if (d_.settings) {
        if (auto st = d_.settings->SetAPIDoorsSigned(""); !st)
          log_.Warn("список входов не стёрт", {Attr::Err(st.error())});
      }
      resetToBuiltin();
      applyFreshAlternates();
      log_.Info("подписанный список входов выброшен по keyset", {{"kid", kid}, {"verdict", verdict}});
    }
  }
  bool removed = false;
  for (auto it = domainBlobs_.begin(); it != domainBlobs_.end();) {
    auto r = d_.lists->verifyDomainListOpt(it->second, nullptr, now(), true);
    if (r.verdict == doorlists::kAccept) {
      ++it;
      continue;
    }
    log_.Info("список доменов API выброшен по keyset", {{"kid", it->first}, {"verdict", r.verdict}});
    domainLists_.erase(it->first);
    it = domainBlobs_.erase(it);
    removed = true;
  }
  if (removed) {
    handDomainListsLocked();
    persistDomainsLocked();
  }
}

// ---- refreshes ----

void DoorUpkeep::refreshBody(const Context& ctx) {
  if (!d_.fetchProfile || !d_.signedIn || !d_.signedIn()) return;
  refreshedAtNs_ = ns(now());
  (void)ExpireSignedDoors(now());
  if (d_.fetchAppConfig) {
    auto [c, cancel] = WithTimeout(ctx, kFetchLimit);
    if (auto raw = d_.fetchAppConfig(c)) (void)NoteAppConfig(*raw);
    cancel();
  }
  auto [c, cancel] = WithTimeout(ctx, kFetchLimit);
  auto profile = d_.fetchProfile(c);
  cancel();
  if (!profile) {
    log_.Info("профиль сети не получен, входы API прежние", {Attr::Err(profile.error())});
    return;
  }
  ApplyAPIAlternates(profile->APIAlternateHosts);
  if (d_.noteNetworkClass) d_.noteNetworkClass(profile->Network);
  std::lock_guard lk(entryMu_);
  entryHosts_ = profile->EntryHosts;
}

void DoorUpkeep::RefreshAPIDoors(const Context& ctx) {
  bool idle = false;
  if (!refreshing_.compare_exchange_strong(idle, true)) {
    again_ = true;
    return;
  }
  again_ = false;
  refreshBody(ctx);
  if (again_.exchange(false)) refreshBody(ctx);
  refreshing_ = false;
}

void DoorUpkeep::RefreshSoon(std::function<bool()> allowed) {
  std::function<bool()> pred = allowed;
  if (!pred) {
    std::lock_guard lk(timerMu_);
    pred = timerAllowed_;
  }
  if (pred && !pred()) return;
  if (shutDown_) return;
  if (!refreshing_) {
    if (now() - Time(std::chrono::nanoseconds(refreshedAtNs_.load())) < kRefreshSpacing) return;
    bool idle = false;
    if (refreshing_.compare_exchange_strong(idle, true)) {
      again_ = false;
      const bool started = bg_.Go([this] {
        refreshBody(Background());
        if (again_.exchange(false)) refreshBody(Background());
        refreshing_ = false;
      });
      if (!started) refreshing_ = false;
      return;
    }
  }
  again_ = true;
}

void DoorUpkeep::StartTimer(std::function<bool()> allowed) {
  std::lock_guard lk(timerMu_);
  if (shutDown_) return;
  timerAllowed_ = allowed;
  if (stopTimer_) stopTimer_();
  timer_.Join();
  auto [ctx, cancel] = WithCancel(Background());
  stopTimer_ = cancel;
  timer_ = Go([this, ctx = ctx, allowed] {
    std::string last = d_.fingerprint ? d_.fingerprint() : "";
    Time next = now() + nextInterval();
    while (clock_->Sleep(ctx, kUpkeepStep)) {
      // 1. A network change.
      const std::string fp = d_.fingerprint ? d_.fingerprint() : "";
      if (!fp.empty() && fp != last) {
        const bool hadOne = !last.empty();
        last = fp;
        if (hadOne && d_.doors) {
          d_.doors->ResetQuarantine();
          log_.Info("сменилась сеть — отстойник дверей API снят");
          if (d_.defaultBase) (void)d_.doors->ProbeAsync(false);
        }
      }
      // 2, 3.
      (void)ExpireSignedDoors(now());
      if (now() >= next) {
        next = now() + nextInterval();
        RefreshSoon(allowed);
      }
      // 4.
      if (d_.defaultBase && (!allowed || allowed())) remoteConfigRefresh();
    }
  });
}

void DoorUpkeep::remoteConfigRefresh() {
  if (!d_.fetchRemoteConfigBlobs || !d_.oob || !d_.oob->RemoteConfigEnabled()) return;
  {
    std::lock_guard lk(rcMu_);
    if (rcRunning_ || now() < rcDueAt_) return;
    rcDueAt_ = now() + kRCRetry;
    rcRunning_ = true;
  }
  const Time start = now();
  const bool started = bg_.Go([this, start] {
    auto [ctx, cancel] = WithTimeout(Background(), kFetchLimit);
    auto blobs = d_.fetchRemoteConfigBlobs(ctx);
    cancel();
    if (!blobs.empty()) {
      std::lock_guard lk(rcMu_);
      rcDueAt_ = start + kRCAfterBlobs;
    }
    auto verdict = noteOOBBlobs(blobs, "rc");
    log_.Info("Remote Config фоном", {{"blobs", blobs.size()}, {"verdict", verdict.value_or("")}});
    std::lock_guard lk(rcMu_);
    rcRunning_ = false;
  });
  if (!started) {
    std::lock_guard lk(rcMu_);
    rcRunning_ = false;
  }
}

// ---- out-of-band domains ----

std::optional<std::string> DoorUpkeep::noteOOBBlobs(const std::vector<std::string>& blobs, std::string_view source) {
  if (blobs.empty()) {
    log_.Info(std::string("список доменов в обход API: ") + (source == "rc" ? "в Remote Config" : "в DNS") +
              " не найден");
    return std::nullopt;
  }
  std::map<std::string, std::vector<std::string>> byKind;
  for (const std::string& b : blobs) byKind[oob::BlobKind(b)].push_back(b);
  for (const auto& b : byKind["keyset"]) (void)noteKeyset(b, source);
  for (const auto& b : byKind["oob"]) (void)noteOOBConfig(b, source);
  std::optional<std::string> result;
  {
    std::lock_guard lk(listsMu_);
    for (const auto& b : byKind["revoke"]) noteDoorsRevokeLocked(b);
    for (const auto& b : byKind["doors"]) (void)noteSignedDoorsLocked(b);
    for (const auto& b : byKind["domains"]) {
      std::string v = noteAPIDomainsLocked(b, source);
      if (kept(v)) {
        result = v;
        break;
      }
      if (!result) result = v;
    }
  }
  if (result == std::string(doorlists::kAccept) && d_.doors) (void)d_.doors->ProbeAsync(true);
  return result;
}

std::optional<std::string> DoorUpkeep::FetchOOBDomains() {
  {
    std::lock_guard lk(oobMu_);
    if (oobRunning_ || (oobStartedAt_ != Time{} && now() - oobStartedAt_ < kOOBSpacing)) return std::nullopt;
    oobRunning_ = true;
    oobStartedAt_ = now();
  }
  // Both channels at once; the first that brings an accepted (or already held) list
  // ends the wait.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int pending = 0;
    std::optional<std::string> first, good;
  };
  auto sh = std::make_shared<Shared>();
  auto [ctx, cancel] = WithTimeout(Background(), kOOBLimit);
  auto channel = [this, sh, ctx = ctx](std::function<std::vector<std::string>(const Context&)> fetch,
                                       std::string source) {
    auto blobs = fetch(ctx);
    auto v = noteOOBBlobs(blobs, source);
    std::lock_guard lk(sh->mu);
    if (v && !sh->first) sh->first = v;
    if (v && kept(*v) && !sh->good) sh->good = v;
    sh->pending--;
    sh->cv.notify_all();
  };
  std::vector<std::pair<std::function<std::vector<std::string>(const Context&)>, std::string>> channels;
  if (d_.fetchDNSBlobs) channels.emplace_back(d_.fetchDNSBlobs, "doh");
  if (d_.fetchRemoteConfigBlobs && d_.oob && d_.oob->RemoteConfigEnabled())
    channels.emplace_back(d_.fetchRemoteConfigBlobs, "rc");
  sh->pending = static_cast<int>(channels.size());
  std::vector<Task> tasks;
  for (auto& [fetch, source] : channels) tasks.push_back(Go([channel, fetch, source] { channel(fetch, source); }));
  std::optional<std::string> out;
  {
    std::unique_lock lk(sh->mu);
    sh->cv.wait(lk, [&] { return sh->pending == 0 || sh->good.has_value(); });
    out = sh->good ? sh->good : sh->first;
  }
  cancel();  // the other channel gives up at once
  for (Task& t : tasks) t.Join();
  std::lock_guard lk(oobMu_);
  oobRunning_ = false;
  return out;
}

std::optional<std::vector<std::string>> DoorUpkeep::EntryHosts() const {
  std::lock_guard lk(entryMu_);
  return entryHosts_;
}

std::optional<doorlists::DoorList> DoorUpkeep::SignedDoors() const {
  std::lock_guard lk(listsMu_);
  return signedDoors_;
}

std::map<std::string, doorlists::DomainList> DoorUpkeep::DomainLists() const {
  std::lock_guard lk(listsMu_);
  return domainLists_;
}

}  // namespace ruvo::app
