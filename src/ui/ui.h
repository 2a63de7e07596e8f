// The bridge between the window's web page and the program: the one object whose methods
// the page calls (by name, with JSON arguments, answered asynchronously), the events the
// program sends to the page, and the window process's hooks (start-up, notification
// activation, close request, shutdown) as platform-neutral code. The desktop host (GTK +
// WebKitGTK) only forwards page calls to Call and its window signals to the hooks.
//
//   auto ui = std::make_shared<UI>(UIOptions{.Service = svc, .Events = sink, .Shell = hooks});
//   ui->Startup();                                    // window created: the start-up hook
//   ui->Call("Locations", Json::array(), [](Reply r) { /* resolve or reject the promise */ });
//   if (ui->CloseRequested()) hideOnly();             // true: the close is prevented
//   ui->Shutdown();                                   // window closed: tray, service, workers
//
// Calls. Every method is listed once in a fixed table with the argument types it takes.
// Call checks the method name, the argument count and each argument's type and size
// before anything runs; a rejection is a Reply with a clear error. Accepted calls run on
// the UI's own worker threads (at most kMaxWorkers at a time, kMaxQueued waiting),
// several at a time; `done` is called exactly once, on a worker thread, under no lock.
// Methods that talk to the network run under a context derived from the window context
// (a background one before Startup) with the method's time limit; when that limit
// expires the reply is the context's deadline error.
//
// For the host: make the UI with std::make_shared (Startup hands out weak references);
// `done` and EventSink::Emit run on the UI's threads and must not wait for the host's
// main loop (Shutdown, called from it, joins those threads): post the answer to the main
// loop and return. Texts in replies may carry bytes that are not UTF-8 (server messages,
// log lines): write them with DumpJson (core/json.h), which replaces such bytes.
//
// Nothing secret reaches the page: sign-in calls answer success or failure, never a token
// or key; the browser's executable path stays on this side.
//
// Threads: the worker threads (owned here, joined by Shutdown), and the background tasks
// of the start-up hook (the window-load watchdog, the launch-at-login alignment, the
// message poller's loop, watchState, the start-up account tasks, queued connects and the
// stop of a left tunnel), in task groups that Shutdown cancels and joins. Flags
// and the poller reference are atomics; the settings screen's own read-modify-write
// (SaveSettings, State) is serialised by one mutex. Events go to the EventSink from any
// of these threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/messages.h"
#include "app/service.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/signal.h"
#include "core/task.h"
#include "engine/state.h"

namespace ruvo::ui {

// What a call gives back. An error rejects the page's promise with that text (a value
// set beside an error is dropped by the host: a (value, error) pair with an error is a
// failure); otherwise the value (null for methods without a result) resolves it.
struct Reply {
  Json value;
  std::optional<std::string> error;
};

// Where events for the page go (filled by the host); may be called from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(std::string_view event, const Json& payload) = 0;
};

// The event names.
inline constexpr std::string_view kEventState = "state";
inline constexpr std::string_view kEventNavigate = "navigate";
inline constexpr std::string_view kEventAuthLost = "auth:lost";
inline constexpr std::string_view kEventAppMessages = "app-messages";
inline constexpr std::string_view kEventAppMessageOpen = "app-message:open";

// A browser the payment page may open in. The executable is kept here and never sent.
struct BrowserInfo {
  std::string ID;    // the registration's name, or "default"
  std::string Name;  // shown to the user
  std::string Exe;   // never sent to the page
  bool operator==(const BrowserInfo&) const = default;
  Json ToJson() const;  // {"id","name"}
};

struct BrowsersView {
  BrowserInfo Default;
  std::vector<BrowserInfo> Installed;
  std::string Chosen;  // the saved payment browser; empty: the default one
  Json ToJson() const;  // {"default","installed","chosen"}
};

