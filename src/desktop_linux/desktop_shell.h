// The desktop pieces put together as the window process's ShellHooks: notifications,
// launch at login, browsers and the tray, around the window functions the GTK host
// gives (show, hide, quit, the yes/no box).
//
//   DesktopShell desk({.Service = svc, .ShowWindow = show, .HideWindow = hide,
//                      .Quit = quitLoop, .AskYesNo = ask});
//   auto ui = std::make_shared<ui::UI>(ui::UIOptions{.Service = svc, .Shell = desk.Hooks()});
//   desk.SetUI(ui);                      // the tray's connect goes through ui->StartVPN
//
// The hooks keep a reference to the pieces, so they may outlive this object. The tray
// runs on the GTK main loop (tray.h); everything else may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/service.h"
#include "desktop_linux/autostart.h"
#include "desktop_linux/browsers.h"
#include "desktop_linux/notifications.h"
#include "desktop_linux/tray.h"
#include "ui/ui.h"

namespace ruvo::desktop {

struct DesktopShellOptions {
  std::shared_ptr<app::Service> Service;
  // The window's own functions (from the GTK host).
  std::function<void()> ShowWindow;
  std::function<void()> HideWindow;
  std::function<void()> Quit;
  std::function<bool(const std::string& title, const std::string& text)> AskYesNo;
  NotifierOptions Notifications;
  AutostartOptions Autostart;
  BrowserOptions Browsers;
  TrayOptions Tray;
  Logger Log;
};

ui::BrowserInfo ToBrowserInfo(const Browser& b);
Browser FromBrowserInfo(const ui::BrowserInfo& b);

class DesktopShell {
 public:
  explicit DesktopShell(DesktopShellOptions o);
  ui::ShellHooks Hooks() const;
  void SetUI(const std::weak_ptr<ui::UI>& u);

  struct Pieces;

 private:
  std::shared_ptr<Pieces> p_;
};

}  // namespace ruvo::desktop
