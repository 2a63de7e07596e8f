#include "awg_linux/udp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/socket_mark.h"
#include "core/text.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace ruvo::awg::linuxdev {
namespace {

constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;
constexpr int kSocketBuffer = 7 << 20;

sockaddr_in ToSockaddr(const Endpoint& e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(e.port);
  const auto b = e.ip.As4();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  return sa;
}

Endpoint FromSockaddr(const sockaddr_in& sa) {
  Endpoint e;
  std::array<std::uint8_t, 4> b{};
  std::memcpy(b.data(), &sa.sin_addr, 4);
  e.ip = Addr::V4(b);
  e.port = ntohs(sa.sin_port);
  return e;
}

// Per-thread scratch space of the batched calls, reused so sending and receiving
// allocate nothing once warmed up.
struct Scratch {
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  std::vector<std::array<char, CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(int))>> ctrl;
  std::vector<sockaddr_in> addrs;
  void Reserve(size_t msgsN, size_t iovN) {
    if (msgs.size() < msgsN) {
      msgs.resize(msgsN);
      ctrl.resize(msgsN);
      addrs.resize(msgsN);
    }
    if (iovs.size() < iovN) iovs.resize(iovN);
  }
};
thread_local Scratch tlsSend, tlsRecv;

}  // namespace

std::string OsErrorPhrase(int err) {
  switch (err) {
    case ENETUNREACH:
      return "network is unreachable";
    case EHOSTUNREACH:
      return "no route to host";
    case EADDRNOTAVAIL:
      return "can't assign requested address";
    case ENETDOWN:
      return "network is down";
    case ECONNREFUSED:
      return "connection refused";
    case EPERM:
      return "operation not permitted";
    case EMSGSIZE:
      return "message too long";
    default:
      return ToLowerASCII(std::strerror(err));
  }
}

Result<short> PollWithWake(int fd, int wake, int timeoutMs, std::string_view what) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  if (::poll(p, 2, timeoutMs) < 0) {
    if (errno == EINTR) return short{0};
    return Fail(Errorf("{}: {}", what, OsErrorPhrase(errno)));
  }
  if (p[1].revents & POLLIN) {
    std::uint64_t v;
    while (::read(wake, &v, sizeof v) > 0) {
    }
  }
  return p[0].revents;
}

UdpBind::UdpBind() : wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// Close moves the current socket to the retired ones, which close with the object.
UdpBind::~UdpBind() { Close(); }

UniqueFd UdpBind::openSocket(std::uint16_t port, std::uint32_t mark, std::uint32_t ifindex, std::string* err) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!sock) {
    *err = "socket: " + OsErrorPhrase(errno);
    return {};
  }
  const int fd = sock.get();
  auto fail = [&](const char* what) {
    *err = fmt::format("{}: {}", what, OsErrorPhrase(errno));
    return UniqueFd();
  };
  if (mark) {
    if (Status st = MarkSocket(fd, mark); !st) {
      *err = st.error().Message();
      return {};
    }
  }
  if (ifindex && setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &ifindex, sizeof ifindex) < 0)
    return fail("SO_BINDTOIFINDEX");
  int size = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return fail(fmt::format("bind :{}", port).c_str());
  int one = 1;
  gro_ = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  // UDP_SEGMENT is taken per message; a socket that accepts the option accepts the cmsg.
  int seg = 0;
  gso_ = setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0;
  return sock;
}

Result<std::uint16_t> UdpBind::Bind(std::uint16_t port, std::uint32_t fwmark) {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(Errorf("сокет закрыт"));
  std::string err;
  // Rebinding to the port the current socket holds: close it first.
  const int old = fd_.load();
  if (old >= 0) {
    sockaddr_in cur{};
    socklen_t len = sizeof cur;
    if (port != 0 && getsockname(old, reinterpret_cast<sockaddr*>(&cur), &len) == 0 && ntohs(cur.sin_port) == port) {
      if (fwmark == mark_) return port;
      if (Status st = MarkSocket(old, fwmark); !st) return Fail(st.error());
      mark_ = fwmark;
      return port;
    }
  }
  UniqueFd sock = openSocket(port, fwmark, ifindex_, &err);
  if (!sock) return Fail(Error::New(err));
  mark_ = fwmark;
  if (old >= 0) {
    ::shutdown(old, SHUT_RDWR);
    retired_.emplace_back(old);
  }
  const int fd = sock.release();
  fd_.store(fd);
  Wake();
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return ntohs(bound.sin_port);
}

Status UdpBind::BindToInterface(std::uint32_t ifindex) {
  std::lock_guard lk(mu_);
  ifindex_ = ifindex;
  const int fd = fd_.load();
  if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &ifindex, sizeof ifindex) < 0)
    return Fail(Errorf("SO_BINDTOIFINDEX: {}", OsErrorPhrase(errno)));
  return Ok();
}