// What the UI needs from the desktop. Each member may stay empty until the desktop piece
// behind it exists (tray, notifications and browsers come with their own work); an empty
// member does nothing, shows nothing and claims nothing: a notification is "not shown",
// opening a page fails with a clear error.
struct ShellHooks {
  // Un-minimise, show and raise the window; hide it (to the tray).
  std::function<void()> ShowWindow;
  std::function<void()> HideWindow;
  // A system notification; true when it was shown. The activation argument (may be
  // empty) comes back to OnNotificationActivated when the user clicks it.
  std::function<bool(const std::string& activation, const std::string& title, const std::string& text)> Notify;
  // Sets up system notifications with the handler of their clicks (start-up).
  std::function<void(std::function<void(const std::string& activation)> onActivate)> InitNotifications;
  // A yes/no message box with a warning icon, raised to the front; true on Yes.
  std::function<bool(const std::string& title, const std::string& text)> AskYesNo;
  // The tray: started with the window context at start-up, handed each snapshot,
  // stopped by the shutdown hook.
  std::function<void(const Context& window)> StartTray;
  std::function<void(const engine::Snapshot&)> UpdateTray;
  std::function<void()> StopTray;
  // Launch at login: make the system's start entry match `on` (errors are the
  // platform's texts). Without it, turning on fails and turning off succeeds.
  std::function<Status(bool on)> ApplyLaunchAtLogin;
  // The installed browsers (sorted by name) and the default one among them.
  std::function<std::vector<BrowserInfo>()> ListBrowsers;
  std::function<BrowserInfo(const std::vector<BrowserInfo>&)> DefaultBrowser;
  // Opens the address in that browser (the default record: the desktop's own choice).
  std::function<Status(const BrowserInfo& browser, const std::string& url)> OpenInBrowser;
  // Hands the address to the desktop (xdg-open or the like).
  std::function<Status(const std::string& url)> OpenExternal;
};

struct UIOptions {
  std::shared_ptr<app::Service> Service;
  std::shared_ptr<EventSink> Events;  // null: events are dropped
  ShellHooks Shell;
  Logger Log;                         // default: the service's logger
  ruvo::Clock* Clock = nullptr;       // default: the system clock
  // The window starts hidden (-background, also set by -after-update).
  bool StartHidden = false;
  // -after-update: a leftover tunnel record also triggers the start-up connect.
  bool AfterUpdate = false;
  // How long the window-load watchdog waits for UIReady.
  Duration ReadyWatchdog = std::chrono::seconds(30);
  // Time limits replacing a method's own (tests), by method name.
  std::map<std::string, Duration, std::less<>> Limits;
  // The last n lines of the in-memory log; default: the process logger's ring.
  std::function<std::string(int n)> LogTail;
  // The notices of the outside components; default: the document built in.
  std::string ThirdPartyNotices;
};

// Argument types of the method table.
enum class Arg { Bool, Text, Int, TextList, Settings };

struct MethodSpec {
  std::string_view name;
  std::vector<Arg> args;
  // The call's time limit; zero: none (the call runs under the window context itself).
  Duration limit{};
};

inline constexpr std::size_t kMaxWorkers = 8;
inline constexpr std::size_t kMaxQueued = 256;
// The longest text argument, in bytes, and the longest list.
inline constexpr std::size_t kMaxTextBytes = 64 * 1024;
inline constexpr std::size_t kMaxListItems = 1000;

// The texts this bridge owns.
inline constexpr std::string_view kStoreUnavailable = "покупки App Store в этой сборке недоступны";
// The tunnel of this build is made by the privileged systemd service, which members of
// the group "ruvo-vpn" drive from their session; the hint says how to get there.
inline constexpr std::string_view kHelperInstallHint =
    "Туннель создаёт служба ruvo-vpn от имени администратора. Если подключение не поднимается, установите "
    "её командой «sudo ruvo-vpn --install-service» и войдите в систему заново, чтобы попасть в группу ruvo-vpn.";
