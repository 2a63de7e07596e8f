// The UDP datagrams the bridge writes back to the tunnel itself: a reply to a local
// application, built whole as an IPv4 or IPv6 packet with its checksums.
//
//   auto pkt = BuildUdpPacket({server, 53}, {app, 40000}, payload);   // empty: families differ
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/netip.h"

namespace ruvo::packetbridge {

struct Endpoint {
  Addr addr;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// An IPv4 packet (TTL 64, protocol 17, header checksum) or an IPv6 packet (hop limit 64,
// next header 17) holding one UDP datagram from `from` to `to`, the UDP checksum taken
// over the family's pseudo-header. Empty when the two addresses are not of one family or
// the datagram does not fit in one packet.
std::vector<std::uint8_t> BuildUdpPacket(const Endpoint& from, const Endpoint& to,
                                         std::span<const std::uint8_t> payload);

// The Internet checksum (RFC 1071) of `data`, folded, not inverted, starting from `sum`.
std::uint32_t ChecksumAdd(std::uint32_t sum, std::span<const std::uint8_t> data);
std::uint16_t ChecksumFold(std::uint32_t sum);

}  // namespace ruvo::packetbridge
