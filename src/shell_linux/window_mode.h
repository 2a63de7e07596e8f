// The window process of the executable on Linux: the GTK window (window_linux) with the
// UI bridge (ui) bound to the application service.
//
//   auto claim = ClaimWindow(args);          // main, before anything else runs
//   if (claim.exit) return *claim.exit;      // root refused, or handed to the first window
//   ... steps.window = [&](const Options& o) { return RunWindow(*claim.app, svc, o, log); };
//
// The claim comes first so that a second start touches nothing (no log, no service, no
// opener choice) before it hands over to the window that runs. The window process is
// the desktop user's: it refuses to run as root, since the privileged part is the
// service and a web engine has no business running with root's rights.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/service.h"
#include "core/log.h"
#include "shell/options.h"
#include "window_linux/window.h"

namespace ruvo::shell {

inline constexpr std::string_view kWindowAppId = "gg.ruvo.vpn.desktop";
inline constexpr std::string_view kWindowAsRoot =
    "окно Ruvo VPN не запускается от имени root: запустите его от имени пользователя рабочего стола "
    "(туннель от имени root держит служба ruvo-vpn)";

struct WindowClaim {
  std::unique_ptr<window::App> app;  // set when this start is the window process
  std::optional<int> exit;           // end the process with this code now
};

// For `argv` (the program path first): nothing when the start is not the window process;
// else refuses root (exit 1), or claims the single instance: exit 0 when another window
// process took the start over, exit 1 without a display.
WindowClaim ClaimWindow(std::span<const std::string> argv);

// Runs the window until it closes: the bridge over `svc`, its start-up, close-request and
// shutdown hooks on the window's signals. The exit code.
int RunWindow(window::App& app, std::shared_ptr<app::Service> svc, const Options& o, Logger log);

}  // namespace ruvo::shell
