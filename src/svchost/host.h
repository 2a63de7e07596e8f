// The service host: the heart of the privileged service. It owns the service's own
// connection engine and carries out the window's pipe requests (connect with a signed
// route, status, retry, stop, diagnose). It keeps the accepted request in a RouteStore so
// that a restart of the service brings the tunnel back by itself, and it watches the
// route's expiry: within the last hour it starts the window into the tray (when no window
// has spoken for 30 s) so that the window renews the route; once the route has expired
// unrenewed it lifts the tunnel and the kill switch rather than leave the machine
// offline ("fail-open"). The service never talks to the API: the route comes only from
// the window, and the host is its engine's route source.
//
//   auto host = NewHost({.opener = opener, .dialerFactory = factory, .guard = stopping,
//                        .log = log, .dataProbe = probe::ProbeData,
//                        .interfaces = app::SystemInterfaces(), .store = store,
//                        .launch = launchWindow, .keysetPath = KeysetPath(),
//                        .stages = {.Network = std::make_shared<app::Analysis>()}});
//   (*host)->Restore();
//   servicepipe::Serve(ctx, listener, (*host)->Handler(), (*host)->StatusFeed());
//   stopping->SetStopping(); (*host)->Engine()->Disconnect();
//
// Locks: opMu_ makes connect (from its disconnect step on), retry, stop, expiry and
// fail-open run one at a time; mu_ guards the fields and is never held while calling the
// engine, the store or the guard. Status, Route, privateKey and Feed take only mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/netip.h"
#include "core/queue.h"
#include "core/task.h"
#include "engine/engine.h"
#include "engine/ports.h"
#include "killswitch/service_guard.h"
#include "manifest/manifest.h"
#include "servicepipe/pipe.h"
#include "servicepipe/records.h"
#include "tunnel/tunnel.h"

namespace ruvo::svchost {

// Where the accepted connect request is kept between runs of the service: the raw body
// of the last accepted "connect:" request, device key included, so the store must keep
// it from anyone but the service.
class RouteStore {
 public:
  virtual ~RouteStore() = default;
  virtual ruvo::Status Save(std::string_view body) = 0;
  // nullopt when nothing is stored.
  virtual Result<std::optional<std::string>> Load() = 0;
  virtual ruvo::Status Clear() = 0;
};

// The telemetry sink of the service's engine: the service reports nothing.
class noTelemetry : public engine::TelemetrySink {
 public:
  ruvo::Status Report(const Context&, const engine::TelemetrySample&) override { return Ok(); }
  ruvo::Status TunnelUp(const Context&, const engine::TunnelUpReport&) override { return Ok(); }
  ruvo::Status Disconnected(const Context&, const engine::DisconnectReport&) override { return Ok(); }
};

// The endpoints named by `ids`, in the order of `ids`, looked up by endpoint key ("node|host",
// the key the window sends). A later endpoint with the same key replaces an earlier one;
// unknown ids are skipped; a repeated id repeats its endpoint.
std::vector<manifest::RouteEndpoint> pick(const std::vector<manifest::RouteEndpoint>& endpoints,
                                          const std::vector<std::string>& ids);

// Guard capabilities the host looks for on the guard it is handed: the kill-switch mode
// of the next engagement, and whether the persistent form is installed.
class ModeSetter {
 public:
  virtual ~ModeSetter() = default;
  virtual void SetMode(bool killSwitch, bool allowLan) = 0;
};
class PersistentReporter {
 public:
  virtual ~PersistentReporter() = default;
  virtual bool Persistent() = 0;
};

// Wraps the service's own firewall guard. Once SetStopping was called, Engage and Release
// succeed without doing anything, so the engine's disconnect at service stop leaves the
// kill switch as it is for the next start. SetMode, Persistent and RestoreOnStart always
// reach the wrapped guard when it is a killswitch::ServiceGuard (or offers the
// capability).
class StoppingGuard : public tunnel::Guard, public ModeSetter, public PersistentReporter {
 public:
  explicit StoppingGuard(std::shared_ptr<tunnel::Guard> inner) : inner_(std::move(inner)) {}

  ruvo::Status Engage(int tunnelIfIndex, const std::vector<tunnel::Permit>& allowed) override;
  ruvo::Status Release() override;
  void SetMode(bool killSwitch, bool allowLan) override;
  bool Persistent() override;
  // The wrapped ServiceGuard's restore; nothing held and no error for any other guard.
  killswitch::Restored RestoreOnStart();

  void SetStopping() { stopping_.store(true); }
  bool Stopping() const { return stopping_.load(); }
  const std::shared_ptr<tunnel::Guard>& Inner() const { return inner_; }

 private:
  std::shared_ptr<tunnel::Guard> inner_;
  std::atomic<bool> stopping_{false};
};

// The API doors of the accepted request: kept outside the tunnel and permitted under the
// kill switch. The host owns one and hands it to its engine as the EntryPrefixes and
// EntryAddrs ports, and the TCP ports the API is dialled on there as EntryPorts; a
// connect replaces it, a stop clears it.
class ExcludeOverride {
 public:
  void Set(std::vector<Prefix> prefixes, std::vector<int> ports = {});
  void Clear() { Set({}); }
  std::vector<Prefix> Prefixes() const;
  std::vector<Addr> Addrs() const;
  std::vector<int> Ports() const;