Status UdpBind::Send(const Endpoint& to, std::span<const std::span<const std::uint8_t>> datagrams) {
  if (datagrams.empty()) return Ok();
  const int fd = fd_.load();
  if (fd < 0) return Fail(Errorf("сокет закрыт"));
  if (!to.ip.Is4()) return Fail(Errorf("sendmsg: address family not supported by protocol"));
  Scratch& s = tlsSend;
  s.Reserve(datagrams.size(), datagrams.size());
  sockaddr_in& sa = s.addrs[0];
  sa = ToSockaddr(to);

  for (;;) {
    const bool gso = gso_.load(std::memory_order_relaxed);
    // Group runs of equal-sized datagrams (the last of a run may be shorter).
    size_t nmsg = 0;
    size_t i = 0;
    while (i < datagrams.size()) {
      const size_t seg = datagrams[i].size();
      size_t j = i;
      size_t bytes = 0;
      while (j < datagrams.size() && (j == i || (gso && datagrams[j].size() <= seg && datagrams[j - 1].size() == seg)) &&
             j - i < kMaxGsoSegments && bytes + datagrams[j].size() <= kMaxGsoBytes) {
        bytes += datagrams[j].size();
        ++j;
        if (!gso) break;
      }
      for (size_t k = i; k < j; ++k)
        s.iovs[k] = iovec{const_cast<std::uint8_t*>(datagrams[k].data()), datagrams[k].size()};
      mmsghdr& m = s.msgs[nmsg];
      m = mmsghdr{};
      m.msg_hdr.msg_name = &sa;
      m.msg_hdr.msg_namelen = sizeof sa;
      m.msg_hdr.msg_iov = &s.iovs[i];
      m.msg_hdr.msg_iovlen = j - i;
      if (j - i > 1) {
        auto& ctrl = s.ctrl[nmsg];
        std::memset(ctrl.data(), 0, ctrl.size());
        m.msg_hdr.msg_control = ctrl.data();
        m.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const std::uint16_t segSize = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &segSize, sizeof segSize);
      }
      ++nmsg;
      i = j;
    }
    size_t done = 0;
    int err = 0;
    while (done < nmsg) {
      const int n = ::sendmmsg(fd, &s.msgs[done], static_cast<unsigned>(nmsg - done), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (err == 0) return Ok();
    // A path that cannot segment (no checksum offload) refuses GSO with EIO: send the
    // rest datagram by datagram from now on.
    if (err == EIO && gso) {
      gso_ = false;
      size_t sent = 0;
      for (size_t k = 0; k < done; ++k) sent += s.msgs[k].msg_hdr.msg_iovlen;
      datagrams = datagrams.subspan(sent);
      continue;
    }
    return Fail(Errorf("sendmsg: {}", OsErrorPhrase(err)));
  }
}

Result<size_t> UdpBind::Receive(std::span<RecvBuf> bufs, int timeoutMs) {
  const int fd = fd_.load();
  if (closed_.load() || fd < 0) return Fail(Errorf("сокет закрыт"));
  auto ready = PollWithWake(fd, wake_.get(), timeoutMs, "poll");
  if (!ready) return Fail(ready.error());
  if (!(*ready & (POLLIN | POLLERR | POLLHUP))) return size_t{0};
  Scratch& s = tlsRecv;
  s.Reserve(bufs.size(), bufs.size());
  for (size_t i = 0; i < bufs.size(); ++i) {
    s.iovs[i] = iovec{bufs[i].data, bufs[i].cap};
    mmsghdr& m = s.msgs[i];
    m = mmsghdr{};
    m.msg_hdr.msg_name = &s.addrs[i];
    m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
    m.msg_hdr.msg_iov = &s.iovs[i];
    m.msg_hdr.msg_iovlen = 1;
    m.msg_hdr.msg_control = s.ctrl[i].data();
    m.msg_hdr.msg_controllen = s.ctrl[i].size();
  }
  const int n = ::recvmmsg(fd, s.msgs.data(), static_cast<unsigned>(bufs.size()), MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return size_t{0};
    // Errors queued by ICMP (unreachable peers) are reported and the socket goes on.
    return Fail(Errorf("recvmsg: {}", OsErrorPhrase(errno)));
  }
  for (int i = 0; i < n; ++i) {
    RecvBuf& b = bufs[i];
    b.len = s.msgs[i].msg_len;
    b.segment = b.len;
    b.from = FromSockaddr(s.addrs[i]);
    for (cmsghdr* c = CMSG_FIRSTHDR(&s.msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&s.msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        if (seg > 0) b.segment = static_cast<size_t>(seg);
      }
    }
  }
  return static_cast<size_t>(n);
}

void UdpBind::Wake() {
  const std::uint64_t one = 1;
  if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
}

void UdpBind::Close() {
  std::lock_guard lk(mu_);
  if (closed_.exchange(true)) return;
  const int fd = fd_.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    retired_.emplace_back(fd);
  }
  Wake();
}

}  // namespace ruvo::awg::linuxdev
