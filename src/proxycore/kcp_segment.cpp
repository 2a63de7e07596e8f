/*
 * Reads and writes the mKCP segment encoding. ParseDatagram walks a datagram segment by segment: a
 * 4-byte common header, then a body whose length the command fixes, except for the data payload
 * and ack list. It returns segments whose payloads point into the input. EncodedSize gives the
 * exact byte count that AppendSegment writes, which Packer needs to split datagrams.
 */
#include "proxycore/kcp_segment.h"

namespace ruvo::proxycore::kcp {

const Error ErrKcp = Error::New("mKCP");

namespace {

// Big-endian; the caller guarantees four readable bytes.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put16(std::vector<std::uint8_t>& o, std::uint16_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 24));
  o.push_back(static_cast<std::uint8_t>(v >> 16));
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}

Error bad(std::string_view what) { return WrapMsg(ErrKcp, fmt::format("mKCP: {}", what)); }

}  // namespace

Result<std::vector<Segment>> ParseDatagram(std::span<const std::uint8_t> d) {
  std::vector<Segment> out;
  // An empty datagram is refused outright; the loop below also refuses trailing bytes fewer than a
  // header.
  if (d.empty()) return Fail(bad("пустая датаграмма"));
  while (!d.empty()) {
    if (d.size() < 4) return Fail(bad("обрезанный сегмент"));
    Segment s;
    s.conv = static_cast<std::uint16_t>((d[0] << 8) | d[1]);
    // Refused before the cast, so cmd always holds one of the four enumerators.
    if (d[2] > 3) return Fail(bad(fmt::format("неизвестная команда {}", d[2])));
    s.cmd = static_cast<Command>(d[2]);
    s.option = d[3];
    if (!out.empty() && s.conv != out.front().conv) return Fail(bad("сегменты разных соединений в одной датаграмме"));
    const std::uint8_t* p = d.data() + 4;
    std::size_t left = d.size() - 4;
    std::size_t used = 0;
    switch (s.cmd) {
      case Command::Data: {
        // 4 common bytes plus 14 make kDataOverhead's 18.
        if (left < 14) return Fail(bad("обрезанный сегмент данных"));
        s.timestamp = be32(p);
        s.number = be32(p + 4);
        s.sendingNext = be32(p + 8);
        const std::size_t len = (std::size_t{p[12]} << 8) | p[13];
        // left is at least 14 here, so the subtraction cannot wrap. Example: left 20 allows a
        // length up to 6.
        if (left - 14 < len) return Fail(bad("длина данных больше датаграммы"));
        s.payload = std::span<const std::uint8_t>(p + 14, len);
        used = 14 + len;
        break;
      }
      case Command::Ack: {
        // 4 plus 13 make kAckOverhead's 17.
        if (left < 13) return Fail(bad("обрезанное подтверждение"));
        s.receivingWindow = be32(p);
        s.receivingNext = be32(p + 4);
        s.timestamp = be32(p + 8);
        const std::size_t count = p[12];
        if (left - 13 < count * 4) return Fail(bad("обрезанный список подтверждений"));
        s.acks.reserve(count);
        for (std::size_t i = 0; i < count; ++i) s.acks.push_back(be32(p + 13 + 4 * i));
        used = 13 + count * 4;
        break;
      }
      case Command::Terminate:
      case Command::Ping:
        // 4 plus 12 make kCmdSize's 16.
        if (left < 12) return Fail(bad("обрезанный служебный сегмент"));
        s.sendingNext = be32(p);
        s.receivingNext = be32(p + 4);
        s.peerRto = be32(p + 8);
        used = 12;
        break;
    }
    out.push_back(std::move(s));
    // Moves past the whole segment, header included.
    d = d.subspan(4 + used);
  }
  return out;
}

std::size_t EncodedSize(const Segment& s) {
  switch (s.cmd) {
    case Command::Data: return kDataOverhead + s.payload.size();
    case Command::Ack: return kAckOverhead + 4 * s.acks.size();
    default: return kCmdSize;
  }
}

void AppendSegment(const Segment& s, std::vector<std::uint8_t>& o) {
  put16(o, s.conv);
  o.push_back(static_cast<std::uint8_t>(s.cmd));
  o.push_back(s.option);
  switch (s.cmd) {
    case Command::Data:
      put32(o, s.timestamp);
      put32(o, s.number);
      put32(o, s.sendingNext);
      // The 16-bit length assumes payloads no larger than 65535, which mss keeps for budgets below
      // that.
      put16(o, static_cast<std::uint16_t>(s.payload.size()));
      o.insert(o.end(), s.payload.begin(), s.payload.end());
      break;
    case Command::Ack:
      put32(o, s.receivingWindow);
      put32(o, s.receivingNext);
      put32(o, s.timestamp);
      // One byte of count; kMaxAcks is 128, so Flush never exceeds it.
      o.push_back(static_cast<std::uint8_t>(s.acks.size()));
      for (std::uint32_t n : s.acks) put32(o, n);
      break;
    case Command::Terminate:
    case Command::Ping:
      put32(o, s.sendingNext);
      put32(o, s.receivingNext);
      put32(o, s.peerRto);
      break;
  }
}

}  // namespace ruvo::proxycore::kcp
