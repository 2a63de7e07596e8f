#include "awg/ipacket.h"

#include "awg/crypto.h"
#include "core/text.h"

namespace ruvo::awg {
namespace {

// White space as the peers split a tag into fields: ASCII space, \t \n \v \f \r, and the
// Unicode white space characters.
bool IsSpaceRune(std::uint32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The white-space separated fields of a tag's text.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::uint32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    const bool space = n != 0 && IsSpaceRune(r);
    if (n == 0) n = 1;  // a byte that is not UTF-8 belongs to a field
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// A length: decimal digits with an optional sign, as the peers read it; negative lengths
// and lengths no packet can hold are refused.
Result<std::uint32_t> ParseLen(std::string_view tag, std::string_view v) {
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(Errorf("тег <{}>: нужна длина", tag));
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(Errorf("тег <{}>: длина {} не число", tag, Quote(TruncateUTF8(v, 32))));
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > kMaxIPacketSize) return Fail(Errorf("тег <{}>: длина больше {}", tag, kMaxIPacketSize));
  }
  if (negative && n != 0) return Fail(Errorf("тег <{}>: отрицательная длина", tag));
  return static_cast<std::uint32_t>(n);
}

}  // namespace

Result<IPacketTemplate> IPacketTemplate::Parse(std::string_view text) {
  IPacketTemplate t;
  std::string_view rest = text;
  for (;;) {
    const size_t open = rest.find('<');
    if (open == std::string_view::npos) break;  // text outside tags is ignored
    const size_t close = rest.find('>', open);
    if (close == std::string_view::npos) return Fail(Errorf("сигнатурный пакет: тег не закрыт"));
    const auto fields = Fields(rest.substr(open + 1, close - open - 1));
    rest.remove_prefix(close + 1);
    if (fields.empty()) return Fail(Errorf("сигнатурный пакет: пустой тег"));
    const std::string_view name = fields[0];
    const std::string_view value = fields.size() > 1 ? fields[1] : std::string_view();

    Part p{};
    if (name == "b") {
      std::string_view hex = value;
      if (hex.starts_with("0x")) hex.remove_prefix(2);
      if (hex.empty() || hex.size() % 2 != 0) return Fail(Errorf("тег <b>: нечётное или пустое число цифр"));
      p.kind = Kind::Bytes;
      p.bytes.resize(hex.size() / 2);
      if (!HexDecode(hex, p.bytes)) return Fail(Errorf("тег <b>: {} не шестнадцатеричное", Quote(TruncateUTF8(hex, 32))));
      t.size_ += p.bytes.size();
    } else if (name == "r" || name == "rc" || name == "rd" || name == "dz") {
      auto n = ParseLen(name, value);
      if (!n) return Fail(n.error());
      p.kind = name == "r" ? Kind::Random : name == "rc" ? Kind::RandomChars : name == "rd" ? Kind::RandomDigits : Kind::Zeros;
      p.len = *n;
      t.size_ += *n;
    } else if (name == "t") {
      p.kind = Kind::Timestamp;  // a value is ignored
      t.size_ += 4;
    } else if (name == "d" || name == "ds") {
      continue;  // the payload of a signature packet is empty
    } else {
      return Fail(Errorf("сигнатурный пакет: неизвестный тег <{}>", TruncateUTF8(name, 32)));
    }
    if (t.size_ > kMaxIPacketSize) return Fail(Errorf("сигнатурный пакет длиннее {} байт", kMaxIPacketSize));
    t.parts_.push_back(std::move(p));
  }
  return t;
}

std::vector<std::uint8_t> IPacketTemplate::Generate(std::uint32_t unixSeconds) const {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<std::uint8_t> out;
  out.reserve(size_);
  for (const Part& p : parts_) {
    switch (p.kind) {
      case Kind::Bytes:
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        break;
      case Kind::Random: {
        const size_t at = out.size();
        out.resize(at + p.len);
        RandomBytes(std::span(out.data() + at, p.len));
        break;
      }
      case Kind::RandomChars:
        for (std::uint32_t k = 0; k < p.len; ++k) out.push_back(static_cast<std::uint8_t>(kLetters[RandomRange(0, 51)]));
        break;
      case Kind::RandomDigits:
        for (std::uint32_t k = 0; k < p.len; ++k) out.push_back(static_cast<std::uint8_t>('0' + RandomRange(0, 9)));
        break;
      case Kind::Timestamp:
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(unixSeconds >> s));
        break;
      case Kind::Zeros:
        out.insert(out.end(), p.len, 0);
        break;
    }
  }
  return out;
}

}  // namespace ruvo::awg
