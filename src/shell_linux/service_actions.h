// The service sub-commands' actions on Linux, where the service runs as a systemd unit.
//
//   int code = Main(args, BuiltServiceActions(), BuiltStartSteps(), std::cout, std::cerr);
#pragma once

#include "shell/service_commands.h"

namespace ruvo::shell {

// True when systemd started this process: it sets INVOCATION_ID for every unit it runs.
bool StartedByServiceManager();

// The actions of this build: the service-manager check is real; the service body,
// filter removal, installation and removal belong to the service subsystem, which is
// not part of this build yet, so each of them fails with ErrNotBuilt.
ServiceActions BuiltServiceActions();

}  // namespace ruvo::shell
