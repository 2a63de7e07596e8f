// A WireGuard/AmneziaWG device on Linux: the protocol device (awg/device.h) over a UDP
// socket layer (udp.h) and a TUN descriptor (tun.h), with its worker threads.
//
//   auto dev = LinuxDevice::Create(tunFd, /*vnetHdr=*/false, mtu, {.log = logFn});
//   dev->IpcSet(config);                  // the configuration protocol's set text
//   dev->Up();                            // binds the socket, starts the threads
//   dev->BindSocketToInterface4(ifindex); // optional: keep encrypted packets on the uplink
//   dev->IpcGet();                        // counters, last handshake
//   dev->Closed().Wait();                 // closes on Close or when the TUN goes away
//   dev->Close();
//
// Threads, all owned and joined by the device (Close or the destructor):
//   tun reader   TUN → seal → UDP: reads a batch (offload: TCP super-packets cut into
//                segments), encrypts it in place, sends runs of equal-sized datagrams
//                per endpoint with one GSO call
//   udp reader   UDP → open → TUN: receives a batch (GRO buffers cut into datagrams),
//                decrypts in place, writes the packets (offload: coalesced per flow)
//   control      handshakes, cookies, timers, packets waiting for a session (awg::Device)
// Error lines (failed sends, with the system's phrase) go to the log callback at
// LogLevel::Error, at most one identical line per second.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "awg/device.h"
#include "awg_linux/tun.h"
#include "awg_linux/udp.h"
#include "core/error.h"
#include "core/signal.h"
#include "tunnel_linux/packet.h"

namespace ruvo::awg::linuxdev {

struct LinuxDeviceOptions {
  LogFn log;
  Timing timing;
  bool forceUnderLoad = false;
  // Told after every completed handshake (awg::DeviceOptions::onHandshake).
  std::function<void()> onHandshake;
};

class LinuxDevice {
 public:
  // Over a TUN descriptor that the caller keeps open until after Close. With vnetHdr the
  // descriptor was opened with IFF_VNET_HDR and offloads are switched on.
  static std::unique_ptr<LinuxDevice> Create(int tunFd, bool vnetHdr, size_t mtu, LinuxDeviceOptions opts);
  // Over the system tunnel's TUN (its descriptor, header mode and MTU). The tunnel device
  // must stay open until this device is closed; Close turns the TUN offloads off again.
  static std::unique_ptr<LinuxDevice> Create(tunnel::linuxdev::PacketDevice& tun, LinuxDeviceOptions opts);
  ~LinuxDevice();
  LinuxDevice(const LinuxDevice&) = delete;
  LinuxDevice& operator=(const LinuxDevice&) = delete;

  Status IpcSet(std::string_view text);
  Result<std::string> IpcGet();
  // Binds the socket and starts the threads; fails once closed.
  Status Up();
  // Stops the threads and the protocol, shuts the socket; Closed() fires. Idempotent.
  void Close();
  // Closed when the device stops: Close, or a fatal TUN error.
  Signal Closed() const { return closed_; }

  // Pins the encrypted socket to an interface (SO_BINDTOIFINDEX).
  Status BindSocketToInterface4(std::uint32_t ifindex);

  Device& Protocol() { return *dev_; }
  UdpBind& Socket() { return udp_; }
  bool Offload() const { return tun_.Offload(); }

 private:
  LinuxDevice(int tunFd, bool vnetHdr, size_t mtu, LinuxDeviceOptions opts);
  void txLoop();
  void rxLoop();
  void logError(const std::string& msg);
  void stopThreads();

  LinuxDeviceOptions opts_;
  UdpBind udp_;
  TunIo tun_;
  std::unique_ptr<Device> dev_;
  std::mutex mu_;  // Up / Close
  bool started_ = false;
  bool closedFlag_ = false;
  std::atomic<bool> stop_{false};
  Signal closed_;
  std::thread tx_, rx_;

  std::mutex logMu_;
  std::string lastError_;
  std::chrono::steady_clock::time_point lastErrorAt_{};
};

}  // namespace ruvo::awg::linuxdev
