#include "awg/ipacket.h"

#include <cctype>

#include "awg/crypto.h"
#include "core/text.h"

namespace ruvo::awg {
namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

Result<std::uint32_t> ParseLen(std::string_view tag, std::string_view v) {
  if (v.empty() || v.size() > 4) return Fail(Errorf("тег <{}>: нужна длина 1..{}", tag, kMaxIPacketTagLen));
  std::uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return Fail(Errorf("тег <{}>: длина {} не число", tag, Quote(v)));
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n < 1 || n > kMaxIPacketTagLen) return Fail(Errorf("тег <{}>: длина {} вне 1..{}", tag, n, kMaxIPacketTagLen));
  return n;
}

}  // namespace

Result<IPacketTemplate> IPacketTemplate::Parse(std::string_view text) {
  IPacketTemplate t;
  size_t i = 0;
  while (true) {
    while (i < text.size() && Space(text[i])) ++i;
    if (i == text.size()) break;
    if (text[i] != '<') return Fail(Errorf("сигнатурный пакет: ожидался тег в позиции {}", i));
    const size_t close = text.find('>', i);
    if (close == std::string_view::npos) return Fail(Errorf("сигнатурный пакет: тег в позиции {} не закрыт", i));
    std::string_view body = text.substr(i + 1, close - i - 1);
    i = close + 1;
    // name [space value]
    size_t a = 0;
    while (a < body.size() && Space(body[a])) ++a;
    size_t b = a;
    while (b < body.size() && !Space(body[b])) ++b;
    const std::string_view name = body.substr(a, b - a);
    while (b < body.size() && Space(body[b])) ++b;
    size_t e = body.size();
    while (e > b && Space(body[e - 1])) --e;
    const std::string_view value = body.substr(b, e - b);
    if (value.find_first_of(" \t\r\n") != std::string_view::npos)
      return Fail(Errorf("сигнатурный пакет: лишнее в теге <{}>", name));

    Part p{};
    if (name == "b") {
      if (value.size() < 2 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X'))
        return Fail(Errorf("тег <b>: нужны байты вида 0x…"));
      const std::string_view hex = value.substr(2);
      if (hex.empty() || hex.size() % 2 != 0) return Fail(Errorf("тег <b>: нечётное или пустое число цифр"));
      p.kind = Kind::Bytes;
      p.bytes.resize(hex.size() / 2);
      if (!HexDecode(hex, p.bytes)) return Fail(Errorf("тег <b>: {} не шестнадцатеричное", Quote(hex)));
      t.size_ += p.bytes.size();
    } else if (name == "r" || name == "rc" || name == "rd") {
      auto n = ParseLen(name, value);
      if (!n) return Fail(n.error());
      p.kind = name == "r" ? Kind::Random : name == "rc" ? Kind::RandomChars : Kind::RandomDigits;
      p.len = *n;
      t.size_ += *n;
    } else if (name == "t" || name == "c") {
      if (!value.empty()) return Fail(Errorf("тег <{}> не принимает значения", name));
      p.kind = name == "t" ? Kind::Timestamp : Kind::Counter;
      t.size_ += 4;
    } else {
      return Fail(Errorf("сигнатурный пакет: неизвестный тег <{}>", TruncateUTF8(name, 32)));
    }
    if (t.size_ > kMaxIPacketSize) return Fail(Errorf("сигнатурный пакет длиннее {} байт", kMaxIPacketSize));
    t.parts_.push_back(std::move(p));
  }
  if (t.parts_.empty()) return Fail(Errorf("сигнатурный пакет пуст"));
  return t;
}

std::vector<std::uint8_t> IPacketTemplate::Generate(std::uint32_t counter, std::uint32_t unixSeconds) const {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<std::uint8_t> out;
  out.reserve(size_);
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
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
        be32(unixSeconds);
        break;
      case Kind::Counter:
        be32(counter);
        break;
    }
  }
  return out;
}

}  // namespace ruvo::awg
