// The application window on GTK3 and WebKitGTK 4.1: one window whose web view shows the
// embedded interface from ruvo://app/, the page's bridge to the program, and the single
// instance of the window process.
//
//   auto app = window::App::Claim("gg.ruvo.vpn.desktop");   // on the main thread
//   if (!app) return 0;                  // another window process took over the start
//   window::Options o{...};              // methods, call, hooks, flags
//   int code = app->Run(std::move(o));   // the GTK main loop, until the window closes
//
// Threads: Run owns the main loop on the thread that calls it (the main thread); every
// GTK and WebKit object lives there. `Window` is the handle the rest of the program
// keeps: its methods may be called from any thread and are carried over to the main
// loop. The bridge's answers and the events reach the page from the main loop too.
//
// The page (only an app address in the main frame) calls methods through the script
// message handler "ui" with replies; each call is checked on arrival (size, JSON shape,
// the method's name) before `Options::call` sees it, and the argument types are the
// call's own check. Navigation outside ruvo://app/ is refused; a link the user follows
// goes to `openExternal` instead, new windows are refused, and the web inspector and
// context menu exist only with `inspector` set.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "window_linux/menu.h"

namespace ruvo::window {

// What a call gives back: an error text rejects the page's promise with that text;
// otherwise the value resolves it.
struct Reply {
  Json value;
  std::optional<std::string> error;
};

using CallFn = std::function<void(std::string_view method, const Json& args, std::function<void(Reply)> done)>;

struct State;

// The window as other threads see it. Every method is safe from any thread; after the
// window has gone they do nothing.
class Window {
 public:
  explicit Window(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Sends an event to the page: window.ruvo.__emit(event, payload).
  void Emit(std::string_view event, const Json& payload) const;
  // Un-minimises, shows and raises the window.
  void Show() const;
  void Hide() const;
  // Closes the window as the user would (the close-request hook still decides).
  void Close() const;
  // A yes/no message box with a warning icon, brought to the front; true for yes.
  // Blocks the calling thread until answered, so never call it from a call's `done`.
  bool AskYesNo(const std::string& title, const std::string& text) const;

 private:
  std::shared_ptr<State> s_;
};

struct Options {
  std::string title = "Ruvo VPN";
  // The resource folder (GResource path) served as ruvo://app/.
  std::string resourceRoot;
  // The folder of the web engine's own data (local storage), created with mode 0700.
  std::string dataDir;
  // The bridge's methods by name, and the call that runs one (from the main loop; `done`
  // may be called on any thread, exactly once).
  std::vector<std::string> methods;
  CallFn call;
  bool startHidden = false;
  // Accept a WebDriver session (WebKitWebDriver starts the program with --automation).
  bool automation = false;
  // Developer switch: web inspector and context menu.
  bool inspector = false;
  // Runs on the main loop once the window exists (its page is loading).
  std::function<void(Window)> started;
  // The user closes the window: true keeps the process running (the hook hides the
  // window), false lets it close. Empty: close.
  std::function<bool()> closeRequest;
  // A link the page may not open itself (http and https only); true when a browser
  // took it.
  std::function<bool(const std::string& url)> openExternal;
  // The menu bar above the page with its shortcuts; empty: none.
  std::vector<Submenu> menu;
  Logger log;
};

// Hands an http or https address to the desktop's default handler (a browser), from any
// thread; other addresses are refused.
Status OpenInDesktop(const std::string& url);

class App {
 public:
  // The single instance `appId` for this desktop session (the session bus, else a
  // socket in $XDG_RUNTIME_DIR). nullptr when another process holds it: that one was
  // asked to show its window. Needs a display; a message on standard error and nullptr
  // with *failed set when there is none. Call it on the main thread before any other
  // thread starts: unless `inspectorServer` is set (a developer's or WebDriver's
  // start), it removes the environment variables that open WebKit's remote inspector.
  static std::unique_ptr<App> Claim(const std::string& appId, bool inspectorServer, bool* failed = nullptr);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the window until it closes; the exit code (0 after a normal close).
  int Run(Options o);

  struct Impl;

 private:
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ruvo::window
