// The AmneziaWG dialer and its session: configures our WireGuard/AmneziaWG device
// (src/awg_linux) over the TUN of the tunnel device the engine opened, waits for the
// first handshake and returns a session that reports byte counts, the handshake time
// and a path-broken signal.
//
//   proto::AwgDialer d;
//   d.PrivateKey = [&] { return signIn.DevicePrivateKey(); };   // raw 32 bytes
//   d.Log = logger;
//   auto s = d.Dial(ctx, endpoint, device);                      // engine::SessionPtr
//   (*s)->Stats(); (*s)->Close();
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "awg_linux/device.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/signal.h"
#include "core/task.h"
#include "engine/ports.h"
#include "manifest/manifest.h"

namespace ruvo::proto {

inline const Error ErrNoWireGuard = Error::New("proto: туннельное устройство не поддерживает WireGuard");
inline const Error ErrBadPrivateKey = Error::New("приватный ключ устройства повреждён");
inline const Error ErrBadPublicKey = Error::New("публичный ключ узла повреждён");
inline const Error ErrBadPresharedKey = Error::New("preshared-ключ повреждён");
inline const Error ErrBadPort = Error::New("недопустимый порт узла");
inline const Error ErrIPv6Only = Error::New("узел только IPv6");
inline const Error ErrSessionStopped = Error::New("сессия AmneziaWG остановлена");

inline constexpr Duration kDefaultHandshakeTimeout = std::chrono::seconds(12);
inline constexpr Duration kResolveLimit = std::chrono::seconds(4);
// The handshake wait reads the device's state at once, whenever the device reports a
// completed handshake, and at every tick of kHandshakePoll should a report be missed.
inline constexpr Duration kHandshakePoll = std::chrono::milliseconds(250);
inline constexpr Duration kCloseWait = std::chrono::milliseconds(1500);

// The host as an IPv4 address: a literal IPv4 (or IPv4-mapped IPv6) address as is, an
// IPv6 literal refused (ErrIPv6Only), a name looked up for IPv4 through the system
// resolver within kResolveLimit (first answer; "узел не разрешается: %w" on failure).
// The lookup runs in a task of `tasks`, which waits for it if it outlives the call.
Result<Addr> ResolveHost4(const Context& ctx, const std::string& host, TaskGroup& tasks);

// The configuration protocol's set text for one node (line order fixed), with the
// node's address already resolved.
Result<std::string> BuildIPC(std::span<const std::uint8_t> privateKey, const manifest::AwgCredentials& creds,
                             const Addr& host);

// The path-broken note: set from the device's error lines, cleared when traffic is seen.
class BrokenPath {
 public:
  // Sets the note when the line names a lost path and none is set yet; true when the
  // line matched.
  bool Offer(std::string_view line);
  std::optional<Error> Get() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::optional<Error> err_;
};

class AwgSession final : public engine::Session, public engine::PathAware {
 public:
  ~AwgSession() override;

  Signal Done() override { return done_; }
  std::optional<Error> Err() override;
  // After Close: tunnel::ErrClosed. Else the device's counters summed over its peers,
  // the last handshake and the session's start; a grown received count clears the
  // path-broken note.
  Result<tunnel::Stats> Stats() override;
  std::optional<Error> PathBroken() override { return broken_->Get(); }
  // Once: closes the device in the background, waits for it up to kCloseWait and ends the
  // session without an error (an earlier cause stays). Always Ok.
  Status Close() override;

 private:
  friend class AwgDialer;
  AwgSession(std::unique_ptr<awg::linuxdev::LinuxDevice> dev, std::shared_ptr<BrokenPath> broken, Signal handshake,
             Time since);
  // The device's configuration text, read in a task raced against ctx.
  Result<std::string> read(const Context& ctx);
  // Until the device has a completed handshake: nothing then, else ctx's error.
  std::optional<Error> awaitHandshake(const Context& ctx, Clock& ticks);
  void finish(std::optional<Error> err);
  void watch();

  std::unique_ptr<awg::linuxdev::LinuxDevice> dev_;
  std::shared_ptr<BrokenPath> broken_;
  Signal handshake_;  // closed by the device at its first completed handshake
  Time since_;
  Signal done_;
  std::atomic<std::int64_t> lastDown_{0};
  std::mutex mu_;  // err_, closed_, finished_
  std::optional<Error> err_;
  bool closed_ = false;
  bool finished_ = false;
  Signal::SubscriptionId watchId_ = 0;
  TaskGroup tasks_;  // reads, the device's close; last, so it is joined first
};

class AwgDialer : public engine::Dialer {
 public:
  AwgDialer();
  ~AwgDialer() override;

  // The device's X25519 private key, raw 32 bytes.
  std::function<Result<std::string>()> PrivateKey;
  // Log lines are written only when set.
  std::optional<Logger> Log;
  // The first handshake's limit; kDefaultHandshakeTimeout when zero or negative.
  Duration HandshakeTimeout{};
  // Tests: options handed to the device (timers).
  awg::linuxdev::LinuxDeviceOptions DeviceOptions;
  // The clock of the handshake wait's tick; the system clock when null.
  Clock* TickClock = nullptr;

  bool Supports(const std::string& protocol) override { return protocol == "amneziawg"; }
  Result<engine::SessionPtr> Dial(const Context& ctx, const manifest::RouteEndpoint& ep,
                                  engine::DevicePtr dev) override;

 private:
  Result<std::shared_ptr<AwgSession>> dial(const Context& ctx, const manifest::RouteEndpoint& ep,
                                           const engine::DevicePtr& dev);
  TaskGroup tasks_;  // host lookups that outlived their call
};

}  // namespace ruvo::proto
