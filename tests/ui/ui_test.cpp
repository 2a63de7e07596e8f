// The window's bridge over the real application service: calls checked against the method
// table, time limits, the settings screen's rules and the window hooks with a service
// that cannot reach its API, then whole sessions against the reference service
// (tests/refservice/service.py) on loopback: sign-in by e-mail code and by Telegram, the
// account pages, sites without VPN, messages, connect and disconnect with the fake
// tunnel and a scripted dialer; every reply and event of a session is searched for the
// session's secrets.
#include "ui/ui.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

#include "app/refservice.h"
#include "config/leftover.h"
#include "core/base64.h"
#include "deploy/deploy.h"
#include "engine/harness.h"
#include "secure/secure.h"
#include "shell/process_state.h"
#include "support/loopback.h"
#include "support/tempdir.h"
#include "tunnel/fake.h"

namespace ruvo::ui {
namespace {

using namespace std::chrono_literals;
using app::testing::RefService;

// Every event the page would receive.
class Recorder : public EventSink {
 public:
  // The bridge may call this from its own threads, so the event is appended under the lock and
  // every waiter is woken to re-scan the history.
  void Emit(std::string_view event, const Json& payload) override {
    std::lock_guard lk(mu_);
    events_.emplace_back(std::string(event), payload);
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, so a test can walk it while the bridge keeps emitting.
  std::vector<std::pair<std::string, Json>> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Counts by name alone; payloads are not looked at.
  int Count(std::string_view name) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](auto& e) { return e.first == name; }));
  }
  // Waits for an event of that name whose payload passes `pred`.
  bool WaitFor(std::string_view name, std::function<bool(const Json&)> pred = nullptr, Duration limit = 20s) {
    // The predicate scans the whole history, not only events that arrive after the call, so an
    // event emitted before WaitFor began already satisfies it. A null `pred` matches any payload
    // of that name. Returns false once `limit` passes without a match.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (auto& [n, p] : events_)
        if (n == name && (!pred || pred(p))) return true;
      return false;
    });
  }

 private:
  // Guards events_; cv_ is notified by every Emit.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

// The desktop as the bridge sees it: every hook records what it was given.
struct Desktop {
  // The recording hooks take this lock, since the bridge may call them from its own threads.
  std::mutex mu;
  // Counters bumped by ShowWindow, HideWindow, StartTray, StopTray and AskYesNo respectively.
  int shown = 0, hidden = 0, trayStarted = 0, trayStopped = 0, asked = 0;
  // What AskYesNo answers; the startup test expects a Yes to end in kBlankWindowURL being opened.
  bool answerYes = true;
  // One entry per Notify call, in argument order; tests read index 1 as the title and index 2 as
  // the text.
  std::vector<std::array<std::string, 3>> notices;
  // OpenInBrowser adds "id url" and OpenExternal adds the bare url, so both kinds share this list
  // in call order.
  std::vector<std::string> opened;
  // Every value ApplyLaunchAtLogin was asked for, including requests that then failed.
  std::vector<bool> launch;
  // When set, ApplyLaunchAtLogin still records the request and then fails with this error.
  std::optional<Error> launchErr;
  // The handler the bridge passed to InitNotifications; tests call it with a message id to act as
  // a notification click.
  std::function<void(const std::string&)> onActivate;

  // The lambdas capture `this`, so the Desktop must outlive every bridge built with these hooks;
  // BridgeTest keeps it as a member and shuts the bridge down in TearDown.
  ShellHooks Hooks() {
    ShellHooks h;
    h.ShowWindow = [this] { std::lock_guard lk(mu); ++shown; };
    h.HideWindow = [this] { std::lock_guard lk(mu); ++hidden; };
    // Returning true reports the notice as shown; one test passes its own Notify that returns
    // false.
    h.Notify = [this](const std::string& a, const std::string& t, const std::string& x) {
      std::lock_guard lk(mu);
      notices.push_back({a, t, x});
      return true;
    };
    h.InitNotifications = [this](std::function<void(const std::string&)> f) { onActivate = std::move(f); };
    // Besides answering, the hook checks that the only question ever asked is the blank-window
    // one.
    h.AskYesNo = [this](const std::string& title, const std::string& text) {
      std::lock_guard lk(mu);
      ++asked;
      EXPECT_EQ(title, kBlankWindowTitle);
      EXPECT_EQ(text, kBlankWindowText);
      return answerYes;
    };
    h.StartTray = [this](const Context&) { std::lock_guard lk(mu); ++trayStarted; };
    h.StopTray = [this] { std::lock_guard lk(mu); ++trayStopped; };
    h.ApplyLaunchAtLogin = [this](bool on) -> Status {
      std::lock_guard lk(mu);
      launch.push_back(on);
      if (launchErr) return Fail(*launchErr);
      return Ok();
    };
    // Two fixed browsers with executable paths, so a test can check that the paths never reach the
    // page.
    h.ListBrowsers = [] {
      return std::vector<BrowserInfo>{{"firefox", "Firefox", "/usr/bin/firefox"}, {"chromium", "Chromium", "/usr/bin/chromium"}};
    };
    // The first listed, Firefox, is the default.
    h.DefaultBrowser = [](const std::vector<BrowserInfo>& l) { return l.front(); };
    h.OpenInBrowser = [this](const BrowserInfo& b, const std::string& url) -> Status {
      std::lock_guard lk(mu);
      opened.push_back(b.ID + " " + url);
      return Ok();
    };
    h.OpenExternal = [this](const std::string& url) -> Status {
      std::lock_guard lk(mu);
      opened.push_back(url);
      return Ok();
    };
    return h;
  }
};

