// The privileged service as a systemd unit: the unit text, installing and removing it,
// starting and stopping it, and telling systemd when the service is ready (the
// sd_notify datagram protocol, spoken without libsystemd).
//
//   Systemd sd;                                   // the real system
//   if (sd.Installed()) st = sd.Start(10s);       // ErrServiceNotStarted on time-out
//   st = sd.UninstallService({removeFilters, clearRouteStore});
//   NotifyReady();                                // once the service answers its socket
//
// systemd counts as present when /run/systemd/system exists (the check sd_booted makes).
// Without it nothing can be installed: the calls refuse with ErrNoSystemd (the service
// can still run under another supervisor, see SupervisedStart).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace ruvo::shell {

inline constexpr std::string_view kUnitName = "ruvo-vpn.service";
inline constexpr std::string_view kServiceDisplayName = "Ruvo VPN";
inline constexpr std::string_view kServiceDescription =
    "Держит VPN Ruvo и закрытую сеть (kill switch), пока окно Ruvo закрыто.";

// Start waited longer than its limit for the service to run.
extern const Error ErrServiceNotStarted;  // "служба RuvoVPN не запустилась"
// systemd does not run on this machine; the refusals of install and uninstall wrap it.
extern const Error ErrNoSystemd;  // "systemd не запущен"

// The unit file for the executable at `executable` (an absolute path; it is quoted and
// escaped for systemd). A path that cannot be written into a unit is an error.
Result<std::string> UnitText(std::string_view executable);

// Where the tools and files are. The defaults are the real system; tests point them at
// stand-ins.
struct SystemdOptions {
  std::string systemctl = "/usr/bin/systemctl";
  std::string groupadd = "/usr/sbin/groupadd";
  std::string gpasswd = "/usr/bin/gpasswd";
  std::string unitDir = "/etc/systemd/system";
  std::string bootedMark = "/run/systemd/system";
  // The executable the unit starts; empty: this process's own (the real path).
  std::string executable;
  // The group whose members may drive the service (servicepipe::kServiceGroup).
  std::string group;
  // The limit of one tool run.
  Duration commandLimit = std::chrono::seconds(30);
  Logger log = DefaultLogger();
};

class Systemd {
 public:
  Systemd();
  explicit Systemd(SystemdOptions opts);

  // Whether systemd runs on this machine.
  bool Booted() const;
  // True when systemd knows the unit (its file is loaded); asks for at most 5 s.
  bool Installed() const;
  // Starts the unit unless it runs or is starting, then waits (polling every 200 ms) until
  // it is active; ErrServiceNotStarted when `limit` passes first.
  Status Start(Duration limit) const;
  // Stops the unit and waits (polling every 300 ms) until it is inactive; a unit that is
  // not installed, or already stopped, is done at once.
  Status StopService(Duration limit) const;
  // Makes sure the service group exists (and holds the installing user), writes the unit
  // file, reloads systemd and enables the unit for boot. It does not start it.
  Status InstallService() const;
  // Disables and stops the unit, runs `cleanups` in order, removes the unit file and
  // reloads systemd; every failure is collected and the errors are joined. Without
  // systemd the clean-ups still run and the refusal is returned with their errors.
  Status UninstallService(std::span<const std::function<Status()>> cleanups) const;

 private:
  // Creates the group when missing and adds the user who ran the installation.
  Status ensureGroup(const Context& ctx) const;

  SystemdOptions opts_;
};

// Sends `state` ("READY=1", "STOPPING=1", …) to the service manager's notification
// socket named by NOTIFY_SOCKET: a path, or an abstract name written with a leading "@".
// Nothing is sent, and nothing fails, when the variable is not set.
Status Notify(std::string_view state);
inline Status NotifyReady() { return Notify("READY=1"); }
inline Status NotifyStopping() { return Notify("STOPPING=1"); }

}  // namespace ruvo::shell
