#include "awg_linux/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "awg_linux/udp.h"

namespace ruvo::awg::linuxdev {
namespace {

// The virtio-net header of IFF_VNET_HDR (<linux/virtio_net.h> does not compile as C++).
struct virtio_net_hdr {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
constexpr std::uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;

constexpr size_t kVnetHdr = sizeof(virtio_net_hdr);
constexpr size_t kMaxSuper = 65535 + kVnetHdr;

std::uint16_t BE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t BE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void PutBE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void PutBE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// One's-complement sum of big-endian 16-bit words.
std::uint64_t Sum(const std::uint8_t* p, size_t n, std::uint64_t acc = 0) {
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    w = __builtin_bswap64(w);
    acc += w >> 32;
    acc += w & 0xffffffffu;
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    acc += BE16(p);
    p += 2;
    n -= 2;
  }
  if (n) acc += std::uint64_t(p[0]) << 8;
  return acc;
}

std::uint16_t Fold(std::uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

// The pseudo-header sum of a TCP/UDP segment of `l4len` bytes in an IP packet.
std::uint64_t PseudoSum(const std::uint8_t* ip, std::uint8_t proto, size_t l4len) {
  if ((ip[0] >> 4) == 4) return Sum(ip + 12, 8) + proto + l4len;
  return Sum(ip + 8, 32) + proto + l4len;
}

void IPv4HeaderChecksum(std::uint8_t* ip) {
  const size_t ihl = size_t(ip[0] & 15) * 4;
  ip[10] = ip[11] = 0;
  PutBE16(ip + 10, static_cast<std::uint16_t>(~Fold(Sum(ip, ihl))));
}

}  // namespace

Result<int> CreateTun(const std::string& name, bool vnetHdr) {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(Errorf("/dev/net/tun: {}", OsErrorPhrase(errno)));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (vnetHdr ? IFF_VNET_HDR : 0);
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return Fail(Errorf("TUNSETIFF {}: {}", name, OsErrorPhrase(errno)));
  if (vnetHdr) {
    int sz = static_cast<int>(kVnetHdr);
    ::ioctl(fd.get(), TUNSETVNETHDRSZ, &sz);
  }
  return fd.release();
}

TunIo::TunIo(int fd, bool vnetHdr, size_t mtu)
    : fd_(fd), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), vnet_(vnetHdr), mtu_(mtu) {
  if (vnet_) {
    const unsigned flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    offload_ = ::ioctl(fd_, TUNSETOFFLOAD, flags) == 0;
    readBuf_.resize(kMaxSuper);
  }
}

void TunIo::ResetOffload() {
  if (offload_) ::ioctl(fd_, TUNSETOFFLOAD, 0u);
  offload_ = false;
}

void TunIo::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

size_t TunIo::split(const std::uint8_t* data, size_t n, std::span<TxPacket> out, size_t firstSeg, size_t* total) {
  *total = 0;
  if (n < kVnetHdr || out.empty()) return 0;
  virtio_net_hdr h;
  std::memcpy(&h, data, kVnetHdr);
  std::uint8_t* dst0 = out[0].buf + kTransportHeaderSize;
  const std::uint8_t* pkt = data + kVnetHdr;
  const size_t plen = n - kVnetHdr;
  const size_t room = BufferSize() - kTransportHeaderSize - 15 - kTagSize;
  const std::uint8_t gso = h.gso_type & ~VIRTIO_NET_HDR_GSO_ECN;

  if (gso == VIRTIO_NET_HDR_GSO_NONE) {
    *total = 1;
    if (plen > room) return 0;
    std::memcpy(dst0, pkt, plen);
    if ((h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && size_t(h.csum_start) + h.csum_offset + 2 <= plen) {
      std::uint8_t* field = dst0 + h.csum_start + h.csum_offset;
      const std::uint16_t c = static_cast<std::uint16_t>(~Fold(Sum(dst0 + h.csum_start, plen - h.csum_start)));
      PutBE16(field, c);
    }
    out[0].len = plen;
    return 1;
  }
  if (gso != VIRTIO_NET_HDR_GSO_TCPV4 && gso != VIRTIO_NET_HDR_GSO_TCPV6) return 0;
  const size_t l4 = h.csum_start;
  if (l4 + 20 > plen || h.gso_size == 0) return 0;
  const size_t tcphl = size_t(pkt[l4 + 12] >> 4) * 4;
  const size_t hdrlen = l4 + tcphl;
  if (tcphl < 20 || hdrlen > plen) return 0;
  const size_t payload = plen - hdrlen;
  const size_t mss = h.gso_size;
  const bool v4 = (pkt[0] >> 4) == 4;
  const std::uint32_t seq = BE32(pkt + l4 + 4);
  const std::uint16_t id = v4 ? BE16(pkt + 4) : 0;
  const std::uint8_t flags = pkt[l4 + 13];
  if (hdrlen + std::min(mss, payload) > room) return 0;
  *total = (payload + mss - 1) / mss;
  size_t k = 0;
  for (size_t off = firstSeg * mss; off < payload && k < out.size(); off += mss, ++k) {
    const size_t seg = std::min(mss, payload - off);
    const bool last = off + seg >= payload;
    std::uint8_t* d = out[k].buf + kTransportHeaderSize;
    std::memcpy(d, pkt, hdrlen);
    std::memcpy(d + hdrlen, pkt + hdrlen + off, seg);
    const size_t total = hdrlen + seg;
    if (v4) {
      PutBE16(d + 2, static_cast<std::uint16_t>(total));
      PutBE16(d + 4, static_cast<std::uint16_t>(id + off / mss));
      IPv4HeaderChecksum(d);
    } else {
      PutBE16(d + 4, static_cast<std::uint16_t>(total - 40));
    }
    std::uint8_t* tcp = d + l4;
    PutBE32(tcp + 4, seq + static_cast<std::uint32_t>(off));
    std::uint8_t f = flags;
    if (!last) f &= static_cast<std::uint8_t>(~(0x01 | 0x08));  // FIN, PSH only on the last
    if (off) f &= static_cast<std::uint8_t>(~0x80);              // CWR only on the first
    tcp[13] = f;
    tcp[16] = tcp[17] = 0;
    const size_t l4len = tcphl + seg;
    PutBE16(tcp + 16, static_cast<std::uint16_t>(~Fold(Sum(tcp, l4len, PseudoSum(d, 6, l4len)))));
    out[k].len = total;
  }
  return k;
}

size_t TunIo::drainPending(std::span<TxPacket> out) {
  if (!pendingLen_) return 0;
  size_t total = 0;
  const size_t k = split(readBuf_.data(), pendingLen_, out, pendingSeg_, &total);
  pendingSeg_ += k;
  // Done, or a packet that cannot be cut (dropped).
  if (pendingSeg_ >= total || (k == 0 && !out.empty())) pendingLen_ = pendingSeg_ = 0;
  return k;
}

Result<size_t> TunIo::Read(std::span<TxPacket> out, int timeoutMs) {
  // The rest of a super-packet that did not fit the last batch comes first.
  size_t filled = drainPending(out);
  if (pendingLen_) return filled;
  if (filled == 0) {
    auto ready = PollWithWake(fd_, wake_.get(), timeoutMs, "poll tun");
    if (!ready) return Fail(ready.error());
    if (*ready & (POLLERR | POLLNVAL)) return Fail(Errorf("tun: устройство закрыто"));
    if (!(*ready & POLLIN)) return size_t{0};
  }
  while (filled < out.size()) {
    if (vnet_) {
      const ssize_t n = ::read(fd_, readBuf_.data(), readBuf_.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        return Fail(Errorf("read tun: {}", OsErrorPhrase(errno)));
      }
      pendingLen_ = static_cast<size_t>(n);
      pendingSeg_ = 0;
      filled += drainPending(out.subspan(filled));
      if (pendingLen_) break;  // the batch is full
    } else {
      TxPacket& t = out[filled];
      const ssize_t n = ::read(fd_, t.buf + kTransportHeaderSize, BufferSize() - kTransportHeaderSize - 15 - kTagSize);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        return Fail(Errorf("read tun: {}", OsErrorPhrase(errno)));
      }
      t.len = static_cast<size_t>(n);
      ++filled;
    }
  }
  return filled;
}

Status TunIo::Write(const std::uint8_t* pkt, size_t len) {
  ssize_t n;
  if (vnet_) {
    virtio_net_hdr h{};
    iovec iov[2] = {{&h, kVnetHdr}, {const_cast<std::uint8_t*>(pkt), len}};
    n = ::writev(fd_, iov, 2);
  } else {
    n = ::write(fd_, pkt, len);
  }
  if (n < 0) return Fail(Errorf("write tun: {}", OsErrorPhrase(errno)));
  return Ok();
}

TunIo::Writer::Writer(TunIo& t) : t_(t) { items_.reserve(4096); }

void TunIo::Writer::Add(std::uint8_t* pkt, size_t len) { items_.push_back({pkt, len}); }

namespace {

// A TCP segment that may join a coalesced run.
struct TcpSeg {
  bool ok = false;
  bool v4 = false;
  size_t l4 = 0, hdrlen = 0, payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
};

constexpr std::uint8_t kAck = 0x10, kPsh = 0x08;

TcpSeg ParseTcp(const std::uint8_t* p, size_t n) {
  TcpSeg s;
  if (n < 40) return s;
  const int v = p[0] >> 4;
  if (v == 4) {
    if ((p[0] & 15) != 5 || p[9] != 6 || (BE16(p + 6) & 0x3fff) != 0 || BE16(p + 2) != n) return s;
    s.v4 = true;
    s.l4 = 20;
  } else if (v == 6) {
    if (n < 60 || p[6] != 6 || size_t(BE16(p + 4)) + 40 != n) return s;
    s.l4 = 40;
  } else {
    return s;
  }
  const size_t tcphl = size_t(p[s.l4 + 12] >> 4) * 4;
  if (tcphl < 20 || s.l4 + tcphl > n) return s;
  s.hdrlen = s.l4 + tcphl;
  s.payload = n - s.hdrlen;
  s.seq = BE32(p + s.l4 + 4);
  s.flags = p[s.l4 + 13];
  s.ok = s.payload > 0 && (s.flags & ~kPsh) == kAck;
  return s;
}

bool Same(const std::uint8_t* a, const std::uint8_t* b, size_t from, size_t to) {
  return std::memcmp(a + from, b + from, to - from) == 0;
}

// The headers of two segments agree on everything but length, id, sequence number,
// flags and checksums.
bool SameFlow(const TcpSeg& s, const std::uint8_t* a, const std::uint8_t* b) {
  if (s.v4) {
    if (!Same(a, b, 0, 2) || !Same(a, b, 6, 10) || !Same(a, b, 12, 20)) return false;
  } else if (!Same(a, b, 0, 4) || !Same(a, b, 6, 40)) {
    return false;
  }
  const std::uint8_t* ta = a + s.l4;
  const std::uint8_t* tb = b + s.l4;
  return Same(ta, tb, 0, 4) && Same(ta, tb, 8, 13) && Same(ta, tb, 14, 16) && Same(ta, tb, 18, s.hdrlen - s.l4);
}

}  // namespace

Status TunIo::Writer::Flush() {
  Status first = Ok();
  auto keep = [&](Status st) {
    if (!st && first) first = st;
  };
  size_t i = 0;
  while (i < items_.size()) {
    size_t j = i + 1;
    if (t_.offload_) {
      const TcpSeg f = ParseTcp(items_[i].pkt, items_[i].len);
      if (f.ok && !(f.flags & kPsh)) {
        TcpSeg prev = f;
        size_t total = f.hdrlen + f.payload;
        while (j < items_.size() && j - i < 64) {
          const TcpSeg n = ParseTcp(items_[j].pkt, items_[j].len);
          if (!n.ok || n.v4 != f.v4 || n.hdrlen != f.hdrlen || n.payload > f.payload || prev.payload != f.payload ||
              (prev.flags & kPsh) || n.seq != prev.seq + prev.payload ||
              total + n.payload - (f.v4 ? 0 : 40) > 65535 || !SameFlow(f, items_[i].pkt, items_[j].pkt))
            break;
          total += n.payload;
          prev = n;
          ++j;
        }
      }
    }
    keep(j - i == 1 ? t_.Write(items_[i].pkt, items_[i].len) : writeRun(i, j));
    i = j;
  }
  items_.clear();
  return first;
}

// Writes items [from, to) (consecutive segments of one TCP flow) as one super-packet:
// the first segment's headers rewritten for the whole, then every payload, with a
// virtio-net header asking the kernel to segment (or hand over whole) and to checksum.
Status TunIo::Writer::writeRun(size_t from, size_t to) {
  std::uint8_t* p = items_[from].pkt;
  const TcpSeg f = ParseTcp(p, items_[from].len);
  const TcpSeg last = ParseTcp(items_[to - 1].pkt, items_[to - 1].len);
  size_t payload = 0;
  for (size_t k = from; k < to; ++k) payload += items_[k].len - f.hdrlen;
  const size_t total = f.hdrlen + payload;
  if (f.v4) {
    PutBE16(p + 2, static_cast<std::uint16_t>(total));
    IPv4HeaderChecksum(p);
  } else {
    PutBE16(p + 4, static_cast<std::uint16_t>(total - 40));
  }
  std::uint8_t* tcp = p + f.l4;
  tcp[13] = static_cast<std::uint8_t>(f.flags | (last.flags & kPsh));
  const size_t l4len = total - f.l4;
  tcp[16] = tcp[17] = 0;
  PutBE16(tcp + 16, Fold(PseudoSum(p, 6, l4len)));

  virtio_net_hdr h{};
  h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  h.gso_type = f.v4 ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_TCPV6;
  h.hdr_len = static_cast<std::uint16_t>(f.hdrlen);
  h.gso_size = static_cast<std::uint16_t>(f.payload);
  h.csum_start = static_cast<std::uint16_t>(f.l4);
  h.csum_offset = 16;
  iov_.clear();
  iov_.push_back({&h, kVnetHdr});
  iov_.push_back({p, items_[from].len});
  for (size_t k = from + 1; k < to; ++k) iov_.push_back({items_[k].pkt + f.hdrlen, items_[k].len - f.hdrlen});
  if (::writev(t_.fd_, iov_.data(), static_cast<int>(iov_.size())) < 0)
    return Fail(Errorf("write tun: {}", OsErrorPhrase(errno)));
  return Ok();
}

}  // namespace ruvo::awg::linuxdev
