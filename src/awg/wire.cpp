#include "awg/wire.h"

namespace ruvo::awg {

Status Obfuscation::Validate() const {
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b)
      if (TypeValue(static_cast<MsgType>(a + 1)) == TypeValue(static_cast<MsgType>(b + 1)))
        return Fail(Errorf("h{} и h{} совпадают", a + 1, b + 1));
  if (jc > 0 && jmin > jmax) return Fail(Errorf("jmin={} больше jmax={}", jmin, jmax));
  if (jc > 0 && jmax > kMaxDatagramSize) return Fail(Errorf("jmax={} больше {}", jmax, kMaxDatagramSize));
  // The padded handshake messages are datagrams too. Equal padded sizes are fine: the
  // type value tells an initiation from a response.
  if (s1 > kMaxDatagramSize - kInitiationSize)
    return Fail(Errorf("s1={}: s1+148 больше {}", s1, kMaxDatagramSize));
  if (s2 > kMaxDatagramSize - kResponseSize)
    return Fail(Errorf("s2={}: s2+92 больше {}", s2, kMaxDatagramSize));
  return Ok();
}

void WriteInitiation(const Obfuscation& o, const Initiation& m, std::uint8_t out[kInitiationSize]) {
  StoreLE32(out, o.TypeValue(MsgType::Initiation));
  StoreLE32(out + 4, m.sender);
  std::memcpy(out + 8, m.ephemeral.data(), 32);
  std::memcpy(out + 40, m.encStatic.data(), m.encStatic.size());
  std::memcpy(out + 88, m.encTimestamp.data(), m.encTimestamp.size());
  std::memcpy(out + 116, m.mac1.data(), kMacSize);
  std::memcpy(out + 132, m.mac2.data(), kMacSize);
}

void WriteResponse(const Obfuscation& o, const Response& m, std::uint8_t out[kResponseSize]) {
  StoreLE32(out, o.TypeValue(MsgType::Response));
  StoreLE32(out + 4, m.sender);
  StoreLE32(out + 8, m.receiver);
  std::memcpy(out + 12, m.ephemeral.data(), 32);
  std::memcpy(out + 44, m.encEmpty.data(), kTagSize);
  std::memcpy(out + 60, m.mac1.data(), kMacSize);
  std::memcpy(out + 76, m.mac2.data(), kMacSize);
}

void WriteCookieReply(const Obfuscation& o, const CookieReply& m, std::uint8_t out[kCookieReplySize]) {
  StoreLE32(out, o.TypeValue(MsgType::CookieReply));
  StoreLE32(out + 4, m.receiver);
  std::memcpy(out + 8, m.nonce.data(), kXNonceSize);
  std::memcpy(out + 32, m.encCookie.data(), m.encCookie.size());
}

void WriteTransportHeader(const Obfuscation& o, std::uint32_t receiver, std::uint64_t counter,
                          std::uint8_t out[kTransportHeaderSize]) {
  StoreLE32(out, o.TypeValue(MsgType::Transport));
  StoreLE32(out + 4, receiver);
  StoreLE64(out + 8, counter);
}

std::optional<Initiation> ParseInitiation(std::span<const std::uint8_t> msg) {
  if (msg.size() != kInitiationSize) return std::nullopt;
  Initiation m;
  const std::uint8_t* p = msg.data();
  m.sender = LoadLE32(p + 4);
  std::memcpy(m.ephemeral.data(), p + 8, 32);
  std::memcpy(m.encStatic.data(), p + 40, m.encStatic.size());
  std::memcpy(m.encTimestamp.data(), p + 88, m.encTimestamp.size());
  std::memcpy(m.mac1.data(), p + 116, kMacSize);
  std::memcpy(m.mac2.data(), p + 132, kMacSize);
  return m;
}

std::optional<Response> ParseResponse(std::span<const std::uint8_t> msg) {
  if (msg.size() != kResponseSize) return std::nullopt;
  Response m;
  const std::uint8_t* p = msg.data();
  m.sender = LoadLE32(p + 4);
  m.receiver = LoadLE32(p + 8);
  std::memcpy(m.ephemeral.data(), p + 12, 32);
  std::memcpy(m.encEmpty.data(), p + 44, kTagSize);
  std::memcpy(m.mac1.data(), p + 60, kMacSize);
  std::memcpy(m.mac2.data(), p + 76, kMacSize);
  return m;
}

std::optional<CookieReply> ParseCookieReply(std::span<const std::uint8_t> msg) {
  if (msg.size() != kCookieReplySize) return std::nullopt;
  CookieReply m;
  const std::uint8_t* p = msg.data();
  m.receiver = LoadLE32(p + 4);
  std::memcpy(m.nonce.data(), p + 8, kXNonceSize);
  std::memcpy(m.encCookie.data(), p + 32, m.encCookie.size());
  return m;
}

std::optional<TransportHeader> ParseTransportHeader(std::span<const std::uint8_t> msg) {
  if (msg.size() < kMinTransportSize) return std::nullopt;
  return TransportHeader{LoadLE32(msg.data() + 4), LoadLE64(msg.data() + 8)};
}

std::optional<Classified> Classify(const Obfuscation& o, std::span<const std::uint8_t> d) {
  const size_t n = d.size();
  if (n == o.s1 + kInitiationSize && LoadLE32(d.data() + o.s1) == o.TypeValue(MsgType::Initiation))
    return Classified{MsgType::Initiation, d.subspan(o.s1)};
  if (n == o.s2 + kResponseSize && LoadLE32(d.data() + o.s2) == o.TypeValue(MsgType::Response))
    return Classified{MsgType::Response, d.subspan(o.s2)};
  if (n < 4) return std::nullopt;
  const std::uint32_t t = LoadLE32(d.data());
  if (n == kCookieReplySize && t == o.TypeValue(MsgType::CookieReply)) return Classified{MsgType::CookieReply, d};
  if (n >= kMinTransportSize && t == o.TypeValue(MsgType::Transport)) return Classified{MsgType::Transport, d};
  return std::nullopt;
}

}  // namespace ruvo::awg
