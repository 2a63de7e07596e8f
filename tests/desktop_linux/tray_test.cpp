// The tray on a headless X server (Xvfb) and a private session bus with a tray host
// fixture: the item registers with the host, the test reads its title and its menu over
// the dbusmenu interface as a panel does, and clicks the items.
#include "desktop_linux/tray.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include <gtk/gtk.h>

#include "activations.h"
#include "desktop_linux/tray_texts.h"
#include "private_bus.h"
#include "shell/process_state.h"
#include "support/command.h"

namespace ruvo::desktop {
namespace {

using testing::Collected;
using testing::PrivateBus;

// The display, the bus and the GTK loop on its own thread, for the whole program: GTK
// and the indicator library keep their display and bus once they have them.
struct Desktop : ::testing::Environment {
  // These static members are shared by every test: Item reaches the bus as Desktop::bus, and
  // TearDown uses loop to stop the GTK thread.
  static inline std::unique_ptr<ruvo::testing::Process> xvfb;
  static inline std::unique_ptr<PrivateBus> bus;
  static inline std::thread gtkThread;
  static inline GMainLoop* loop = nullptr;

  // The order matters here. DISPLAY and DBUS_SESSION_BUS_ADDRESS are set before the GTK thread
  // starts, so gtk_init_check and later bus users in this process see the private display and bus.
  // WAYLAND_DISPLAY is removed so GTK goes to the X display.
  void SetUp() override {
    // With -displayfd 1, Xvfb writes the display number it chose to stdout.
    xvfb = std::make_unique<ruvo::testing::Process>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    // Xvfb's own warnings share the pipe; the display number is the all-digits line.
    std::optional<std::string> display;
    // Non-numeric lines are skipped. The loop ends on a line of digits, such as "99" giving
    // DISPLAY=:99, or when ReadLine gives nothing, which the assert below reports.
    while ((display = xvfb->ReadLine(std::chrono::seconds(30))))
      if (!display->empty() && display->find_first_not_of("0123456789") == std::string::npos) break;
    ASSERT_TRUE(display) << "Xvfb did not start";
    ::setenv("DISPLAY", (":" + *display).c_str(), 1);
    bus = std::make_unique<PrivateBus>();
    ASSERT_TRUE(bus->Start()) << bus->Error();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->Address().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // The promise lives on SetUp's stack. SetUp waits on its future before returning, so the
    // thread's reference stays valid as long as it is used.
    std::promise<bool> ready;
    auto up = ready.get_future();
    gtkThread = std::thread([&ready] {
      // If GTK cannot open the display, this answers false so that SetUp does not hang on the
      // future.
      if (!gtk_init_check(nullptr, nullptr)) {
        ready.set_value(false);
        return;
      }
      loop = g_main_loop_new(nullptr, FALSE);
      // An idle callback runs only once the loop is dispatching. So true means the main loop is
      // running, not just that GTK initialized.
      g_idle_add(
          [](gpointer p) -> gboolean {
            static_cast<std::promise<bool>*>(p)->set_value(true);
            return G_SOURCE_REMOVE;
          },
          &ready);
      g_main_loop_run(loop);
    });
    ASSERT_TRUE(up.get()) << "GTK did not start on the display";
  }
  void TearDown() override {
    if (loop) {
      // The quit is posted into the loop's own context, because the loop runs on the GTK thread.
      // The join below then waits for g_main_loop_run to return.
      g_main_context_invoke(
          nullptr,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop);
    }
    // The thread is not joinable when SetUp stopped before creating it.
    if (gtkThread.joinable() && gtkThread.get_id() != std::this_thread::get_id()) gtkThread.join();
    // The loop is released only after the thread has left g_main_loop_run.
    if (loop) g_main_loop_unref(loop);
    // The bus connection and its daemon go first, then Xvfb.
    bus.reset();
    xvfb.reset();
  }
};
// Registered during static initialization, so gtest runs SetUp once before all tests and TearDown
// after them. gtest takes ownership of the environment.
const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new Desktop);

// Log records, by message.
struct LogRecords : Handler {
  Collected msgs;
  // Every level is enabled, so any message, including kTrayUnavailable, is collected.
  bool Enabled(Level) const override { return true; }
  void Handle(const Record& r) override { msgs.Add(r.msg); }
};

// What a panel sees of the item.
struct Item {
  // The item's bus name and object path, both as the host fixture reports them on registration.
  std::string name, path;

