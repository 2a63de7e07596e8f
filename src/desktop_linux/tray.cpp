/*
 * Drives the tray item on the GTK thread. Tray posts each request to the loop's context as a job
 * holding a shared_ptr to State, so State outlives the Tray while jobs are queued. Start marks the
 * window ready and builds the menu and indicator; a low-priority idle then finishes registration
 * and applies the current status. Apply changes labels only once `started` is set. Stop takes the
 * item down and waits for that job when called off the GTK thread.
 */
#include "desktop_linux/tray.h"

#include <chrono>
#include <future>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "desktop_linux/glib_util.h"
#include "desktop_linux/tray_texts.h"
#include "shell/locale.h"
#include "shell/process_state.h"

namespace ruvo::desktop {

// Shared so that queued jobs and the finishing idle keep it alive.
struct Tray::State : std::enable_shared_from_this<Tray::State> {
  TrayOptions o;
  GMainContext* ctx = nullptr;
  GDBusConnection* bus = nullptr;  // the session bus, held while the tray lives
  TrayActions a;
  bool russian = false;
  // GTK thread only.
  bool windowSet = false;
  bool started = false;
  bool stopped = false;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* itemName = nullptr;
  GtkWidget* itemTgl = nullptr;
  GtkWidget* itemShow = nullptr;
  GtkWidget* itemQuit = nullptr;

  const TrayTexts& texts() const { return TrayTextsFor(russian); }

  static GtkWidget* item(GtkWidget* menu, const std::string& label, const std::string& tip) {
    GtkWidget* w = gtk_menu_item_new_with_label(label.c_str());
    if (!tip.empty()) gtk_widget_set_tooltip_text(w, tip.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    return w;
  }
  static void separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

  // The tray host is the owner of org.kde.StatusNotifierWatcher on the session bus.
  void checkHost() {
    // The shared session bus; holding it keeps the same instance for the indicator's own fetch.
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
      o.Log.Warn(kTrayUnavailable, {Attr("err", "нет сессионной шины")});
      return;
    }
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    gboolean has = FALSE;
    if (r) {
      g_variant_get(r, "(b)", &has);
      g_variant_unref(r);
    } else {
      g_error_free(err);
    }
    // A missing host or a failed call only logs, and the item is still built.
    if (!has) o.Log.Warn(kTrayUnavailable, {Attr("err", "на шине нет хоста трея (StatusNotifierWatcher)")});
  }

