// The packet bridge's port on a Linux TUN device, waiting with poll on its descriptor and
// an eventfd of the port's own that Wake makes readable.
//
// When the descriptor carries the virtio-net header (PacketDevice::VnetHdr), the port
// turns on the TUN offloads (checksum, TSO for IPv4 and IPv6) and reads and writes the
// descriptor itself: a large TCP segment from an application arrives whole (its checksum
// completed here), and consecutive data segments the stack writes for one connection are
// merged into one large segment that the kernel splits or hands to the socket whole. The
// offloads are switched off again when the port goes. Without the header, packets go
// one by one through the device's ReadPacket and WritePacket.
//
//   auto* wg = tunnel::Query<tunnel::linuxdev::WireGuardBacked>(dev);
//   auto port = NewTunPort(dev, wg->TunDevice());       // keeps `dev` alive
//   auto stack = packetbridge::NewNetStack(*port, wg->TunDevice()->MTU(), instance);
//
// The stack must be closed before the device: the port polls the device's descriptor.
#pragma once

#include <memory>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"
#include "packetbridge/port.h"
#include "tunnel_linux/packet.h"

namespace ruvo::packetbridge {

class TunPort final : public PacketPort {
 public:
  TunPort(std::shared_ptr<void> owner, tunnel::linuxdev::PacketDevice* dev, UniqueFd wake, bool offload);
  ~TunPort() override;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Status Write(std::span<const std::uint8_t> packet) override;
  Status Flush() override;
  void Wait(Duration limit) override;
  void Wake() override;
  bool Offloads() const { return offload_; }

 private:
  // `gso`: the 10-byte virtio-net header to send with it; null: a plain packet.
  Status writeRaw(std::span<const std::uint8_t> packet, const void* gso);

  std::shared_ptr<void> owner_;
  tunnel::linuxdev::PacketDevice* dev_;
  UniqueFd wake_;
  const bool offload_;
  // The segment being merged (bridge thread only): its first packet's headers and the
  // payloads after it.
  std::vector<std::uint8_t> held_;
  bool heldV6_ = false, heldPush_ = false, heldLastShort_ = false;
  std::size_t heldHdr_ = 0, heldMss_ = 0, heldCount_ = 0;
  std::uint32_t heldNext_ = 0;
};

// `owner` keeps the device alive as long as the port (it may be null when the caller
// keeps it otherwise).
Result<std::shared_ptr<TunPort>> NewTunPort(std::shared_ptr<void> owner, tunnel::linuxdev::PacketDevice* dev);

}  // namespace ruvo::packetbridge
