// A running proxy core for one VLESS endpoint: the instance started from the chosen
// transport's configuration, the packet bridge that feeds it the tunnel's flows, and the
// outbound counters. Renew starts a fresh instance beside the old one and then swaps the
// bridge over to it; the totals carry on across the swap.
//
//   auto attempts = SelectTransport(ctx, creds, "", quic, apps, 10s, opts);
//   auto eng = Engine::Start(creds, "", quic, apps, port, attempts->chosen, mtu, opts);
//   (*eng)->Probe(5s); (*eng)->Renew(); (*eng)->Stats(); (*eng)->Close();
//
// Threads: the engine's methods may be called from any thread; its lock guards the
// instance and the counters, and probes run outside it against the instance they read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json_fields.h"
#include "core/queue.h"
#include "packetbridge/netstack.h"
#include "packetbridge/port.h"
#include "proxycore/instance.h"
#include "vless/credentials.h"
#include "vless/probe.h"

namespace ruvo::vless {

inline const Error ErrNoTransportPassed = Error::New("ни один транспорт не прошёл проверку");
inline const Error ErrCoreStopped = Error::New("ядро остановлено");
inline const Error ErrNoDispatcher = Error::New("в ядре нет диспетчера");

// One transport trial.
struct Attempt {
  std::string Type;
  bool OK = false;
  std::int64_t Ms = 0;  // the probe's round-trip time; 0 on failure
  std::string Error;
};
constexpr auto JsonFields(For<Attempt>) {
  return std::tuple{Key("type", &Attempt::Type), Key("ok", &Attempt::OK), Key("ms", &Attempt::Ms),
                    Key("error", &Attempt::Error, kOmitEmpty)};
}

// Tries the transports in order with the small probe, each under `perAttempt` (shortened
// to the context's remaining time; with a non-positive `perAttempt` the remaining time
// is used). The first that answers is chosen. When none does: ErrNoTransportPassed with
// every attempt in `attempts`.
struct SelectResult {
  std::vector<Attempt> attempts;
  std::optional<Transport> chosen;
  std::optional<Error> err;
};
SelectResult SelectTransport(const Context& ctx, const Credentials& c, const std::string& addrOverride,
                             bool quicBlocked, const std::vector<std::string>& directApps, Duration perAttempt,
                             const CoreOptions& o, Clock& clock = SystemClockRef());

class Engine {
 public:
  static Result<std::shared_ptr<Engine>> Start(const Credentials& c, const std::string& addrOverride,
                                               bool quicBlocked, const std::vector<std::string>& directApps,
                                               std::shared_ptr<packetbridge::PacketPort> port, const Transport& t,
                                               int mtu, const CoreOptions& o);
  ~Engine();

  // A fresh instance from the same configuration; new flows go to it, those of the old
  // one are reset, and the old one is closed. A failure leaves the old one running.
  Status Renew();
  std::string TransportType() const { return transport_.Type; }
  // The packet bridge's fatal device error, offered once.
  std::shared_ptr<BoundedQueue<ruvo::Error>> Failed() const { return stack_->Failed(); }
  Result<Duration> Probe(Duration timeout);
  Status ProbeLarge(Duration timeout);
  int StalledTCP(Duration threshold) { return stack_->StalledTCP(threshold); }
  struct Counts {
    std::int64_t up = 0, down = 0;
  };
  Counts Stats() const;
  const std::string& Configuration() const { return config_; }
  // Closes the bridge, then the instance. Idempotent.
  void Close();

 private:
  using Counter = std::shared_ptr<const std::atomic<std::int64_t>>;
  Engine() = default;
  std::shared_ptr<proxycore::Instance> current() const;

  CoreOptions opts_;
  Transport transport_;
  std::string config_;
  std::shared_ptr<packetbridge::NetStack> stack_;
  std::mutex renewMu_;  // one renewal at a time
  mutable std::mutex mu_;  // instance, counters, bases
  std::shared_ptr<proxycore::Instance> inst_;
  Counter up_, down_;
  std::int64_t upBase_ = 0, downBase_ = 0;
};

}  // namespace ruvo::vless
