// Reachability probes through the tunnel, the engine's DataProbe and Probe ports.
//
// The data probe fetches the fixed 16 KiB body that an AmneziaWG node serves inside its
// tunnel network; the node probe sends one DNS query to the node's own resolver. The data
// probe runs under the context's deadline (5 s when it has none), the DNS probe for 5 s at
// most; both return as soon as the context is cancelled (with the context's error), and
// report every failure as a value.
//
//   engine::Ports ports{..., .Probe = probe::ProbeThroughTunnel, .DataProbe = probe::ProbeData};
//   auto [ctx, cancel] = WithTimeout(Background(), 5s);
//   Status st = probe::ProbeData(ctx, "http://10.64.0.1/probe");   // engine::ErrNoProbe, ...
//
// Both go where the routing table sends them: the addresses lie inside the tunnel's
// network, so the tunnel carries them.
//
// Where a firewall guard passes only the program's marked sockets, the probes' sockets
// carry the mark too: the ...With forms take a socket preparation that runs on every
// socket before it connects, and a failed preparation is that probe's error.
//
//   auto mark = MarkSockets(killswitch::kSocketMark);   // core/socket_mark.h
//   ports.Probe = [mark](const Context& c, const std::string& a) { return probe::ProbeThroughTunnelWith(c, a, mark); };
//   ports.DataProbe = [mark](const Context& c, const std::string& u) { return probe::ProbeDataWith(c, u, mark); };
#pragma once

#include <cstdint>
#include <functional>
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

// Prepares a socket the probe has just opened, before it connects or sends.
using SocketPrep = std::function<Status(int fd)>;

// A GET of the probe URL over plain HTTP, without keep-alive, decompression or
// redirects. Ok for status 200 with exactly 16384 bytes. A time-out gives
// engine::ErrProbeSilent (wrapped with the cause); a body shorter than the contract, or
// one cut by a read error, gives an error that is both engine::ErrNoProbe and
// engine::ErrProbeCut; anything else (refused, another status, a longer body)
// engine::ErrNoProbe.
Status ProbeData(const Context& ctx, const std::string& url);
// As ProbeData, with every socket passed through `prep` before it connects; a failed
// preparation is returned as the probe's error (it is not engine::ErrNoProbe).
Status ProbeDataWith(const Context& ctx, const std::string& url, const SocketPrep& prep);

// The node probe: ProbeDNS on port 53 of the address; an address that does not parse
// counts as success.
Status ProbeThroughTunnel(const Context& ctx, const std::string& addr);
Status ProbeThroughTunnelWith(const Context& ctx, const std::string& addr, const SocketPrep& prep);

// Sends an A query with identifier 0x42B1 to the address and waits for a reply with that
// identifier and the response bit, resending every 1.5 s. Its deadline is 5 s from now,
// or the context's deadline when that comes first; at the deadline it returns the last
// error met (ErrNotOurReply for a foreign reply) or ErrNoAnswer. The socket goes
// through `prep`, when given, before it is connected; a failure there is returned as is.
Status ProbeDNS(const Context& ctx, const Addr& addr, std::uint16_t port, const SocketPrep& prep = {});

}  // namespace ruvo::probe