// The call answered, with checks that `done` ran once and on a thread of the bridge.
Reply Invoke(UI& ui, std::string_view name, Json args = Json::array()) {
  // The promise and counter are shared with the callback, so they stay alive even if `done` runs
  // after Invoke gave up. Only the first answer is stored, since setting a promise twice would
  // throw; the count then shows whether `done` ran more than once.
  auto p = std::make_shared<std::promise<Reply>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  const auto caller = std::this_thread::get_id();
  auto f = p->get_future();
  ui.Call(name, args, [p, count, caller](Reply r) {
    EXPECT_NE(std::this_thread::get_id(), caller) << "answered on the caller's thread";
    if (count->fetch_add(1) == 0) p->set_value(std::move(r));
  });
  // Waiting is capped at 90 seconds; on timeout the failure is recorded and a reply with a null
  // value and the error "no answer" comes back, so the caller's checks fail instead of hanging.
  if (f.wait_for(90s) != std::future_status::ready) {
    ADD_FAILURE() << name << ": no answer";
    return Reply{nullptr, "no answer"};
  }
  Reply r = f.get();
  // Only answers that arrived before this check are counted.
  EXPECT_EQ(count->load(), 1) << name;
  return r;
}

// An empty string when there is no error, so find and equality checks work on any reply.
std::string Err(const Reply& r) { return r.error.value_or(""); }

class BridgeTest : public ::testing::Test {
 protected:
  // Each test gets a file-backed store in its own temporary directory. shell::quitting is a
  // process-wide flag a test may leave true, so it is cleared here and again in TearDown.
  void SetUp() override {
    auto store = secure::OpenFile(dir_.path());
    ASSERT_TRUE(store);
    store_ = *store;
    shell::quitting = false;
  }
  void TearDown() override {
    shell::quitting = false;
    // The bridge is shut down and released before the service it wraps.
    if (ui_) ui_->Shutdown();
    ui_.reset();
    svc_.reset();
  }

  // A signed-in session whose device is registered, seeded in the store.
  void seedSession() {
    // The session record is stored under "session_v1" with tokens, user, e-mail, masked e-mail and
    // a device id, and an access expiry far ahead so it does not lapse during the test.
    ASSERT_TRUE(store_->Set("session_v1", R"({"accessToken":"tok-seeded-0123456789","refreshToken":"ref-seeded-0123456789",)"
                                          R"("accessExpiry":"2099-01-01T00:00:00Z","userId":"u1",)"
                                          R"("email":"user@example.com","emailMasked":"u**r@example.com",)"
                                          R"("deviceId":"dev-1"})"));
  }

  std::shared_ptr<app::Service> build(const std::string& base, std::shared_ptr<tunnel::Opener> opener = nullptr,
                                      const std::string& caFile = "") {
    // RUVO_API_URL points the service at `base` while Service::New runs inside this function.
    ruvo::testing::EnvVar api("RUVO_API_URL", base.c_str());
    app::Platform p;
    // Every platform hook hands back the fixture's own objects: the same store, the same scripted
    // dialer whatever the arguments, no network interfaces and an ethernet link, so tests can
    // inspect and script them.
    p.OpenStore = [this](const std::string&) -> Result<std::shared_ptr<secure::Store>> { return store_; };
    p.NewDialer = [this](std::function<Result<std::string>()>, Logger) { return dialer_; };
    p.Interfaces = [] { return Result<std::vector<netguard::Iface>>(std::vector<netguard::Iface>{}); };
    p.CAFile = caFile;
    p.LinkKind = [] { return std::string("ethernet"); };
    app::ServiceOptions o{.DataDir = dir_.path(), .LogDir = dir_.path(), .Log = Logger(mem_)};
    // Without an opener the fake tunnel is used.
    if (!opener) opener = std::make_shared<tunnel::FakeOpener>(900);
    auto s = app::Service::New(std::move(opener), std::move(p), std::move(o));
    // A failed construction is recorded as a test failure and nullptr is returned; callers assert
    // on it.
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }

  // A bridge over a service whose API answers nothing (a closed loopback port).
  void offline(UIOptions o = {}) {
    // Connections to a closed loopback port are refused at once, so API calls fail fast instead of
    // running into a time limit.
    svc_ = build("https://127.0.0.1:" + std::to_string(ruvo::testing::ClosedLoopbackPort()));
    ASSERT_TRUE(svc_);
    make(std::move(o));
  }
  void make(UIOptions o) {
    o.Service = svc_;
    o.Events = events_;
    // A caller's ShellHooks are recognised by a set Notify; then every hook the caller left out
    // stays empty.
    if (!o.Shell.Notify) o.Shell = desk_.Hooks();
    // Echoes the requested count, so a test can see which tail length the bridge asked for.
    o.LogTail = [](int n) { return fmt::format("tail {}", n); };
    ui_ = std::make_shared<UI>(std::move(o));
  }
  // Counts in-memory log records whose message equals `msg` exactly.
  int logged(std::string_view msg) {
    int n = 0;
    for (const Record& r : mem_->Records()) n += r.msg == msg;
    return n;
  }

  // One directory serves as the store's directory, the data directory and the log directory;
  // config::Load(dir_.path()) reads back what the service saved.
  ruvo::testing::TempDir dir_;
  std::shared_ptr<secure::Store> store_;
  std::shared_ptr<MemoryHandler> mem_ = std::make_shared<MemoryHandler>();
  // Shared with the service through NewDialer, so tests script its answers per host and count its
  // dials.
  std::shared_ptr<engine::testing::ScriptedDialer> dialer_ = std::make_shared<engine::testing::ScriptedDialer>();
  std::shared_ptr<Recorder> events_ = std::make_shared<Recorder>();
  Desktop desk_;
  std::shared_ptr<app::Service> svc_;
  std::shared_ptr<UI> ui_;
};

