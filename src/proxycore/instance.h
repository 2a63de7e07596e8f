// A running proxy core: started from its JSON configuration (config.h), it carries flows
// handed to its routing dispatcher over the outbound the rules pick, counts each
// outbound's traffic, and is stopped by Close (or by dropping it).
//
//   auto inst = Instance::Start(json, {.socketControl = BindToInterface(ifindex, mark)});
//   if (!inst) return Fail(Wrap(inst.error(), "ядро не приняло конфигурацию"));
//   Link link;                                         // the caller's two pipes
//   (*inst)->Dispatch({"93.184.216.34", 443, Network::Tcp}, link);
//   auto conn = (*inst)->DialTcp("example.org", 80);   // a blocking connection through it
//   (*inst)->CounterValue("outbound>>>proxy>>>traffic>>>uplink");
//
// Threads: a fixed pool of event-loop threads (InstanceOptions::loopThreads) and one
// resolver thread, all started by Start and joined by Close. Each flow lives on one loop
// thread; Dispatch, DialTcp, the counters and Close may be called from any thread.
// Several instances may run side by side (a renewal starts the new one first).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "proxycore/config.h"
#include "proxycore/pipe.h"
#include "proxycore/socket_stream.h"
#include "proxycore/stream.h"

namespace ruvo::proxycore {

// "ядро остановлено": flows still open when the instance closed, and dispatches after.
extern const Error ErrInstanceClosed;
// "время ожидания сервера истекло": no connection or handshake in time, or no VLESS
// response header in time after the first data was sent.
extern const Error ErrHandshakeTimeout;
// "соединение заблокировано": the flow was routed to a blackhole outbound.
extern const Error ErrBlocked;
// "соединение простаивало": nothing moved either way for InstanceOptions::idleTimeout.
extern const Error ErrIdle;

struct Destination {
  std::string host;  // a literal address or a name
  std::uint16_t port = 0;
  Network network = Network::Tcp;
};

// Where a flow comes from: the local application's address, for process rules.
struct FlowSource {
  std::optional<sockaddr_storage> local;
};

// What an engine factory is asked for (REALITY and fingerprinted TLS).
struct SecureRequest {
  StreamSettings::Security security;
  const TlsSettings* tls;          // for Security::Tls
  const RealitySettings* reality;  // for Security::Reality
  std::string serverName;          // the name to present
  std::string caFile;              // InstanceOptions::caFile: roots for a server's chain
};
using SecureEngineFactory = std::function<Result<std::unique_ptr<SecureEngine>>(const SecureRequest&)>;

struct InstanceOptions {
  unsigned loopThreads = 0;  // 0: one per core, at most 4
  // Called for every outgoing socket before it connects; a failure fails that flow.
  SocketControl socketControl;
  // Roots for plain TLS outbounds; empty: the system's.
  std::string caFile;
  // Limit for connecting and the TLS handshake of a proxied flow.
  Duration handshakeTimeout = 10s;
  // Limit for the VLESS response header, counted from the first data sent. A server
  // sends it with the destination's first bytes, so this also bounds how long a
  // destination may stay silent after the first request of a flow.
  Duration responseTimeout = 120s;
  // A flow with no data either way for this long is ended (0: never). Bounds a server
  // that stalls in the middle of a flow.
  Duration idleTimeout = 300s;
  // Secure channels OpenSSL does not provide: every "reality" stream and every "tls"
  // stream with a "fingerprint" take their engine from here. Start asks it once for each
  // such outbound, so that settings it refuses (an unknown fingerprint, a malformed
  // publicKey) refuse the configuration. Without it a configuration naming REALITY is
  // refused, and a fingerprint is not imitated (OpenSSL's own ClientHello goes out).
  SecureEngineFactory secureEngines;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Hands one flow to the core and returns at once. The core reads the caller's data
  // from link.up and writes the replies to link.down; link.down ends (cleanly or with
  // the flow's error) when the flow is over. On UDP flows each chunk is a datagram.
  virtual Status Dispatch(const Destination& dest, Link link, const FlowSource& source = {}) = 0;
};

class Instance : public Dispatcher, public std::enable_shared_from_this<Instance> {
 public:
  static Result<std::shared_ptr<Instance>> Start(std::string_view json, InstanceOptions options = {});
  ~Instance() override;

  Status Dispatch(const Destination& dest, Link link, const FlowSource& source = {}) override;
  // A TCP connection through the instance (routed like any flow) to host:port.
  Result<std::unique_ptr<Conn>> DialTcp(const std::string& host, std::uint16_t port);

  // A counter "outbound>>><tag>>>>traffic>>>uplink|downlink" (payload bytes), or null
  // when the configuration does not keep it.
  std::shared_ptr<const std::atomic<std::int64_t>> Counter(std::string_view name) const;
  std::int64_t CounterValue(std::string_view name) const;

  // Ends every flow with ErrInstanceClosed and joins the instance's threads. Idempotent;
  // must not be called from a flow's own callbacks.
  void Close();

  const Config& Configuration() const;

  struct State;

 private:
  explicit Instance(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace ruvo::proxycore
