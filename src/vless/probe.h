// Probes through a proxy-core instance to the connectivity-check endpoint: every
// connection is the core's own dial (Instance::DialTcp), never a direct one.
//
//   auto rtt = Probe(ctx, *inst, opts.check);      // GET /generate_204 on port 80 → 204
//   auto st = ProbeLarge(ctx, *inst, opts.check);  // a 1100-byte POST, then a TLS handshake on 443
//
// ProbeTransport starts a temporary instance for one transport and runs the small probe
// through it; ProbeReturn tries the transports in order with both probes under one budget.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "proxycore/instance.h"
#include "vless/credentials.h"

namespace ruvo::vless {

inline const Error ErrProbeUnexpected = Error::New("probe: неожиданный ответ");
inline const Error ErrProbeNoAnswer = Error::New("probe: нет ответа за отведённое время");
inline const Error ErrProbeUpUnexpected = Error::New("probe up: неожиданный ответ");
inline const Error ErrNoTransports = Error::New("нет транспортов");

inline constexpr std::string_view kProbeUserAgent = "ruvo-probe";
inline constexpr std::size_t kLargeProbeBytes = 1100;

// The connectivity-check endpoint: answers GET and POST /generate_204 with 204 on
// httpPort and serves TLS 1.2 or later with a certificate for `host` on tlsPort.
struct CheckEndpoint {
  std::string host;
  std::uint16_t httpPort = 80;
  std::uint16_t tlsPort = 443;
  std::string caFile;  // roots for the TLS probe; empty: the system's
};
// The deployment's connectivityCheckHost on ports 80 and 443.
CheckEndpoint DeploymentCheck();

// What every instance of this component is started with besides its configuration.
struct CoreOptions {
  CheckEndpoint check = DeploymentCheck();
  std::string caFile;        // roots for "ws-tls" servers; empty: the system's
  unsigned loopThreads = 0;  // 0: the core's default
};
// The core's options: the uplink controller, the hand-written TLS client as its secure
// engines, the roots.
proxycore::InstanceOptions InstanceOptionsFor(const CoreOptions& o);

Result<Duration> Probe(const Context& ctx, proxycore::Instance& inst, const CheckEndpoint& check);
Status ProbeLarge(const Context& ctx, proxycore::Instance& inst, const CheckEndpoint& check);

Result<Duration> ProbeTransport(const Context& ctx, const Credentials& c, const std::string& addrOverride,
                                bool quicBlocked, const std::vector<std::string>& directApps, const Transport& t,
                                Duration timeout, const CoreOptions& o);
Status ProbeReturn(const Context& ctx, const Credentials& c, const std::string& addrOverride, bool quicBlocked,
                   const std::vector<std::string>& directApps, Duration budget, const CoreOptions& o);

}  // namespace ruvo::vless