  void build() {
    // Runs once: a second Start finds the indicator, and nothing is built after stop.
    if (indicator || stopped) return;
    if (!gdk_display_get_default()) {
      o.Log.Warn(kTrayUnavailable, {Attr("err", "нет дисплея")});
      return;
    }
    checkHost();
    const TrayTexts& t = texts();
    menu = gtk_menu_new();
    // Takes the floating reference so stop can destroy and release the menu it owns.
    g_object_ref_sink(menu);
    // Starts from an empty snapshot; finish replaces it with the real status.
    itemName = item(menu, StateTitle(engine::Snapshot{}, russian), "");
    gtk_widget_set_sensitive(itemName, FALSE);
    separator(menu);
    itemTgl = item(menu, t.Connect, t.ToggleTip);
    itemShow = item(menu, t.ShowWindow, "");
    separator(menu);
    const bool held = a.HeldByService && a.HeldByService();
    itemQuit = item(menu, t.Quit, held ? t.QuitTipKeeps : t.QuitTip);
    // The handlers get a raw State pointer. stop destroys the menu on this thread, so they cannot
    // fire after it.
    g_signal_connect(itemTgl, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer s) { static_cast<State*>(s)->toggle(); }), this);
    g_signal_connect(itemShow, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer s) { static_cast<State*>(s)->show(); }), this);
    g_signal_connect(itemQuit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer s) { static_cast<State*>(s)->quit(); }), this);
    gtk_widget_show_all(menu);

    indicator = app_indicator_new(o.ID.c_str(), o.Icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // The indicator fetches the session bus asynchronously and would try to register
    // with the host on its bus before the bus arrives when the menu and status were set
    // right away (and then never register). The bus is held above, so its fetch
    // completes in an idle of default priority: the rest goes in a lower one after it.
    GSource* later = g_idle_source_new();
    g_source_set_priority(later, G_PRIORITY_LOW);
    g_source_set_callback(
        later,
        [](gpointer p) -> gboolean {
          static_cast<std::shared_ptr<State>*>(p)->get()->finish();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<State>(shared_from_this()),
        [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    g_source_attach(later, ctx);
    g_source_unref(later);
  }

  void finish() {
    // stop may have run between build and this idle.
    if (stopped || !indicator) return;
    // The item's title is what tray hosts show as its tooltip.
    app_indicator_set_title(indicator, texts().Tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    started = true;
    // Snapshots posted before now were dropped, so the current one is fetched here.
    if (a.Status) apply(a.Status());
  }

  void apply(const engine::Snapshot& s) {
    if (!started || stopped) return;
    const TrayTexts& t = texts();
    const std::string title = ValidUTF8(StateTitle(s, russian));
    gtk_menu_item_set_label(GTK_MENU_ITEM(itemName), title.c_str());
    // The title reads "<tooltip> — <state title>".
    app_indicator_set_title(indicator, (t.Tooltip + " — " + title).c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(itemTgl), (ToggleDisconnects(s.State) ? t.Disconnect : t.Connect).c_str());
    const bool held = a.HeldByService && a.HeldByService();
    gtk_widget_set_tooltip_text(itemQuit, (held ? t.QuitTipKeeps : t.QuitTip).c_str());
  }

  void toggle() {
    // Decides from the live status, not the menu label, so a stale label still does what the state
    // needs.
    const engine::Snapshot s = a.Status ? a.Status() : engine::Snapshot{};
    if (ToggleDisconnects(s.State)) {
      if (a.Disconnect) a.Disconnect();
    } else if (a.Connect) {
      a.Connect();
    }
  }
  void show() {
    if (windowSet && a.ShowWindow) a.ShowWindow();
  }
  void quit() {
    // The global quitting flag is set before disconnecting, so code that checks it sees the exit
    // under way.
    shell::quitting.store(true);
    // Disconnects unless the tunnel is meant to outlive the program.
    if (!(a.KeepsTunnelOnExit && a.KeepsTunnelOnExit()) && a.Disconnect) a.Disconnect();
    if (windowSet && a.Quit) a.Quit();
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    started = false;
    if (indicator) {
      // Passive hides the item from the host before it is released.
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
      indicator = nullptr;
    }
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      menu = nullptr;
    }
    if (bus) {
      g_object_unref(bus);
      bus = nullptr;
    }
  }
};

Tray::Tray(TrayOptions o, TrayActions a) : st_(std::make_shared<State>()), ctx_(o.Context) {
  // Read before `o` is moved below; ctx_ was taken from `o` in the initializer list for the same
  // reason.
  st_->russian = o.Russian.value_or(shell::russianUI());
  st_->o = std::move(o);
  st_->a = std::move(a);
  if (!ctx_) ctx_ = g_main_context_default();
  // Holds its own reference, released in the destructor after Stop.
  g_main_context_ref(ctx_);
  st_->ctx = ctx_;
}

Tray::~Tray() {
  Stop();
  g_main_context_unref(ctx_);
}

void Tray::post(std::function<void(State&)> fn) {
  struct Job {
    std::shared_ptr<State> st;
    std::function<void(State&)> fn;
  };
  // Runs fn at once when the caller owns the context, else queues it at default priority; the
  // Job's destroy notify frees it either way.
  g_main_context_invoke_full(
      ctx_, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        j->fn(*j->st);
        return G_SOURCE_REMOVE;
      },
      new Job{st_, std::move(fn)}, [](gpointer p) { delete static_cast<Job*>(p); });
}

void Tray::Start(const ruvo::Context&) {
  post([](State& s) {
    s.windowSet = true;
    s.build();
  });
}

void Tray::Apply(const engine::Snapshot& snap) {
  post([snap](State& s) { s.apply(snap); });
}

void Tray::Stop() {
  // Only the first call posts the stop; later calls return without waiting.
  if (stopped_.exchange(true)) return;
  // After Stop returns no action runs: from another thread, wait (bounded) for the
  // GTK thread to take the tray down; on the GTK thread the stop runs right here.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post([done](State& s) {
    s.stop();
    done->set_value();
  });
  if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    st_->o.Log.Warn("трей: остановка не дождалась цикла GTK");
}

}  // namespace ruvo::desktop
