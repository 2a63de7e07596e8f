// The desktop pieces behind the real bridge: the UI's calls and hooks reach a notification
// server on a private bus, a fixture folder of browsers (recording stand-ins) and an
// autostart folder, over an application service whose API does not answer. There is no
// display here, so the tray says it is unavailable and everything else goes on.
#include "desktop_linux/desktop_shell.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>

#include <sys/stat.h>
#include <unistd.h>

#include "activations.h"
#include "engine/harness.h"
#include "private_bus.h"
#include "secure/secure.h"
#include "shell/process_state.h"
#include "support/command.h"
#include "support/loopback.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "tunnel/fake.h"

namespace ruvo::desktop {
namespace {

using namespace std::chrono_literals;
using ruvo::testing::readText;
using ruvo::testing::writeText;

// The browser folder, made before GIO reads the XDG folders (once per process).
struct Apps : ::testing::Environment {
  // Shared so that takeRecord and the test can build paths into the folder; SetUp fills it with a
  // fresh directory made by mkdtemp.
  static inline std::string root;
  // SetUp clears DISPLAY and WAYLAND_DISPLAY along with pointing every XDG variable at the folder,
  // so the tray finds no display later in the test.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ruvo-shell-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (const char* d : {"/bin", "/data/applications", "/config", "/home-data", "/etc-xdg", "/records"})
      std::filesystem::create_directories(root + d);
    for (const char* b : {"firefox", "chromium"}) {
      const std::string path = root + "/bin/" + b;
      writeText(path, std::string("#!/bin/sh\nprintf '%s\\n' \"$@\" > '") + root + "/records/" + b + ".part' && mv '" +
                          root + "/records/" + b + ".part' '" + root + "/records/" + b + "'\n");
      ::chmod(path.c_str(), 0755);
      // The first letter picks the name: "firefox" gives Firefox and "chromium" gives Chromium.
      // Exec takes %u, so the address reaches the script as one argument.
      writeText(root + "/data/applications/" + b + ".desktop",
                std::string("[Desktop Entry]\nType=Application\nName=") + (b[0] == 'f' ? "Firefox" : "Chromium") +
                    "\nExec=" + path + " %u\nMimeType=x-scheme-handler/https;\n");
    }
    // Builds the MIME index that GIO reads to find the https handlers. If the tool fails, the
    // assert stops the setup.
    std::string cmd = "update-desktop-database '" + root + "/data/applications'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Firefox is the default https handler, which is why "default" and OpenURL both land in the
    // firefox record.
    writeText(root + "/config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=firefox.desktop\n");
    ::setenv("XDG_DATA_DIRS", (root + "/data").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/home-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root + "/etc-xdg").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  // Uses the error_code overload, so a failed removal does not throw during teardown.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};
// Registered during static initialisation, so SetUp runs before any test and before GIO first
// reads the XDG folders.
const auto* const kApps = ::testing::AddGlobalTestEnvironment(new Apps);

// Waits up to 10 s for the browser's record, reads it and deletes it. The next open of the same
// browser then waits for a new file, and the folder is empty at the end.
std::optional<std::string> takeRecord(const std::string& b) {
  const std::string path = Apps::root + "/records/" + b;
  if (!ruvo::testing::WaitForFile(path, 10s)) return std::nullopt;
  std::string t = readText(path);
  std::filesystem::remove(path);
  return t;
}

// Makes the asynchronous UI::Call synchronous. The callback holds its own copy of the shared
// promise, so a reply that comes after the 60 s wait has given up still has a live promise.
ui::Reply invoke(ui::UI& u, std::string_view name, Json args = Json::array()) {
  auto p = std::make_shared<std::promise<ui::Reply>>();
  auto f = p->get_future();
  u.Call(name, args, [p](ui::Reply r) { p->set_value(std::move(r)); });
  if (f.wait_for(60s) != std::future_status::ready) return {nullptr, "no answer"};
  return f.get();
}

TEST(DesktopShell, TheBridgeReachesEveryPiece) {
  testing::PrivateBus bus;
  ASSERT_TRUE(bus.Start()) << bus.Error();
  ruvo::testing::Process server({"/usr/bin/python3", RUVO_DESKTOP_FIXTURES "/notification_server.py"},
                                {"DBUS_SESSION_BUS_ADDRESS=" + bus.Address()});
  // The server prints "ready" once it is on the bus. Waiting for it keeps the first notification
  // from racing the server's start.
  ASSERT_EQ(server.ReadLine(20s), "ready");

  ruvo::testing::TempDir dir;
  auto store = secure::OpenFile(dir.path());
  ASSERT_TRUE(store);
  auto mem = std::make_shared<MemoryHandler>();
  // Connecting to a loopback port with nothing listening makes every API request from the service
  // fail.
  const std::string api = "https://127.0.0.1:" + std::to_string(ruvo::testing::ClosedLoopbackPort());
  ruvo::testing::EnvVar apiURL("RUVO_API_URL", api.c_str());
  app::Platform plat;
  // The one store opened above is returned whatever path is asked for.
  plat.OpenStore = [&](const std::string&) -> Result<std::shared_ptr<secure::Store>> { return *store; };
  auto dialer = std::make_shared<engine::testing::ScriptedDialer>();
  plat.NewDialer = [dialer](std::function<Result<std::string>()>, Logger) { return dialer; };
  plat.Interfaces = [] { return Result<std::vector<netguard::Iface>>(std::vector<netguard::Iface>{}); };
  auto svc = app::Service::New(std::make_shared<tunnel::FakeOpener>(900), std::move(plat),
                               {.DataDir = dir.path(), .LogDir = dir.path(), .Log = Logger(mem)});
  ASSERT_TRUE(svc) << svc.error().Message();

  // Gathers the ShowWindow calls from any thread, so the click further down can be awaited.
  testing::Collected shown;
  DesktopShell desk({
      .Service = *svc,
      .ShowWindow = [&] { shown.Add("show"); },
      .Notifications = {.BusAddress = bus.Address()},
      .Autostart = {.ConfigDir = dir / "config", .Executable = "/usr/bin/true"},
      .Browsers = {.RunAs = ::geteuid()},
      .Log = Logger(mem),
  });
  // The UI starts hidden and gets the shell's hooks; desk gets the UI back through SetUI before
  // Startup runs.
  auto u = std::make_shared<ui::UI>(ui::UIOptions{.Service = *svc, .Shell = desk.Hooks(), .StartHidden = true});
  desk.SetUI(u);
  u->Startup();

  // A notification from the page, shown by the server; its click opens the window.
  EXPECT_EQ(invoke(*u, "SystemNotify", Json::array({"", "Заголовок", "Текст"})).value, true);
  // The server's Shown returns a JSON array as a string, holding every notification it has shown
  // so far.
  GVariant* r = bus.Call("org.freedesktop.Notifications", "/org/ruvo/Test", "org.ruvo.Test", "Shown", nullptr, "(s)");
  ASSERT_TRUE(r) << bus.Error();
  const gchar* text = nullptr;
  // "&s" borrows the string from the variant, so it is parsed before the variant is unreferenced.
  g_variant_get(r, "(&s)", &text);
  auto record = nlohmann::json::parse(text);
  g_variant_unref(r);
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["app"], "Ruvo VPN");
  EXPECT_EQ(record[0]["summary"], "Заголовок");
  // Invoke sends ActionInvoked with the notification's id and the "default" action, just as a
  // click would. That ends in ShowWindow.
  GVariant* click = bus.Call("org.freedesktop.Notifications", "/org/ruvo/Test", "org.ruvo.Test", "Invoke",
                             g_variant_new("(us)", guint32(record[0]["id"]), "default"));
  ASSERT_TRUE(click) << bus.Error();
  g_variant_unref(click);
  EXPECT_EQ(shown.Wait(0), "show");

