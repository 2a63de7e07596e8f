// The composition root of the Linux executable: the start-up steps of the process entry
// filled with the Linux backends and the application service.
//
//   Composition c(std::cin, std::cout, std::cerr);
//   int code = shell::Main(args, BuiltServiceActions(), c.Steps(), std::cout, std::cerr);
//
// The object owns the application service the steps build and shuts it down when it
// goes, so nothing the service started outlives main.
//
// Development settings read from the environment (a test bed uses them; none weakens a
// check):
//   RUVO_API_CA_FILE   trust the certificates of this PEM file for the API and the
//                      address echo instead of the system's store
//   RUVO_RESOLV_CONF   the resolv.conf the tunnel's DNS writer changes when
//                      systemd-resolved does not run (default /etc/resolv.conf)
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "app/service.h"
#include "shell/entry.h"
#include "window_linux/window.h"

namespace ruvo::shell {

class Composition {
 public:
  Composition(std::istream& in, std::ostream& out, std::ostream& err);
  ~Composition();
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  StartSteps Steps();

  // The window of the window process, claimed by main before the entry runs; without it
  // the window step stays empty.
  void SetWindowApp(window::App* app) { window_ = app; }

  // The service built by the buildService step (nullptr before).
  std::shared_ptr<app::Service> Service() const { return svc_; }

 private:
  Status build(std::shared_ptr<tunnel::Opener> opener);
  int login(const std::string& email);
  int logout();
  int diagnosticsSend();
  int account();
  int topup(const std::string& code);
  int topupCheck();

  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  Logger log_;
  std::shared_ptr<app::Service> svc_;
  window::App* window_ = nullptr;
};

// The socket of the privileged service: RUVO_SERVICE_SOCKET when set (a test bed's own
// service), else the installed service's.
std::string ServiceSocketPath();

// The tunnel opener of the window process: the privileged service's backend when the
// service answers (started first when systemd has it but it does not answer), a backend
// that dials on first use when it neither answers nor stops, else the in-process opener.
std::shared_ptr<tunnel::Opener> ChooseOpener(Logger log);

// The in-process system opener with the development DNS setting applied.
std::shared_ptr<tunnel::Opener> InProcessOpener();

// The platform half of the application service on Linux.
app::Platform LinuxPlatform();

}  // namespace ruvo::shell
