// The tag language of AmneziaWG's signature packets (I1..I5), as the AmneziaWG peers read
// it. A packet is the concatenation of its tags, each in angle brackets; inside a tag the
// name and its value are separated by white space (fields after the value are ignored),
// and text between tags is ignored:
//
//   <b HEX>      the bytes given in hex (an even number of digits, "0x" in front optional)
//   <r N>        N random bytes
//   <rc N>       N random ASCII letters
//   <rd N>       N random decimal digits
//   <t>          the current Unix time in seconds, 32 bits big-endian
//   <dz N>       N zero bytes (the size of a payload a signature packet does not carry)
//   <d>, <ds>    nothing (a payload, which a signature packet does not carry)
//
// N is a decimal number, 0 or more; a packet is at most kMaxIPacketSize bytes, the most
// one UDP datagram carries, and may be empty. Anything else — an unknown tag (<c> among
// them), an empty tag, a missing '>', a bad or odd hex value ("0X" is not a prefix), a
// missing or negative length — is a parse error naming the offending part.
//
//   auto t = IPacketTemplate::Parse("<b 0xc0ff><r 8><t>");
//   std::vector<std::uint8_t> pkt = t->Generate(unixSeconds);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ruvo::awg {

// The largest UDP payload over IPv4 (65535 less the IP and UDP headers).
inline constexpr size_t kMaxDatagramSize = 65507;
inline constexpr size_t kMaxIPacketSize = kMaxDatagramSize;

class IPacketTemplate {
 public:
  enum class Kind : std::uint8_t { Bytes, Random, RandomChars, RandomDigits, Timestamp, Zeros };
  struct Part {
    Kind kind;
    std::uint32_t len = 0;            // for the random kinds and Zeros
    std::vector<std::uint8_t> bytes;  // for Bytes
  };

  static Result<IPacketTemplate> Parse(std::string_view text);

  // The packet's size (fixed by the template).
  size_t Size() const { return size_; }
  const std::vector<Part>& Parts() const { return parts_; }
  std::vector<std::uint8_t> Generate(std::uint32_t unixSeconds) const;

 private:
  std::vector<Part> parts_;
  size_t size_ = 0;
};

}  // namespace ruvo::awg