  // A close while a connection is under way hides the window to the tray; the notice
  // about it reaches the server once per process, whatever the number of closes.
  (*svc)->Engine().Fail(engine::StateConnecting, engine::ReasonTimeout, "");
  EXPECT_TRUE(u->CloseRequested());
  EXPECT_TRUE(u->CloseRequested());
  r = bus.Call("org.freedesktop.Notifications", "/org/ruvo/Test", "org.ruvo.Test", "Shown", nullptr, "(s)");
  ASSERT_TRUE(r) << bus.Error();
  g_variant_get(r, "(&s)", &text);
  record = nlohmann::json::parse(text);
  g_variant_unref(r);
  // Two entries: the page's notification and a single hidden-to-tray notice, although the window
  // was closed twice.
  ASSERT_EQ(record.size(), 2u) << record.dump();
  EXPECT_EQ(record[1]["app"], "Ruvo VPN");
  EXPECT_EQ(record[1]["summary"], ui::kHiddenTitle);
  EXPECT_EQ(record[1]["body"], ui::kHiddenText);
  (*svc)->Engine().Fail(engine::StateIdle, engine::ReasonUserRequested, "");

  // Browsers: the page sees names, never programs; payments open in the chosen one.
  const Json view = invoke(*u, "Browsers").value;
  // The dumped view must not contain the fixture folder, so no program path reaches the page.
  const std::string viewText = DumpJson(view);
  EXPECT_EQ(viewText.find(Apps::root), std::string::npos) << viewText;
  EXPECT_NE(viewText.find("\"Chromium\""), std::string::npos) << viewText;
  EXPECT_NE(viewText.find("\"Firefox\""), std::string::npos) << viewText;
  EXPECT_EQ(invoke(*u, "OpenPayment", Json::array({"https://pay.example/1", "chromium.desktop"})).value, "Chromium");
  EXPECT_EQ(takeRecord("chromium"), "https://pay.example/1\n");
  EXPECT_EQ(invoke(*u, "OpenPayment", Json::array({"https://pay.example/2", "default"})).value, "Firefox");
  EXPECT_EQ(takeRecord("firefox"), "https://pay.example/2\n");
  // A plain-http payment address is refused with the kPaymentNotHTTPS error, and no browser runs.
  EXPECT_EQ(invoke(*u, "OpenPayment", Json::array({"http://pay.example/3", ""})).error, std::string(ui::kPaymentNotHTTPS));
  EXPECT_EQ(invoke(*u, "OpenURL", Json::array({"https://ruvo.example/help"})).value, true);
  EXPECT_EQ(takeRecord("firefox"), "https://ruvo.example/help\n");

  // Launch at login through the hook.
  ui::ShellHooks hooks = desk.Hooks();
  // The hook writes the entry into dir/config/autostart, the folder given in the options.
  ASSERT_TRUE(hooks.ApplyLaunchAtLogin(true));
  EXPECT_TRUE(std::filesystem::exists(dir / "config/autostart/ruvo-vpn.desktop"));
  ASSERT_TRUE(hooks.ApplyLaunchAtLogin(false));
  EXPECT_FALSE(std::filesystem::exists(dir / "config/autostart/ruvo-vpn.desktop"));

  u->Shutdown();
  int trayWarnings = 0;
  // Counts the log records whose message is kTrayUnavailable. With no display there must be
  // exactly one.
  for (const Record& rec : mem->Records()) trayWarnings += rec.msg == kTrayUnavailable;
  EXPECT_EQ(trayWarnings, 1) << "no display: the tray says so once";
  // Every record has been taken, so no browser ran that the test did not expect.
  EXPECT_TRUE(std::filesystem::is_empty(Apps::root + "/records"));
}

}  // namespace
}  // namespace ruvo::desktop
