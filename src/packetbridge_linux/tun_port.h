// The packet bridge's port on a Linux TUN device: packets through the device's own
// ReadPacket and WritePacket, waiting with poll on its descriptor and an eventfd of the
// port's own that Wake makes readable.
//
//   auto* wg = tunnel::Query<tunnel::linuxdev::WireGuardBacked>(dev);
//   auto port = NewTunPort(dev, wg->TunDevice());       // keeps `dev` alive
//   auto stack = packetbridge::NewNetStack(*port, wg->TunDevice()->MTU(), instance);
//
// The stack must be closed before the device: the port polls the device's descriptor.
#pragma once

#include <memory>

#include "core/error.h"
#include "core/unique_fd.h"
#include "packetbridge/port.h"
#include "tunnel_linux/packet.h"

namespace ruvo::packetbridge {

class TunPort final : public PacketPort {
 public:
  TunPort(std::shared_ptr<void> owner, tunnel::linuxdev::PacketDevice* dev, UniqueFd wake);

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Status Write(std::span<const std::uint8_t> packet) override;
  void Wait(Duration limit) override;
  void Wake() override;

 private:
  std::shared_ptr<void> owner_;
  tunnel::linuxdev::PacketDevice* dev_;
  UniqueFd wake_;
};

// `owner` keeps the device alive as long as the port (it may be null when the caller
// keeps it otherwise).
Result<std::shared_ptr<TunPort>> NewTunPort(std::shared_ptr<void> owner, tunnel::linuxdev::PacketDevice* dev);

}  // namespace ruvo::packetbridge
