#include "ui/ui.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "apiclient/errors.h"
#include "apiclient/url.h"
#include "config/leftover.h"
#include "core/build_info.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "diagnostics/report.h"
#include "logging/logging.h"
#include "shell/locale.h"
#include "shell/process_state.h"

namespace ruvo::ui {

using namespace std::chrono_literals;

namespace {

const Error ErrClosed = Error::New("окно закрывается");
constexpr Duration kLogoutLimit = std::chrono::seconds(3);
const Error ErrBusy = Error::New("слишком много вызовов сразу: попробуйте позже");
const Error ErrNoUpdates = Error::New("проверка обновлений в этой сборке недоступна");
const Error ErrNoBrowserHook = Error::New("браузер не подключён: страницу открыть нечем");
const Error ErrNoLaunchAtLogin = Error::New("автозапуск не включён: в этой сборке не поддержан");

Reply Value(Json v) { return Reply{std::move(v), std::nullopt}; }
Reply Failed(const Error& e) { return Reply{nullptr, e.Message()}; }
Reply FromStatus(const Status& st) { return st ? Value(nullptr) : Failed(st.error()); }

// Raw JSON text from the API as a value for the page; text that does not parse goes as a
// string rather than being lost.
Json RawValue(const std::string& raw) {
  auto j = ParseJson(raw);
  return j ? *j : Json(raw);
}

std::string_view ArgName(Arg a) {
  switch (a) {
    case Arg::Bool: return "логическое значение";
    case Arg::Text: return "текст";
    case Arg::Int: return "целое число";
    case Arg::TextList: return "список текстов";
    case Arg::Settings: return "объект настроек";
  }
  return "?";
}

constexpr std::string_view kSettingsBools[] = {"autoConnect",    "launchAtLogin",  "sendErrorLogs", "notifications",
                                               "allowLanAccess", "minimizeToTray", "autoUpdate"};
constexpr std::string_view kSettingsTexts[] = {"preferredCountry", "preferredProtocol", "deviceName", "baseUrl"};

bool TextOK(const Json& v) { return v.is_string() && v.get_ref<const std::string&>().size() <= kMaxTextBytes; }

// Why `v` is not an argument of type `a`; empty when it is.
std::string Mismatch(const Json& v, Arg a) {
  switch (a) {
    case Arg::Bool:
      if (v.is_boolean()) return "";
      break;
    case Arg::Text:
      if (v.is_string()) return v.get_ref<const std::string&>().size() <= kMaxTextBytes ? "" : "текст длиннее 64 КиБ";
      break;
    case Arg::Int:
      if (v.is_number_integer()) return "";
      break;
    case Arg::TextList:
      if (v.is_array()) {
        if (v.size() > kMaxListItems) return "в списке больше 1000 элементов";
        for (const Json& e : v)
          if (!TextOK(e)) return "в списке не только тексты до 64 КиБ";
        return "";
      }
      break;
    case Arg::Settings:
      if (v.is_object()) {
        for (std::string_view k : kSettingsBools)
          if (v.contains(k) && !v[k].is_boolean()) return fmt::format("\"{}\" не логическое значение", k);
        for (std::string_view k : kSettingsTexts)
          if (v.contains(k) && !TextOK(v[k])) return fmt::format("\"{}\" не текст до 64 КиБ", k);
        return "";
      }
      break;
  }
  return fmt::format("ожидался {}", ArgName(a));
}

const std::string& Str(const Json& args, std::size_t i) { return args[i].get_ref<const std::string&>(); }

std::vector<std::string> Strs(const Json& v) {
  std::vector<std::string> out;
  for (const Json& e : v) out.push_back(e.get<std::string>());
  return out;
}

bool ActiveForToggle(const engine::State& s) {
  return s == engine::StateConnected || s == engine::StateFailover || s == engine::StatePreparing ||
         s == engine::StateConnecting || s == engine::StateReconnecting || s == engine::StateDisconnecting;
}

bool ActiveForClose(const engine::State& s) {
  return s == engine::StateConnected || s == engine::StateFailover || s == engine::StatePreparing ||
         s == engine::StateConnecting || s == engine::StateReconnecting;
}

// The scheme of a link ("" when the text does not begin with one); no blanks or
// control characters anywhere.
std::string SchemeOf(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return "";
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == url.size()) return "";
  std::string scheme;
  for (std::size_t i = 0; i < colon; i++) {
    const char c = url[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return scheme;
}

std::string HostOf(std::string_view url) {
  auto u = apiclient::ParseURL(url);
  return u ? u->host : std::string();
}

}  // namespace

std::string SplitTunnelErrorText(const Error& err) {
  const apiclient::APIError* a = apiclient::AsAPIError(err);
  if (!a) return err.Message();
  Json details = Json::object();
  for (const auto& [k, v] : a->Details) details[k] = v;
  return DumpJson(Json{{"status", a->Status}, {"code", a->Code}, {"message", a->Message}, {"details", details}});
}

Json BrowserInfo::ToJson() const { return Json{{"id", ID}, {"name", Name}}; }

Json BrowsersView::ToJson() const {
  Json installed = Json::array();
  for (const BrowserInfo& b : Installed) installed.push_back(b.ToJson());
  return Json{{"default", Default.ToJson()}, {"installed", std::move(installed)}, {"chosen", Chosen}};
}

// ---------------------------------------------------------------------------------------
// The method table.

struct UI::Entry {
  MethodSpec spec;
  Handler fn;
};

struct UI::Job {
  const Entry* entry = nullptr;  // null: rejected before anything runs
  Json args;
  std::string rejection;
  std::function<void(Reply)> done;
};

const std::vector<UI::Entry>& UI::table() {
  using A = Arg;
  static const std::vector<Entry> t = {
      {{"UIReady", {}}, &UI::uiReady},
      {{"State", {}}, &UI::state},
      {{"Status", {}}, &UI::status},
      {{"Locale", {}}, &UI::locale},
      {{"Platform", {}}, &UI::platform},
      {{"AcceptDataConsent", {}}, &UI::acceptDataConsent},
      {{"StartLogin", {A::Text}, 45s}, &UI::startLogin},
      {{"VerifyLogin", {A::Text}, 45s}, &UI::verifyLogin},
      {{"StartTelegramLogin", {}, 20s}, &UI::startTelegramLogin},
      {{"PollTelegramLogin", {}, 20s}, &UI::pollTelegramLogin},
      {{"Logout", {}}, &UI::logout},  // its 3 s are the sign-out's own, below
      {{"Connect", {}}, &UI::connect},
      {{"Disconnect", {}}, &UI::disconnect},
      {{"Cancel", {}}, &UI::disconnect},
      {{"Toggle", {}}, &UI::toggle},
      {{"Locations", {}, 20s}, &UI::locations},
      {{"SetPreferredCountry", {A::Text}}, &UI::setPreferredCountry},
      {{"SetPreferredProtocol", {A::Text}}, &UI::setPreferredProtocol},
      {{"ReapplyRoute", {}}, &UI::reapplyRoute},
      {{"Devices", {}, 30s}, &UI::devices},
      {{"RevokeDevice", {A::Text}, 30s}, &UI::revokeDevice},
      {{"RenameDevice", {A::Text}}, &UI::renameDevice},
      {{"Subscription", {}, 8s}, &UI::subscription},
      {{"Plans", {}, 30s}, &UI::plans},
      {{"TopUpPackages", {}, 30s}, &UI::topUpPackages},
      {{"StartTopUp", {A::Text}, 45s}, &UI::startTopUp},
      {{"StartTopUpVia", {A::Text, A::Text}, 45s}, &UI::startTopUpVia},
      {{"StartTopUpAmount", {A::Int}, 20s}, &UI::startTopUpAmount},
      {{"TopUpStatus", {A::Text}, 30s}, &UI::topUpStatus},
      {{"CheckPaid", {}, 90s}, &UI::checkPaid},
      {{"Balance", {}, 8s}, &UI::balance},
      {{"StoreEnabled", {}}, &UI::storeEnabled},
      {{"StoreProducts", {}, 30s}, &UI::storeUnavailable},
      {{"Buy", {A::Text}, 360s}, &UI::storeUnavailable},
      {{"RestoreApple", {}, 120s}, &UI::storeUnavailable},
      {{"SaveSettings", {A::Settings}}, &UI::saveSettings},
      {{"Diagnostics", {}, 30s}, &UI::diagnostics},
      {{"DiagnosticsText", {}, 3s}, &UI::diagnosticsText},
      {{"SendDiagLog", {}, 45s}, &UI::sendDiagLog},
      {{"LogTail", {}}, &UI::logTail},
      {{"CheckUpdate", {}, 30s}, &UI::checkUpdate},
      {{"HelperInstallHint", {}}, &UI::helperInstallHint},
      {{"InstallHelper", {}}, &UI::installHelper},
      {{"SendSupport", {A::Text, A::Text}, 30s}, &UI::sendSupport},
      {{"DeleteAccount", {}, 30s}, &UI::deleteAccount},
      {{"AppConfig", {}, 8s}, &UI::appConfig},
      {{"SplitTunnelCatalog", {}, 15s}, &UI::splitTunnelCatalog},
      {{"SplitTunnelSelection", {}, 15s}, &UI::splitTunnelSelection},
      {{"SaveSplitTunnel", {A::TextList, A::TextList}, 15s}, &UI::saveSplitTunnel},
      {{"AppMessages", {}, 30s}, &UI::appMessages},
      {{"AppMessageEvent", {A::Text, A::Text, A::Text, A::Text}, 30s}, &UI::appMessageEvent},
      {{"PollMessagesNow", {}}, &UI::pollMessagesNow},
      {{"SetWindowVisible", {A::Bool}}, &UI::setWindowVisible},
      {{"SystemNotify", {A::Text, A::Text, A::Text}}, &UI::systemNotify},
      {{"ThirdPartyNotices", {}}, &UI::thirdPartyNotices},
      {{"Browsers", {}}, &UI::browsers},
      {{"OpenPayment", {A::Text, A::Text}}, &UI::openPayment},
      {{"OpenURL", {A::Text}}, &UI::openURL},
  };
  return t;
}

const std::vector<std::string_view>& UI::MethodNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> n;
    for (const Entry& e : table()) n.push_back(e.spec.name);
    return n;
  }();
  return names;
}