 private:
  mutable std::mutex mu_;
  std::vector<Prefix> prefixes_;
  std::vector<int> ports_;
};

// The device key's source handed to the dialer factory.
using KeySource = std::function<Result<std::string>()>;
using DialerFactory = std::function<std::shared_ptr<engine::Dialer>(KeySource)>;

// What NewHost is built from.
struct HostDeps {
  std::shared_ptr<tunnel::Opener> opener;
  // Given the host's privateKey, makes the dialer (a protocol registry in the service).
  DialerFactory dialerFactory;
  // The kill-switch guard (a StoppingGuard in the service).
  std::shared_ptr<tunnel::Guard> guard;
  // The process logger when absent.
  std::optional<Logger> log;
  // The engine's data probe (probe::ProbeData in the service); absent: none.
  std::function<ruvo::Status(const Context&, const std::string&)> dataProbe;
  // The system clock when null.
  Clock* clock = nullptr;
  // The machine's interfaces (app::SystemInterfaces() in the service); required by the
  // engine, which cannot enumerate them itself.
  std::function<Result<std::vector<netguard::Iface>>()> interfaces;
  // Where the accepted request is kept; absent: nothing is kept.
  std::shared_ptr<RouteStore> store;
  // Starts the window process into the tray; absent: never started.
  std::function<ruvo::Status()> launch;
  // How often CheckExpiry runs on the host's own thread: 0 means 60 s; negative: no
  // thread (the owner calls CheckExpiry).
  Duration expiryInterval{0};
  // The service's signing keyset file; empty: none is opened.
  std::string keysetPath;
  // Further engine ports (node probe, bypass sweep, inbound ports, name lookup, and the
  // test ports Sleep/Background/Monotonic) and the stages; the network analysis is
  // required. The host sets Route, Opener, Dialer, Telemetry, Log, DataProbe, Guard,
  // Clock, Interfaces, EntryPrefixes and EntryAddrs itself.
  engine::Ports ports;
  engine::Stages stages;
};

class Host {
 public:
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The request handler of the pipe: "connect:<json>", "status", "retry", "stop",
  // "diagnose"; JSON replies.
  std::string Handle(std::string_view request);
  // A queue of ready-made status payloads, one per snapshot the engine publishes,
  // with room for one; it is closed when the context ends (or the host closes).
  std::shared_ptr<BoundedQueue<std::string>> Feed(const Context& ctx);
  // Handle and Feed in the pipe's shapes.
  servicepipe::Handler Handler();
  servicepipe::StatusFeed StatusFeed();

  // The engine's route source: a copy of the accepted envelope.
  Result<engine::EnvelopePtr> Route(const Context& ctx, const engine::RoutePreference* pref);
  // A copy of the device key the window sent.
  Result<std::string> privateKey();

  // Brings the stored route back at service start; true when it was accepted again.
  bool Restore();
  // One look at the watched route's expiry (the host's thread calls it every interval).
  void CheckExpiry();

  servicepipe::ServiceStatus Status();
  const std::shared_ptr<engine::Engine>& Engine() const { return eng_; }

  // Stops the expiry thread and the status feeds and shuts the engine down; the
  // destructor calls it. Idempotent.
  void Close();

 private:
  friend Result<std::unique_ptr<Host>> NewHost(HostDeps deps);
  Host() = default;

  servicepipe::Reply connect(std::string_view body);
  servicepipe::Reply retry();
  servicepipe::Reply stop();
  void stopLocked();
  void armExpiry(const engine::EnvelopePtr& env);
  void disarmExpiry();
  void expire(const engine::EnvelopePtr& env);
  void failOpen(const std::string& reason);
  void failOpenLocked(const std::string& reason);
  void zeroKeyLocked();
  bool routeAccepted();
  void expiryLoop(Context ctx, Duration interval);

  Logger log_;
  Clock* clock_ = nullptr;
  std::shared_ptr<engine::Engine> eng_;
  std::shared_ptr<tunnel::Guard> guard_;
  std::shared_ptr<RouteStore> store_;
  std::function<ruvo::Status()> launch_;
  std::shared_ptr<ExcludeOverride> exclude_ = std::make_shared<ExcludeOverride>();

  std::mutex opMu_;
  mutable std::mutex mu_;
  engine::EnvelopePtr expEnv_;
  bool launched_ = false;
  std::optional<Time> lastClient_;
  engine::EnvelopePtr env_;
  servicepipe::ConnectRequest req_;
  std::vector<std::string> idOrder_;
  std::string key_;
  std::uint64_t seq_ = 0;

  // The expiry thread and the status feeds, each cancelled through its entry here.
  std::mutex tasksMu_;
  bool closed_ = false;
  std::uint64_t nextFeed_ = 0;
  std::map<std::uint64_t, CancelFunc> feeds_;
  CancelFunc stopExpiry_;
  TaskGroup tasks_;  // last: closed before the members its jobs use go
};

Result<std::unique_ptr<Host>> NewHost(HostDeps deps);

}  // namespace ruvo::svchost