// The method table has a pinned size and unique names, and each malformed call is refused with a
// null value and an error holding the expected text.
TEST_F(BridgeTest, CallsOutsideTheTableAreRefusedBeforeAnythingRuns) {
  offline();
  const auto& names = UI::MethodNames();
  EXPECT_EQ(names.size(), 58u);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size()) << "names are unique";
  for (std::string_view n : {"UIReady", "Cancel", "SaveSplitTunnel", "AppMessageEvent", "OpenURL", "ThirdPartyNotices"})
    EXPECT_NE(UI::Method(n), nullptr) << n;

  // One byte over the text limit, and a list of kMaxListItems + 1 entries, because the loop runs
  // up to and including kMaxListItems.
  const std::string big(kMaxTextBytes + 1, 'x');
  Json longList = Json::array();
  for (std::size_t i = 0; i <= kMaxListItems; i++) longList.push_back("a.ru");
  struct Case {
    std::string method;
    Json args;
    std::string want;  // part of the error text
  };
  const Case cases[] = {
      {"NoSuchMethod", Json::array(), "неизвестный метод \"NoSuchMethod\""},
      {"SetWindowVisible", Json::object(), "аргументы не список"},
      {"SetWindowVisible", Json::array(), "ожидалось аргументов: 1, получено: 0"},
      {"SetWindowVisible", Json::array({true, true}), "ожидалось аргументов: 1, получено: 2"},
      {"SetWindowVisible", Json::array({"true"}), "аргумент 1: ожидался логическое значение"},
      {"RenameDevice", Json::array({5}), "аргумент 1: ожидался текст"},
      {"RenameDevice", Json::array({big}), "текст длиннее 64 КиБ"},
      {"StartTopUpAmount", Json::array({1.5}), "ожидался целое число"},
      {"StartTopUpAmount", Json::array({"100"}), "ожидался целое число"},
      {"SendSupport", Json::array({"тема", nullptr}), "аргумент 2: ожидался текст"},
      {"SaveSplitTunnel", Json::array({Json::array(), Json::array({"a.ru", 7})}), "аргумент 2: в списке не только тексты"},
      {"SaveSplitTunnel", Json::array({longList, Json::array()}), "больше 1000"},
      {"SaveSettings", Json::array({"{}"}), "ожидался объект настроек"},
      {"SaveSettings", Json::array({Json{{"autoConnect", "yes"}}}), "\"autoConnect\" не логическое значение"},
      {"SaveSettings", Json::array({Json{{"deviceName", 12}}}), "\"deviceName\" не текст"},
  };
  const std::string settingsBefore = svc_->Settings().Path();
  for (const Case& c : cases) {
    Reply r = Invoke(*ui_, c.method, c.args);
    ASSERT_TRUE(r.error) << c.method << " " << c.args.dump().substr(0, 80);
    EXPECT_NE(Err(r).find(c.want), std::string::npos) << c.method << ": " << Err(r);
    EXPECT_TRUE(r.value.is_null());
  }
  // The refused cases included SetWindowVisible and SaveSettings; window and settings must show no
  // trace of them.
  EXPECT_FALSE(ui_->Visible()) << "the refused SetWindowVisible changed nothing";
  EXPECT_FALSE(svc_->Settings().AutoConnect) << "the refused SaveSettings changed nothing";
  // A well-formed SetWindowVisible answers null without error and does change visibility.
  EXPECT_EQ(Invoke(*ui_, "SetWindowVisible", Json::array({true})).value, nullptr);
  EXPECT_TRUE(ui_->Visible());

  // Several calls at once are answered, each once.
  std::vector<std::future<Reply>> many;
  // Twenty concurrent Platform calls; each Invoke checks its own single answer, given off the
  // caller's thread.
  for (int i = 0; i < 20; i++) many.push_back(std::async(std::launch::async, [&] { return Invoke(*ui_, "Platform"); }));
  for (auto& f : many) {
    Reply r = f.get();
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.value["os"], "linux");
    EXPECT_EQ(r.value["build"], 2612082023);
  }
  ui_->Shutdown();
  // After Shutdown a call is still answered, with an error, rather than left hanging.
  Reply late = Invoke(*ui_, "Platform");
  EXPECT_EQ(Err(late), "окно закрывается");
}

TEST_F(BridgeTest, AnExpiredTimeLimitAnswersWithTheContextsDeadlineError) {
  seedSession();
  ruvo::testing::CountingListener silent;  // accepts and never answers
  svc_ = build("https://127.0.0.1:" + std::to_string(silent.Port()));
  ASSERT_TRUE(svc_);
  // Limits maps method names to their time limit, 300 ms for each of these three. Locations and
  // Devices answer with the deadline error's message, while AppConfig answers null without an
  // error.
  make(UIOptions{.Limits = {{"Locations", 300ms}, {"Devices", 300ms}, {"AppConfig", 300ms}}});
  for (std::string_view m : {"Locations", "Devices"}) {
    Reply r = Invoke(*ui_, m);
    EXPECT_EQ(Err(r), ErrDeadlineExceeded.Message()) << m;
  }
  Reply cfg = Invoke(*ui_, "AppConfig");
  EXPECT_FALSE(cfg.error) << "the app configuration never fails";
  EXPECT_TRUE(cfg.value.is_null());
  // At least one connection shows the requests reached the silent listener rather than failing
  // early.
  EXPECT_GE(silent.Connections(), 1);
}

