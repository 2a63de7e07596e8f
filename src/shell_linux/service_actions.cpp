#include "shell_linux/service_actions.h"

#include <cstdlib>

#include "killswitch/guardstate.h"
#include "killswitch_linux/nft_firewall.h"

namespace ruvo::shell {

bool StartedByServiceManager() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

ServiceActions BuiltServiceActions() {
  auto notBuilt = [](const char* what) {
    return [what]() -> Status { return Fail(Wrap(ErrNotBuilt, what)); };
  };
  return ServiceActions{
      .underServiceManager = StartedByServiceManager,
      .runService = notBuilt("служба"),
      // The persistent table goes in one nftables transaction, then the service's state
      // file; both run, their errors joined.
      .removeFilters = [] { return killswitch::RemoveFilters(killswitch::ServiceGuardStatePath()); },
      .installService = notBuilt("установка службы"),
      .uninstallService = notBuilt("удаление службы"),
  };
}

}  // namespace ruvo::shell
