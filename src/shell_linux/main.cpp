// ruvo-vpn: the one executable of the client (window process, system service and the
// command-line modes).
#include <iostream>
#include <string>
#include <vector>

#include "shell/entry.h"
#include "shell_linux/allocator.h"
#include "shell_linux/composition.h"
#include "shell_linux/service_host.h"
#include "shell_linux/service_actions.h"
#include "shell_linux/window_mode.h"

int main(int argc, char** argv) {
  // Before any thread exists: see allocator.h.
  ruvo::shell::TuneAllocator();
  std::vector<std::string> args(argv, argv + argc);
  // A window start claims its single instance before anything else runs (see
  // window_mode.h).
  ruvo::shell::WindowClaim window = ruvo::shell::ClaimWindow(args);
  if (window.exit) return *window.exit;
  // Every line of the command-line modes goes out as it is written, also into a pipe,
  // so that whoever reads the self-test sees each step when it happens.
  std::cout.setf(std::ios::unitbuf);
  int code;
  {
    ruvo::shell::Composition root(std::cin, std::cout, std::cerr);
    root.SetWindowApp(window.app.get());
    ruvo::shell::ServiceParts parts{.body = ruvo::shell::RunServiceHost,
                                    .clearRouteStore = ruvo::shell::ClearServiceRouteStore};
    code = ruvo::shell::Main(args, ruvo::shell::BuiltServiceActions(std::move(parts)), root.Steps(), std::cout,
                             std::cerr);
  }
  std::cout.flush();
  return code;
}