TEST_F(BridgeTest, SaveSettingsFollowsTheSettingsScreensRules) {
  offline();
  // Values are saved first so the test can see which of them SaveSettings keeps.
  config::Settings& s = svc_->Settings();
  s.PreferredCountry = "NL";
  s.PreferredProtocol = "amneziawg";
  ASSERT_TRUE(s.SetDeviceName("Рабочий"));
  ASSERT_TRUE(s.Save());
  // The page's own view of the settings, taken from State, is edited and sent back, as the
  // settings screen would do.
  Json view = Invoke(*ui_, "State").value["settings"];
  ASSERT_EQ(view["preferredCountry"], "NL");

  // Empty texts keep the saved ones; protocol and base address are not changed here.
  view["autoConnect"] = true;
  view["allowLanAccess"] = false;
  view["launchAtLogin"] = true;
  view["preferredCountry"] = "";
  view["deviceName"] = "";
  view["preferredProtocol"] = "vless-reality";
  view["baseUrl"] = "https://elsewhere.example";
  // Expected: the empty country and name keep "NL" and the saved name, preferredProtocol and
  // baseUrl are ignored, the LAN choice reaches the engine, and launchAtLogin true calls the
  // desktop hook exactly once.
  Reply r = Invoke(*ui_, "SaveSettings", Json::array({view}));
  EXPECT_FALSE(r.error) << Err(r);
  // Read from disk, so these checks see what was saved and not only memory.
  config::Settings back = config::Load(dir_.path());
  EXPECT_TRUE(back.AutoConnect);
  EXPECT_FALSE(back.AllowLanAccess);
  EXPECT_EQ(back.PreferredCountry, "NL");
  EXPECT_EQ(back.DeviceName, "Рабочий");
  EXPECT_NE(back.BaseURL, "https://elsewhere.example");
  EXPECT_EQ(s.PreferredProtocol, "amneziawg");
  EXPECT_FALSE(svc_->Engine().AllowLanAccessPref()) << "the engine follows the LAN setting";
  EXPECT_EQ(desk_.launch, std::vector<bool>{true});

  // A country and a name given are taken.
  view["preferredCountry"] = "DE";
  view["deviceName"] = "Ноутбук";
  EXPECT_FALSE(Invoke(*ui_, "SaveSettings", Json::array({view})).error);
  EXPECT_EQ(s.PreferredCountry, "DE");
  EXPECT_EQ(s.SavedDeviceName(), "Ноутбук");

  // The error-log queue: kept while sending stays on, cleared when it is turned off.
  const Time now = SystemClockRef().Now();
  svc_->Diag().NoteIncident("tunnel_lost", "Отказ", now);
  ASSERT_EQ(svc_->Diag().Queue().LoadItems().size(), 1u);
  view["sendErrorLogs"] = true;
  EXPECT_FALSE(Invoke(*ui_, "SaveSettings", Json::array({view})).error);
  EXPECT_EQ(svc_->Diag().Queue().LoadItems().size(), 1u) << "on stays on: the queue is kept";
  view["sendErrorLogs"] = false;
  EXPECT_FALSE(Invoke(*ui_, "SaveSettings", Json::array({view})).error);
  EXPECT_TRUE(svc_->Diag().Queue().LoadItems().empty()) << "turning it off clears the queue";

  // The launch-at-login step's error is the call's error, after the file was saved.
  desk_.launchErr = Error::New("автозапуск не включён: нет доступа");
  view["autoUpdate"] = false;
  r = Invoke(*ui_, "SaveSettings", Json::array({view}));
  EXPECT_EQ(Err(r), "автозапуск не включён: нет доступа");
  EXPECT_FALSE(config::Load(dir_.path()).AutoUpdate);

  // A member left out keeps its value.
  Json partial = {{"notifications", false}};
  EXPECT_EQ(Err(Invoke(*ui_, "SaveSettings", Json::array({partial}))), "автозапуск не включён: нет доступа");
  EXPECT_TRUE(config::Load(dir_.path()).AutoConnect);
  EXPECT_FALSE(config::Load(dir_.path()).Notifications);
}

TEST_F(BridgeTest, WithoutDesktopHooksNothingClaimsSuccess) {
  // Only Notify is given, and it returns false; make() keeps these hooks, so launch-at-login,
  // browser listing and opening, tray and questions are all absent.
  offline(UIOptions{.Shell = ShellHooks{.Notify = [](const std::string&, const std::string&, const std::string&) {
                      return false;
                    }}});
  Json on = {{"launchAtLogin", true}};
  // With no launch hook, turning launch-at-login on fails with a not-supported text, while turning
  // it off answers without error.
  EXPECT_EQ(Err(Invoke(*ui_, "SaveSettings", Json::array({on}))), "автозапуск не включён: в этой сборке не поддержан");
  Json off = {{"launchAtLogin", false}};
  EXPECT_FALSE(Invoke(*ui_, "SaveSettings", Json::array({off})).error) << "off is true already";
  // With no browser hooks, payment pages fail, OpenURL and SystemNotify answer false, and update
  // checks and the store report themselves unavailable.
  EXPECT_EQ(Err(Invoke(*ui_, "OpenPayment", Json::array({"https://pay.example/x", ""}))),
            "браузер не подключён: страницу открыть нечем");
  EXPECT_EQ(Invoke(*ui_, "OpenURL", Json::array({"https://ruvo.test/help"})).value, false);
  EXPECT_EQ(Invoke(*ui_, "SystemNotify", Json::array({"", "t", "x"})).value, false);
  EXPECT_EQ(Err(Invoke(*ui_, "CheckUpdate")), "проверка обновлений в этой сборке недоступна");
  for (std::string_view m : {"StoreProducts", "RestoreApple"})
    EXPECT_EQ(Err(Invoke(*ui_, m)), kStoreUnavailable);
  EXPECT_EQ(Err(Invoke(*ui_, "Buy", Json::array({"p1"}))), kStoreUnavailable);
  EXPECT_EQ(Invoke(*ui_, "StoreEnabled").value, false);
}

TEST_F(BridgeTest, LinksAndPaymentPagesAreCheckedAndTheChoiceIsKept) {
  offline();
  struct Case {
    std::string url;
    bool opens;
  };
  // Only http, https, tg and mailto links without spaces are opened; javascript, file, scheme-less
  // and empty links answer false.
  for (const Case& c : std::vector<Case>{{"https://ruvo.test/help", true}, {"http://ruvo.test", true},
                                         {"tg://resolve?domain=ruvo", true}, {"mailto:help@ruvo.test", true},
                                         {"javascript:alert(1)", false}, {"file:///etc/passwd", false},
                                         {"https://ruvo.test/a b", false}, {"ruvo.test", false}, {"", false}})
    EXPECT_EQ(Invoke(*ui_, "OpenURL", Json::array({c.url})).value, c.opens) << c.url;

  // Payment pages need https: plain http and other schemes both get kPaymentNotHTTPS.
  EXPECT_EQ(Err(Invoke(*ui_, "OpenPayment", Json::array({"http://pay.example/x", ""}))), kPaymentNotHTTPS);
  EXPECT_EQ(Err(Invoke(*ui_, "OpenPayment", Json::array({"javascript:x", ""}))), kPaymentNotHTTPS);
  // Choosing chromium opens it, answers its display name and saves the choice; an empty choice
  // afterwards falls back to the saved one.
  EXPECT_EQ(Invoke(*ui_, "OpenPayment", Json::array({"https://pay.example/1", "chromium"})).value, "Chromium");
  EXPECT_EQ(config::Load(dir_.path()).PaymentBrowser, "chromium");
  EXPECT_EQ(Invoke(*ui_, "OpenPayment", Json::array({"https://pay.example/2", ""})).value, "Chromium")
      << "the saved choice is used";
  // "default" opens the default browser, Firefox through DefaultBrowser, and clears the saved
  // choice.
  EXPECT_EQ(Invoke(*ui_, "OpenPayment", Json::array({"https://pay.example/3", "default"})).value, "Firefox");
  EXPECT_EQ(config::Load(dir_.path()).PaymentBrowser, "") << "the default is saved as no choice";
  // Four links were opened above plus three payment pages. Entry 4 is the first chromium page,
  // entry 5 the one opened through the saved choice, and entry 6 shows that the default is passed
  // to OpenInBrowser with the id "default".
  EXPECT_EQ(desk_.opened.size(), 4u + 3u);
  EXPECT_EQ(desk_.opened[5], "chromium https://pay.example/2");
  EXPECT_EQ(desk_.opened[6], "default https://pay.example/3");

  Json b = Invoke(*ui_, "Browsers").value;
  // The page gets ids and names only; the default entry carries the id "default" with the default
  // browser's name.
  EXPECT_EQ(b["default"], (Json{{"id", "default"}, {"name", "Firefox"}}));
  EXPECT_EQ(b["installed"].size(), 2u);
  EXPECT_EQ(b.dump().find("/usr/bin"), std::string::npos) << "executable paths stay here";
}

