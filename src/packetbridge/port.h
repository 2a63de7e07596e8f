// What the packet bridge needs of a tunnel device: bare IP packets in and out, and a way
// to sleep until one arrives that another thread can interrupt.
//
//   std::vector<std::uint8_t> buf(kMaxPacket);
//   port.Wait(100ms);                  // a packet is ready, Wake was called, or 100 ms passed
//   auto n = port.Read(buf);           // one packet, without waiting; 0: none queued
//   port.Write(packet);                // one whole IPv4 or IPv6 packet
//   port.Flush();                      // at the end of a turn: nothing held back
//
// Read, Wait, Write and Flush are called by the bridge's own thread only; Wake from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/clock.h"
#include "core/error.h"

namespace ruvo::packetbridge {

// The largest IP packet a read may return.
inline constexpr std::size_t kMaxPacket = 65535;

class PacketPort {
 public:
  virtual ~PacketPort() = default;
  // Packets the bridge reads in one turn before it looks at its other work.
  virtual int BatchSize() const { return 64; }
  // One packet without waiting: its size, or 0 when none is queued. A failure (the device
  // closed or broke) ends the bridge's reading.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Hands one whole packet to the system. A port may hold it back to merge it with the
  // next ones; Flush writes what it holds.
  virtual Status Write(std::span<const std::uint8_t> packet) = 0;
  virtual Status Flush() { return Ok(); }
  // Returns when a packet can be read, Wake was called since the last Wait, or `limit`
  // passed.
  virtual void Wait(Duration limit) = 0;
  virtual void Wake() = 0;
};

}  // namespace ruvo::packetbridge
