// The process entry: service sub-commands, options, and the choice of the run mode.
//
// In this order: a service sub-command ends the process; "-Embedding" arguments (added
// by the system when a notification click starts the program) are dropped; options are
// parsed (-after-update implies -background); -ne-probe and -print-plan print and end;
// every other mode starts the logger, chooses the tunnel opener, sets up the crash trace,
// swaps in the fake opener for -fake-tunnel, builds the application service and then
// runs -diagnostics, -endurance, -selftest or the window process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "shell/options.h"
#include "tunnel/tunnel.h"
#include "shell/service_commands.h"

namespace ruvo::shell {

enum class Mode {
  NeProbe, PrintPlan, Login, Logout, DiagnosticsSend, Account, TopUp, TopUpCheck, Diagnostics, Endurance, Selftest,
  Window
};

// The mode the parsed options ask for, by precedence: -ne-probe, -print-plan, -login,
// -logout, -diagnostics-send, -account, -topup, -topup-check, -diagnostics, -endurance,
// -selftest, else the window process.
Mode SelectMode(const Options& o);

// The arguments without every "-Embedding" and "--Embedding".
std::vector<std::string> StripEmbedding(std::span<const std::string> args);

inline constexpr std::string_view kNeProbeNotice =
    "ne-probe: только для сборки Mac App Store (системное расширение)";

// The default plan as -print-plan shows it: price and period, speed, traffic and
// fair-use labels, fair-use note, sessions, per-device note — six lines.
std::string DefaultPlanText();

// The fake opener of -fake-tunnel: no devices yet, next interface index 900, so its
// first device is fake901.
std::shared_ptr<tunnel::Opener> NewFakeOpener();

// The start-up steps that need the subsystems behind the window process. The
// application service that buildService makes is kept by whatever object fills these
// in and used by the mode steps. A step left empty belongs to a subsystem that is not
// part of this build: a mode that needs it is then refused with a plain message and
// exit 1.
struct StartSteps {
  std::function<void()> startLogger;  // logger on the log directory
  // The tunnel opener: service backend, lazy service backend or in-process opener.
  std::function<std::shared_ptr<tunnel::Opener>()> chooseOpener;
  std::function<void()> setupCrashTrace;  // crash.log in the log directory; problems are logged
  // The application service on `opener`; its error ends the process with
  // "запуск не удался: <error>" and exit 1.
  std::function<Status(std::shared_ptr<tunnel::Opener> opener)> buildService;
  std::function<int()> diagnostics;
  std::function<int(const std::string& mode, std::int64_t steps)> endurance;
  std::function<int(const std::string& countries)> selftest;
  // Sign-in by e-mail code from a terminal, and signing out.
  std::function<int(const std::string& email)> login;
  std::function<int()> logout;
  // The account functions: send the recent log, print the account views, start a
  // top-up with a package code, check the recent top-ups again.
  std::function<int()> diagnosticsSend;
  std::function<int()> account;
  std::function<int(const std::string& code)> topup;
  std::function<int()> topupCheck;
  std::function<int(const Options& o)> window;
};

// The steps of this build. The logger, the opener choice, the crash trace, the
// application service and the modes on top of them come from subsystems that are not
// part of this build yet, so they are all still empty.
StartSteps BuiltStartSteps();

// The whole entry. `argv` holds the program path first; the result is the exit code.
int Main(std::span<const std::string> argv, const ServiceActions& actions, const StartSteps& steps,
         std::ostream& out, std::ostream& err);

}  // namespace ruvo::shell