TEST_F(BridgeTest, StartupHookWatchdogAndFlags) {
  seedSession();
  offline(UIOptions{.ReadyWatchdog = 100ms});
  // With a seeded session and a 100 ms watchdog, the window shows, the poller exists, a state
  // snapshot is sent, the tray starts and notifications get their click handler.
  ui_->Startup();
  EXPECT_TRUE(ui_->Visible());
  EXPECT_NE(ui_->Poller(), nullptr);
  EXPECT_TRUE(events_->WaitFor(kEventState)) << "watchState sends the current snapshot";
  EXPECT_EQ(desk_.trayStarted, 1);
  ASSERT_TRUE(desk_.onActivate) << "notifications were set up with the click handler";
  // The page never called UIReady: the watchdog asks, and Yes opens the page.
  ui_->WaitBackground();
  EXPECT_EQ(logged("интерфейс не загрузился"), 1);
  EXPECT_EQ(desk_.asked, 1);
  EXPECT_EQ(std::count(desk_.opened.begin(), desk_.opened.end(), std::string(kBlankWindowURL)), 1);

  // UIReady twice logs once.
  Invoke(*ui_, "UIReady");
  Invoke(*ui_, "UIReady");
  EXPECT_EQ(logged("интерфейс загрузился"), 1);
  EXPECT_TRUE(ui_->Ready());

  // A lost session tells the page.
  svc_->Auth().RejectSession("test");
  EXPECT_TRUE(events_->WaitFor(kEventAuthLost));

  // A "shown" event counts the showing even though the report cannot be sent.
  Reply r = Invoke(*ui_, "AppMessageEvent", Json::array({"m1", "shown", "", "in_app"}));
  EXPECT_TRUE(r.error);
  EXPECT_TRUE(ui_->Poller()->Shown().contains("m1"));

  // A notification click for an unknown message shows the window and reports the click.
  desk_.onActivate("unknown-id");
  EXPECT_GE(desk_.shown, 1);
  // EmitNav after Startup reaches the page as a navigate event whose payload is the page name.
  ui_->EmitNav("devices");
  EXPECT_TRUE(events_->WaitFor(kEventNavigate, [](const Json& p) { return p == "devices"; }));
  ui_->Shutdown();
  // Shutdown stops the tray exactly once.
  EXPECT_EQ(desk_.trayStopped, 1);
}

TEST_F(BridgeTest, AHiddenStartHasNoWatchdogAndTheReadyPageNoQuestion) {
  // A hidden start with a 50 ms watchdog, and a navigation emitted before Startup.
  offline(UIOptions{.StartHidden = true, .ReadyWatchdog = 50ms});
  ui_->EmitNav("devices");
  ui_->Startup();
  EXPECT_FALSE(ui_->Visible());
  ui_->WaitBackground();  // a watchdog would be among these
  EXPECT_EQ(desk_.asked, 0);
  EXPECT_FALSE(logged("интерфейс не загрузился"));
  EXPECT_EQ(events_->Count(kEventNavigate), 0) << "navigation before the window context is dropped";
  EXPECT_EQ(svc_->Engine().Snapshot().State, engine::StateIdle) << "signed out: no connect at start";
}

// ---------------------------------------------------------------------------------------
// Against the reference service.

class RefBridge : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    if (deploy::Current().name != "development") GTEST_SKIP() << "routes are signed with the development key";
    if (!ref().Problem().empty()) GTEST_SKIP() << ref().Problem();
    // One node: the scripted dialer stands in for its protocol, nothing is dialled.
    ref().Admin("POST", "/admin/nodes", Json::parse(R"([{"nodeId":"nl-1","countryCode":"NL","country":"Нидерланды",
        "city":"Амстердам","protocol":"amneziawg","host":"127.0.0.2","port":51820,
        "publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","tunnelNetwork":"10.9.0.0/24","gateway":"10.9.0.1",
        "dns":["10.9.0.1"],"mtu":1420,"probeUrl":"http://10.9.0.1/probe","obfuscation":{},"available":true}])"));
    // Posts a null raw app-message body before each test.
    ref().Admin("POST", "/admin/app-messages-raw", Json{{"body", nullptr}});
  }
  // One service instance for the whole process, so accounts made by earlier tests are still there.
  static RefService& ref() { return RefService::Shared(); }

  void online(std::shared_ptr<tunnel::Opener> opener = nullptr, UIOptions o = {}) {
    svc_ = build(ref().Base(), std::move(opener), ref().CAFile());
    ASSERT_TRUE(svc_);
    make(std::move(o));
  }
  // The process id plus a counter shared by all RefBridge tests keep addresses unique across runs
  // and tests against the shared service.
  std::string newEmail() { return fmt::format("ui{}-{}@ruvo.test", ::getpid(), ++count_); }
  std::string codeFor(const std::string& email) {
    // Asks the admin route for the code sent to that address; "" when it reports none.
    return ref().Admin("GET", "/admin/codes?email=" + email).value("code", "");
  }
  bool waitState(const engine::State& want, Duration limit = 20s) {
    // Polls the service status every 10 ms; false when `limit` passes first.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (svc_->Status().State == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The trigger of the connect-time header of this device's telemetry reports ("" until
  // one arrives within the limit).
  std::string connectTrigger(Duration limit = 20s) {
    // The first report for this device with a non-empty connect header wins, and the text after
    // its last ';' is returned: "a;b;tap" gives "tap", and a header without ';' comes back whole,
    // since rfind's npos plus one is zero.
    const std::string dev = svc_->Auth().DeviceID();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      Json t = ref().Admin("GET", "/admin/telemetry");
      for (const Json& r : t["telemetry"])
        if (r["body"].value("deviceId", "") == dev && !r.value("connect", "").empty()) {
          const std::string c = r["connect"];
          return c.substr(c.rfind(';') + 1);
        }
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }
  // Shared by every RefBridge test in the process.
  static inline int count_ = 0;
};

