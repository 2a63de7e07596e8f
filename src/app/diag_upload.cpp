#include "app/diag_upload.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "apiclient/errors.h"
#include "app/diag_document.h"
#include "auth/manager.h"
#include "core/build_info.h"
#include "core/files.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "logging/logging.h"
#include "logging/redact.h"

namespace ruvo::app {
namespace {

using namespace std::chrono_literals;

constexpr Duration kPerCodeGap = 600s;
constexpr Duration kIncidentHalf = 300s;
constexpr Duration kDay = 24h;
constexpr Duration kItemLife = 72h;
constexpr Duration kCallLimit = 20s;
constexpr Duration kManualGap = 600s;
constexpr Duration kTick = 60s;
constexpr std::size_t kMaxFile = 64 * 1024;

std::string timeText(Time t) { return FormatRFC3339UTC(t); }

std::optional<Time> timeOf(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto t = ParseRFC3339(it->get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}

// What may leave the machine: no secrets, sign-in codes or network destinations.
std::string scrub(std::string_view s) {
  return logging::RedactDestinations(logging::RedactString(apiclient::RedactSecrets(s)));
}

std::string levelOf(const std::string& line) {
  auto j = ParseJson(line);
  if (!j || !j->is_object()) return "";
  auto it = j->find("level");
  return it != j->end() && it->is_string() ? it->get<std::string>() : "";
}

std::string osText() { return fmt::format("{}/{}", build::kPlatform, build::kArch); }

std::vector<std::string> halveKeepingFirst(const std::vector<std::string>& lines) {
  const std::size_t n = lines.size();
  const std::size_t keep = n - 1 - (n - 1) / 2;
  std::vector<std::string> out{lines.front()};
  out.insert(out.end(), lines.end() - static_cast<std::ptrdiff_t>(keep), lines.end());
  return out;
}

}  // namespace

// ---- the queue directory -----------------------------------------------------------

Json DiagItemJson(const DiagItem& it) {
  Json j = Json::object();
  j["id"] = it.ID;
  j["kind"] = it.Kind;
  if (!it.Fail.empty()) j["fail"] = it.Fail;
  j["from"] = timeText(it.From);
  j["to"] = timeText(it.To);
  j["notBefore"] = timeText(it.NotBefore);
  j["created"] = timeText(it.Created);
  if (!it.Summary.empty()) j["summary"] = it.Summary;
  if (it.Split != 0) j["split"] = it.Split;
  if (it.Truncate) j["truncate"] = true;
  return j;
}

namespace {

std::optional<DiagItem> itemFrom(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  DiagItem it;
  auto str = [&](const char* k, std::string& out) {
    auto f = j.find(k);
    if (f == j.end()) return true;
    if (!f->is_string()) return false;
    out = f->get<std::string>();
    return true;
  };
  if (!str("id", it.ID) || !str("kind", it.Kind) || !str("fail", it.Fail) || !str("summary", it.Summary))
    return std::nullopt;
  if (it.Kind != "incident" && it.Kind != "daily") return std::nullopt;
  if (!IsLowerUUID(it.ID)) return std::nullopt;
  auto from = timeOf(j, "from"), to = timeOf(j, "to"), nb = timeOf(j, "notBefore"), cr = timeOf(j, "created");
  if (!from || !to || !nb || !cr) return std::nullopt;
  it.From = *from, it.To = *to, it.NotBefore = *nb, it.Created = *cr;
  if (auto s = j.find("split"); s != j.end()) {
    if (!s->is_number_integer()) return std::nullopt;
    it.Split = std::clamp(s->get<int>(), 0, 8);
  }
  if (auto t = j.find("truncate"); t != j.end()) {
    if (!t->is_boolean()) return std::nullopt;
    it.Truncate = t->get<bool>();
  }
  return it;
}

}  // namespace

std::string DiagQueueDir::path(const std::string& id) const { return JoinPath(dir_, "item-" + id + ".json"); }

DiagState DiagQueueDir::LoadState() {
  DiagState s;
  auto text = ReadFile(JoinPath(dir_, "state.json"), kMaxFile);
  if (!text) return s;
  auto j = ParseJson(*text);
  if (!j || !j->is_object()) {
    log_.Warn("журнал: файл состояния очереди повреждён — отложен", {{"dir", dir_}});
    std::rename(JoinPath(dir_, "state.json").c_str(), JoinPath(dir_, "bad-state.json").c_str());
    return s;
  }
  s.LastDaily = timeOf(*j, "lastDaily");
  s.RetryAt = timeOf(*j, "retryAt");
  if (auto m = j->find("lastByCode"); m != j->end() && m->is_object()) {
    for (auto it = m->begin(); it != m->end() && s.LastByCode.size() < kDiagMaxItems; ++it)
      if (it->is_string())
        if (auto t = ParseRFC3339(it->get<std::string>())) s.LastByCode[it.key()] = *t;
  }
  return s;
}

Status DiagQueueDir::SaveState(const DiagState& s) {
  if (Status st = MakeDirs(dir_, 0700); !st) return st;
  Json j = Json::object();
  if (s.LastDaily) j["lastDaily"] = timeText(*s.LastDaily);
  Json m = Json::object();
  for (const auto& [k, t] : s.LastByCode) m[k] = timeText(t);
  j["lastByCode"] = m;
  if (s.RetryAt) j["retryAt"] = timeText(*s.RetryAt);
  return WriteFileAtomic(JoinPath(dir_, "state.json"), DumpJson(j), 0600);
}

std::vector<DiagItem> DiagQueueDir::LoadItems() {
  std::vector<DiagItem> items;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return items;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!name.starts_with("item-")) continue;
    const std::string full = JoinPath(dir_, name);
    if (name.ends_with(".tmp")) {  // a write that never reached its rename
      (void)RemoveFile(full);
      continue;
    }
    if (!name.ends_with(".json")) continue;
    auto text = ReadFile(full, kMaxFile);
    std::optional<DiagItem> it;
    if (text)
      if (auto j = ParseJson(*text)) it = itemFrom(*j);
    if (!it || path(it->ID) != full) {
      log_.Warn("журнал: повреждённый элемент очереди отложен", {{"file", name}});
      std::rename(full.c_str(), JoinPath(dir_, "bad-" + name).c_str());
      continue;
    }
    items.push_back(std::move(*it));
  }
  std::stable_sort(items.begin(), items.end(), [](const DiagItem& a, const DiagItem& b) { return a.Created < b.Created; });
  return items;
}