  // Reads one property through Properties.Get and unwraps the (v) reply. It returns null when the
  // call fails, and Desktop::bus->Error() then says why. The caller owns the returned variant.
  GVariant* prop(const char* iface, const char* p) const {
    GVariant* r = Desktop::bus->Call(name, path, "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", iface, p), "(v)");
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  std::string title() const {
    GVariant* v = prop("org.kde.StatusNotifierItem", "Title");
    // A failed read becomes a descriptive string instead of a crash. That way eventually keeps
    // polling, and the assert message shows the bus error.
    if (!v) return "<none: " + Desktop::bus->Error() + ">";
    std::string s = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return s;
  }
  std::string menuPath() const {
    GVariant* v = prop("org.kde.StatusNotifierItem", "Menu");
    // The path is empty when the Menu property cannot be read.
    if (!v) return "";
    std::string s = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return s;
  }

  struct Entry {
    int id = 0;
    std::string text;  // the label, "--" for a separator, "(off)" appended when disabled
  };
  // The menu's top level as the dbusmenu interface gives it.
  std::vector<Entry> menu() const {
    std::vector<Entry> out;
    // GetLayout(0, -1, []) asks for the root item at every depth with all properties. The reply is
    // (revision, (id, props, children)), and each child is boxed in a variant.
    GVariant* r = Desktop::bus->Call(name, menuPath(), "com.canonical.dbusmenu", "GetLayout",
                                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                     "(u(ia{sv}av))");
    if (!r) return out;
    // Child 1 of the reply is the root layout, and child 2 of that is the array of top-level
    // entries.
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Entry e;
      GVariant* props = nullptr;
      // Only the id and properties are taken, and each entry's own children are ignored, so only
      // the top level is returned.
      g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
      const gchar* type = nullptr;
      const gchar* label = nullptr;
      // These defaults mean a missing enabled or visible property counts as true; only an explicit
      // false changes the entry.
      gboolean enabled = TRUE, visible = TRUE;
      g_variant_lookup(props, "type", "&s", &type);
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "enabled", "b", &enabled);
      g_variant_lookup(props, "visible", "b", &visible);
      // For example, a disabled item labelled "Disconnected" becomes "Disconnected (off)", and a
      // separator becomes "--". A missing label gives an empty text.
      e.text = type && std::string_view(type) == "separator" ? "--" : (label ? label : "");
      if (!enabled) e.text += " (off)";
      // Hidden entries are dropped, so labels() lists what is visible.
      if (visible) out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> v;
    for (const auto& e : menu()) v.push_back(e.text);
    return v;
  }
  void click(int id) const {
    // Sends Event with "clicked", an int32 0 payload and timestamp 0, and does not check the reply
    // type. An ASSERT inside this helper only returns from click, so the test itself goes on.
    GVariant* r = Desktop::bus->Call(name, menuPath(), "com.canonical.dbusmenu", "Event",
                                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), guint32{0}));
    ASSERT_TRUE(r) << Desktop::bus->Error();
    g_variant_unref(r);
  }
};