TEST_F(RefBridge, VerifyLoginIsASignInEvenWhenTheDeviceStepFails) {
  online();
  struct Case {
    std::string name;
    Json admin;  // what goes wrong for the device step
    std::string path;
    Json undo;
    std::string wantErr;  // "" for none
  };
  // Two ways the device step fails after a correct code: GET /v1/devices dropped for the next 100
  // requests, or a device limit of zero; each undo restores the service afterwards.
  const Case cases[] = {
      {"network", Json{{"op", "GET /v1/devices"}, {"count", 100}}, "/admin/drop",
       Json{{"op", "GET /v1/devices"}, {"count", 0}}, ""},
      {"refused", Json{{"deviceLimit", 0}}, "/admin/config", Json{{"deviceLimit", 5}}, "DEVICE_LIMIT_REACHED"},
  };
  for (const Case& c : cases) {
    const std::string email = newEmail();
    Reply ch = Invoke(*ui_, "StartLogin", Json::array({email}));
    ASSERT_FALSE(ch.error) << Err(ch);
    // A wrong code first must fail with VALIDATION_FAILED at the very start of the error.
    EXPECT_EQ(Err(Invoke(*ui_, "VerifyLogin", Json::array({"000000"}))).find("VALIDATION_FAILED"), 0u) << c.name;
    ref().Admin("POST", c.path, c.admin);
    Reply r = Invoke(*ui_, "VerifyLogin", Json::array({codeFor(email)}));
    ref().Admin("POST", c.path, c.undo);
    // Even so the value is true and State shows a sign-in; only the refused case also carries an
    // error. Logout then clears the session for the next case.
    EXPECT_EQ(r.value, true) << c.name;
    if (c.wantErr.empty())
      EXPECT_FALSE(r.error) << c.name << ": " << Err(r);
    else
      EXPECT_NE(Err(r).find(c.wantErr), std::string::npos) << c.name << ": " << Err(r);
    EXPECT_EQ(Invoke(*ui_, "State").value["loggedIn"], true) << c.name;
    EXPECT_FALSE(Invoke(*ui_, "Logout").error);
  }
}

TEST_F(RefBridge, ToggleAndCloseFollowTheEngine) {
  online();
  const std::string email = newEmail();
  ASSERT_FALSE(Invoke(*ui_, "StartLogin", Json::array({email})).error);
  ASSERT_EQ(Invoke(*ui_, "VerifyLogin", Json::array({codeFor(email)})).value, true);

  Invoke(*ui_, "Toggle");  // idle: connects
  ASSERT_TRUE(waitState(engine::StateConnected)) << svc_->Status().State.str() << " " << svc_->Status().Message;
  EXPECT_EQ(connectTrigger(), "tap") << "a connect from the page is the user's tap";

  // Closing while connected in this process hides the window; the notice comes once.
  EXPECT_TRUE(ui_->CloseRequested());
  EXPECT_TRUE(ui_->CloseRequested());
  // Both closes return true and hide the window, so hidden is 2, but only the first brings a
  // notice, with kHiddenTitle and kHiddenText.
  EXPECT_EQ(desk_.hidden, 2);
  ASSERT_EQ(desk_.notices.size(), 1u);
  EXPECT_EQ(desk_.notices[0][1], kHiddenTitle);
  EXPECT_EQ(desk_.notices[0][2], kHiddenText);

  // During "disconnecting" (a cycle ending with its device) Toggle stops again and never
  // connects.
  svc_->Engine().Fail(engine::StateDisconnecting, engine::ReasonUserRequested, "");
  ASSERT_TRUE(waitState(engine::StateDisconnecting)) << svc_->Status().State.str();
  const std::uint64_t gen = shell::connectGen.load();
  Invoke(*ui_, "Toggle");
  EXPECT_EQ(shell::connectGen.load(), gen + 1);
  ASSERT_TRUE(waitState(engine::StateIdle));
  // WaitBackground and the engine's WaitFor drain pending work, so the checks below see the
  // settled state.
  ui_->WaitBackground();
  svc_->Engine().WaitFor(5s);
  EXPECT_EQ(svc_->Status().State, engine::StateIdle);
  EXPECT_EQ(dialer_->Dials().size(), 1u) << "no second connect";

  // After the tray's quit item the close goes through and cancels.
  dialer_->Script("127.0.0.2", {{engine::testing::DialStep::Hang}});
  Invoke(*ui_, "Connect");
  ASSERT_TRUE(waitState(engine::StateConnecting));
  shell::quitting = true;
  // With quitting set, CloseRequested returns false, the engine goes back to idle, and no new
  // notice appears.
  EXPECT_FALSE(ui_->CloseRequested());
  EXPECT_TRUE(waitState(engine::StateIdle));
  EXPECT_EQ(desk_.notices.size(), 1u);
}

