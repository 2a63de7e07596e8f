#include "packetbridge_linux/tun_port.h"

#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "packetbridge/udp_packet.h"

namespace ruvo::packetbridge {

namespace {

// The virtio-net header in front of every packet on the descriptor (linux/virtio_net.h,
// which C++ cannot include), in host byte order as TUN uses it here.
struct virtio_net_hdr {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
constexpr std::uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
constexpr std::size_t kHdr = sizeof(virtio_net_hdr);
static_assert(kHdr == 10);

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// The TCP segment inside a bare IPv4 or IPv6 packet (no extension headers), for merging.
struct TcpView {
  bool v6 = false;
  std::size_t ipLen = 0, tcpLen = 0, payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
};

bool viewTcp(std::span<const std::uint8_t> p, TcpView& v) {
  if (p.size() < 40) return false;
  const int version = p[0] >> 4;
  if (version == 4) {
    v.v6 = false;
    v.ipLen = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    if (v.ipLen != 20 || p[9] != 6 || get16(&p[2]) != p.size()) return false;
    if ((get16(&p[6]) & 0x3fff) != 0) return false;  // a fragment
  } else if (version == 6) {
    v.v6 = true;
    v.ipLen = 40;
    if (p.size() < 60 || p[6] != 6 || get16(&p[4]) + 40u != p.size()) return false;
  } else {
    return false;
  }
  const std::uint8_t* t = p.data() + v.ipLen;
  v.tcpLen = static_cast<std::size_t>(t[12] >> 4) * 4;
  if (v.tcpLen < 20 || v.ipLen + v.tcpLen > p.size()) return false;
  v.payload = p.size() - v.ipLen - v.tcpLen;
  v.seq = get32(t + 4);
  v.flags = t[13];
  return true;
}

}  // namespace

TunPort::TunPort(std::shared_ptr<void> owner, tunnel::linuxdev::PacketDevice* dev, UniqueFd wake, bool offload)
    : owner_(std::move(owner)), dev_(dev), wake_(std::move(wake)), offload_(offload) {}

TunPort::~TunPort() {
  // Others read the device after us without the offloads.
  if (offload_) {
    const int fd = dev_->Fd();
    if (fd >= 0) (void)::ioctl(fd, TUNSETOFFLOAD, 0u);
  }
}

Result<std::size_t> TunPort::Read(std::span<std::uint8_t> buf) {
  if (!offload_) {
    // A zero limit: one read attempt, no waiting.
    auto n = dev_->ReadPacket(buf, Duration::zero());
    if (!n) return Fail(n.error());
    return *n;
  }
  for (;;) {
    virtio_net_hdr h{};
    iovec iov[2] = {{&h, kHdr}, {buf.data(), buf.size()}};
    const ssize_t r = ::readv(dev_->Fd(), iov, 2);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
      if (errno == EBADF || errno == EBADFD) return Fail(tunnel::ErrClosed);
      return Fail(SysError("чтение пакета", errno));
    }
    if (static_cast<std::size_t>(r) <= kHdr) continue;
    const std::size_t n = static_cast<std::size_t>(r) - kHdr;
    // A checksum the kernel left to the device: complete it, so that the stack sees a
    // whole packet. A large TCP segment (TSO) then goes in as one segment.
    if (h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
      const std::size_t start = h.csum_start, at = start + h.csum_offset;
      if (start >= n || at + 2 > n) continue;
      const std::uint16_t ck =
          static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(0, {buf.data() + start, n - start})));
      put16(buf.data() + at, ck);
    }
    return n;
  }
}

