// One destination that may be reached past the kill switch: an address range, narrowed
// where the program knows what it sends there to one transport protocol and, with it,
// one destination port.
//
//   Permit any(*ParsePrefix("198.51.100.0/24"));                      // every protocol
//   Permit node(*ParsePrefix("203.0.113.7/32"), Transport::UDP, 51820);
//   Permit kcp(*ParsePrefix("203.0.113.8/32"), Transport::UDP);       // every UDP port
//
// A bare prefix converts to a permit for every protocol and port, which is what the
// split-tunnel ranges and the always-reachable ranges are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/netip.h"

namespace ruvo::tunnel {

enum class Transport : std::uint8_t { Any = 0, TCP = 6, UDP = 17 };

struct Permit {
  Prefix To;
  Transport Proto = Transport::Any;
  // With a protocol: the destination port, 0 for every port. Without one it must be 0.
  std::uint16_t Port = 0;

  Permit() = default;
  Permit(Prefix to) : To(to) {}  // every protocol and port (an implicit conversion on purpose)
  Permit(Prefix to, Transport proto, std::uint16_t port = 0) : To(to), Proto(proto), Port(port) {}

  // A valid prefix, and a port only together with a protocol.
  bool IsValid() const { return To.IsValid() && (Port == 0 || Proto != Transport::Any); }
  // Whether everything this permit lets through is let through by `other` too.
  bool CoveredBy(const Permit& other) const;
  // "203.0.113.7/32", "udp 203.0.113.7/32", "udp 203.0.113.7/32 port 51820".
  std::string String() const;

  auto operator<=>(const Permit&) const = default;
};

// "tcp", "udp", "" for Any.
std::string TransportName(Transport t);

// The prefixes of the permits, in order, without repeats.
std::vector<Prefix> PermitPrefixes(const std::vector<Permit>& permits);

// Permits for every protocol and port to each prefix.
std::vector<Permit> PermitsFor(const std::vector<Prefix>& prefixes);

}  // namespace ruvo::tunnel
