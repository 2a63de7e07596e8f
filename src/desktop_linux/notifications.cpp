/*
 * Runs a private GDBus connection on its own thread and main context to send Notify calls and hear
 * the server's signals. Notifier starts the Loop once, on Init or the first Notify. Each Notify
 * builds its parameters on the caller's thread, hands a NotifyCall to the loop through
 * g_main_context_invoke_full, and waits on the call's promise. The reply callback records the
 * server's id with the activation argument in `shown`. The signal handler looks ids up there
 * before calling the handler copied under `mu`.
 */
#include "desktop_linux/notifications.h"

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <gio/gio.h>

#include "desktop_linux/glib_util.h"
#include "shell/locale.h"

namespace ruvo::desktop {

namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kServerIface = "org.freedesktop.Notifications";

}  // namespace

struct Notifier::Loop {
  Logger log;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  // Owned by the loop thread once it runs.
  GDBusConnection* conn = nullptr;
  guint subAction = 0;
  guint subClosed = 0;
  // Filled by onNotifyReply and emptied by NotificationClosed, both on the loop thread, so it
  // takes no lock.
  std::map<guint32, std::string> shown;  // notification id -> activation argument

  std::once_flag once;
  std::optional<Error> startErr;  // written once under `once`

  std::mutex mu;
  std::function<void(const std::string&)> handler;  // guarded by mu

  // Quits the loop from its own thread through the context, then joins. The thread is joinable
  // only after a successful start, because a failed start is joined inside start.
  ~Loop() {
    if (thread.joinable()) {
      g_main_context_invoke(
          ctx,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop);
      thread.join();
    }
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
  }

  // Blocks until the thread reports whether the connection came up. `ready` lives on this frame,
  // and the thread uses it only up to its set_value, which this call waits for.
  Status start(const std::string& address) {
    ctx = g_main_context_new();
    loop = g_main_loop_new(ctx, FALSE);
    std::promise<std::optional<Error>> ready;
    auto result = ready.get_future();
    thread = std::thread([this, address, &ready] { run(address, ready); });
    if (auto err = result.get()) {
      thread.join();
      return Fail(*err);
    }
    return Ok();
  }

  void run(const std::string& given, std::promise<std::optional<Error>>& ready) {
    // Made the thread default so the async calls and signal subscriptions set up here deliver
    // their callbacks to `ctx`, and so to this thread.
    g_main_context_push_thread_default(ctx);
    std::string address = given;
    GError* gerr = nullptr;
    if (address.empty()) {
      GCharPtr a(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &gerr));
      if (!a) {
        ready.set_value(FromGError("уведомления: нет сессионной шины", gerr));
        g_main_context_pop_thread_default(ctx);
        return;
      }
      address = a.get();
    }
    // A connection of our own: its replies and signals come to this thread only, and
    // closing it at the end settles every call still waiting.
    conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &gerr);
    if (!conn) {
      ready.set_value(FromGError("уведомления: шина недоступна", gerr));
      g_main_context_pop_thread_default(ctx);
      return;
    }
    // Keeps a closed bus from ending the process.
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    subAction = g_dbus_connection_signal_subscribe(conn, kServerName, kServerIface, "ActionInvoked", kServerPath,
                                                   nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Loop::onSignal, this, nullptr);
    subClosed = g_dbus_connection_signal_subscribe(conn, kServerName, kServerIface, "NotificationClosed",
                                                   kServerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Loop::onSignal,
                                                   this, nullptr);
    // From here the caller's start returns Ok, and the thread stays in the loop until the
    // destructor's quit.
    ready.set_value(std::nullopt);

    g_main_loop_run(loop);

    g_dbus_connection_signal_unsubscribe(conn, subAction);
    g_dbus_connection_signal_unsubscribe(conn, subClosed);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    conn = nullptr;
    // Let the calls that the close settled run their callbacks (they free their state).
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx);
  }

  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant* params, gpointer self) {
    static_cast<Loop*>(self)->signal(signal, params);
  }

  void signal(std::string_view name, GVariant* params) {
    // Only the id matters; the close reason is read and dropped.
    if (name == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
      shown.erase(id);
      return;
    }
    if (name != "ActionInvoked" || !g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    auto it = shown.find(id);
    // Ignores ids this process did not show (or that were already closed), and any action but the
    // default one.
    if (it == shown.end() || std::string_view(action) != kDefaultAction) return;
    const std::string activation = it->second;
    // The handler is copied under mu and called without it, so Init may replace it meanwhile and
    // the handler may itself call Init.
    std::function<void(const std::string&)> h;
    {
      std::lock_guard lk(mu);
      h = handler;
    }
    if (h) h(activation);
  }
};

