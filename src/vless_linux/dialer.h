// The VLESS dialer: brings up a "vless-reality" endpoint on the open tunnel device. It
// reads the credentials, pins the core's sockets to the physical uplink, decides which
// applications go around the VPN, picks the first transport that answers a probe, starts
// the core with the packet bridge on the device, and returns a session that watches
// itself (vless/watch.h).
//
//   auto d = std::make_shared<vless::Dialer>();
//   d->Log = logger;
//   proto::Registry reg(awg, d, logger);          // "vless-reality" is now supported
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/signal.h"
#include "engine/ports.h"
#include "proto/registry.h"
#include "vless/engine.h"
#include "vless/probe.h"
#include "vless/watch.h"

namespace ruvo::vless {

inline const Error ErrNoTransportWorked = Error::New("vless: ни один транспорт не прошёл проверку");
inline const Error ErrNoUplinkForReturn = Error::New("vless: проба возврата — нет физического интерфейса для привязки");

inline constexpr Duration kDefaultPerAttempt = std::chrono::seconds(10);
inline constexpr Duration kDefaultWatchEvery = std::chrono::seconds(2);
inline constexpr Duration kReturnBudget = std::chrono::seconds(12);

class Session final : public engine::Session, public engine::PathAware, public engine::PathProber {
 public:
  ~Session() override;

  Signal Done() override { return done_; }
  std::optional<Error> Err() override;
  // tunnel::ErrClosed once finished; else the core's totals since the session began.
  Result<tunnel::Stats> Stats() override;
  std::optional<Error> PathBroken() override;
  bool PathProbed() override { return true; }
  std::string Transport() const { return core_->TransportType(); }
  // Ends the watch and closes the core. Always Ok.
  Status Close() override;

 private:
  friend class Dialer;
  class Core;
  Session(std::shared_ptr<Engine> core, Time since);
  void run(Duration every, std::optional<Logger> log);
  void finish(std::optional<Error> err);

  std::shared_ptr<Engine> core_;
  Time since_;
  Signal done_;
  Signal stop_;
  std::mutex mu_;  // err_, broken_, closed_
  std::optional<Error> err_;
  std::optional<Error> broken_;
  bool closed_ = false;
  std::mutex joinMu_;  // one joiner of watch_
  std::thread watch_;  // owned: joined by Close or the destructor
};

class Dialer : public proto::VlessDialer {
 public:
  // Log lines are written only when set.
  std::optional<Logger> Log;
  // Each transport probe's limit; kDefaultPerAttempt when not positive.
  Duration PerAttempt{};
  // The session watch's tick; kDefaultWatchEvery when not positive.
  Duration WatchEvery{};
  // The check endpoint and the core's roots.
  CoreOptions Options;
  // The direct applications' folders; DirectApps() when unset.
  std::function<std::vector<std::string>()> FindDirectApps;

  bool Supports(const std::string& protocol) const { return protocol == "vless-reality"; }
  Result<engine::SessionPtr> Dial(const Context& ctx, const manifest::RouteEndpoint& ep,
                                  engine::DevicePtr dev) override;
  Status ProbeReturn(const Context& ctx, const manifest::RouteEndpoint& ep, engine::DevicePtr dev) override;

 private:
  void info(const std::string& msg, std::vector<Attr> attrs = {});
  void warn(const std::string& msg, std::vector<Attr> attrs = {});
};

}  // namespace ruvo::vless