TEST_F(RefBridge, StartupConnectsWhenAskedToOrAfterAnUpdateWithALeftTunnel) {
  online();
  const std::string email = newEmail();
  ASSERT_FALSE(Invoke(*ui_, "StartLogin", Json::array({email})).error);
  ASSERT_EQ(Invoke(*ui_, "VerifyLogin", Json::array({codeFor(email)})).value, true);
  // Releasing the bridge keeps the service, its session and the dialer for every case below.
  ui_.reset();  // the service stays: only its settings change between the starts
  struct Case {
    bool autoConnect, afterUpdate, leftover, connects;
  };
  // Only autoConnect, or an update start together with a leftover tunnel record, connects; a
  // leftover alone or an update alone does not.
  for (const Case& c : {Case{false, false, false, false}, Case{true, false, false, true},
                        Case{false, false, true, false}, Case{false, true, false, false},
                        Case{false, true, true, true}}) {
    const std::string name = fmt::format("auto={} after-update={} leftover={}", c.autoConnect, c.afterUpdate, c.leftover);
    svc_->Settings().AutoConnect = c.autoConnect;
    // The leftover record is written to or cleared from the data directory before each start.
    if (c.leftover)
      config::RememberLeftoverIn(dir_.path(), "asg-left", "fake990", "10.9.0.5/32");
    else
      config::ClearLeftoverIn(dir_.path());
    // Dials are counted from here, since the dialer is shared across cases.
    const std::size_t dials = dialer_->Dials().size();
    make(UIOptions{.StartHidden = true, .AfterUpdate = c.afterUpdate});
    ui_->Startup();
    ui_->WaitBackground();  // the queued connect has been handed to the service
    if (c.connects) {
      EXPECT_TRUE(waitState(engine::StateConnected)) << name << ": " << svc_->Status().State.str();
      EXPECT_EQ(dialer_->Dials().size(), dials + 1) << name;
      // connectTrigger returns the first matching report, which after an earlier connect is that
      // one's; so the trigger is only checked on the first dial, the autoConnect case.
      if (dials == 0) {
        EXPECT_EQ(connectTrigger(), "auto") << "the start-up connect is no tap";
      }
    } else {
      EXPECT_EQ(svc_->Status().State, engine::StateIdle) << name;
      EXPECT_EQ(dialer_->Dials().size(), dials) << name;
    }
    // Disconnect and a wait for idle make each case start from the same state.
    Invoke(*ui_, "Disconnect");
    ASSERT_TRUE(waitState(engine::StateIdle)) << name;
    ui_.reset();
  }
}

