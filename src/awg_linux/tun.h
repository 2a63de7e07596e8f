// The TUN side of a Linux WireGuard/AmneziaWG device.
//
// Plain mode: every read is one IP packet, every write one IP packet.
// Offload mode (a descriptor opened with IFF_VNET_HDR): each read and write carries a
// virtio-net header. TunIo switches on TCP segmentation offload (TUNSETOFFLOAD with
// checksum, TSO4 and TSO6), so the kernel hands over TCP super-packets of up to 64 KiB
// that TunIo cuts into MTU-sized segments with their headers and checksums completed —
// one read, one trip through the kernel for dozens of packets. On the way back, Writer
// coalesces consecutive segments of one TCP flow into one super-packet that the kernel
// takes in one write (and segments or hands to the local stack as a whole).
//
//   TunIo tun(fd, /*vnetHdr=*/true, mtu);
//   size_t n = tun.Read(packets, 250);   // fills TxPackets (payload at buf + 16)
//   TunIo::Writer w(tun);
//   w.Add(pkt, len) ...; w.Flush();
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "awg/device.h"
#include "core/error.h"
#include "core/unique_fd.h"

namespace ruvo::awg::linuxdev {

// Creates a TUN interface (IFF_TUN | IFF_NO_PI, with IFF_VNET_HDR when asked): the
// non-blocking descriptor. For tools and tests that run a device over a TUN of their own.
Result<int> CreateTun(const std::string& name, bool vnetHdr);

class TunIo {
 public:
  // Does not own fd. With vnetHdr the descriptor must have been opened with IFF_VNET_HDR.
  TunIo(int fd, bool vnetHdr, size_t mtu);
  TunIo(const TunIo&) = delete;
  TunIo& operator=(const TunIo&) = delete;

  bool Offload() const { return offload_; }
  // Turns the offloads off again (for whoever reads the TUN next).
  void ResetOffload();

  // Waits up to timeoutMs, then reads what is ready into the packets (each buffer of at
  // least BufferSize() bytes; the IP packet goes to buf + kTransportHeaderSize). Returns
  // how many were filled; 0 on time-out or wake-up.
  Result<size_t> Read(std::span<TxPacket> out, int timeoutMs);
  size_t BufferSize() const { return mtu_ + 64; }
  // Makes a waiting Read return.
  void Wake();

  // Writes one IP packet (no coalescing).
  Status Write(const std::uint8_t* pkt, size_t len);

  // Gathers the packets of one receive batch and writes them, merging runs of TCP
  // segments of one flow when offloads are on. Not thread-safe: one per writing thread.
  class Writer {
   public:
    explicit Writer(TunIo& t);
    // The packet must stay valid until Flush.
    void Add(std::uint8_t* pkt, size_t len);
    // Writes everything added (all of it, also after a failure); the first failure.
    Status Flush();

   private:
    struct Item {
      std::uint8_t* pkt;
      size_t len;
    };
    Status writeRun(size_t from, size_t to);
    TunIo& t_;
    std::vector<Item> items_;
    std::vector<iovec> iov_;
  };

 private:
  // Cuts segments firstSeg… of one offload read (header + super-packet) into `out`: how
  // many it filled; *total is the number of segments of the whole (0: not a packet it can
  // cut).
  size_t split(const std::uint8_t* data, size_t n, std::span<TxPacket> out, size_t firstSeg, size_t* total);
  // Continues the super-packet in readBuf_ that an earlier batch could not take whole.
  size_t drainPending(std::span<TxPacket> out);

  int fd_;
  UniqueFd wake_;  // eventfd
  bool vnet_;
  bool offload_ = false;
  size_t mtu_;
  std::vector<std::uint8_t> readBuf_;
  size_t pendingLen_ = 0;  // bytes of readBuf_ still being cut
  size_t pendingSeg_ = 0;  // the next segment to cut
};

}  // namespace ruvo::awg::linuxdev
