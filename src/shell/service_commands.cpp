#include "shell/service_commands.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

namespace ruvo::shell {

const Error ErrNotBuilt = Error::New("ещё не реализовано в этой сборке");

std::optional<int> HandleServiceCommand(std::span<const std::string> args, const ServiceActions& actions,
                                        std::ostream& err) {
  if (args.size() != 1) return std::nullopt;
  const std::string& arg = args[0];
  Status st;
  if (arg == "--service") {
    if (!actions.underServiceManager()) {
      fmt::print(err, "{}\n", kServiceOutsideManager);
      return 2;
    }
    st = actions.runService();
  } else if (arg == "--remove-filters") {
    st = actions.removeFilters();
  } else if (arg == "--install-service") {
    st = actions.installService();
  } else if (arg == "--uninstall-service") {
    st = actions.uninstallService();
  } else {
    return std::nullopt;
  }
  if (!st) {
    fmt::print(err, "{}: {}\n", arg, st.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace ruvo::shell
