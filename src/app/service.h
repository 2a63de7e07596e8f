// The application service: the composition root of the window process and of the
// command-line modes. It loads the settings, opens the secret store, makes the sign-in
// manager, the API client and the connection engine, hands the engine its ports (the
// service itself is the engine's route source and telemetry sink), and offers what the
// shell calls: connect, stop, preferences, status, shutdown.
//
//   auto svc = Service::New(opener, platform, {});     // Result<std::shared_ptr<Service>>
//   (*svc)->Connect();                                  // returns once the engine took it
//   engine::Snapshot s = (*svc)->Status();
//   (*svc)->Shutdown();
//
// Platform pieces (the secret store, the firewall guard, the protocol dialers, the
// system's interfaces, the probes) come in through Platform, filled by the executable,
// so this library picks no backend of its own.
//
// Work that belongs to subsystems not part of this build (API door upkeep) is reached
// through the Hooks below; a hook left empty does nothing and claims nothing.
// Connection telemetry (app/telemetry.h), in-app messages (app/messages.h), diagnostic
// uploads (Diag, app/diag_upload.h) and the account pages' back end (Account,
// app/account.h) are the service's own; empty incident and upload-permission hooks go
// to the diagnostic uploads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "app/account.h"
#include "app/diag_upload.h"
#include "app/door_upkeep.h"
#include "app/devices.h"
#include "app/messages.h"
#include "app/routes.h"
#include "app/telemetry.h"
#include "auth/manager.h"
#include "config/settings.h"
#include "diagnostics/report.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/task.h"
#include "engine/engine.h"
#include "netguard/netguard.h"
#include "plan/plan.h"
#include "secure/secure.h"
#include "tunnel/tunnel.h"

namespace ruvo::svcbackend {
class Backend;
}

