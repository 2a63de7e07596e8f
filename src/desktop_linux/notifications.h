// System notifications through the desktop's notification server
// (org.freedesktop.Notifications over GDBus).
//
//   Notifier n({});                                        // the session bus
//   n.Init([](const std::string& arg) { openMessage(arg); });
//   bool shown = n.Notify("msg-42", "Новое сообщение", "Текст");
//
// Every notification carries the action "default" (a click on its body); the activation
// argument given to Notify stays here, keyed by the server's notification id, and comes
// back to the handler when the server reports ActionInvoked for that id with "default".
// NotificationClosed forgets it. Signals are accepted only from the owner of the
// server's name on its object path.
//
// Threads: one loop thread (owned here, joined by the destructor) runs the bus
// connection's replies and signals; the handler is called on it, under no lock. Notify
// may be called from any thread and waits at most the call limit for the server.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"

namespace ruvo::desktop {

inline constexpr std::string_view kAppName = "Ruvo VPN";
// The action a click on the notification's body sends.
inline constexpr std::string_view kDefaultAction = "default";

struct NotifierOptions {
  // The bus to use; empty: the user's session bus.
  std::string BusAddress;
  // The desktop entry the server may show the notification under (its "desktop-entry" hint).
  std::string DesktopEntry = "ruvo-vpn";
  // How long one call to the server may take.
  Duration CallLimit = std::chrono::seconds(5);
  Logger Log;
};

class Notifier {
 public:
  explicit Notifier(NotifierOptions o);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Connects to the bus and listens for the server's signals, once; later calls return
  // the first result and only replace the handler.
  Status Init(std::function<void(const std::string& activation)> onActivate);
  // Shows a notification; true when the server accepted it. Connects first when Init
  // has not run (a click then reaches no handler).
  bool Notify(const std::string& activation, const std::string& title, const std::string& text);

  struct Loop;  // the loop thread and what it owns

 private:
  Status ensureStarted();
  NotifierOptions o_;
  std::shared_ptr<Loop> loop_;
};

}  // namespace ruvo::desktop
