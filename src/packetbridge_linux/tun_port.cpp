#include "packetbridge_linux/tun_port.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace ruvo::packetbridge {

TunPort::TunPort(std::shared_ptr<void> owner, tunnel::linuxdev::PacketDevice* dev, UniqueFd wake)
    : owner_(std::move(owner)), dev_(dev), wake_(std::move(wake)) {}

Result<std::size_t> TunPort::Read(std::span<std::uint8_t> buf) {
  // A zero limit: one read attempt, no waiting.
  auto n = dev_->ReadPacket(buf, Duration::zero());
  if (!n) return Fail(n.error());
  return *n;
}

Status TunPort::Write(std::span<const std::uint8_t> packet) { return dev_->WritePacket(packet); }

void TunPort::Wait(Duration limit) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  pollfd pfd[2] = {{.fd = dev_->Fd(), .events = POLLIN, .revents = 0},
                   {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
  const int r = ::poll(pfd, 2, static_cast<int>(std::clamp<long long>(ms, 0, 60'000)));
  if (r > 0 && (pfd[1].revents & POLLIN)) {
    std::uint64_t v = 0;
    (void)!::read(wake_.get(), &v, sizeof v);
  }
}

void TunPort::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

Result<std::shared_ptr<TunPort>> NewTunPort(std::shared_ptr<void> owner, tunnel::linuxdev::PacketDevice* dev) {
  if (dev == nullptr) return Fail(Error::New("сетевой стек: нет устройства TUN"));
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return Fail(SysError("eventfd", errno));
  return std::make_shared<TunPort>(std::move(owner), dev, std::move(wake));
}

}  // namespace ruvo::packetbridge