namespace ruvo::app {

// Whether the next route must come from the server rather than the cache: after a
// failed connect, and within 15 minutes after the user stopped a session (the time in
// Unix nanoseconds; 0: never).
bool AskServerAfter(const engine::State& state, std::int64_t endedAtNs, Time now);

// Whether the address is one of the deployment's tester addresses (trimmed, any case,
// also with a plus-label removed from the local part).
bool IsTester(std::string_view email);

// What the executable hands in: the platform's backends.
struct Platform {
  // The secret store of the window process in the data directory.
  std::function<Result<std::shared_ptr<secure::Store>>(const std::string& dataDir)> OpenStore;
  // The in-process firewall guard (the kill switch) keeping its state in the directory.
  std::function<std::shared_ptr<tunnel::Guard>(const std::string& dataDir)> NewGuard;
  // The protocol dialer, given the device's private key (raw 32 bytes) and the logger.
  // With the privileged service it is not dialled through, but still says which
  // protocols the service (the same program) can bring up.
  std::function<std::shared_ptr<engine::Dialer>(std::function<Result<std::string>()> privateKey, Logger log)>
      NewDialer;
  // The machine's interfaces now.
  std::function<Result<std::vector<netguard::Iface>>()> Interfaces;
  // The node probe and the data probe through the tunnel.
  std::function<Status(const Context&, const std::string&)> Probe;
  std::function<Status(const Context&, const std::string&)> DataProbe;
  // The local ports the guard leaves open (development setting).
  std::function<std::vector<int>()> InboundPorts;
  // IPv4 addresses of a host name.
  std::function<Result<std::vector<Addr>>(const Context&, const std::string&)> LookupIPv4;
  // The machine-wide copy of the installation id (may be absent).
  std::shared_ptr<auth::MachineCopy> MachineCopy;
  // Socket mark carried by the API client's sockets, so that the guard lets them pass;
  // 0: none.
  std::uint32_t SocketMark = 0;
  // Trust these certificates for the API instead of the system's (a test bed's CA).
  std::string CAFile;
  // The kind of the network link in use now (attempt circles); empty when unknown.
  std::function<std::string()> LinkKind;
};

// Calls into subsystems that are not part of this build. Each may stay empty; the
// connection telemetry's hooks left empty are served by the service's own telemetry.
struct Hooks {
  // API door upkeep: refresh the doors in the background.
  std::function<void(const Context&)> RefreshDoors;
  // Diagnostic uploads: refresh their settings; file an incident.
  std::function<void(const Context&)> RefreshDiagSettings;
  std::function<void(const std::string& code, const std::string& detail)> FileIncident;
  // Connection telemetry: first-run steps, first-route watch, attempt circles.
  std::function<void(const std::string& step)> NoteFirstRun;
  std::function<void()> NoteRouteRequested;
  std::function<void()> FlushAttempts;
  std::function<void(const std::string& code)> BufferAttempt;
  std::function<void()> RecordExit;
};

struct ServiceOptions {
  std::string DataDir;  // empty: config::DataDir()
  std::string LogDir;   // empty: config::LogDir()
  Logger Log;           // the process logger
  Hooks Later;
  ruvo::Clock* Clock = nullptr;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Builds everything; fails with "хранилище секретов: %w" when the store does not open
  // and with the engine's error when it cannot be made.
  static Result<std::shared_ptr<Service>> New(std::shared_ptr<tunnel::Opener> opener, Platform platform,
                                              ServiceOptions opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Called by Shutdown when the tunnel stays up after exit, with the manifest's expiry.
  std::function<void(Time)> OnExitKeepTunnel;

  // ---- connection control
  void Connect();
  void Disconnect();
  void Cancel();
  ruvo::Status SetPreferredCountry(std::string code);
  ruvo::Status SetPreferredProtocol(std::string protocol);
  void ReapplyRoute();
  engine::Snapshot Status();
  engine::Snapshot WithNotices(engine::Snapshot s);
  void Shutdown();

  bool KeepsTunnelOnExit();
  bool TunnelSurvivesExit();
  bool HasLiveTunnel();
  bool HasLeftTunnel();
  bool StopLeftTunnel();
  bool KillSwitchEnabled();
  Duration KillSwitchHoldCap();
  void SetHoldCapSeconds(std::int64_t s) { holdCapSec_ = s; }
  bool Tester();
  ruvo::Status SendSupport(const Context& ctx, std::string subject, std::string text);
  ruvo::Status DeleteAccount(const Context& ctx);
  void ForgetAccountFlags();

  // ---- accessors (the diagnostics report's source among them)
  std::string AppVersion() const;
  std::string SecureBackend() const;
  std::string TunnelBackend() const;
  engine::DNSState DNSInTunnel();
  bool HelperInstalled() const { return true; }
  bool LoggedIn();
  std::string EmailMasked();
  bool DeviceRegistered();
  std::string ControlPlaneURL() const;
  ruvo::Status CheckControlPlane(const Context& ctx);
  netguard::Baseline Baseline();
  Result<std::string> SplitTunnelCatalog(const Context& ctx);
  Result<std::string> SplitTunnelSelection(const Context& ctx);
  Result<std::string> SaveSplitTunnel(const Context& ctx, const std::vector<std::string>& removedRecommended,
                                      const std::vector<Json>& added);
  std::string PreferredCountry();
  Result<std::vector<apiclient::Location>> Locations(const Context& ctx);
  // The diagnostics report with the service as its source.
  diagnostics::Report Diagnostics(const Context& ctx);
  // The plan view: the default plan until the account pages load the server's.
  plan::View PlanView() const;
  // Diagnostic uploads (queue, manual send) and the account pages' back end.
  DiagUploads& Diag() { return *diag_; }
  app::Account& Account() { return *account_; }
  // The diagnostic queue's background loop, fed by the engine's snapshots; Shutdown
  // stops it.
  void StartDiagQueue();
  // The window's start-up refreshes when signed in: the API doors (door upkeep; nothing
  // while that hook is empty) and the diagnostic-upload settings.
  void RefreshDoors(const Context& ctx);
  // An app configuration from the API: its signed lists, keyset, out-of-band
  // configuration and kill-switch values (the door verdict, if it carried a door list).
  std::optional<std::string> NoteAppConfig(std::string_view raw);
  // The 10-second upkeep of the API doors, while `allowed` says so (window start-up).
  void StartAPIDoorsTimer(std::function<bool()> allowed);
  DoorUpkeep& Doors() { return *doorUpkeep_; }
  void RefreshDiagSettings(const Context& ctx);

  // ---- connection telemetry
  // The first-route watch of a fresh installation (at window start).
  void StartFirstRouteWatch();
  // The entry hosts and network class of the network profile (door upkeep).
  void NoteNetworkProfile(const apiclient::NetworkProfile& profile);

  // ---- in-app messages
  // Registers the device if needed, then fetches its messages.
  Result<apiclient::AppMessages> AppMessages(const Context& ctx);
  // Registers the device if needed; posts the event with the device id, the given event
  // id or a fresh one.
  ruvo::Status AppMessageEvent(const Context& ctx, const std::string& messageID, apiclient::AppMessageEvent ev);
  // A poller over the two above whose shown record lies beside the settings file.
  std::unique_ptr<MessagePoller> NewMessagePoller(MessageHooks hooks);

  // ---- parts
  config::Settings& Settings() { return settings_; }
  const std::shared_ptr<secure::Store>& Store() const { return store_; }
  auth::Manager& Auth() { return *auth_; }
  apiclient::Client& API() { return *api_; }
  engine::Engine& Engine() { return *engine_; }
  DeviceRegistry& Devices() { return *devices_; }
  app::Routes& Routes() { return *routes_; }
  app::Telemetry& Telemetry() { return *telemetry_; }
  const Logger& Log() const { return log_; }
  const std::string& LogDir() const { return logDir_; }

 private:
  class RouteAdapter;
  class TelemetryAdapter;

  Service(std::shared_ptr<tunnel::Opener> opener, Platform platform, ServiceOptions opts);

  // The tunnel is held by the privileged service: the guard is the window's mirror of it.
  bool serviceHeld() const;
  void onPath(const std::string& event);
  // `adopted`: the tunnel the record names is a live one being taken over, so the record
  // stays (it is what tells the engine that interface is ours, not another VPN).
  void reapOurLeftover(bool adopted = false);
  void releaseLease(const std::string& assignmentID);
  void noteSessionEnd();
  void ensureAccountFlags();
  void reconnectFresh(std::uint64_t gen, Duration delay, std::string label);
  void noteFirstRun(const std::string& step);
  std::vector<std::string> entryHosts();
  std::vector<Addr> entryAddrs();
  // What the engine keeps outside the tunnel and open under the kill switch for the API:
  // the door state's bypass prefixes (IP doors, the domain doors' public addresses) and
  // the entry hosts' addresses looked up at connect.
  std::vector<Prefix> entryPrefixes();
  // The TCP port of the API base URL (the kill switch opens the entry points for it).
  std::vector<int> entryPorts();
  bool go(std::function<void()> job);

  Platform platform_;
  ServiceOptions opts_;
  ruvo::Clock& clock_;
  Logger log_;
  std::string dataDir_, logDir_;
  std::shared_ptr<tunnel::Opener> opener_;

  config::Settings settings_;
  std::shared_ptr<secure::Store> store_;
  std::unique_ptr<auth::Manager> auth_;
  // The process-wide API doors when the base is the deployment's own (else null).
  std::shared_ptr<doors::DoorState> doors_;
  std::unique_ptr<apiclient::Client> api_;
  std::shared_ptr<engine::Dialer> dialer_;
  // The privileged service's backend when the opener is one (else null).
  std::shared_ptr<svcbackend::Backend> backend_;
  std::shared_ptr<tunnel::Guard> guard_;
  std::unique_ptr<app::Telemetry> telemetry_;
  std::unique_ptr<DeviceRegistry> devices_;
  std::unique_ptr<app::Routes> routes_;
  std::shared_ptr<engine::Engine> engine_;

  std::unique_ptr<DiagUploads> diag_;
  std::unique_ptr<DoorUpkeep> doorUpkeep_;
  std::unique_ptr<app::Account> account_;

  mutable std::shared_mutex planMu_;
  plan::View planView_;

  std::atomic<std::int64_t> sessionEndedAt_{0};
  std::atomic<bool> accountChecked_{false};
  std::atomic<std::int64_t> holdCapSec_{0};
  std::atomic<std::uint64_t> locGen_{0};
  std::atomic<bool> shutDown_{false};

  // The API host's addresses, resolved once per connect (they bypass the tunnel and stay
  // open under the kill switch).
  std::mutex entryMu_;
  std::vector<Addr> entryAddrs_;

  TaskGroup tasks_;
};

}  // namespace ruvo::app
