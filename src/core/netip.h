// IP addresses and prefixes of either family, as plain values.
//
//   auto a = ParseAddr("10.8.1.18");            // Result<Addr>
//   auto p = ParsePrefix("10.8.1.18/24");        // keeps the address as written
//   p->Masked().String();                        // "10.8.1.0/24"
//   p->Contains(*a); p->Overlaps(*ParsePrefix("10.0.0.0/8"));
//
// An IPv4-mapped IPv6 address ("::ffff:1.2.3.4") stays an IPv6 address; Unmap gives the
// IPv4 address it carries.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ruvo {

class Addr {
 public:
  Addr() = default;  // invalid
  static Addr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static Addr V4(const std::array<std::uint8_t, 4>& b);
  static Addr V6(const std::array<std::uint8_t, 16>& b);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  int BitLen() const { return bits_; }  // 32, 128, or 0 when invalid
  // Bytes in network order: 4 for IPv4, 16 for IPv6.
  const std::uint8_t* Bytes() const { return b_.data(); }
  std::array<std::uint8_t, 4> As4() const { return {b_[0], b_[1], b_[2], b_[3]}; }
  const std::array<std::uint8_t, 16>& As16() const { return b_; }
  std::string String() const;  // "invalid IP" when invalid
  bool IsLoopback() const;
  bool IsUnspecified() const;
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it carries; any
  // other address unchanged.
  Addr Unmap() const;

  auto operator<=>(const Addr&) const = default;

 private:
  int bits_ = 0;
  std::array<std::uint8_t, 16> b_{};
};

class Prefix {
 public:
  Prefix() = default;  // invalid
  Prefix(Addr a, int bits);  // invalid when bits is outside 0..a.BitLen()

  bool IsValid() const { return valid_; }
  const Addr& addr() const { return addr_; }
  int Bits() const { return bits_; }
  Prefix Masked() const;
  bool Contains(const Addr& a) const;
  bool Overlaps(const Prefix& o) const;
  bool IsSingleIP() const { return valid_ && bits_ == addr_.BitLen(); }
  std::string String() const;  // "invalid Prefix" when invalid

  auto operator<=>(const Prefix&) const = default;

 private:
  Addr addr_;
  int bits_ = -1;
  bool valid_ = false;
};

Result<Addr> ParseAddr(std::string_view s);
Result<Prefix> ParsePrefix(std::string_view s);

}  // namespace ruvo
