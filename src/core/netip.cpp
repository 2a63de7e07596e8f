#include "core/netip.h"

#include <arpa/inet.h>

#include "core/text.h"

namespace ruvo {

Addr Addr::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return V4({a, b, c, d}); }

Addr Addr::V4(const std::array<std::uint8_t, 4>& b) {
  Addr r;
  r.bits_ = 32;
  for (int i = 0; i < 4; ++i) r.b_[i] = b[i];
  return r;
}

Addr Addr::V6(const std::array<std::uint8_t, 16>& b) {
  Addr r;
  r.bits_ = 128;
  r.b_ = b;
  return r;
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) return inet_ntop(AF_INET, b_.data(), buf, sizeof buf) ? buf : "invalid IP";
  if (Is6()) return inet_ntop(AF_INET6, b_.data(), buf, sizeof buf) ? buf : "invalid IP";
  return "invalid IP";
}

bool Addr::IsLoopback() const {
  if (Is4()) return b_[0] == 127;
  if (Is6()) {
    for (int i = 0; i < 15; ++i)
      if (b_[i]) return false;
    return b_[15] == 1;
  }
  return false;
}

bool Addr::IsUnspecified() const {
  if (!IsValid()) return false;
  for (int i = 0; i < bits_ / 8; ++i)
    if (b_[i]) return false;
  return true;
}

Addr Addr::Unmap() const {
  if (!Is6()) return *this;
  for (int i = 0; i < 10; i++)
    if (b_[i] != 0) return *this;
  if (b_[10] != 0xFF || b_[11] != 0xFF) return *this;
  return V4(b_[12], b_[13], b_[14], b_[15]);
}

Prefix::Prefix(Addr a, int bits) : addr_(a), bits_(bits), valid_(a.IsValid() && bits >= 0 && bits <= a.BitLen()) {
  if (!valid_) {
    addr_ = Addr();
    bits_ = -1;
  }
}

Prefix Prefix::Masked() const {
  if (!valid_) return *this;
  std::array<std::uint8_t, 16> b = addr_.As16();
  int n = addr_.BitLen() / 8;
  for (int i = 0; i < n; ++i) {
    int keep = bits_ - i * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<std::uint8_t>(b[i] & (0xFF << (8 - keep)));
  }
  Addr m = addr_.Is4() ? Addr::V4({b[0], b[1], b[2], b[3]}) : Addr::V6(b);
  return Prefix(m, bits_);
}

bool Prefix::Contains(const Addr& a) const {
  if (!valid_ || a.BitLen() != addr_.BitLen()) return false;
  return Prefix(a, bits_).Masked().addr() == Masked().addr();
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!valid_ || !o.valid_ || addr_.BitLen() != o.addr_.BitLen()) return false;
  int bits = bits_ < o.bits_ ? bits_ : o.bits_;
  return Prefix(addr_, bits).Masked() == Prefix(o.addr_, bits).Masked();
}

std::string Prefix::String() const {
  if (!valid_) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<Addr> ParseAddr(std::string_view s) {
  std::string str(s);
  if (str.find(':') == std::string::npos) {
    std::array<std::uint8_t, 4> b;
    // inet_pton accepts only the strict dotted-quad form: no leading zeros quirks.
    if (inet_pton(AF_INET, str.c_str(), b.data()) == 1) {
      // Reject octets with leading zeros ("010.0.0.1"), as the IP parser of record does.
      size_t start = 0;
      for (size_t i = 0; i <= str.size(); ++i)
        if (i == str.size() || str[i] == '.') {
          if (i - start > 1 && str[start] == '0') return Fail(Errorf("ParseAddr({}): IPv4 field has octet with leading zero", Quote(s)));
          start = i + 1;
        }
      return Addr::V4(b);
    }
  } else if (str.find('%') == std::string::npos) {
    std::array<std::uint8_t, 16> b;
    if (inet_pton(AF_INET6, str.c_str(), b.data()) == 1) return Addr::V6(b);
  }
  return Fail(Errorf("ParseAddr({}): unable to parse IP", Quote(s)));
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return Fail(Errorf("netip.ParsePrefix({}): no '/'", Quote(s)));
  auto a = ParseAddr(s.substr(0, slash));
  if (!a) return Fail(Errorf("netip.ParsePrefix({}): bad address", Quote(s)));
  std::string_view bs = s.substr(slash + 1);
  if (bs.empty() || bs.size() > 3 || (bs.size() > 1 && bs[0] == '0'))
    return Fail(Errorf("netip.ParsePrefix({}): bad bits", Quote(s)));
  int bits = 0;
  for (char c : bs) {
    if (c < '0' || c > '9') return Fail(Errorf("netip.ParsePrefix({}): bad bits", Quote(s)));
    bits = bits * 10 + (c - '0');
  }
  if (bits > a->BitLen()) return Fail(Errorf("netip.ParsePrefix({}): prefix length out of range", Quote(s)));
  return Prefix(*a, bits);
}

}  // namespace ruvo