inline constexpr std::string_view kHiddenTitle = "Ruvo VPN работает в фоне";
inline constexpr std::string_view kHiddenText = "VPN не выключен. Открыть Ruvo — значок в трее; «Выйти» там выключает VPN.";
inline constexpr std::string_view kBlankWindowTitle = "Ruvo VPN";
// The window-load watchdog's question. This build draws the window with WebKitGTK, so
// the text names it (and its Debian package) instead of another system's web view.
inline constexpr std::string_view kBlankWindowText =
    "Окно Ruvo VPN не загрузилось.\n\nОбычно не хватает или повреждён компонент WebKitGTK (пакет "
    "libwebkit2gtk-4.1-0), которым программа рисует окно. Установите или обновите его и запустите Ruvo VPN "
    "снова.\n\nОткрыть страницу WebKitGTK?";
inline constexpr std::string_view kBlankWindowURL = "https://webkitgtk.org/";
inline constexpr std::string_view kPaymentNotHTTPS = "ссылка оплаты не https";

// The built-in notices document (Russian and English).
std::string_view BuiltInThirdPartyNotices();

class UI : public std::enable_shared_from_this<UI> {
 public:
  explicit UI(UIOptions opts);
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // Every method by its exported name, in the table's order.
  static const std::vector<std::string_view>& MethodNames();
  // The table entry of a method; null when there is none.
  static const MethodSpec* Method(std::string_view name);

  // Runs method `name` with `args` (a JSON array) on a worker; see the header comment.
  // After Shutdown every call is answered at once with an error (still on a thread of
  // the UI's own).
  void Call(std::string_view name, const Json& args, std::function<void(Reply)> done);

  // ---- the window process's hooks
  // The start-up hook: once, when the window exists. Later calls do nothing.
  void Startup();
  // A click on a system notification, with its activation argument.
  void OnNotificationActivated(const std::string& activation);
  // The close-request hook; true: the close is prevented (the window was hidden).
  bool CloseRequested();
  // The shutdown hook: stops the tray, shuts the application service down, cancels the
  // window context and joins every worker and background task. Idempotent.
  void Shutdown();
  // The window menu's navigation: shows the window and emits "navigate".
  void EmitNav(std::string_view screen);
  // Queues a connect (startVPN); `tap`: the user asked for it.
  void StartVPN(bool tap);

  // ---- state
  // Startup has run (the window context is set): a second start of the program may
  // bring this window forward.
  bool Started() const { return started_.load(); }
  bool Ready() const { return ready_.load(); }
  bool Visible() const { return visible_.load(); }
  void SetVisible(bool v) { visible_.store(v); }
  // The window context once Startup ran; a background context before.
  Context WindowContext() const;
  app::MessagePoller* Poller() const { return poller_.load(); }
  // Waits for the background tasks started so far to return, apart from the two loops
  // that live until Shutdown (the message poller's and watchState) (tests).
  void WaitBackground();

 private:
  struct Job;
  using Handler = Reply (UI::*)(const Context& ctx, const Json& args);
  struct Entry;
  static const std::vector<Entry>& table();

  void enqueue(Job job);
  void worker();
  void run(Job& job);
  void invoke(Job& job, Reply& r);
  void emit(std::string_view event, const Json& payload);
  bool goBackground(std::function<void()> fn);
  void stopAndCancel();
  void afterLogin(const Context& ctx, std::optional<Error>& err);
  void watchUIReady(Context ctx);
  void watchState(Context ctx);
  Status applyLaunchAtLogin(bool on);
  Json appState();
  Json settingsView();
  Duration limitOf(const MethodSpec& m) const;

