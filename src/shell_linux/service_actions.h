// The service sub-commands' actions on Linux, where the service runs as a systemd unit
// (shell_linux/systemd.h) or under another supervisor.
//
//   ServiceParts parts{.body = runServiceHost, .clearRouteStore = [&] { return store.Clear(); }};
//   int code = Main(args, BuiltServiceActions(std::move(parts)), steps, std::cout, std::cerr);
#pragma once

#include <functional>

#include "core/context.h"
#include "shell/service_commands.h"
#include "shell_linux/systemd.h"

namespace ruvo::shell {

// The environment variable that lets another supervisor run "--service": set to "1"
// it says that something watches the process and restarts it, as systemd would.
inline constexpr const char* kSupervisedVar = "RUVO_SERVICE_SUPERVISED";

// True when systemd started this process: it sets INVOCATION_ID for every unit it runs.
bool StartedByServiceManager();

// True when "--service" may run: systemd started the process, or RUVO_SERVICE_SUPERVISED
// is "1".
bool SupervisedStart();

// The service's work: runs until `stop` ends (SIGTERM or SIGINT), calls `ready` once it
// answers on its socket, and returns its failure, if any.
using ServiceBody = std::function<Status(const Context& stop, const std::function<void()>& ready)>;

// Runs `body` as the service process: SIGTERM and SIGINT end its context (the service
// manager is told "STOPPING=1"), `ready` tells it "READY=1"; returns the body's result
// once it has returned.
Status RunService(const ServiceBody& body);

// What the actions are made of. Empty members take the real ones, except `body` (empty:
// "--service" fails with ErrNotBuilt) and `clearRouteStore` (empty: skipped).
struct ServiceParts {
  ServiceBody body;
  // The uninstall's second clean-up, after the filter removal: the service's route store.
  std::function<Status()> clearRouteStore;
  // The first clean-up and "--remove-filters": the persistent kill-switch table and the
  // service's guard state file (killswitch::RemoveFilters).
  std::function<Status()> removeFilters;
  SystemdOptions systemd;
};

ServiceActions BuiltServiceActions(ServiceParts parts = {});

}  // namespace ruvo::shell