TEST_F(RefBridge, AWholeSessionAnswersThePageAndLeaksNoSecret) {
  online();
  std::vector<std::pair<std::string, Reply>> replies;
  std::set<std::string> secrets;
  // Every reply is kept for the final secret search.
  auto call = [&](std::string_view m, Json args = Json::array()) {
    Reply r = Invoke(*ui_, m, std::move(args));
    replies.emplace_back(std::string(m), r);
    return r;
  };
  // Collects the auth's held secrets, the access, refresh and installation secrets in the stored
  // session record, and the device private key both as held and base64-encoded; called after each
  // step that may create new ones.
  auto noteSecrets = [&] {
    for (const std::string& s : svc_->Auth().HeldSecrets()) secrets.insert(s);
    if (auto raw = store_->Get("session_v1")) {
      if (auto j = ParseJson(*raw))
        for (const char* k : {"accessToken", "refreshToken", "installationSecret"})
          if (j->contains(k) && !(*j)[k].get<std::string>().empty()) secrets.insert((*j)[k].get<std::string>());
    }
    if (auto key = svc_->Auth().DevicePrivateKey()) {
      secrets.insert(Base64Encode(*key));
      secrets.insert(*key);
    }
  };

  ui_->Startup();
  call("UIReady");
  ASSERT_EQ(call("State").value["loggedIn"], false);
  const std::string email = newEmail();
  Reply ch = call("StartLogin", Json::array({email}));
  ASSERT_FALSE(ch.error) << Err(ch);
  EXPECT_TRUE(ch.value.contains("emailMasked"));
  ASSERT_EQ(call("VerifyLogin", Json::array({codeFor(email)})).value, true);
  noteSecrets();
  Json st = call("State").value;
  EXPECT_EQ(st["loggedIn"], true);
  EXPECT_EQ(st["platform"], "linux");
  EXPECT_EQ(st["accountId"], svc_->Auth().UserID());
  EXPECT_FALSE(st["accountId"].get<std::string>().empty());
  EXPECT_EQ(st["tunnelBackend"], "fake");
  for (const char* k : {"version", "emailMasked", "tester", "deviceName", "helperInstalled", "secureBackend", "settings",
                        "consentRequired"})
    EXPECT_TRUE(st.contains(k)) << k;

  // Each page call must answer without error on a fresh account; the consent check below follows
  // these calls.
  for (std::string_view m : {"Status", "Locale", "Platform", "Locations", "Devices", "Subscription", "Plans",
                             "TopUpPackages", "Balance", "CheckPaid", "Diagnostics", "DiagnosticsText", "SendDiagLog",
                             "LogTail", "AppConfig", "SplitTunnelCatalog", "SplitTunnelSelection", "AppMessages",
                             "HelperInstallHint", "InstallHelper", "ThirdPartyNotices", "Browsers", "AcceptDataConsent"}) {
    Reply r = call(m);
    EXPECT_FALSE(r.error) << m << ": " << Err(r);
  }
  Json locs = call("Locations").value;
  ASSERT_EQ(locs.size(), 1u);
  EXPECT_EQ(locs[0]["countryCode"], "NL");
  EXPECT_EQ(call("AppConfig").value["platform"], "linux");
  // 120 is the tail length the bridge asks for, echoed back by the LogTail hook.
  EXPECT_EQ(call("LogTail").value, "tail 120");
  // The notices text holds a WebKitGTK section headed by a line of 60 '=' signs.
  EXPECT_NE(call("ThirdPartyNotices").value.get<std::string>().find("\n" + std::string(60, '=') + "\nWebKitGTK\n"),
            std::string::npos);
  EXPECT_TRUE(config::Load(dir_.path()).HasDataConsent());

  // Sites without VPN: a good selection is kept, a refused one reaches the page as JSON.
  Reply saved = call("SaveSplitTunnel", Json::array({Json::array({"rec-1"}), Json::array({"bank.ru", "10.1.2.0/24"})}));
  ASSERT_FALSE(saved.error) << Err(saved);
  EXPECT_EQ(saved.value["added"], Json::array({"bank.ru", "10.1.2.0/24"}));
  EXPECT_EQ(call("SplitTunnelSelection").value["removedRecommended"], Json::array({"rec-1"}));
  // A refused entry comes back as the service's error JSON inside the error text, with code,
  // status 400, a reason and a message.
  Reply bad = call("SaveSplitTunnel", Json::array({Json::array(), Json::array({"not a site"})}));
  ASSERT_TRUE(bad.error);
  auto badJson = ParseJson(*bad.error);
  ASSERT_TRUE(badJson) << *bad.error;
  EXPECT_EQ((*badJson)["code"], "VALIDATION_FAILED");
  EXPECT_EQ((*badJson)["status"], 400);
  EXPECT_EQ((*badJson)["details"]["reason"], "bad_entry");
  EXPECT_TRUE((*badJson)["message"].is_string());

  // Account calls with local refusals keep their texts.
  EXPECT_EQ(Err(call("RenameDevice", Json::array({""}))), "имя не может быть пустым");
  EXPECT_EQ(Err(call("RevokeDevice", Json::array({""}))), "не указано устройство");
  EXPECT_EQ(Err(call("SendSupport", Json::array({"", ""}))), "заполните тему и текст");
  EXPECT_FALSE(call("SendSupport", Json::array({"Вопрос", "Не подключается"})).error);
  EXPECT_FALSE(call("RenameDevice", Json::array({"Ноутбук"})).error);

  // Messages: a poll now hands an in-app message to the page; its notification click opens it.
  ref().Admin("POST", "/admin/app-messages",
              Json{{"items", Json::parse(R"([{"id":"w1","title":"Новости","body":"Новое","display":"in_app","buttons":[]}])")}});
  // A forced poll; the page must get exactly one message, w1, within 30 seconds.
  call("PollMessagesNow");
  ASSERT_TRUE(events_->WaitFor(kEventAppMessages, [](const Json& p) { return p.size() == 1 && p[0]["id"] == "w1"; }, 30s));
  // A click on w1's notification opens it in the page, and the page's shown report then succeeds
  // with the API reachable.
  desk_.onActivate("w1");
  EXPECT_TRUE(events_->WaitFor(kEventAppMessageOpen, [](const Json& p) { return p["id"] == "w1"; }));
  EXPECT_FALSE(call("AppMessageEvent", Json::array({"w1", "shown", "", "in_app"})).error);
  EXPECT_TRUE(ui_->Poller()->Shown().contains("w1"));
  // A click on the notification of a message the poller has not seen is reported.
  ref().Admin("POST", "/admin/app-messages",
              Json{{"items", Json::parse(R"([{"id":"w1","title":"Новости","body":"Новое","display":"in_app","buttons":[]},
                                             {"id":"p2","title":"Счёт","body":"Пора","display":"push","buttons":[]}])")}});
  // p2 is posted only on the service side and never polled, yet the click on it is reported as
  // clicked on the push channel.
  desk_.onActivate("p2");
  ui_->WaitBackground();
  std::vector<std::string> got;
  // The service's app events for this device must be exactly these two, in this order.
  const Json appEvents = ref().Admin("GET", "/admin/app-events");
  for (const Json& e : appEvents["events"])
    if (e["event"].value("deviceId", "") == svc_->Auth().DeviceID())
      got.push_back(e["messageId"].get<std::string>() + "|" + e["event"]["type"].get<std::string>() + "|" +
                    e["event"].value("channel", ""));
  EXPECT_EQ(got, (std::vector<std::string>{"w1|shown|in_app", "p2|clicked|push"}));

  // Connect and stop: the state events follow the engine.
  dialer_->Script("127.0.0.2", {{engine::testing::DialStep::Hang}});
  // With the dial hanging, the state events show connecting, then idle with a reason after
  // Disconnect.
  call("Connect");
  ASSERT_TRUE(events_->WaitFor(kEventState, [](const Json& p) { return p["state"] == "connecting"; }));
  call("Disconnect");
  ASSERT_TRUE(events_->WaitFor(kEventState, [](const Json& p) { return p["state"] == "idle" && p.contains("reason"); }));
  // Secrets are noted again before Logout discards the session.
  noteSecrets();
  EXPECT_FALSE(call("Logout").error);
  EXPECT_EQ(call("State").value["loggedIn"], false);

  // Telegram: start, pending, approved through the service's admin.
  Reply tg = call("StartTelegramLogin");
  ASSERT_FALSE(tg.error) << Err(tg);
  noteSecrets();  // the pending poll secret among them
  EXPECT_EQ(call("PollTelegramLogin").value, "pending");
  const std::string url = tg.value["url"];
  // The login id is whatever follows "login_" in the returned url, 6 being that prefix's length.
  const std::string loginId = url.substr(url.find("login_") + 6);
  // The admin approves the pending login for a fresh address, so the next poll reports approved
  // and signs in.
  ref().Admin("POST", "/admin/telegram", Json{{"loginId", loginId}, {"action", "approve"}, {"email", newEmail()}});
  Reply ok = call("PollTelegramLogin");
  EXPECT_EQ(ok.value, "approved");
  EXPECT_FALSE(ok.error) << Err(ok);
  EXPECT_EQ(call("State").value["loggedIn"], true);
  noteSecrets();
  call("Devices");
  call("Logout");
  ui_->Shutdown();

  // Nothing the page received carries a secret.
  ASSERT_GE(secrets.size(), 6u);
  for (const std::string& s : secrets) ASSERT_GE(s.size(), 16u);
  std::vector<std::string> seen;
  // Every reply's value and error and every event payload is searched for every secret; at least
  // three state events must be among them.
  for (auto& [m, r] : replies) seen.push_back(m + " " + r.value.dump() + " " + r.error.value_or(""));
  for (auto& [e, p] : events_->Events()) seen.push_back(e + " " + p.dump());
  ASSERT_GE(events_->Count(kEventState), 3);
  for (const std::string& text : seen)
    for (const std::string& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << text.substr(0, 120);
}

}  // namespace
}  // namespace ruvo::ui