  // The methods, in the table's order.
  Reply uiReady(const Context&, const Json&);
  Reply state(const Context&, const Json&);
  Reply status(const Context&, const Json&);
  Reply locale(const Context&, const Json&);
  Reply platform(const Context&, const Json&);
  Reply acceptDataConsent(const Context&, const Json&);
  Reply startLogin(const Context&, const Json&);
  Reply verifyLogin(const Context&, const Json&);
  Reply startTelegramLogin(const Context&, const Json&);
  Reply pollTelegramLogin(const Context&, const Json&);
  Reply logout(const Context&, const Json&);
  Reply connect(const Context&, const Json&);
  Reply disconnect(const Context&, const Json&);
  Reply toggle(const Context&, const Json&);
  Reply locations(const Context&, const Json&);
  Reply setPreferredCountry(const Context&, const Json&);
  Reply setPreferredProtocol(const Context&, const Json&);
  Reply reapplyRoute(const Context&, const Json&);
  Reply devices(const Context&, const Json&);
  Reply revokeDevice(const Context&, const Json&);
  Reply renameDevice(const Context&, const Json&);
  Reply subscription(const Context&, const Json&);
  Reply plans(const Context&, const Json&);
  Reply topUpPackages(const Context&, const Json&);
  Reply startTopUp(const Context&, const Json&);
  Reply startTopUpVia(const Context&, const Json&);
  Reply startTopUpAmount(const Context&, const Json&);
  Reply topUpStatus(const Context&, const Json&);
  Reply checkPaid(const Context&, const Json&);
  Reply balance(const Context&, const Json&);
  Reply storeEnabled(const Context&, const Json&);
  Reply storeUnavailable(const Context&, const Json&);
  Reply saveSettings(const Context&, const Json&);
  Reply diagnostics(const Context&, const Json&);
  Reply diagnosticsText(const Context&, const Json&);
  Reply sendDiagLog(const Context&, const Json&);
  Reply logTail(const Context&, const Json&);
  Reply checkUpdate(const Context&, const Json&);
  Reply helperInstallHint(const Context&, const Json&);
  Reply installHelper(const Context&, const Json&);
  Reply sendSupport(const Context&, const Json&);
  Reply deleteAccount(const Context&, const Json&);
  Reply appConfig(const Context&, const Json&);
  Reply splitTunnelCatalog(const Context&, const Json&);
  Reply splitTunnelSelection(const Context&, const Json&);
  Reply saveSplitTunnel(const Context&, const Json&);
  Reply appMessages(const Context&, const Json&);
  Reply appMessageEvent(const Context&, const Json&);
  Reply pollMessagesNow(const Context&, const Json&);
  Reply setWindowVisible(const Context&, const Json&);
  Reply systemNotify(const Context&, const Json&);
  Reply thirdPartyNotices(const Context&, const Json&);
  Reply browsers(const Context&, const Json&);
  Reply openPayment(const Context&, const Json&);
  Reply openURL(const Context&, const Json&);

  UIOptions o_;
  std::shared_ptr<app::Service> svc_;
  Logger log_;
  ruvo::Clock& clock_;

  std::atomic<bool> ready_{false};
  Signal readySig_;  // closed with ready_
  std::atomic<bool> visible_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> hiddenNoticeShown_{false};
  std::atomic<app::MessagePoller*> poller_{nullptr};
  std::unique_ptr<app::MessagePoller> pollerOwned_;  // written once by Startup

  mutable std::mutex ctxMu_;
  std::optional<Context> ctx_;
  CancelFunc cancelCtx_;

  std::mutex settingsMu_;  // the settings screen's read-modify-write

  std::mutex qmu_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::size_t workers_ = 0;  // guarded by qmu_
  TaskGroup workerTasks_;
  TaskGroup background_;  // tasks that end on their own
  TaskGroup loops_;       // the poller's loop and watchState, until the window context ends
  TaskGroup refusals_;    // answers to calls refused after Shutdown or when too many wait
};

// The API error as the split-tunnel methods send it: the JSON text {"status","code",
// "message","details"}; any other error's own text.
std::string SplitTunnelErrorText(const Error& err);

}  // namespace ruvo::ui