const MethodSpec* UI::Method(std::string_view name) {
  for (const Entry& e : table())
    if (e.spec.name == name) return &e.spec;
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Life.

UI::UI(UIOptions opts)
    : o_(std::move(opts)),
      svc_(o_.Service),
      log_(o_.Log),
      clock_(o_.Clock ? *o_.Clock : SystemClockRef()) {
  if (!o_.Log.handler() && svc_) log_ = svc_->Log();
  if (!o_.LogTail) o_.LogTail = [](int n) { return logging::Tail(n); };
  if (o_.ThirdPartyNotices.empty()) o_.ThirdPartyNotices = std::string(BuiltInThirdPartyNotices());
}

UI::~UI() {
  closed_ = true;
  stopAndCancel();
  workerTasks_.Close();
  background_.Close();
  loops_.Close();
  refusals_.Close();
}

Context UI::WindowContext() const {
  std::lock_guard lk(ctxMu_);
  return ctx_ ? *ctx_ : Background();
}

void UI::WaitBackground() { background_.Wait(); }

bool UI::goBackground(std::function<void()> fn) { return background_.Go(std::move(fn)); }

void UI::stopAndCancel() {
  CancelFunc cancel;
  {
    std::lock_guard lk(ctxMu_);
    cancel = cancelCtx_;
  }
  if (cancel) cancel();
}

void UI::emit(std::string_view event, const Json& payload) {
  if (o_.Events) o_.Events->Emit(event, payload);
}

// ---------------------------------------------------------------------------------------
// Calls.

void UI::Call(std::string_view name, const Json& args, std::function<void(Reply)> done) {
  Job job;
  job.done = std::move(done);
  for (const Entry& e : table())
    if (e.spec.name == name) job.entry = &e;
  if (!job.entry) {
    job.rejection = fmt::format("неизвестный метод {:?}", std::string(name.substr(0, 64)));
  } else if (!args.is_array()) {
    job.rejection = fmt::format("{}: аргументы не список", name);
    job.entry = nullptr;
  } else if (args.size() != job.entry->spec.args.size()) {
    job.rejection = fmt::format("{}: ожидалось аргументов: {}, получено: {}", name, job.entry->spec.args.size(),
                                args.size());
    job.entry = nullptr;
  } else {
    for (std::size_t i = 0; i < args.size(); i++) {
      const std::string why = Mismatch(args[i], job.entry->spec.args[i]);
      if (!why.empty()) {
        job.rejection = fmt::format("{}: аргумент {}: {}", name, i + 1, why);
        job.entry = nullptr;
        break;
      }
    }
    if (job.entry) job.args = args;
  }
  enqueue(std::move(job));
}

void UI::enqueue(Job job) {
  std::optional<Error> refused;
  {
    std::lock_guard lk(qmu_);
    if (closed_) {
      refused = ErrClosed;
    } else if (queue_.size() >= kMaxQueued) {
      refused = ErrBusy;
    } else {
      queue_.push_back(std::make_unique<Job>(std::move(job)));
      if (workers_ < kMaxWorkers) {
        workers_++;
        if (!workerTasks_.Go([this] { worker(); })) {
          workers_--;
          refused = ErrClosed;
          job = std::move(*queue_.back());
          queue_.pop_back();
        }
      }
    }
  }
  // Refusals are answered on a thread of ours too, never under the caller's locks.
  if (refused && job.done) {
    auto done = std::move(job.done);
    Error e = *refused;
    if (!refusals_.Go([done, e] { done(Failed(e)); })) done(Failed(e));
  }
}

void UI::worker() {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::lock_guard lk(qmu_);
      if (queue_.empty()) {
        workers_--;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    run(*job);
  }
}

Duration UI::limitOf(const MethodSpec& m) const {
  if (auto it = o_.Limits.find(m.name); it != o_.Limits.end()) return it->second;
  return m.limit;
}

void UI::run(Job& job) {
  Reply r;
  try {
    invoke(job, r);
  } catch (const std::exception& e) {
    // A fault of ours (a JSON member read with the wrong type, say) answers the call
    // instead of ending the worker and the process with it.
    log_.Error("вызов окна упал", {{"method", std::string(job.entry ? job.entry->spec.name : "")}, {"err", e.what()}});
    r = Reply{nullptr, fmt::format("внутренняя ошибка: {}", e.what())};
  }
  if (job.done) job.done(std::move(r));
}

void UI::invoke(Job& job, Reply& r) {
  if (!job.entry) {
    r = Reply{nullptr, job.rejection};
  } else {
    const Context window = WindowContext();
    const Duration limit = limitOf(job.entry->spec);
    if (limit > Duration::zero()) {
      auto [ctx, cancel] = WithTimeout(window, limit, clock_);
      r = (this->*job.entry->fn)(ctx, job.args);
      // A call cut off by its own time limit answers with the context's deadline error,
      // whatever the layer below made of it.
      if (r.error && ctx.IsDone())
        if (auto e = ctx.Err(); e && Is(*e, ErrDeadlineExceeded)) r.error = e->Message();
      cancel();
    } else {
      r = (this->*job.entry->fn)(window, job.args);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Records.

Json UI::settingsView() {
  std::lock_guard lk(settingsMu_);
  config::Settings& s = svc_->Settings();
  return Json{{"autoConnect", s.AutoConnect},
              {"launchAtLogin", s.LaunchAtLogin},
              {"sendErrorLogs", s.SendErrorLogs},
              {"notifications", s.Notifications},
              {"allowLanAccess", s.AllowLanAccess},
              {"minimizeToTray", s.MinimizeToTray},
              {"autoUpdate", s.AutoUpdate},
              {"preferredCountry", s.PreferredCountry},
              {"preferredProtocol", s.PreferredProtocol},
              {"deviceName", s.SavedDeviceName()},
              {"baseUrl", s.BaseURL}};
}

Json UI::appState() {
  const bool in = svc_->LoggedIn();
  return Json{{"version", build::kAppVersion},
              {"platform", build::kPlatform},
              {"loggedIn", in},
              {"emailMasked", svc_->EmailMasked()},
              {"accountId", in ? svc_->Auth().UserID() : std::string()},
              {"tester", svc_->Tester()},
              {"deviceName", svc_->Settings().SavedDeviceName()},
              {"helperInstalled", svc_->HelperInstalled()},
              {"tunnelBackend", svc_->TunnelBackend()},
              {"secureBackend", svc_->SecureBackend()},
              {"settings", settingsView()},
              {"consentRequired", false}};
}

// ---------------------------------------------------------------------------------------
// The methods.

Reply UI::uiReady(const Context&, const Json&) {
  if (!ready_.exchange(true)) {
    log_.Info("интерфейс загрузился");
    readySig_.Close();
  }
  return Value(nullptr);
}

Reply UI::state(const Context&, const Json&) { return Value(appState()); }

Reply UI::status(const Context&, const Json&) { return Value(engine::SnapshotJson(svc_->Status())); }

Reply UI::locale(const Context&, const Json&) { return Value(shell::systemLocale()); }

Reply UI::platform(const Context&, const Json&) {
  return Value(Json{{"os", build::kPlatform},
                    {"store", false},
                    {"version", build::kAppVersion},
                    {"build", build::BuildNumber()},
                    {"survivesExit", svc_->TunnelSurvivesExit()}});
}

Reply UI::acceptDataConsent(const Context&, const Json&) {
  return FromStatus(svc_->Settings().AcceptDataConsent(clock_.Now()));
}

Reply UI::startLogin(const Context& ctx, const Json& a) {
  auto ch = svc_->Auth().StartEmail(ctx, Str(a, 0));
  if (!ch) return Failed(ch.error());
  return Value(auth::ToJson(*ch));
}

void UI::afterLogin(const Context& ctx, std::optional<Error>& err) {
  svc_->ForgetAccountFlags();
  if (Status st = svc_->Devices().AfterLogin(ctx); !st) err = st.error();
}

Reply UI::verifyLogin(const Context& ctx, const Json& a) {
  auto s = svc_->Auth().VerifyEmail(ctx, Str(a, 0));
  if (!s) return Reply{false, s.error().Message()};
  // A verified code is a sign-in even when the device step failed: true with its error.
  std::optional<Error> err;
  afterLogin(ctx, err);
  Reply r{true, std::nullopt};
  if (err) r.error = err->Message();
  return r;
}

Reply UI::startTelegramLogin(const Context& ctx, const Json&) {
  auto t = svc_->Auth().StartTelegram(ctx);
  if (!t) return Failed(t.error());
  return Value(auth::ToJson(*t));
}

Reply UI::pollTelegramLogin(const Context& ctx, const Json&) {
  auto st = svc_->Auth().PollTelegram(ctx);
  if (!st) return Failed(st.error());
  if (*st != "approved") return Value(*st);
  std::optional<Error> err;
  afterLogin(ctx, err);
  Reply r{"approved", std::nullopt};
  if (err) r.error = err->Message();
  return r;
}

Reply UI::logout(const Context& window, const Json&) {
  ++shell::connectGen;
  svc_->Cancel();
  svc_->StopLeftTunnel();
  svc_->Routes().DeleteCache();
  svc_->ForgetAccountFlags();
  // The limit bounds the sign-out itself, not the stop of a left tunnel before it.
  auto it = o_.Limits.find("Logout");
  auto [ctx, cancel] = WithTimeout(window, it != o_.Limits.end() ? it->second : kLogoutLimit, clock_);
  Status st = svc_->Auth().Logout(ctx);
  if (!st && ctx.IsDone())
    if (auto e = ctx.Err(); e && Is(*e, ErrDeadlineExceeded)) st = Fail(*e);
  cancel();
  return FromStatus(st);
}

Reply UI::connect(const Context&, const Json&) {
  StartVPN(true);
  return Value(nullptr);
}

Reply UI::disconnect(const Context&, const Json&) {
  ++shell::connectGen;
  svc_->Cancel();
  return Value(nullptr);
}

Reply UI::toggle(const Context&, const Json&) {
  if (ActiveForToggle(svc_->Status().State)) {
    ++shell::connectGen;
    svc_->Cancel();
  } else {
    StartVPN(true);
  }
  return Value(nullptr);
}

Reply UI::locations(const Context& ctx, const Json&) {
  auto l = svc_->Locations(ctx);
  if (!l) return Failed(l.error());
  Json out = Json::array();
  for (const auto& loc : *l) out.push_back(apiclient::ToJson(loc));
  return Value(std::move(out));
}

Reply UI::setPreferredCountry(const Context&, const Json& a) {
  std::lock_guard lk(settingsMu_);
  return FromStatus(svc_->SetPreferredCountry(Str(a, 0)));
}

Reply UI::setPreferredProtocol(const Context&, const Json& a) {
  std::lock_guard lk(settingsMu_);
  return FromStatus(svc_->SetPreferredProtocol(Str(a, 0)));
}

Reply UI::reapplyRoute(const Context&, const Json&) {
  svc_->ReapplyRoute();
  return Value(nullptr);
}

Reply UI::devices(const Context& ctx, const Json&) {
  auto v = svc_->Devices().Devices(ctx);
  if (!v) return Failed(v.error());
  return Value(app::ToJson(*v));
}

Reply UI::revokeDevice(const Context& ctx, const Json& a) {
  return FromStatus(svc_->Devices().RevokeDevice(ctx, Str(a, 0)));
}

Reply UI::renameDevice(const Context&, const Json& a) { return FromStatus(svc_->Devices().RenameDevice(Str(a, 0))); }

Reply UI::subscription(const Context& ctx, const Json&) {
  auto v = svc_->Account().Subscription(ctx);
  if (!v) return Failed(v.error());
  return Value(v->ToJson());
}

Reply UI::plans(const Context& ctx, const Json&) {
  auto [views, err] = svc_->Account().Plans(ctx);
  if (err) return Failed(*err);
  Json out = Json::array();
  for (const plan::View& v : views) out.push_back(v.ToJson());
  return Value(std::move(out));
}

Reply UI::topUpPackages(const Context& ctx, const Json&) {
  auto offers = svc_->Account().TopUpPackages(ctx);
  if (!offers) return Failed(offers.error());
  Json out = Json::array();
  for (const app::TopUpOffer& o : *offers) out.push_back(o.ToJson());
  return Value(std::move(out));
}

Reply UI::startTopUp(const Context& ctx, const Json& a) {
  auto co = svc_->Account().StartTopUpVia(ctx, Str(a, 0), "");
  if (!co) return Failed(co.error());
  return Value(apiclient::ToJson(*co));
}

Reply UI::startTopUpVia(const Context& ctx, const Json& a) {
  auto co = svc_->Account().StartTopUpVia(ctx, Str(a, 0), Str(a, 1));
  if (!co) return Failed(co.error());
  return Value(apiclient::ToJson(*co));
}

Reply UI::startTopUpAmount(const Context& ctx, const Json& a) {
  auto co = svc_->Account().StartTopUpAmount(ctx, a[0].get<std::int64_t>());
  if (!co) return Failed(co.error());
  return Value(apiclient::ToJson(*co));
}

Reply UI::topUpStatus(const Context& ctx, const Json& a) {
  auto st = svc_->Account().TopUpStatus(ctx, Str(a, 0));
  if (!st) return Failed(st.error());
  return Value(apiclient::ToJson(*st));
}

Reply UI::checkPaid(const Context& ctx, const Json&) { return Value(svc_->Account().CheckPaid(ctx).ToJson()); }

Reply UI::balance(const Context& ctx, const Json&) {
  auto raw = svc_->Account().BalanceRaw(ctx);
  if (!raw) return Failed(raw.error());
  return Value(RawValue(*raw));
}

Reply UI::storeEnabled(const Context&, const Json&) { return Value(false); }

Reply UI::storeUnavailable(const Context&, const Json&) { return Reply{nullptr, std::string(kStoreUnavailable)}; }

Status UI::applyLaunchAtLogin(bool on) {
  if (o_.Shell.ApplyLaunchAtLogin) return o_.Shell.ApplyLaunchAtLogin(on);
  // Nothing here can start the program at login: turning it off is true already.
  if (on) return Fail(ErrNoLaunchAtLogin);
  return Ok();
}

Reply UI::saveSettings(const Context&, const Json& a) {
  const Json& v = a[0];
  std::lock_guard lk(settingsMu_);
  config::Settings& s = svc_->Settings();
  // A member the page left out keeps its saved value.
  auto flag = [&](std::string_view key, bool& field) {
    if (v.contains(key)) field = v[key].get<bool>();
  };
  auto text = [&](std::string_view key) { return v.contains(key) ? v[key].get<std::string>() : std::string(); };
  const bool sentLogs = s.SendErrorLogs;
  flag("autoConnect", s.AutoConnect);
  flag("launchAtLogin", s.LaunchAtLogin);
  flag("sendErrorLogs", s.SendErrorLogs);
  flag("notifications", s.Notifications);
  flag("allowLanAccess", s.AllowLanAccess);
  flag("minimizeToTray", s.MinimizeToTray);
  flag("autoUpdate", s.AutoUpdate);
  // An empty country or name leaves the saved one; protocol and base address are not
  // the settings screen's to change.
  if (std::string c = text("preferredCountry"); !c.empty()) s.PreferredCountry = c;
  if (std::string n = text("deviceName"); !n.empty() && n != s.SavedDeviceName()) (void)s.SetDeviceName(n);
  svc_->Engine().SetAllowLanAccessPref(s.AllowLanAccess);
  if (Status st = s.Save(); !st) return Failed(st.error());
  if (sentLogs && !s.SendErrorLogs) svc_->Diag().Clear();
  return FromStatus(applyLaunchAtLogin(s.LaunchAtLogin));
}

Reply UI::diagnostics(const Context& ctx, const Json&) { return Value(diagnostics::ToJson(svc_->Diagnostics(ctx))); }

Reply UI::diagnosticsText(const Context& ctx, const Json&) { return Value(diagnostics::Text(svc_->Diagnostics(ctx))); }

Reply UI::sendDiagLog(const Context& ctx, const Json&) {
  const engine::Snapshot s = svc_->Status();
  const std::string summary = fmt::format("Подключение: {} ({})", s.State.str(), s.Reason.str());
  return Value(svc_->Diag().SendLog(ctx, "manual", summary));
}

Reply UI::logTail(const Context&, const Json&) { return Value(o_.LogTail(120)); }

Reply UI::checkUpdate(const Context&, const Json&) { return Failed(ErrNoUpdates); }

Reply UI::helperInstallHint(const Context&, const Json&) { return Value(std::string(kHelperInstallHint)); }

Reply UI::installHelper(const Context&, const Json&) { return Value(nullptr); }

Reply UI::sendSupport(const Context& ctx, const Json& a) {
  return FromStatus(svc_->SendSupport(ctx, Str(a, 0), Str(a, 1)));
}

Reply UI::deleteAccount(const Context& ctx, const Json&) { return FromStatus(svc_->DeleteAccount(ctx)); }

Reply UI::appConfig(const Context& ctx, const Json&) {
  auto raw = svc_->API().AppConfigRaw(ctx, std::string(build::kPlatform));
  // Never an error: without a configuration the page gets null.
  if (!raw) return Value(nullptr);
  return Value(RawValue(*raw));
}

Reply UI::splitTunnelCatalog(const Context& ctx, const Json&) {
  auto raw = svc_->SplitTunnelCatalog(ctx);
  if (!raw) return Reply{nullptr, SplitTunnelErrorText(raw.error())};
  return Value(RawValue(*raw));
}

Reply UI::splitTunnelSelection(const Context& ctx, const Json&) {
  auto raw = svc_->SplitTunnelSelection(ctx);
  if (!raw) return Reply{nullptr, SplitTunnelErrorText(raw.error())};
  return Value(RawValue(*raw));
}

Reply UI::saveSplitTunnel(const Context& ctx, const Json& a) {
  std::vector<Json> added;
  for (const Json& e : a[1]) added.push_back(e);
  auto raw = svc_->SaveSplitTunnel(ctx, Strs(a[0]), added);
  if (!raw) return Reply{nullptr, SplitTunnelErrorText(raw.error())};
  return Value(RawValue(*raw));
}

Reply UI::appMessages(const Context& ctx, const Json&) {
  auto m = svc_->AppMessages(ctx);
  if (!m) return Failed(m.error());
  return Value(apiclient::ToJson(*m));
}

Reply UI::appMessageEvent(const Context& ctx, const Json& a) {
  const std::string& id = Str(a, 0);
  const std::string& type = Str(a, 1);
  // The showing counts before the report goes out, so a failed send still counts it.
  if (app::MessagePoller* p = poller_.load(); p && type == "shown") p->MarkShown(id);
  apiclient::AppMessageEvent ev{.Type = type, .Button = Str(a, 2), .Channel = Str(a, 3),
                                .At = FormatRFC3339UTC(clock_.Now())};
  return FromStatus(svc_->AppMessageEvent(ctx, id, std::move(ev)));
}

Reply UI::pollMessagesNow(const Context&, const Json&) {
  if (app::MessagePoller* p = poller_.load()) p->PollNow();
  return Value(nullptr);
}

Reply UI::setWindowVisible(const Context&, const Json& a) {
  visible_.store(a[0].get<bool>());
  return Value(nullptr);
}

Reply UI::systemNotify(const Context&, const Json& a) {
  const bool shown = o_.Shell.Notify && o_.Shell.Notify(Str(a, 0), Str(a, 1), Str(a, 2));
  return Value(shown);
}

Reply UI::thirdPartyNotices(const Context&, const Json&) { return Value(o_.ThirdPartyNotices); }

Reply UI::browsers(const Context&, const Json&) {
  BrowsersView v;
  if (o_.Shell.ListBrowsers) v.Installed = o_.Shell.ListBrowsers();
  if (o_.Shell.DefaultBrowser) v.Default = o_.Shell.DefaultBrowser(v.Installed);
  v.Default.ID = "default";
  {
    std::lock_guard lk(settingsMu_);
    v.Chosen = svc_->Settings().PaymentBrowser;
  }
  return Value(v.ToJson());
}

Reply UI::openPayment(const Context&, const Json& a) {
  const std::string& url = Str(a, 0);
  const std::string& id = Str(a, 1);
  auto u = apiclient::ParseURL(url);
  if (!u || u->scheme != "https" || SchemeOf(url) != "https") return Failed(Error::New(std::string(kPaymentNotHTTPS)));
  std::vector<BrowserInfo> list;
  if (o_.Shell.ListBrowsers) list = o_.Shell.ListBrowsers();
  std::string chosen;
  {
    std::lock_guard lk(settingsMu_);
    config::Settings& s = svc_->Settings();
    if (!id.empty()) {
      const std::string save = id == "default" ? std::string() : id;
      if (save != s.PaymentBrowser) {
        s.PaymentBrowser = save;
        if (Status st = s.Save(); !st) log_.Warn("выбор браузера не сохранён", {Attr::Err(st.error())});
      }
      chosen = id;
    } else {
      chosen = s.PaymentBrowser;
    }
  }
  BrowserInfo b = o_.Shell.DefaultBrowser ? o_.Shell.DefaultBrowser(list) : BrowserInfo{};
  b.ID = "default";
  for (const BrowserInfo& x : list)
    if (x.ID == chosen) b = x;
  Status st = o_.Shell.OpenInBrowser ? o_.Shell.OpenInBrowser(b, url) : Fail(ErrNoBrowserHook);
  if (!st) {
    log_.Warn("страница оплаты не открылась", {{"browser", b.Name}, Attr::Err(st.error())});
    return Failed(st.error());
  }
  log_.Info("страница оплаты открыта", {{"browser", b.Name}, {"host", u->host}});
  return Value(b.Name);
}

Reply UI::openURL(const Context&, const Json& a) {
  const std::string& url = Str(a, 0);
  const std::string scheme = SchemeOf(url);
  bool ok = scheme == "tg" || scheme == "mailto";
  if (scheme == "http" || scheme == "https") ok = apiclient::ParseURL(url).has_value();
  if (!ok) return Value(false);
  const std::string host = HostOf(url);
  Status st = o_.Shell.OpenExternal ? o_.Shell.OpenExternal(url) : Fail(ErrNoBrowserHook);
  if (!st) {
    log_.Warn("ссылка не открылась", {{"host", host}, Attr::Err(st.error())});
    return Value(false);
  }
  log_.Info("ссылка открыта", {{"host", host}});
  return Value(true);
}

// ---------------------------------------------------------------------------------------
// The window process's hooks.

void UI::StartVPN(bool tap) {
  const std::uint64_t g = ++shell::connectGen;
  goBackground([this, g, tap] {
    if (shell::connectGen.load() != g) return;
    if (tap) svc_->Engine().MarkConnect("tap", clock_.Now());
    svc_->Connect();
  });
}

void UI::watchUIReady(Context ctx) {
  // Ends early once the page is ready or the window goes.
  if (WaitAny({ctx.Done(), readySig_}, o_.ReadyWatchdog) >= 0 || ready_.load()) return;
  log_.Warn("интерфейс не загрузился", {Attr::Dur("after", o_.ReadyWatchdog)});
  if (!o_.Shell.AskYesNo || !o_.Shell.AskYesNo(std::string(kBlankWindowTitle), std::string(kBlankWindowText))) return;
  Status st = o_.Shell.OpenExternal ? o_.Shell.OpenExternal(std::string(kBlankWindowURL)) : Fail(ErrNoBrowserHook);
  if (!st) log_.Warn("страница WebKitGTK не открылась", {Attr::Err(st.error())});
}

void UI::watchState(Context ctx) {
  auto [queue, cancel] = svc_->Engine().Watch();
  while (auto snap = queue->Pop(ctx)) {
    emit(kEventState, engine::SnapshotJson(svc_->WithNotices(*snap)));
    if (o_.Shell.UpdateTray) o_.Shell.UpdateTray(*snap);
  }
  cancel();
}

void UI::Startup() {
  if (started_.exchange(true) || closed_) return;
  // 1. The window context.
  Context window = Background();
  {
    std::lock_guard lk(ctxMu_);
    auto [ctx, cancel] = WithCancel(Background());
    ctx_ = ctx;
    cancelCtx_ = cancel;
    window = ctx;
  }
  // 2. The window-load watchdog, unless the window starts hidden.
  if (!o_.StartHidden) goBackground([this, window] { watchUIReady(window); });
  // 3. The tray.
  if (o_.Shell.StartTray) o_.Shell.StartTray(window);
  // 4. Launch at login applied again when it is on (a moved program, a removed entry);
  // its errors are only noted here. Off is left alone at start.
  bool launch;
  {
    std::lock_guard lk(settingsMu_);
    launch = svc_->Settings().LaunchAtLogin;
  }
  if (launch)
    goBackground([this] {
      if (Status st = applyLaunchAtLogin(true); !st)
        log_.Info("автозапуск не обновлён", {Attr::Err(st.error())});
    });
  // 5. Visible unless hidden.
  visible_.store(!o_.StartHidden);
  // 6. The in-app message poller.
  pollerOwned_ = svc_->NewMessagePoller(app::MessageHooks{
      .Allowed = [this] { return svc_->LoggedIn(); },
      .WindowVisible = [this] { return visible_.load(); },
      .NotifyEnabled =
          [this] {
            std::lock_guard lk(settingsMu_);
            return svc_->Settings().Notifications;
          },
      .Notify = [this](const apiclient::AppMessage& m) {
        return o_.Shell.Notify && o_.Shell.Notify(m.ID, m.Title, m.Body);
      },
      .InApp =
          [this](std::vector<apiclient::AppMessage> list) {
            Json out = Json::array();
            for (const auto& m : list) out.push_back(apiclient::ToJson(m));
            emit(kEventAppMessages, out);
          },
      .NoPayButtons = false,
      .RemotePush = [] { return false; }});
  poller_.store(pollerOwned_.get());
  // 7. Notifications with their click handler.
  if (o_.Shell.InitNotifications) {
    std::weak_ptr<UI> w = weak_from_this();
    o_.Shell.InitNotifications([w](const std::string& arg) {
      if (auto self = w.lock()) self->OnNotificationActivated(arg);
    });
  }
  // 8. The poller's loop and watchState.
  loops_.Go([p = pollerOwned_.get(), window] { p->Run(window); });
  loops_.Go([this, window] { watchState(window); });
  // 9. A lost session tells the page.
  {
    std::weak_ptr<UI> w = weak_from_this();
    svc_->Auth().SetOnLost([w] {
      if (auto self = w.lock()) self->emit(kEventAuthLost, nullptr);
    });
  }
  // 10. The first-route watch. (The API-door timer belongs to door upkeep, which this
  // build does not have.)
  svc_->StartFirstRouteWatch();
  // 11. The start-up account tasks.
  const bool signedIn = svc_->LoggedIn();
  if (signedIn) {
    goBackground([this, window] { svc_->Devices().ReconcileOnStart(window); });
    goBackground([this, window] { svc_->RefreshDoors(window); });
    goBackground([this, window] { svc_->RefreshDiagSettings(window); });
  }
  // 12. The diagnostic upload queue (it sends while signed in; Shutdown stops it).
  svc_->StartDiagQueue();
  // 13. Connect, or stop a tunnel left by a previous run.
  bool autoConnect;
  {
    std::lock_guard lk(settingsMu_);
    autoConnect = svc_->Settings().AutoConnect;
  }
  const bool leftover =
      o_.AfterUpdate && !config::LoadLeftoverIn(svc_->Settings().Dir()).AssignmentID.empty();
  if (signedIn && (autoConnect || svc_->HasLiveTunnel() || leftover)) {
    StartVPN(false);
  } else if (svc_->HasLeftTunnel()) {
    goBackground([this] { svc_->StopLeftTunnel(); });
  }
}

void UI::OnNotificationActivated(const std::string& activation) {
  if (o_.Shell.ShowWindow) o_.Shell.ShowWindow();
  if (activation.empty()) return;
  if (app::MessagePoller* p = poller_.load()) {
    if (auto m = p->Message(activation)) {
      emit(kEventAppMessageOpen, apiclient::ToJson(*m));
      return;
    }
  }
  const Context window = WindowContext();
  goBackground([this, window, activation] {
    auto [ctx, cancel] = WithTimeout(window, 20s, clock_);
    apiclient::AppMessageEvent ev{.Type = "clicked", .Channel = "push", .At = FormatRFC3339UTC(clock_.Now())};
    if (Status st = svc_->AppMessageEvent(ctx, activation, std::move(ev)); !st)
      log_.Info("нажатие на уведомление не отправлено", {Attr::Err(st.error())});
    cancel();
  });
}

bool UI::CloseRequested() {
  const bool held = svc_->TunnelSurvivesExit();
  if (!shell::quitting.load() && !held) {
    const engine::Snapshot s = svc_->Status();
    if (ActiveForClose(s.State) || s.InternetClosed) {
      if (o_.Shell.HideWindow) o_.Shell.HideWindow();
      visible_.store(false);
      if (!hiddenNoticeShown_.exchange(true) && o_.Shell.Notify)
        o_.Shell.Notify("", std::string(kHiddenTitle), std::string(kHiddenText));
      return true;
    }
  }
  if (!(held && svc_->KeepsTunnelOnExit())) svc_->Cancel();
  return false;
}

void UI::Shutdown() {
  if (closed_.exchange(true)) {
    workerTasks_.Wait();
    background_.Wait();
    loops_.Wait();
    return;
  }
  if (o_.Shell.StopTray) o_.Shell.StopTray();
  svc_->Shutdown();
  stopAndCancel();
  {
    // Calls still waiting are answered, not dropped.
    std::deque<std::unique_ptr<Job>> left;
    {
      std::lock_guard lk(qmu_);
      for (auto& j : queue_) left.push_back(std::move(j));
      queue_.clear();
    }
    for (auto& j : left)
      if (j->done) j->done(Failed(ErrClosed));
  }
  workerTasks_.Close();
  background_.Close();
  loops_.Close();
}

void UI::EmitNav(std::string_view screen) {
  {
    std::lock_guard lk(ctxMu_);
    if (!ctx_) return;
  }
  if (o_.Shell.ShowWindow) o_.Shell.ShowWindow();
  emit(kEventNavigate, std::string(screen));
}

}  // namespace ruvo::ui
