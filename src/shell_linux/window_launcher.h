// The service starting the window process in the console user's graphical session, so
// that the window can renew a route that nears its expiry.
//
//   LauncherOptions o{.executable = "/usr/bin/ruvo-vpn", .log = log};
//   deps.launch = WindowLauncher(o);        // the service host calls it once per route
//
// The console user is the one whose session is active on seat0, found through logind
// (`loginctl show-seat seat0`, then `loginctl show-session`, both read strictly). Only a
// local, active, graphical (x11, wayland, mir) session of class "user" and a user other
// than root count. The window then starts through that user's own systemd manager:
// `systemd-run --user --machine=USER@.host ... -- EXECUTABLE --background`, so it runs as the
// user, in the user's environment, never as root. Without such a session the launch
// logs that and does nothing.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace ruvo::shell {

// The session the window is started in.
struct ConsoleSession {
  std::string id;
  uid_t uid = 0;
  std::string user;
  std::string type;     // "x11", "wayland" or "mir"
  std::string display;  // the X display of the session ("" when it has none)
};

struct LauncherOptions {
  std::string loginctl = "/usr/bin/loginctl";
  std::string systemdRun = "/usr/bin/systemd-run";
  // The window program (the service's own executable); empty: /proc/self/exe.
  std::string executable;
  // The time limit of each tool run.
  Duration limit = std::chrono::seconds(10);
  Logger log;
};

// Logind's answers were not what they must be.
extern const Error ErrLogindOutput;  // "logind: непонятный ответ"

inline constexpr std::string_view kNoGraphicalSession = "служба: нет графического сеанса пользователя — окно не запускается";
inline constexpr std::string_view kWindowLaunched = "служба: окно Ruvo запущено в сеансе пользователя";

// The active session of seat0 from `loginctl show-seat seat0 --property=ActiveSession`
// output: its identifier, or nullopt when the seat has none. Anything but one
// "ActiveSession=" line with a plain identifier (or empty) is ErrLogindOutput.
Result<std::optional<std::string>> ParseActiveSession(std::string_view output);

// The session from `loginctl show-session ID --property=...` output (Id, Name, User,
// Type, Class, Active, Remote, State, Display): the session when it is one to start the
// window in, nullopt when it is not (remote, inactive, not graphical, a greeter, root).
// A key missing or twice, or a value of the wrong form, is ErrLogindOutput.
Result<std::optional<ConsoleSession>> ParseSession(std::string_view output, std::string_view id);

// The command that starts `executable` into the tray in `s`.
std::vector<std::string> LaunchCommand(const LauncherOptions& o, const std::string& executable,
                                       const ConsoleSession& s);

// Finds the console user's graphical session and starts the window there. No session:
// logs kNoGraphicalSession and succeeds without starting anything. A failing tool is
// the error.
Status LaunchWindow(const Context& ctx, const LauncherOptions& o);

// LaunchWindow under a background context, as the service host's launch function.
std::function<Status()> WindowLauncher(LauncherOptions o);

}  // namespace ruvo::shell
