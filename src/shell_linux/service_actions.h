// The service sub-commands' actions on Linux, where the service runs as a systemd unit.
//
//   int code = Main(args, BuiltServiceActions(), BuiltStartSteps(), std::cout, std::cerr);
#pragma once

#include "shell/service_commands.h"

namespace ruvo::shell {

// True when systemd started this process: it sets INVOCATION_ID for every unit it runs.
bool StartedByServiceManager();

// The actions of this build: the service-manager check and the filter removal are real
// (the persistent kill-switch table and the service's guard state file,
// killswitch::RemoveFilters); the service body, installation and removal belong to the
// service subsystem, which is not part of this build yet, so each of them fails with
// ErrNotBuilt.
ServiceActions BuiltServiceActions();

}  // namespace ruvo::shell
