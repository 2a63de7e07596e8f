// The window process's side of the privileged service. When the service owns the tunnel,
// the window's engine runs against a Backend, which is at once its tunnel opener, its
// dialer (with the list form the service needs) and its guard provider, and turns each
// of those roles into requests over the service pipe:
//
//   Open            nothing is sent; the service opens its own interface on connect
//   DialList        "connect:<request>", then "status" every 300 ms until the service's
//                   connect of that sequence number is up (or failed)
//   session watch   "status" every second on a thread the session owns and joins
//   device Close,   "stop"
//   guard Release
//
// The service's final states come back as the engine's own error values (Failure), so
// the engine reacts alike whether it drives a tunnel of its own or the service's.
//
//   auto b = Backend::Make(std::make_shared<LazySender>(dial));
//   b->Envelope = [&] { return routes.Current(); };
//   b->PrivateKey = [&] { return auth.DevicePrivateKey(); };
//   engine::Ports ports{.Opener = b, .Dialer = b, .Guard = b->Guard(), ...};
//
// The function fields are read whenever a request is built: set them before the backend
// is handed out. Any of them may be left empty; its member of the request then stays
// empty.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/netip.h"
#include "engine/ports.h"
#include "servicepipe/pipe.h"
#include "servicepipe/records.h"
#include "tunnel/tunnel.h"

namespace ruvo::svcbackend {

// The opener's Kind.
inline constexpr const char* kKind = "svc";
// Time limit of one request/reply exchange with the service.
inline constexpr std::chrono::seconds kSendLimit{5};
// How often a connect waits for the service's answer by asking "status".
inline constexpr std::chrono::milliseconds kWaitPoll{300};
// How often a running session asks "status", and how many failed polls in a row end it.
inline constexpr std::chrono::seconds kWatchPoll{1};
inline constexpr int kWatchFailures = 10;

class Backend;

// The window-side kill-switch guard. It only mirrors the service, which applies the kill
// switch itself from the connect request: Engage sends nothing, Release stops the
// service's tunnel once an Engage came before it. Marked KillSwitchOnly, so the engine
// engages it only when the user's kill switch is on and leaves sweeping bypass routes to
// the service.
class WindowGuard final : public tunnel::Guard, public engine::KillSwitchOnly, public engine::LiveTunnelGuard {
 public:
  explicit WindowGuard(Backend& b) : b_(b) {}

  Status Engage(int tunnelIfIndex, const std::vector<tunnel::Permit>& allowed) override;
  Status Release() override;
  // While engaged: the service reports its state as "connected".
  bool TunnelUp() override;

 private:
  Backend& b_;
  std::mutex mu_;
  bool engaged_ = false;  // guarded by mu_
};

class Backend final : public tunnel::Opener,
                      public engine::Dialer,
                      public engine::ListDialer,
                      public engine::SystemTunnelLive,
                      public std::enable_shared_from_this<Backend> {
  struct Key {};

 public:
  // Polls are timed by `clock` (tests pass a ManualClock); it must outlive the backend.
  static std::shared_ptr<Backend> Make(std::shared_ptr<servicepipe::Sender> client, Clock& clock = SystemClockRef());
  Backend(Key, std::shared_ptr<servicepipe::Sender> client, Clock& clock);

  // The pipe to the service.
  std::shared_ptr<servicepipe::Sender> Client;
  // For this component's warnings; the process logger when empty.
  std::optional<Logger> Log;
  // The window's current route envelope (null: none).
  std::function<engine::EnvelopePtr()> Envelope;
  // The device's private key; the bytes handed back are zeroed once copied.
  std::function<Result<std::string>()> PrivateKey;
  std::function<std::string()> DeviceID;
  // The signed-in account.
  std::function<std::string()> Account;
  // Whether local networks stay reachable under the kill switch.
  std::function<bool()> AllowLan;
  // The API doors that must bypass the tunnel.
  std::function<std::vector<Prefix>()> Doors;
  // The TCP ports the API is dialled on at those doors.
  std::function<std::vector<int>()> DoorPorts;
  // How long the service may hold the internet closed while it reconnects.
  std::function<Duration()> HoldCap;
  // The signing keyset's current blob (keyset::CurrentBlob in the application).
  std::function<std::string()> KeysetBlob;
  // The protocols the service can dial; "amneziawg" and "vless-reality" when empty.
  std::function<bool(const std::string&)> Protocols;

  // --- opener
  std::string Kind() const override { return kKind; }
  // A new window-side device at once; the configuration is not looked at and nothing is
  // sent.
  Result<std::shared_ptr<tunnel::Device>> Open(const Context& ctx, const tunnel::Config& cfg) override;

  // --- dialer
  bool Supports(const std::string& protocol) override;
  // DialList with the one endpoint, its key as the only id and the kill switch off.
  Result<engine::SessionPtr> Dial(const Context& ctx, const manifest::RouteEndpoint& ep,
                                  engine::DevicePtr dev) override;
  // Hands the route and the candidates to the service, waits until the service's connect
  // is up, and returns a session watched on a thread of its own with the position in
  // `ids` of the endpoint the service brought up.
  Result<Up> DialList(const Context& ctx, const std::vector<manifest::RouteEndpoint>& endpoints,
                      const std::vector<std::string>& ids, engine::DevicePtr dev, bool killSwitch) override;

  // --- guard provider: the one WindowGuard of this backend, made on first use. It
  // keeps the backend alive.
  std::shared_ptr<WindowGuard> Guard();

  // --- for the application
  // The service holds a live tunnel for this window's account (any account when the
  // Account function is missing or the service names none).
  bool LiveTunnel() override;
  // The service holds a live tunnel, whatever its account.
  bool AnyLiveTunnel();
  // Stops a live tunnel of the service (one a previous run left); true when it stopped
  // one. A refused or failed stop is logged and gives false.
  bool StopOrphan(const Context& ctx);

  // --- the pipe requests every window-side object uses
  // One exchange under kSendLimit taken from ctx; a pipe failure reads "служба не
  // отвечает: …".
  Result<std::string> send(const Context& ctx, std::string_view command);
  // "status", decoded.
  Result<servicepipe::ServiceStatus> status(const Context& ctx);
  // "stop" with a background context; a refusal carries the service's reason.
  Status stop();
  // Polls "status" until the service's connect `seq` is up or has failed. When ctx ends
  // first under the kill switch and the service shows a closed internet: ErrAllSilent.
  Result<servicepipe::ServiceStatus> wait(const Context& ctx, std::uint64_t seq, bool killSwitch);

  Clock& clock() { return clock_; }
  Logger log() const;

 private:
  Clock& clock_;
  std::once_flag guardOnce_;
  std::unique_ptr<WindowGuard> guard_;
};

// The engine's error for a final state of the service: ErrProtectionLost for protection
// lost, whatever the kill switch; under the kill switch ErrAllSilent when the internet is
// closed and ErrAllSilentRetry when the methods failed; otherwise an error with the
// snapshot's message ("способы маршрута не отвечают" when it has none). The sentinels
// are returned as themselves, so that the engine matches them by identity.
Error Failure(bool killSwitch, const servicepipe::ServiceStatus& st);

}  // namespace ruvo::svcbackend