// Polls `get` until it gives `want` (a bound for a broken peer, not a timing check).
template <class F, class T>
bool eventually(F get, const T& want) {
  // 200 tries, 50 ms apart, limit the wait to about ten seconds plus the time each get takes.
  for (int i = 0; i < 200; ++i) {
    if (get() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The program's side: a status the test sets, and the actions recorded.
struct Program {
  // mu guards status and keeps, which the action callbacks read while the test changes them.
  std::mutex mu;
  engine::Snapshot status;
  // keeps answers both HeldByService and KeepsTunnelOnExit. While it is false, Quit disconnects
  // first.
  bool keeps = false;
  // Records the actions in the order they happen, checked by index through Wait.
  Collected calls;

  void set(engine::State s) {
    std::lock_guard lk(mu);
    status.State = std::move(s);
  }
  TrayActions actions() {
    // Each action either records its name or reads the guarded fields. Status hands back a copy
    // taken under the lock.
    return {
        .Status = [this] { std::lock_guard lk(mu); return status; },
        .Disconnect = [this] { calls.Add("disconnect"); },
        .Connect = [this] { calls.Add("connect"); },
        .ShowWindow = [this] { calls.Add("show"); },
        .Quit = [this] { calls.Add("quit"); },
        .HeldByService = [this] { std::lock_guard lk(mu); return keeps; },
        .KeepsTunnelOnExit = [this] { std::lock_guard lk(mu); return keeps; },
    };
  }
};

TEST(Tray, RegistersWithTheHostShowsTheStateAndRunsItsItems) {
  // The host is a Python fixture on the private bus. Its first line, "ready", comes before the
  // tray starts. Its next line, "registered <name> <path>", gives the item's address.
  ruvo::testing::Process host({"/usr/bin/python3", RUVO_DESKTOP_FIXTURES "/tray_host.py"},
                              {"DBUS_SESSION_BUS_ADDRESS=" + Desktop::bus->Address()});
  ASSERT_EQ(host.ReadLine(std::chrono::seconds(20)), "ready");
  auto log = std::make_shared<LogRecords>();
  Program prog;
  Tray tray({.Russian = false, .Log = Logger(log)}, prog.actions());
  // Because this Apply comes before Start, the first title expected below is Disconnected rather
  // than Connected.
  tray.Apply(engine::Snapshot{.State = engine::StateConnected});  // before the menu: ignored
  tray.Start(Background());

  auto line = host.ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(line && line->starts_with("registered ")) << line.value_or("(nothing)");
  Item item;
  {
    // 11 is the length of "registered ", so what remains is the bus name and object path,
    // separated by a space.
    std::istringstream in(line->substr(11));
    in >> item.name >> item.path;
  }
  ASSERT_TRUE(eventually([&] { return item.title(); }, std::string("Ruvo VPN — Disconnected"))) << item.title();
  // The status line is a disabled entry, and the toggle reads Connect while disconnected.
  const std::vector<std::string> idle = {"Disconnected (off)", "--", "Connect", "Show window", "--", "Quit"};
  ASSERT_TRUE(eventually([&] { return item.labels(); }, idle));

  engine::Snapshot conn{.State = engine::StateConnected, .Country = "Latvia", .City = "Riga"};
  tray.Apply(conn);
  EXPECT_TRUE(eventually([&] { return item.title(); }, std::string("Ruvo VPN — Connected — Riga, Latvia")))
      << item.title();
  EXPECT_TRUE(eventually([&] { return item.labels(); },
                         std::vector<std::string>{"Connected — Riga, Latvia (off)", "--", "Disconnect", "Show window",
                                                  "--", "Quit"}));

  const auto menu = item.menu();
  ASSERT_EQ(menu.size(), 6u);
  // The indices follow the six-entry layout: 0 is status, 1 and 4 are separators, 2 is the toggle,
  // 3 is show window and 5 is quit.
  const int toggle = menu[2].id, show = menu[3].id, quit = menu[5].id;
  // The toggle follows the status it reads at the click: connecting disconnects.
  prog.set(engine::StateConnecting);
  item.click(toggle);
  EXPECT_EQ(prog.calls.Wait(0), "disconnect");
  prog.set(engine::StateIdle);
  item.click(toggle);
  EXPECT_EQ(prog.calls.Wait(1), "connect");
  item.click(show);
  EXPECT_EQ(prog.calls.Wait(2), "show");
  // Quit turns the tunnel off first, unless the privileged service keeps it.
  shell::quitting.store(false);
  item.click(quit);
  EXPECT_EQ(prog.calls.Wait(3), "disconnect");
  EXPECT_EQ(prog.calls.Wait(4), "quit");
  EXPECT_TRUE(shell::quitting.load());
  {
    std::lock_guard lk(prog.mu);
    // With keeps true, Quit skips the disconnect, so only "quit" is recorded next.
    prog.keeps = true;
  }
  item.click(quit);
  EXPECT_EQ(prog.calls.Wait(5), "quit");
  shell::quitting.store(false);

  tray.Stop();
  // Six actions in all: disconnect, connect, show, disconnect, quit, quit. None of them came from
  // Apply.
  EXPECT_EQ(prog.calls.All().size(), 6u);
  // With a host present, the unavailable warning must never have been logged.
  for (const auto& m : log->msgs.All()) EXPECT_NE(m, kTrayUnavailable);
}

// No host fixture runs here, so the tray has nothing to register with. It must log the warning,
// and Apply and Stop must still work without calling any action.
TEST(Tray, WithoutAHostWarnsAndGoesOn) {
  auto log = std::make_shared<LogRecords>();
  Program prog;
  Tray tray({.ID = "ruvo-vpn-alone", .Russian = true, .Log = Logger(log)}, prog.actions());
  tray.Start(Background());
  EXPECT_EQ(log->msgs.Wait(0), std::string(kTrayUnavailable));
  tray.Apply(engine::Snapshot{.State = engine::StateConnecting});
  tray.Stop();
  EXPECT_TRUE(prog.calls.All().empty());
}

// Russian titles must equal engine::Describe for every case, while the English ones are listed one
// by one.
TEST(TrayTexts, StateTitles) {
  struct Case {
    engine::Snapshot s;
    std::string en;
  };
  // For Preparing, the English title is chosen from the message text, so two messages give two
  // different titles.
  const std::vector<Case> cases = {
      {{.State = engine::StateReconnecting, .Attempt = 2, .MaxAttempts = 5}, "Restoring the connection (2 of 5)…"},
      {{.State = engine::StateConnected}, "Connected"},
      {{.State = engine::StateConnected, .Country = "Latvia"}, "Connected — Latvia"},
      {{.State = engine::StateConnected, .Country = "Latvia", .City = "Riga"}, "Connected — Riga, Latvia"},
      {{.State = engine::StatePreparing, .Message = "Переподключаемся"}, "No connection to the server"},
      {{.State = engine::StatePreparing, .Message = "Получаем маршрут"}, "Getting a route…"},
      {{.State = engine::StateFailover}, "Switching to a backup server…"},
      {{.State = engine::StateError}, "Connection error"},
      {{.State = engine::StateBlocked}, "Connection not possible"},
      {{.State = engine::StateConnecting}, "Connecting…"},
      {{.State = engine::StateDisconnecting}, "Disconnecting…"},
      {{.State = engine::StateIdle}, "Disconnected"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StateTitle(c.s, false), c.en) << c.s.State.str();
    EXPECT_EQ(StateTitle(c.s, true), engine::Describe(c.s)) << c.s.State.str();
  }
  // Disconnecting is not a state the toggle disconnects in.
  EXPECT_FALSE(ToggleDisconnects(engine::StateDisconnecting));
  // Connecting counts as a state the toggle disconnects from, which the tray test relies on when
  // it clicks.
  EXPECT_TRUE(ToggleDisconnects(engine::StateConnecting));
  EXPECT_EQ(TrayTextsFor(true).QuitTipKeeps, "Закрыть Ruvo — подключённый VPN продолжит работать");
  EXPECT_EQ(TrayTextsFor(false).QuitTipKeeps, "Close Ruvo — the connected VPN keeps working");
}

}  // namespace
}  // namespace ruvo::desktop
