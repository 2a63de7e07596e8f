// UDP datagram masks under the mKCP transport ("finalmask" → "udp" in the configuration).
//
// "salamander" (Hysteria 2's obfuscation): each datagram goes out as an 8-byte random
// salt followed by the payload XORed with BLAKE2b-256(password ‖ salt), the 32-byte key
// repeating. It hides the protocol's fixed fields and needs no state; it authenticates
// nothing, so a wrong password shows up only as datagrams the layer above cannot read.
//
// "mkcp-legacy": v2ray's original mKCP packet obfuscation (also its default when no mask
// is configured): an FNV-1a checksum and a length before the payload, the whole datagram
// then XORed forward with itself four bytes behind. It does check what it unwraps.
//
//   auto m = NewSalamander("pw");
//   std::vector<std::uint8_t> wire, back;
//   m->Wrap(payload, wire);                 // salt + masked payload
//   if (!m->Unwrap(wire, back)) { /* too short (or, for the legacy one, a bad checksum) */ }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ruvo::proxycore {

class PacketMask {
 public:
  virtual ~PacketMask() = default;
  // `out` is replaced by the wrapped datagram.
  virtual void Wrap(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) const = 0;
  // False when `in` cannot be a wrapped datagram; `out` is then unspecified.
  virtual bool Unwrap(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) const = 0;
  // Bytes a wrapped datagram has beyond its payload.
  virtual std::size_t Overhead() const = 0;
};

inline constexpr std::size_t kSalamanderSaltLen = 8;

std::unique_ptr<PacketMask> NewSalamander(std::string password);
std::unique_ptr<PacketMask> NewLegacyKcpMask();

// The salamander key for one salt: BLAKE2b-256 (unkeyed, 32-byte digest) of password ‖ salt.
void SalamanderKey(const std::string& password, std::span<const std::uint8_t, kSalamanderSaltLen> salt,
                   std::uint8_t key[32]);

}  // namespace ruvo::proxycore
