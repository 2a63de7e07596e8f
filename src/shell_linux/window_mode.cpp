/*
 * Claims the window process and runs it. ClaimWindow decides whether this start becomes the
 * window, refusing root and deferring to an already running instance. RunWindow wires the desktop
 * shell, the UI bridge and the window options together around a shared WindowLink. The window
 * handle only exists after the window's started callback, so every shell action and bridge event
 * goes through the link. Anything sent before the window starts or after it closes is dropped.
 */
#include "shell_linux/window_mode.h"

#include "desktop_linux/desktop_shell.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>

#include "config/settings.h"
#include "core/files.h"
#include "shell/entry.h"
#include "shell/locale.h"
#include "shell_linux/window_menu.h"
#include "ui/ui.h"

extern "C" void ruvo_web_register_resource(void);

namespace ruvo::shell {

namespace {

// The developer switch for the web inspector, the context menu and the engine's remote
// inspector server.
bool inspectorSwitch() {
  const char* v = std::getenv("RUVO_WEB_INSPECTOR");
  return v && std::string_view(v) == "1";
}

// The window as the bridge sees it: events and window calls go to the window once it
// exists and are dropped before and after.
class WindowLink final : public ui::EventSink {
 public:
  // The window is set from the started callback and cleared after Run returns, while bridge events
  // may call Emit at the same time, so every access takes the mutex.
  void Set(std::optional<window::Window> w) {
    std::lock_guard lock(mu_);
    w_ = std::move(w);
  }
  std::optional<window::Window> Get() const {
    std::lock_guard lock(mu_);
    return w_;
  }
  void Emit(std::string_view event, const Json& payload) override {
    // Emit takes a copy under the lock and calls the window outside it, so the mutex is never held
    // during the call.
    if (auto w = Get()) w->Emit(event, payload);
  }

 private:
  mutable std::mutex mu_;
  std::optional<window::Window> w_;
};

}  // namespace

WindowClaim ClaimWindow(std::span<const std::string> argv) {
  WindowClaim c;
  // An empty argv gives an empty claim, with neither an app nor an exit code.
  if (argv.size() < 1) return c;
  const std::vector<std::string> kept = StripEmbedding(argv.subspan(1));
  auto o = ParseOptions(kept);
  if (!o || SelectMode(*o) != Mode::Window) return c;
  // Root is checked only once the start is known to be the window mode, so other modes still run
  // as root.
  if (::geteuid() == 0) {
    std::cerr << kWindowAsRoot << "\n";
    c.exit = 1;
    return c;
  }
  bool failed = false;
  c.app = window::App::Claim(std::string(kWindowAppId), o->automation || inspectorSwitch(), &failed);
  // A null app exits with 1 if the claim failed, and with 0 otherwise.
  if (!c.app) c.exit = failed ? 1 : 0;
  return c;
}

int RunWindow(window::App& app, std::shared_ptr<app::Service> svc, const Options& o, Logger log) {
  ruvo_web_register_resource();
  auto link = std::make_shared<WindowLink>();

  // The desktop's pieces (notifications, launch at login, browsers, the tray) around the
  // window's own show, hide, close and yes/no box.
  desktop::DesktopShell desk({
      .Service = svc,
      .ShowWindow =
          [link] {
            if (auto w = link->Get()) w->Show();
          },
      .HideWindow =
          [link] {
            if (auto w = link->Get()) w->Hide();
          },
      .Quit =
          [link] {
            if (auto w = link->Get()) w->Close();
          },
      .AskYesNo =
          [link](const std::string& title, const std::string& text) {
            auto w = link->Get();
            // With no window to ask, the answer is no.
            return w ? w->AskYesNo(title, text) : false;
          },
      .Log = log,
  });
  ui::ShellHooks hooks = desk.Hooks();

  ui::UIOptions uo;
  uo.Service = svc;
  uo.Events = link;
  uo.Shell = hooks;
  uo.Log = log;
  uo.StartHidden = o.background;
  uo.AfterUpdate = o.afterUpdate;
  auto bridge = std::make_shared<ui::UI>(std::move(uo));
  // The desk's hooks go into the bridge's options and the bridge is handed back to the desk, so
  // the desk must exist before the bridge and can only receive it afterwards.
  desk.SetUI(bridge);

  window::Options wo;
  wo.resourceRoot = "/gg/ruvo/vpn/web";
  wo.dataDir = JoinPath(config::DataDir(), "web");
  for (std::string_view m : ui::UI::MethodNames()) wo.methods.emplace_back(m);
  // Adapts the bridge's reply to the window's Reply field by field.
  wo.call = [bridge](std::string_view name, const Json& args, std::function<void(window::Reply)> done) {
    bridge->Call(name, args, [done = std::move(done)](ui::Reply r) {
      done(window::Reply{.value = std::move(r.value), .error = std::move(r.error)});
    });
  };
  wo.menu = BuildWindowMenu(svc, bridge, russianUI(), log);
  wo.startHidden = o.background;
  wo.automation = o.automation;
  wo.inspector = inspectorSwitch();
  // The link is set before Startup, so events emitted during startup already reach the window.
  wo.started = [link, bridge](window::Window w) {
    link->Set(w);
    bridge->Startup();
  };
  wo.closeRequest = [bridge] { return bridge->CloseRequested(); };
  wo.openExternal = [log](const std::string& url) {
    Status st = window::OpenInDesktop(url);
    if (!st) log.Warn("ссылка не открылась в браузере", {Attr::Err(st.error())});
    // Reports to the caller whether the link was opened; a failure is only logged.
    return st.has_value();
  };
  wo.log = log;
  if (o.automation) log.Info("окно под управлением WebDriver");

  const int code = app.Run(std::move(wo));
  log.Info("окно закрыто", {{"exit", code}});
  // The link is cleared before Shutdown, so events emitted during shutdown are dropped instead of
  // reaching a closed window.
  link->Set(std::nullopt);
  bridge->Shutdown();
  return code;
}

}  // namespace ruvo::shell