Status TunPort::writeRaw(std::span<const std::uint8_t> packet, const void* gso) {
  virtio_net_hdr none{};
  iovec iov[2] = {{const_cast<void*>(gso ? gso : &none), kHdr},
                  {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  for (int tries = 0;; ++tries) {
    const ssize_t w = ::writev(dev_->Fd(), iov, 2);
    if (w >= 0) return Ok();
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && tries < 100) {
      pollfd p{dev_->Fd(), POLLOUT, 0};
      (void)::poll(&p, 1, 10);
      continue;
    }
    if (errno == EBADF || errno == EBADFD) return Fail(tunnel::ErrClosed);
    return Fail(SysError("запись пакета", errno));
  }
}

Status TunPort::Write(std::span<const std::uint8_t> packet) {
  if (!offload_) return dev_->WritePacket(packet);
  TcpView v;
  const bool tcp = viewTcp(packet, v);
  // Only plain data segments merge (ACK, maybe PSH on the last); anything else goes alone.
  const bool mergeable = tcp && v.payload > 0 && (v.flags & ~0x08) == 0x10;
  if (!held_.empty()) {
    bool joins = false;
    if (mergeable && heldV6_ == v.v6 && v.ipLen + v.tcpLen == heldHdr_ && !heldPush_ && v.payload <= heldMss_ &&
        held_.size() + v.payload <= 65535 - 40 && v.seq == heldNext_) {
      // Same connection: addresses, ports and the TCP header up to the sequence number,
      // then everything from the acknowledgment on but the checksum.
      const std::uint8_t* a = held_.data();
      const std::uint8_t* b = packet.data();
      const std::size_t addrAt = v.v6 ? 8 : 12, addrLen = v.v6 ? 32 : 8;
      joins = std::memcmp(a + addrAt, b + addrAt, addrLen) == 0 &&
              std::memcmp(a + v.ipLen, b + v.ipLen, 4) == 0 &&
              std::memcmp(a + v.ipLen + 8, b + v.ipLen + 8, 5) == 0 &&   // ack, data offset
              std::memcmp(a + v.ipLen + 14, b + v.ipLen + 14, 2) == 0 &&  // window
              std::memcmp(a + v.ipLen + 18, b + v.ipLen + 18, v.tcpLen - 18) == 0;
      // Every segment but the last must be exactly the first one's size.
      if (joins && heldLastShort_) joins = false;
    }
    if (joins) {
      held_.insert(held_.end(), packet.begin() + static_cast<std::ptrdiff_t>(v.ipLen + v.tcpLen), packet.end());
      heldNext_ += static_cast<std::uint32_t>(v.payload);
      heldCount_++;
      if (v.payload < heldMss_) heldLastShort_ = true;
      if (v.flags & 0x08) heldPush_ = true;
      return Ok();
    }
    if (auto st = Flush(); !st) return st;
  }
  if (mergeable) {
    held_.assign(packet.begin(), packet.end());
    heldV6_ = v.v6;
    heldHdr_ = v.ipLen + v.tcpLen;
    heldMss_ = v.payload;
    heldNext_ = v.seq + static_cast<std::uint32_t>(v.payload);
    heldCount_ = 1;
    heldPush_ = (v.flags & 0x08) != 0;
    heldLastShort_ = false;
    return Ok();
  }
  return writeRaw(packet, nullptr);
}

Status TunPort::Flush() {
  if (held_.empty()) return Ok();
  // Written from the held buffer itself, which keeps its capacity for the next segment.
  struct Clear {
    std::vector<std::uint8_t>& v;
    ~Clear() { v.clear(); }
  } clear{held_};
  std::vector<std::uint8_t>& p = held_;
  if (heldCount_ == 1) return writeRaw(p, nullptr);  // as lwIP made it
  const std::size_t ipLen = heldV6_ ? 40 : 20;
  const std::size_t tcpTotal = p.size() - ipLen;
  std::uint8_t* t = p.data() + ipLen;
  if (heldV6_) {
    put16(p.data() + 4, static_cast<std::uint16_t>(tcpTotal));
  } else {
    put16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
    put16(p.data() + 10, 0);
    put16(p.data() + 10, static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(0, {p.data(), 20}))));
  }
  // The kernel completes the checksum: the field holds the pseudo-header's sum.
  std::uint32_t sum = heldV6_ ? ChecksumAdd(0, {p.data() + 8, 32}) : ChecksumAdd(0, {p.data() + 12, 8});
  sum += 6;
  sum += static_cast<std::uint32_t>(tcpTotal & 0xffff) + static_cast<std::uint32_t>(tcpTotal >> 16);
  put16(t + 16, ChecksumFold(sum));
  virtio_net_hdr h{};
  h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  h.gso_type = heldV6_ ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4;
  h.hdr_len = static_cast<std::uint16_t>(heldHdr_);
  h.gso_size = static_cast<std::uint16_t>(heldMss_);
  h.csum_start = static_cast<std::uint16_t>(ipLen);
  h.csum_offset = 16;
  return writeRaw(p, &h);
}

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
  if (dev == nullptr) return Fail(Error::New("нет устройства TUN"));
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return Fail(SysError("eventfd", errno));
  // With the virtio-net header on the descriptor, large TCP segments cross it whole both
  // ways; without it (or when the kernel refuses), packet by packet.
  bool offload = false;
  if (dev->VnetHdr() && dev->Fd() >= 0)
    offload = ::ioctl(dev->Fd(), TUNSETOFFLOAD, static_cast<unsigned>(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) == 0;
  return std::make_shared<TunPort>(std::move(owner), dev, std::move(wake), offload);
}

}  // namespace ruvo::packetbridge
