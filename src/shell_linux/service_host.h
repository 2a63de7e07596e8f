// The service host mode: the body of "--service" on Linux. It prepares the service's
// data directory and log, restores the kill switch and the last tunnel after a restart
// or reboot, and serves the window processes over the service pipe until it is told to
// stop; a stop leaves a kill switch the engine held in place for the next start.
//
//   ServiceParts parts{.body = RunServiceHost, ...};
//
// Development settings (a test bed's own service; root sets them):
//   RUVO_SERVICE_DATA_DIR  the data directory instead of /var/lib/ruvo-vpn
//   RUVO_SERVICE_SOCKET    the socket instead of /run/ruvo-vpn/service.sock
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "netguard/netguard.h"

namespace ruvo::shell {

// The service's data directory: RUVO_SERVICE_DATA_DIR when set, else the installed one.
std::string ServiceDataDir();

// Runs the service until `stop` ends; `ready` is called once the pipe listens.
Status RunServiceHost(const Context& stop, const std::function<void()>& ready);

// What RunServiceHostWith takes from outside; an empty member means the system's own.
struct ServiceHostOptions {
  // The machine's interfaces as the host's engine reads them (app::SystemInterfaces()).
  std::function<Result<std::vector<netguard::Iface>>()> interfaces;
};

// RunServiceHost with `opts`. Whichever way the body returns once it has taken the run
// mark, a failure to build the host included, the mark is cleared again.
Status RunServiceHostWith(const Context& stop, const std::function<void()>& ready, const ServiceHostOptions& opts);

// Clears the service's stored route (the uninstall's clean-up).
Status ClearServiceRouteStore();

}  // namespace ruvo::shell