Status DiagQueueDir::Save(const DiagItem& it) {
  if (Status st = MakeDirs(dir_, 0700); !st) return st;
  return WriteFileAtomic(path(it.ID), DumpJson(DiagItemJson(it)), 0600);
}

void DiagQueueDir::Remove(const std::string& id) { (void)RemoveFile(path(id)); }

void DiagQueueDir::Bound(std::vector<DiagItem>& items) {
  std::size_t bytes = 0;
  for (const DiagItem& it : items) bytes += DumpJson(DiagItemJson(it)).size();
  std::size_t drop = 0;
  while (drop < items.size() && (items.size() - drop > kDiagMaxItems || bytes > kDiagMaxBytes)) {
    bytes -= DumpJson(DiagItemJson(items[drop])).size();
    Remove(items[drop].ID);
    ++drop;
  }
  if (drop > 0) {
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(drop));
    log_.Info("журнал: очередь переполнена — старые элементы удалены", {{"items", static_cast<std::int64_t>(drop)}});
  }
}

std::size_t DiagQueueDir::Bytes() const {
  std::size_t total = 0;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    struct stat st{};
    if (::stat(JoinPath(dir_, e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<std::size_t>(st.st_size);
  }
  ::closedir(d);
  return total;
}

// ---- the uploads -------------------------------------------------------------------

DiagUploads::DiagUploads(DiagDeps d)
    : d_(std::move(d)), clock_(d_.Clock ? *d_.Clock : SystemClockRef()), log_(d_.Log), q_(d_.QueueDir, d_.Log) {}

DiagUploads::~DiagUploads() { Stop(); }

bool DiagUploads::consent() const { return d_.Settings->SendErrorLogs; }

std::optional<apiclient::DiagUpload> DiagUploads::SavedPermission() {
  const std::string raw = d_.Settings->SavedDiagUpload();
  if (raw.empty()) return std::nullopt;
  auto j = ParseJson(raw);
  if (!j || !j->is_object()) return std::nullopt;
  apiclient::DiagUpload up;
  if (!FromJson(*j, up)) return std::nullopt;
  if (!ValidDiagUpload(up, d_.API->BaseURL())) return std::nullopt;
  return up;
}

bool DiagUploads::NotePermission(const std::optional<apiclient::DiagUpload>& up) {
  std::string raw;
  if (up) {
    if (!ValidDiagUpload(*up, d_.API->BaseURL())) {
      log_.Warn("подпись журнала отвергнута: адрес или поля не подходят");
      return false;
    }
    raw = DumpJson(ToJson(*up));
  }
  if (raw == d_.Settings->SavedDiagUpload()) return true;
  if (Status st = d_.Settings->SetDiagUpload(raw); !st) log_.Warn("подпись журнала не сохранена", {Attr::Err(st.error())});
  return true;
}

Result<std::optional<apiclient::DiagUpload>> DiagUploads::fetchPermission(const Context& ctx) {
  auto [c, cancel] = WithTimeout(ctx, kCallLimit);
  apiclient::Me me;
  auto raw = d_.API->Do(c, apiclient::Request{.method = "GET", .path = "/v1/me", .auth = true}, apiclient::Into(me));
  cancel();
  if (!raw) return Fail(raw.error());
  if (d_.NoteKillSwitch) d_.NoteKillSwitch(me.KillSwitch);
  // The record reads leniently: a permission member that is there but did not read as
  // one is a malformed permission, not a server that turned uploads off.
  bool present = false;
  if (auto j = ParseJson(*raw); j && j->is_object())
    if (auto it = j->find("diagUpload"); it != j->end() && !it->is_null()) present = true;
  if (present && !me.DiagUpload) {
    log_.Warn("подпись журнала отвергнута: адрес или поля не подходят");
  } else {
    NotePermission(me.DiagUpload);
  }
  return SavedPermission();
}

void DiagUploads::Refresh(const Context& ctx) {
  if (auto up = SavedPermission(); up && DiagUploadExpiry(*up) - clock_.Now() > kDay) return;
  if (auto r = fetchPermission(ctx); !r) log_.Info("подпись журнала не обновлена", {Attr::Err(r.error())});
}

void DiagUploads::NoteIncident(const std::string& code, const std::string& detail, Time t) {
  if (!consent() || code.empty()) return;
  std::lock_guard lk(qmu_);
  DiagState s = q_.LoadState();
  if (auto last = s.LastByCode.find(code); last != s.LastByCode.end() && t - last->second < kPerCodeGap) {
    for (DiagItem& it : q_.LoadItems()) {
      if (it.Kind != "incident" || it.Fail != code || it.To < t - kIncidentHalf) continue;
      if (t + kIncidentHalf > it.To) {
        it.To = it.NotBefore = t + kIncidentHalf;
        (void)q_.Save(it);
      }
      break;
    }
    return;
  }
  s.LastByCode[code] = t;
  // The per-code times are bounded like the items: the oldest codes go first.
  while (s.LastByCode.size() > kDiagMaxItems)
    s.LastByCode.erase(std::min_element(s.LastByCode.begin(), s.LastByCode.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; }));
  (void)q_.SaveState(s);
  DiagItem it{.ID = auth::newOperationID(),
              .Kind = "incident",
              .Fail = TruncateUTF8(code, 64),
              .From = t - kIncidentHalf,
              .To = t + kIncidentHalf,
              .NotBefore = t + kIncidentHalf,
              .Created = t,
              .Summary = TruncateUTF8(logging::RedactDestinations(logging::RedactString(detail)), kDiagMaxSummary)};
  if (!IsLowerUUID(it.ID)) return;
  if (Status st = q_.Save(it); !st) return;  // an item that cannot be written is lost
  auto items = q_.LoadItems();
  q_.Bound(items);
}

void DiagUploads::MaybeDaily(Time t) {
  if (!consent()) return;
  std::lock_guard lk(qmu_);
  DiagState s = q_.LoadState();
  if (s.LastDaily && t - *s.LastDaily <= kDay && *s.LastDaily <= t) return;
  Time from = t - kDay;
  if (s.LastDaily && *s.LastDaily > from && *s.LastDaily <= t) from = *s.LastDaily;
  s.LastDaily = t;
  (void)q_.SaveState(s);
  DiagItem it{.ID = auth::newOperationID(), .Kind = "daily", .From = from, .To = t, .NotBefore = t, .Created = t};
  if (!IsLowerUUID(it.ID)) return;
  if (Status st = q_.Save(it); !st) return;
  auto items = q_.LoadItems();
  q_.Bound(items);
}

void DiagUploads::clearLocked() {
  for (const DiagItem& it : q_.LoadItems()) q_.Remove(it.ID);
  DiagState s = q_.LoadState();
  if (!s.LastByCode.empty()) {
    s.LastByCode.clear();
    (void)q_.SaveState(s);
  }
}

void DiagUploads::Clear() {
  std::lock_guard lk(qmu_);
  clearLocked();
}

bool DiagUploads::split(DiagItem& it) {
  if (it.Kind != "incident") return false;
  if (it.Split < 2) {
    const Time mid = it.From + (it.To - it.From) / 2;
    DiagItem a = it, b = it;
    a.ID = auth::newOperationID();
    b.ID = auth::newOperationID();
    a.Split = b.Split = it.Split + 1;
    a.To = mid;
    b.From = mid;
    b.Created = it.Created + std::chrono::nanoseconds(1);
    if (!q_.Save(a) || !q_.Save(b)) return false;
    q_.Remove(it.ID);
    return true;
  }
  if (it.Truncate) return false;
  it.Truncate = true;
  (void)q_.Save(it);
  log_.Info("журнал: кусок обрезан до последних 64 КБ", {{"f", it.Fail}});
  return true;
}

DiagUploads::Sent DiagUploads::sendItem(const Context& ctx, DiagItem& it, const apiclient::DiagUpload& upIn,
                                        Time& retryAt) {
  apiclient::DiagUpload up = upIn;
  const bool daily = it.Kind == "daily";
  const std::size_t limit = daily ? kDiagDailyLimit : kDiagIncidentLimit;

  auto window = logging::ReadWindow(d_.JournalDir, it.From, it.To);
  if (!window) {
    q_.Remove(it.ID);
    return Sent::Done;
  }
  std::vector<std::string> raw;
  raw.reserve(window->size());
  for (const std::string& l : *window) raw.push_back(scrub(l));

  std::vector<std::string> lines;
  if (daily) {
    std::int64_t errors = 0, warnings = 0;
    for (const std::string& l : *window) {
      const std::string lv = levelOf(l);
      errors += lv == "ERROR";
      warnings += lv == "WARN";
    }
    lines.push_back(DumpJson(Json{{"summary", "daily"},
                                  {"from", FormatRFC3339UTC(it.From)},
                                  {"to", FormatRFC3339UTC(it.To)},
                                  {"lines", static_cast<std::int64_t>(window->size())},
                                  {"errors", errors},
                                  {"warnings", warnings}}));
    for (std::string& l : DiagTail(raw, kDiagWindowTail)) lines.push_back(std::move(l));
  } else {
    lines.push_back(fmt::format("сбой {}, окно {} — {}", it.Fail, FormatRFC3339UTC(it.From), FormatRFC3339UTC(it.To)));
    if (!it.Summary.empty()) lines.push_back(scrub(it.Summary));
    if (it.Truncate) {
      lines.push_back("обрезано: последние 64 КБ окна");
      for (std::string& l : DiagTail(raw, kDiagWindowTail)) lines.push_back(std::move(l));
    } else {
      for (std::string& l : raw) lines.push_back(std::move(l));
    }
  }

  const Time now = clock_.Now();
  DiagDocument doc{.Resource = {{"device.id", ToLowerASCII(d_.DeviceID())},
                                {"os.type", std::string(build::kPlatform)},
                                {"os.version", d_.OSVersion},
                                {"app.version", std::string(build::kAppVersion)},
                                {"app.build", std::string(build::kBuildNumber)},
                                {"net.link", "other"}},
                   .RecordAttrs = {{"upload_id", it.ID}, {"kind", it.Fail.empty() ? it.Kind : it.Fail}},
                   .Lines = std::move(lines),
                   .SentAt = now,
                   .SentAtMs = UnixMilli(now)};
  auto body = PackDiagDocument(doc);
  if (!body) return Sent::Keep;
  if (daily || it.Truncate) {
    while (body->size() > limit && doc.Lines.size() > 2) {
      doc.Lines = halveKeepingFirst(doc.Lines);
      body = PackDiagDocument(doc);
      if (!body) return Sent::Keep;
    }
  }
  if (body->size() > limit && split(it)) return Sent::Done;

  const apiclient::DiagParams p{.Kind = it.Kind, .From = it.From, .To = it.To, .Fail = it.Fail, .UploadID = it.ID};
  for (int attempt = 0;; ++attempt) {
    auto [c, cancel] = WithTimeout(ctx, kCallLimit);
    Status st = d_.API->PostDiagAuto(c, up, "ruvo-" + ToLowerASCII(d_.DeviceID()), *body, p);
    cancel();
    if (st) {
      q_.Remove(it.ID);
      log_.Info("журнал отправлен", {{"k", it.Kind}, {"f", it.Fail}});
      return Sent::Done;
    }
    const apiclient::APIError* ae = apiclient::AsAPIError(st.error());
    if (!ae) return Sent::Keep;  // no connection: the next tick tries again
    if (ae->Status == 403) {
      if (attempt > 0) return Sent::Keep;
      (void)d_.Settings->SetDiagUpload("");
      auto fresh = fetchPermission(ctx);
      if (!fresh || !*fresh) return Sent::Keep;
      up = **fresh;
      continue;
    }
    if (ae->Status == 413) {
      if (!split(it)) q_.Remove(it.ID);
      return Sent::Done;
    }
    if (ae->Status == 429) {
      retryAt = clock_.Now() + (ae->RetryAfter > Duration{} ? ae->RetryAfter : Duration(60s));
      return Sent::Retry;
    }
    q_.Remove(it.ID);
    log_.Info("журнал отвергнут", {{"status", static_cast<std::int64_t>(ae->Status)}, {"k", it.Kind}});
    return Sent::Done;
  }
}

void DiagUploads::Flush(const Context& ctx) {
  if (!consent()) {
    Clear();
    return;
  }
  std::lock_guard lk(qmu_);
  const Time now = clock_.Now();
  std::vector<DiagItem> items = q_.LoadItems();
  std::vector<DiagItem> due;
  for (DiagItem& it : items) {
    if (now - it.Created > kItemLife) {
      q_.Remove(it.ID);
      continue;
    }
    if (it.NotBefore <= now) due.push_back(it);
  }
  if (due.empty()) return;
  DiagState s = q_.LoadState();
  if (s.RetryAt && now < *s.RetryAt) return;
  if (!IsLowerUUID(ToLowerASCII(d_.DeviceID()))) return;
  auto up = fetchPermission(ctx);
  if (!up) return;
  if (!*up) {
    std::int64_t n = 0;
    for (const DiagItem& it : q_.LoadItems()) {
      q_.Remove(it.ID);
      ++n;
    }
    log_.Info("автосбор журнала выключен сервером — очередь очищена", {{"items", n}});
    return;
  }
  if (ctx.IsDone()) return;
  Time retryAt{};
  if (sendItem(ctx, due.front(), **up, retryAt) == Sent::Retry) {
    s = q_.LoadState();
    s.RetryAt = retryAt;
    (void)q_.SaveState(s);
  }
}

std::string DiagUploads::SendLog(const Context& ctx, const std::string& kind, const std::string& summary) {
  {
    std::lock_guard lk(mmu_);
    if (running_) return "busy";
    if (kind != "manual" && lastManual_ && clock_.Now() - *lastManual_ < kManualGap) return "too_soon";
    running_ = true;
  }
  struct Done {
    DiagUploads* self;
    ~Done() {
      std::lock_guard lk(self->mmu_);
      self->running_ = false;
    }
  } done{this};
  auto noteSent = [this] {
    std::lock_guard lk(mmu_);
    lastManual_ = clock_.Now();
  };

  const std::string dev = ToLowerASCII(d_.DeviceID());
  if (!IsLowerUUID(dev)) return "no_device";
  auto up = SavedPermission();
  if (!up) return "off";
  const Time now = clock_.Now();
  if (DiagUploadExpiry(*up) <= now) return "expired";

  std::vector<std::string> lines{"Ruvo VPN — журнал, " + FormatRFC3339(now),
                                 fmt::format("Версия: {}, ОС: {}", build::kAppVersion, osText()),
                                 "Устройство: " + dev};
  if (!summary.empty()) lines.push_back(scrub(summary));
  lines.push_back("--- события ---");
  if (d_.RingLines)
    for (const std::string& l : d_.RingLines()) lines.push_back(scrub(l));
  lines = DiagTail(lines, kDiagManualTail);

  std::string osType = osText().substr(0, osText().find('/'));
  if (osType == "darwin") osType = "macos";
  DiagDocument doc{.Resource = {{"app.version", std::string(build::kAppVersion)}, {"os", osText()}, {"os.type", osType}},
                   .RecordAttrs = {{"upload_id", auth::newOperationID()}, {"kind", kind}, {"operator", "other"}},
                   .Lines = std::move(lines),
                   .SentAt = now};
  auto body = PackDiagDocument(doc);
  while (body && body->size() > kDiagManualLimit && doc.Lines.size() > 1) {
    doc.Lines.erase(doc.Lines.begin(), doc.Lines.begin() + static_cast<std::ptrdiff_t>(doc.Lines.size() / 2));
    body = PackDiagDocument(doc);
  }
  if (!body) return "failed";

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [c, cancel] = WithTimeout(ctx, kCallLimit);
    Status st = d_.API->PostDiagLog(c, *up, "ruvo-" + dev, *body);
    cancel();
    if (st) {
      noteSent();
      log_.Info("журнал отправлен", {{"kind", kind}, {"lines", static_cast<std::int64_t>(doc.Lines.size())}});
      return "sent";
    }
    if (const apiclient::APIError* ae = apiclient::AsAPIError(st.error())) {
      noteSent();
      if (ae->Status == 403) {
        (void)d_.Settings->SetDiagUpload("");
        log_.Info("журнал: подпись не принята (403)");
        return "expired";
      }
      if (ae->Status == 429) {
        log_.Info("журнал: сервер просит позже (429)");
        return "rate_limited";
      }
      log_.Info("журнал не отправлен", {{"status", static_cast<std::int64_t>(ae->Status)}});
      return "failed";
    }
    if (ctx.IsDone()) break;
  }
  log_.Info("журнал не отправлен: нет связи");
  return "failed";
}

