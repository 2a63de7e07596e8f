// The four service sub-commands. They are recognised only when the process has
// exactly one argument after the program path and it is one of:
//
//   --service            run as the system service (only when the service manager
//                        started the process)
//   --remove-filters     remove the persistent kill-switch filters and the guard state
//   --install-service    install the system service
//   --uninstall-service  uninstall it (removing the filters and the route store first)
//
// Any other single argument, or two or more, are left to the option parser.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "core/error.h"

namespace ruvo::shell {

// What the sub-commands do. The entry hands in the real actions; tests hand in doubles.
struct ServiceActions {
  // Whether the service manager started this process (false when it cannot be told).
  std::function<bool()> underServiceManager;
  // Runs the service body until the service manager stops it.
  std::function<Status()> runService;
  std::function<Status()> removeFilters;
  std::function<Status()> installService;
  std::function<Status()> uninstallService;
};

// The message of a --service start that the service manager did not make.
inline constexpr std::string_view kServiceOutsideManager = "--service запускает только диспетчер служб Windows";

// Handles a service sub-command: the process exit code when `args` (the arguments after
// the program path) is one, nullopt when option parsing should follow. Failures print
// "<argument>: <error>" on `err` and give 1; a --service start outside the service
// manager prints kServiceOutsideManager and gives 2.
std::optional<int> HandleServiceCommand(std::span<const std::string> args, const ServiceActions& actions,
                                        std::ostream& err);

// Returned by actions whose subsystem is not part of this build.
extern const Error ErrNotBuilt;

// The platform's actions are in shell_<platform> (BuiltServiceActions).

}  // namespace ruvo::shell