namespace {

// One Notify on its way: made by the caller, run and answered on the loop thread.
struct NotifyCall {
  Notifier::Loop* loop = nullptr;
  GVariant* params = nullptr;  // floating until the call takes it
  std::string activation;
  int timeoutMs = 0;
  std::promise<bool> done;
  // Guards the promise, which may be set only once: after answer(true) from the reply, the
  // destructor's answer(false) does nothing.
  bool answered = false;

  void answer(bool v) {
    if (answered) return;
    answered = true;
    done.set_value(v);
  }
  ~NotifyCall() {
    // ref_sink takes the floating reference, so unref frees a GVariant that never reached a call.
    if (params) g_variant_unref(g_variant_ref_sink(params));
    answer(false);
  }
};

void onNotifyReply(GObject* src, GAsyncResult* res, gpointer data) {
  // Takes ownership back from the D-Bus call, so the NotifyCall is freed on every return.
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  GError* gerr = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &gerr);
  if (!reply) {
    call->loop->log.Warn("уведомление не показано", {Attr::Err(FromGError("Notify", gerr))});
    return;  // the destructor answers false
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  // Records the activation under the server's id, e.g. id 7 -> "msg-42", so a later
  // ActionInvoked(7, "default") finds it.
  call->loop->shown[id] = call->activation;
  call->answer(true);
}

}  // namespace

// The Loop lives in a shared_ptr and is destroyed with the Notifier, which quits and joins the
// thread.
Notifier::Notifier(NotifierOptions o) : o_(std::move(o)), loop_(std::make_shared<Loop>()) { loop_->log = o_.Log; }

Notifier::~Notifier() = default;

Status Notifier::Init(std::function<void(const std::string& activation)> onActivate) {
  {
    std::lock_guard lk(loop_->mu);
    // Set before starting, so signals that arrive once the loop runs already see the handler.
    loop_->handler = std::move(onActivate);
  }
  return ensureStarted();
}

Status Notifier::ensureStarted() {
  // Only the first caller starts the loop. Any error is kept, so every later call fails the same
  // way without retrying.
  std::call_once(loop_->once, [this] {
    if (Status st = loop_->start(o_.BusAddress); !st) {
      loop_->startErr = st.error();
      o_.Log.Warn("уведомления недоступны", {Attr::Err(st.error())});
    }
  });
  if (loop_->startErr) return Fail(*loop_->startErr);
  return Ok();
}

bool Notifier::Notify(const std::string& activation, const std::string& title, const std::string& text) {
  if (!ensureStarted()) return false;

  // The label of the default action, in the interface language.
  const std::string label = shell::russianUI() ? "Открыть" : "Open";
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", kDefaultAction.data());
  g_variant_builder_add(&actions, "s", label.c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  const std::string entry = ValidUTF8(o_.DesktopEntry);
  // The hint is added only when the entry is non-empty after UTF-8 repair.
  if (!entry.empty()) g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(entry.c_str()));
  const std::string t = ValidUTF8(title), b = ValidUTF8(text);

  auto* call = new NotifyCall;
  call->loop = loop_.get();
  call->activation = activation;
  call->timeoutMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(o_.CallLimit).count());
  // Notify's arguments in order: app name, replaces id 0 (a new notification), no icon, summary,
  // body, actions as key/label pairs, hints, and expire timeout -1 (the server's default).
  call->params = g_variant_new("(susssas@a{sv}i)", kAppName.data(), guint32{0}, "", t.c_str(), b.c_str(), &actions,
                               g_variant_builder_end(&hints), gint32{-1});
  auto result = call->done.get_future();

  // The invoke owns the call until its function hands it to the D-Bus call, whose
  // reply callback then owns it; a loop that stops first frees it through `Holder`.
  struct Holder {
    NotifyCall* call;
    ~Holder() { delete call; }
  };
  g_main_context_invoke_full(
      loop_->ctx, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* h = static_cast<Holder*>(p);
        NotifyCall* c = std::exchange(h->call, nullptr);
        GVariant* params = std::exchange(c->params, nullptr);
        g_dbus_connection_call(c->loop->conn, kServerName, kServerPath, kServerIface, "Notify", params,
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, c->timeoutMs, nullptr, &onNotifyReply,
                               c);
        return G_SOURCE_REMOVE;
      },
      new Holder{call}, [](gpointer p) { delete static_cast<Holder*>(p); });
  // The D-Bus call itself times out after CallLimit, and the extra second covers dispatch on the
  // loop. With the default 5 s the caller waits at most 6 s and gets false on timeout.
  if (result.wait_for(o_.CallLimit + std::chrono::seconds(1)) != std::future_status::ready) return false;
  return result.get();
}

}  // namespace ruvo::desktop
