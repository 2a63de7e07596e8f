// Message formats of WireGuard and their AmneziaWG disguise.
//
// The four messages (all integers little-endian):
//   initiation   type(4) sender(4) ephemeral(32) static(32+16) timestamp(12+16) mac1(16) mac2(16) = 148
//   response     type(4) sender(4) receiver(4) ephemeral(32) empty(0+16) mac1(16) mac2(16)       = 92
//   cookie reply type(4) receiver(4) nonce(24) cookie(16+16)                                     = 64
//   transport    type(4) receiver(4) counter(8) packet(n+16), n a multiple of 16                 >= 32
// In plain WireGuard the type field is 1..4 (one byte and three zero bytes). AmneziaWG
// replaces these four values with H1..H4 and puts S1 (S2) random bytes in front of an
// initiation (a response); a receiver tells the messages apart by size and type value
// together (an initiation and a response may have the same padded size) and drops
// everything else (junk and signature packets). With every parameter zero the bytes
// are those of WireGuard.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "awg/crypto.h"
#include "awg/ipacket.h"
#include "core/error.h"

namespace ruvo::awg {

enum class MsgType : std::uint8_t { Initiation = 1, Response = 2, CookieReply = 3, Transport = 4 };

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kMinTransportSize = kTransportHeaderSize + kTagSize;
// Offsets of the MACs in the two handshake messages.
inline constexpr size_t kInitiationMac1 = 116;
inline constexpr size_t kResponseMac1 = 60;

inline std::uint32_t LoadLE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t LoadLE64(const std::uint8_t* p) { return LoadLE32(p) | std::uint64_t(LoadLE32(p + 4)) << 32; }
inline void StoreLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void StoreLE64(std::uint8_t* p, std::uint64_t v) {
  StoreLE32(p, static_cast<std::uint32_t>(v));
  StoreLE32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

struct Initiation {
  std::uint32_t sender = 0;
  Key ephemeral{};
  std::array<std::uint8_t, 32 + kTagSize> encStatic{};
  std::array<std::uint8_t, 12 + kTagSize> encTimestamp{};
  Mac mac1{}, mac2{};
};

struct Response {
  std::uint32_t sender = 0, receiver = 0;
  Key ephemeral{};
  std::array<std::uint8_t, kTagSize> encEmpty{};
  Mac mac1{}, mac2{};
};

struct CookieReply {
  std::uint32_t receiver = 0;
  std::array<std::uint8_t, kXNonceSize> nonce{};
  std::array<std::uint8_t, kMacSize + kTagSize> encCookie{};
};

// The obfuscation parameters of a device. Zero values leave WireGuard unchanged.
struct Obfuscation {
  std::uint32_t jc = 0, jmin = 0, jmax = 0;
  std::uint32_t s1 = 0, s2 = 0;
  std::array<std::uint32_t, 4> h{};  // 0: the plain type value
  std::array<std::string, 5> i;       // signature packets as written (tag language)
  std::array<std::optional<IPacketTemplate>, 5> iparsed;

  // The type value on the wire for a message.
  std::uint32_t TypeValue(MsgType t) const {
    const std::uint32_t v = h[static_cast<int>(t) - 1];
    return v ? v : static_cast<std::uint32_t>(t);
  }
  bool operator==(const Obfuscation& o) const {
    return jc == o.jc && jmin == o.jmin && jmax == o.jmax && s1 == o.s1 && s2 == o.s2 && h == o.h && i == o.i;
  }
  // Checks the values belong together: H1..H4 distinct, jmin <= jmax when jc > 0, and
  // junk packets and padded handshake messages that fit a datagram (kMaxDatagramSize).
  // Nothing else is limited: the peers take any count and size that can be sent.
  Status Validate() const;
};

// Serialisation into exactly-sized buffers; the type written is the obfuscated one.
void WriteInitiation(const Obfuscation& o, const Initiation& m, std::uint8_t out[kInitiationSize]);
void WriteResponse(const Obfuscation& o, const Response& m, std::uint8_t out[kResponseSize]);
void WriteCookieReply(const Obfuscation& o, const CookieReply& m, std::uint8_t out[kCookieReplySize]);
void WriteTransportHeader(const Obfuscation& o, std::uint32_t receiver, std::uint64_t counter,
                          std::uint8_t out[kTransportHeaderSize]);

// Parsing of a message already classified (the span is the message without padding).
std::optional<Initiation> ParseInitiation(std::span<const std::uint8_t> msg);
std::optional<Response> ParseResponse(std::span<const std::uint8_t> msg);
std::optional<CookieReply> ParseCookieReply(std::span<const std::uint8_t> msg);

struct TransportHeader {
  std::uint32_t receiver = 0;
  std::uint64_t counter = 0;
};
std::optional<TransportHeader> ParseTransportHeader(std::span<const std::uint8_t> msg);

// What a received datagram is: the message type and the message without the padding in
// front of it; nullopt for anything else (dropped).
struct Classified {
  MsgType type;
  std::span<const std::uint8_t> msg;
};
std::optional<Classified> Classify(const Obfuscation& o, std::span<const std::uint8_t> datagram);

// Length of the padded plaintext of a transport message carrying `n` bytes of packet
// (n rounded up to 16, not beyond mtu unless n itself is).
inline size_t PaddedSize(size_t n, size_t mtu) {
  size_t p = (n + 15) & ~size_t(15);
  if (p > mtu) p = n > mtu ? n : mtu;
  return p;
}

}  // namespace ruvo::awg
