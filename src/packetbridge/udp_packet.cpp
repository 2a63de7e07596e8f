#include "packetbridge/udp_packet.h"

#include <cstring>

namespace ruvo::packetbridge {

namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::uint32_t ChecksumAdd(std::uint32_t sum, std::span<const std::uint8_t> data) {
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i] << 8);
  // Fold now and then so that a long run cannot overflow.
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

std::uint16_t ChecksumFold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::vector<std::uint8_t> BuildUdpPacket(const Endpoint& from, const Endpoint& to,
                                         std::span<const std::uint8_t> payload) {
  if (!from.addr.IsValid() || from.addr.BitLen() != to.addr.BitLen()) return {};
  const bool v6 = from.addr.Is6();
  const std::size_t ipLen = v6 ? 40 : 20;
  const std::size_t udpLen = 8 + payload.size();
  // IPv4 counts the whole packet in 16 bits, IPv6 the payload.
  if ((v6 ? udpLen : ipLen + udpLen) > 0xffff) return {};
  std::vector<std::uint8_t> out(ipLen + udpLen);
  std::uint8_t* ip = out.data();
  std::uint8_t* udp = ip + ipLen;
  const std::size_t alen = v6 ? 16 : 4;

  put16(udp, from.port);
  put16(udp + 2, to.port);
  put16(udp + 4, static_cast<std::uint16_t>(udpLen));
  if (!payload.empty()) std::memcpy(udp + 8, payload.data(), payload.size());

  // Pseudo-header: both addresses, the protocol and the UDP length.
  std::uint32_t sum = 0;
  sum = ChecksumAdd(sum, {from.addr.Bytes(), alen});
  sum = ChecksumAdd(sum, {to.addr.Bytes(), alen});
  sum += 17;
  sum += static_cast<std::uint32_t>(udpLen);
  sum = ChecksumAdd(sum, {udp, udpLen});
  std::uint16_t ck = static_cast<std::uint16_t>(~ChecksumFold(sum));
  if (ck == 0) ck = 0xffff;  // zero means "no checksum" on IPv4 and is forbidden on IPv6
  put16(udp + 6, ck);

  if (v6) {
    ip[0] = 0x60;
    put16(ip + 4, static_cast<std::uint16_t>(udpLen));
    ip[6] = 17;
    ip[7] = 64;
    std::memcpy(ip + 8, from.addr.Bytes(), 16);
    std::memcpy(ip + 24, to.addr.Bytes(), 16);
  } else {
    ip[0] = 0x45;
    put16(ip + 2, static_cast<std::uint16_t>(ipLen + udpLen));
    ip[8] = 64;
    ip[9] = 17;
    std::memcpy(ip + 12, from.addr.Bytes(), 4);
    std::memcpy(ip + 16, to.addr.Bytes(), 4);
    put16(ip + 10, static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(0, {ip, 20}))));
  }
  return out;
}

}  // namespace ruvo::packetbridge
