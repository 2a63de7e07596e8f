// The tray: a StatusNotifierItem (through libayatana-appindicator3) with the state title,
// connect/disconnect, show window and quit, its title following each snapshot.
//
//   Tray tray({}, {.Status = ..., .Disconnect = ..., .Connect = ..., .ShowWindow = ...,
//                  .Quit = ..., .HeldByService = ..., .KeepsTunnelOnExit = ...});
//   tray.Start(windowContext);     // StartTray
//   tray.Apply(snapshot);          // UpdateTray, from any thread
//   tray.Stop();                   // StopTray
//
// GTK is not thread-safe, so everything the tray does with its menu and indicator runs on
// the thread that iterates `TrayOptions::Context` (the window's GTK main loop, the default
// main context): Start, Apply and Stop hand their work to it, and the item actions run
// there. Snapshots that arrive before the menu is built are ignored; building it applies
// the current status. Without a display, or with no tray host on the session bus, the
// tray logs "трей недоступен, приложение продолжает работу" and the program goes on
// (a host that appears later still gets the item).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <glib.h>

#include "core/context.h"
#include "core/log.h"
#include "engine/state.h"

namespace ruvo::desktop {

inline constexpr std::string_view kTrayUnavailable = "трей недоступен, приложение продолжает работу";

struct TrayActions {
  std::function<engine::Snapshot()> Status;
  std::function<void()> Disconnect;  // the service's Disconnect
  std::function<void()> Connect;     // queue a connect with the tap mark
  std::function<void()> ShowWindow;
  std::function<void()> Quit;        // ask the shell to quit
  // The privileged service holds the tunnel (the quit item's tooltip says it stays up).
  std::function<bool()> HeldByService;
  // The tunnel stays up when the program exits: quitting leaves it alone.
  std::function<bool()> KeepsTunnelOnExit;
};

struct TrayOptions {
  std::string ID = "ruvo-vpn";
  std::string Icon = "network-vpn";
  // The language of the texts; empty: the interface language.
  std::optional<bool> Russian;
  // The GTK loop's context; null: the default main context.
  GMainContext* Context = nullptr;
  Logger Log;
};

class Tray {
 public:
  Tray(TrayOptions o, TrayActions a);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void Start(const ruvo::Context& window);
  void Apply(const engine::Snapshot& s);
  // Takes the item down; waits up to 5 s for the GTK thread when called from another one.
  // No action runs after it returns (unless that wait ran out).
  void Stop();

  struct State;  // lives on the GTK thread

 private:
  void post(std::function<void(State&)> fn);
  std::shared_ptr<State> st_;
  GMainContext* ctx_;
  std::atomic<bool> stopped_{false};
};

}  // namespace ruvo::desktop
