#include "shell_linux/service_actions.h"

#include <cstdlib>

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
      .removeFilters = notBuilt("снятие постоянных фильтров"),
      .installService = notBuilt("установка службы"),
      .uninstallService = notBuilt("удаление службы"),
  };
}

}  // namespace ruvo::shell
