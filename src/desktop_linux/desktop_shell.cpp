#include "desktop_linux/desktop_shell.h"

namespace ruvo::desktop {

struct DesktopShell::Pieces {
  DesktopShellOptions o;
  std::unique_ptr<Notifier> notifier;
  std::unique_ptr<Browsers> browsers;
  std::unique_ptr<Tray> tray;
  std::mutex mu;
  std::weak_ptr<ui::UI> ui;  // guarded by mu
};

ui::BrowserInfo ToBrowserInfo(const Browser& b) { return {.ID = b.ID, .Name = b.Name, .Exe = b.Exe}; }
Browser FromBrowserInfo(const ui::BrowserInfo& b) { return {.ID = b.ID, .Name = b.Name, .Exe = b.Exe}; }

DesktopShell::DesktopShell(DesktopShellOptions o) : p_(std::make_shared<Pieces>()) {
  p_->o = std::move(o);
  auto& opt = p_->o;
  if (!opt.Notifications.Log.handler()) opt.Notifications.Log = opt.Log;
  if (!opt.Browsers.Log.handler()) opt.Browsers.Log = opt.Log;
  if (!opt.Tray.Log.handler()) opt.Tray.Log = opt.Log;
  p_->notifier = std::make_unique<Notifier>(opt.Notifications);
  p_->browsers = std::make_unique<Browsers>(opt.Browsers);
  Pieces* p = p_.get();  // the tray belongs to the pieces, so its actions may use them
  TrayActions a{
      .Status = [p] { return p->o.Service ? p->o.Service->Status() : engine::Snapshot{}; },
      .Disconnect = [p] { if (p->o.Service) p->o.Service->Disconnect(); },
      .Connect =
          [p] {
            std::shared_ptr<ui::UI> u;
            {
              std::lock_guard lk(p->mu);
              u = p->ui.lock();
            }
            if (u) u->StartVPN(true);
          },
      .ShowWindow = [p] { if (p->o.ShowWindow) p->o.ShowWindow(); },
      .Quit = [p] { if (p->o.Quit) p->o.Quit(); },
      .HeldByService = [p] { return p->o.Service && p->o.Service->TunnelSurvivesExit(); },
      .KeepsTunnelOnExit = [p] { return p->o.Service && p->o.Service->KeepsTunnelOnExit(); },
  };
  p_->tray = std::make_unique<Tray>(opt.Tray, std::move(a));
}

void DesktopShell::SetUI(const std::weak_ptr<ui::UI>& u) {
  std::lock_guard lk(p_->mu);
  p_->ui = u;
}

ui::ShellHooks DesktopShell::Hooks() const {
  auto p = p_;
  ui::ShellHooks h;
  h.ShowWindow = p->o.ShowWindow;
  h.HideWindow = p->o.HideWindow;
  h.AskYesNo = p->o.AskYesNo;
  h.Notify = [p](const std::string& activation, const std::string& title, const std::string& text) {
    return p->notifier->Notify(activation, title, text);
  };
  h.InitNotifications = [p](std::function<void(const std::string&)> onActivate) {
    (void)p->notifier->Init(std::move(onActivate));  // a failure is logged; notifications then report false
  };
  h.StartTray = [p](const Context& window) { p->tray->Start(window); };
  h.UpdateTray = [p](const engine::Snapshot& s) { p->tray->Apply(s); };
  h.StopTray = [p] { p->tray->Stop(); };
  h.ApplyLaunchAtLogin = [p](bool on) { return ApplyLaunchAtLogin(p->o.Autostart, on); };
  h.ListBrowsers = [p] {
    std::vector<ui::BrowserInfo> out;
    for (const auto& b : p->browsers->List()) out.push_back(ToBrowserInfo(b));
    return out;
  };
  h.DefaultBrowser = [p](const std::vector<ui::BrowserInfo>& installed) {
    std::vector<Browser> list;
    for (const auto& b : installed) list.push_back(FromBrowserInfo(b));
    return ToBrowserInfo(p->browsers->Default(list));
  };
  h.OpenInBrowser = [p](const ui::BrowserInfo& b, const std::string& url) {
    return p->browsers->Open(FromBrowserInfo(b), url);
  };
  h.OpenExternal = [p](const std::string& url) { return p->browsers->OpenExternal(url); };
  return h;
}

}  // namespace ruvo::desktop