// ---- the background loop -----------------------------------------------------------

std::pair<std::string, std::string> DiagUploads::IncidentOf(const engine::Snapshot& prev, const engine::Snapshot& cur) {
  if (cur.State != engine::StateError || prev.State == engine::StateError) return {};
  const engine::Reason& r = cur.Reason;
  if (r == engine::ReasonNoSession || r == engine::ReasonUserRequested || r == engine::ReasonEntitlementInactive ||
      r == engine::ReasonEntitlementSuspended)
    return {};
  std::string code;
  if (prev.State == engine::StateConnected || prev.State == engine::StateReconnecting || cur.Reconnects > 0)
    code = "tunnel_lost";
  else if (!cur.NodeID.empty())
    code = "tunnel_failed";
  else
    code = "route_failed";
  return {code, fmt::format("Отказ: {} ({})", r.str(), cur.Message)};
}

void DiagUploads::Start(WatchFn watch, std::function<bool()> maySend) {
  std::lock_guard lk(loopMu_);
  if (loop_.Valid()) return;
  auto [ctx, cancel] = WithCancel(Background());
  stop_ = cancel;
  loop_ = Go([this, ctx = ctx, watch = std::move(watch), maySend = std::move(maySend)] { loop(ctx, watch, maySend); });
}

void DiagUploads::Stop() {
  Task t;
  {
    std::lock_guard lk(loopMu_);
    if (stop_) stop_();
    t = loop_;
  }
  t.Join();
}

void DiagUploads::loop(const Context& ctx, WatchFn watch, std::function<bool()> maySend) {
  auto [queue, unwatch] = watch();
  MaybeDaily(clock_.Now());
  std::optional<engine::Snapshot> prev;
  Time nextTick = clock_.Now() + kTick;
  while (!ctx.IsDone()) {
    auto snap = queue->PopFor(std::chrono::milliseconds(500));
    if (ctx.IsDone()) break;
    if (snap) {
      if (prev) {
        auto [code, detail] = IncidentOf(*prev, *snap);
        if (!code.empty()) NoteIncident(code, detail, clock_.Now());
        if (snap->State == engine::StateConnected && prev->State != engine::StateConnected) {
          MaybeDaily(clock_.Now());
          if (!maySend || maySend()) Flush(ctx);
        }
      }
      prev = std::move(*snap);
    } else if (queue->Closed()) {
      break;
    }
    if (clock_.Now() >= nextTick) {
      nextTick = clock_.Now() + kTick;
      if (!maySend || maySend()) Flush(ctx);
    }
  }
  unwatch();
}

}  // namespace ruvo::app
