// Reachability probes through the tunnel, the engine's DataProbe and Probe ports.
//
// The data probe fetches the fixed 16 KiB body that an AmneziaWG node serves inside its
// tunnel network; the node probe sends one DNS query to the node's own resolver. Both
// run under the context's deadline (5 s when it has none), return as soon as the context
// is cancelled (with the context's error), and report every failure as a value.
//
//   engine::Ports ports{..., .Probe = probe::ProbeThroughTunnel, .DataProbe = probe::ProbeData};
//   auto [ctx, cancel] = WithTimeout(Background(), 5s);
//   Status st = probe::ProbeData(ctx, "http://10.64.0.1/probe");   // engine::ErrNoProbe, ...
//
// Both go where the routing table sends them: the addresses lie inside the tunnel's
// network, so the tunnel carries them.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/netip.h"

namespace ruvo::probe {

// The probe body the node serves.
inline constexpr std::int64_t kProbeBodySize = 16384;
// The limit of a probe whose context has no deadline.
inline constexpr Duration kDefaultLimit = std::chrono::seconds(5);

// "узел ответил не на наш запрос": a datagram that is not the answer to our query.
extern const Error ErrNotOurReply;
// "узел не ответил за отведённое время".
extern const Error ErrNoAnswer;

// A GET of the probe URL over plain HTTP, without keep-alive, decompression or
// redirects. Ok for status 200 with exactly 16384 bytes. A time-out gives
// engine::ErrProbeSilent (wrapped with the cause); a body shorter than the contract, or
// one cut by a read error, gives an error that is both engine::ErrNoProbe and
// engine::ErrProbeCut; anything else (refused, another status, a longer body)
// engine::ErrNoProbe.
Status ProbeData(const Context& ctx, const std::string& url);

// The node probe: ProbeDNS on port 53 of the address; an address that does not parse
// counts as success.
Status ProbeThroughTunnel(const Context& ctx, const std::string& addr);

// Sends an A query with identifier 0x42B1 to the address and waits for a reply with that
// identifier and the response bit, resending every 1.5 s. At the deadline it returns
// the last error met (ErrNotOurReply for a foreign reply) or ErrNoAnswer.
Status ProbeDNS(const Context& ctx, const Addr& addr, std::uint16_t port);

}  // namespace ruvo::probe
