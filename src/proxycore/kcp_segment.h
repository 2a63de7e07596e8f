// mKCP segments as v2ray's mKCP transport puts them in a datagram, all fields big-endian.
// A datagram carries one or more segments back to back; every segment starts with the
// conversation (2), the command (1) and an option byte (1, bit 0: the sender has closed):
//
//   data (1)       timestamp 4, number 4, sending-next 4, length 2, payload
//   ack (0)        receiving-window 4, receiving-next 4, timestamp 4, count 1, numbers 4×count
//   terminate (2)  sending-next 4, receiving-next 4, peer RTO 4
//   ping (3)
//
// `ParseDatagram` is strict: a datagram is refused whole when any segment is cut short,
// names an unknown command, belongs to another conversation than the first, or leaves
// bytes over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace ruvo::proxycore::kcp {

// "mKCP: ..." — a datagram or a peer the protocol does not allow.
extern const Error ErrKcp;

enum class Command : std::uint8_t { Ack = 0, Data = 1, Terminate = 2, Ping = 3 };
constexpr std::uint8_t kOptionClose = 1;
constexpr std::size_t kDataOverhead = 18;  // the data segment's fields before its payload
constexpr std::size_t kAckOverhead = 17;
constexpr std::size_t kCmdSize = 16;
constexpr std::size_t kMaxAcks = 128;  // numbers one ack segment carries

struct Segment {
  std::uint16_t conv = 0;
  Command cmd = Command::Ping;
  std::uint8_t option = 0;
  // data
  std::uint32_t timestamp = 0, number = 0, sendingNext = 0;
  std::span<const std::uint8_t> payload;  // points into the parsed datagram
  // ack (timestamp above)
  std::uint32_t receivingWindow = 0, receivingNext = 0;
  std::vector<std::uint32_t> acks;
  // terminate and ping (sendingNext and receivingNext above)
  std::uint32_t peerRto = 0;
};

Result<std::vector<Segment>> ParseDatagram(std::span<const std::uint8_t> d);

// Appends one segment's encoding to `out`.
void AppendSegment(const Segment& s, std::vector<std::uint8_t>& out);
std::size_t EncodedSize(const Segment& s);

}  // namespace ruvo::proxycore::kcp
