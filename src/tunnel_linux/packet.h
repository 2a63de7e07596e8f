// What the packet-level parts of the program (the protocol sessions) see of a Linux
// tunnel device, as capabilities found with tunnel::Query on the opened Device:
//
//   auto* wg = tunnel::Query<WireGuardBacked>(dev);          // nullptr: not a TUN device
//   PacketDevice* tun = wg->TunDevice();
//   std::vector<std::uint8_t> buf(tun->MTU());
//   auto n = tun->ReadPacket(buf, 250ms);      // one IP packet; 0: none within the limit
//   tun->WritePacket(packet);                  // one whole IPv4 or IPv6 packet
//   if (auto* up = tunnel::Query<UplinkReporter>(dev)) pin(up->Uplink4());
//
// Packets are bare IP packets (no extra header): IPv4 or IPv6, told apart by the version
// in the first byte. The descriptor itself may carry a virtio-net header before each
// packet (VnetHdr, IFF_VNET_HDR) so that a protocol session reading it directly can turn
// on the TUN offloads; ReadPacket and WritePacket hide that header. ReadPacket and WritePacket may be called from several threads and
// return ErrClosed once the device closes; Close wakes a ReadPacket that is waiting. A
// caller that waits on Fd() itself (epoll, an event loop) must stop using it before it
// closes the device: the descriptor is closed with the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "tunnel/tunnel.h"

namespace ruvo::tunnel::linuxdev {

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // The non-blocking TUN descriptor; -1 once closed.
  virtual int Fd() const = 0;
  // Reads one packet into buf, waiting up to `limit` for one to arrive: its size, or 0
  // when none came in time. The buffer should hold MTU() bytes; a packet that does not
  // fit is lost and fails the read. ErrClosed once the device is closed.
  virtual Result<size_t> ReadPacket(std::span<std::uint8_t> buf, Duration limit) = 0;
  // Hands one whole packet to the system as if it had arrived on the interface.
  virtual Status WritePacket(std::span<const std::uint8_t> packet) = 0;
  // The MTU the interface was given.
  virtual int MTU() const = 0;
  // The interface's name.
  virtual std::string Name() const = 0;
  // True when every read and write on Fd() carries a 10-byte virtio-net header
  // (IFF_VNET_HDR): a caller that uses Fd() directly reads and writes it, and may switch
  // on offloads with TUNSETOFFLOAD (and must switch them off before others read again).
  virtual bool VnetHdr() const { return false; }
};

// Device: a TUN device that packet-level dialers read and write.
class WireGuardBacked {
 public:
  virtual ~WireGuardBacked() = default;
  // Lives as long as the device; its operations fail with ErrClosed after Close.
  virtual PacketDevice* TunDevice() = 0;
};

// Device: the interface index of the physical IPv4 uplink found before the tunnel came
// up (0 when none), for binding the encrypted sockets to it.
class UplinkReporter {
 public:
  virtual ~UplinkReporter() = default;
  virtual std::uint32_t Uplink4() = 0;
};

// Device: whether the tunnel's DNS servers are in force (the portable capability).
using DNSReporter = tunnel::DNSReporter;

}  // namespace ruvo::tunnel::linuxdev
