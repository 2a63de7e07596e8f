// The tag language of AmneziaWG's signature packets (I1..I5): a packet is the
// concatenation of tags, each in angle brackets, with white space allowed around tags and
// between a tag's name and its value:
//
//   <b 0xHEX>   the bytes given in hex (an even number of digits)
//   <r N>       N random bytes
//   <rc N>      N random ASCII letters
//   <rd N>      N random decimal digits
//   <t>         the current Unix time in seconds, 32 bits big-endian
//   <c>         a 32-bit big-endian counter of the signature packets sent
//
// N is 1..1000 and a packet is at most kMaxIPacketSize bytes. Anything else (unknown tag,
// missing bracket, odd hex, empty text) is a parse error naming the offending part.
//
//   auto t = IPacketTemplate::Parse("<b 0xc0ff><r 8><t>");
//   std::vector<std::uint8_t> pkt = t->Generate(counter, unixSeconds);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ruvo::awg {

inline constexpr size_t kMaxIPacketSize = 4096;
inline constexpr size_t kMaxIPacketTagLen = 1000;

class IPacketTemplate {
 public:
  enum class Kind : std::uint8_t { Bytes, Random, RandomChars, RandomDigits, Timestamp, Counter };
  struct Part {
    Kind kind;
    std::uint32_t len = 0;          // for the random kinds
    std::vector<std::uint8_t> bytes;  // for Bytes
  };

  static Result<IPacketTemplate> Parse(std::string_view text);

  // The packet's size (fixed by the template).
  size_t Size() const { return size_; }
  const std::vector<Part>& Parts() const { return parts_; }
  std::vector<std::uint8_t> Generate(std::uint32_t counter, std::uint32_t unixSeconds) const;

 private:
  std::vector<Part> parts_;
  size_t size_ = 0;
};

}  // namespace ruvo::awg
