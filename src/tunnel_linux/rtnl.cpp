// clang-format off
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
// clang-format on
#include "tunnel_linux/rtnl.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace ruvo::tunnel::linuxdev {

namespace {

constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Values of the kernel ABI, named here so that older headers do not matter.
constexpr int kNetlinkExtAck = 11;         // NETLINK_EXT_ACK
constexpr int kNetlinkCapAck = 10;         // NETLINK_CAP_ACK
constexpr std::uint16_t kAckTlvs = 0x200;  // NLM_F_ACK_TLVS
constexpr std::uint16_t kCapped = 0x100;   // NLM_F_CAPPED
constexpr int kErrAttrMsg = 1;             // NLMSGERR_ATTR_MSG

std::string errnoText(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace

int ErrnoOf(const Error& e) {
  const SysErrno* s = As<SysErrno>(e);
  return s ? s->Code : 0;
}

Error SysError(std::string_view what, int code) {
  return Error::WithValue(fmt::format("{}: {}", what, errnoText(code)), SysErrno{code});
}

void ForEachAttr(const std::uint8_t* data, size_t len,
                 const std::function<void(int, const std::uint8_t*, size_t)>& fn) {
  size_t off = 0;
  while (off + sizeof(rtattr) <= len) {
    rtattr a{};
    std::memcpy(&a, data + off, sizeof a);
    if (a.rta_len < sizeof(rtattr) || off + a.rta_len > len) return;
    fn(a.rta_type & NLA_TYPE_MASK, data + off + sizeof(rtattr), a.rta_len - sizeof(rtattr));
    off += align4(a.rta_len);
  }
}

void Message::append(const void* data, size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  payload_.insert(payload_.end(), p, p + len);
  payload_.resize(align4(payload_.size()), 0);
}

void Message::Attr(std::uint16_t type, const void* data, size_t len) {
  rtattr a{};
  a.rta_len = static_cast<unsigned short>(sizeof(rtattr) + len);
  a.rta_type = type;
  const size_t at = payload_.size();
  payload_.resize(at + align4(sizeof(rtattr) + len), 0);
  std::memcpy(payload_.data() + at, &a, sizeof a);
  if (len > 0) std::memcpy(payload_.data() + at + sizeof(rtattr), data, len);
}

void Message::AttrString(std::uint16_t type, std::string_view s) {
  std::string z(s);
  Attr(type, z.c_str(), z.size() + 1);
}

Result<Socket> Socket::Open() {
  Socket s;
  s.fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s.fd_ < 0) return Fail(SysError("открытие сокета netlink", errno));
  const int on = 1;
  // Extended acknowledgements explain refusals in words; capped ones leave out the
  // echoed request. Both are optional: older kernels simply do without.
  ::setsockopt(s.fd_, SOL_NETLINK, kNetlinkExtAck, &on, sizeof on);
  ::setsockopt(s.fd_, SOL_NETLINK, kNetlinkCapAck, &on, sizeof on);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(s.fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0)
    return Fail(SysError("привязка сокета netlink", errno));
  socklen_t len = sizeof local;
  if (::getsockname(s.fd_, reinterpret_cast<sockaddr*>(&local), &len) < 0)
    return Fail(SysError("адрес сокета netlink", errno));
  s.port_ = local.nl_pid;
  return s;
}

Socket::Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_), seq_(o.seq_) {}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<Reply>> Socket::Request(const Message& m, Duration limit) {
  const std::uint32_t seq = ++seq_;
  std::vector<std::uint8_t> req(NLMSG_HDRLEN + m.Payload().size(), 0);
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(req.size());
  h.nlmsg_type = m.Type();
  h.nlmsg_flags = static_cast<std::uint16_t>(m.Flags() | NLM_F_REQUEST | NLM_F_ACK);
  h.nlmsg_seq = seq;
  h.nlmsg_pid = port_;
  std::memcpy(req.data(), &h, sizeof h);
  if (!m.Payload().empty()) std::memcpy(req.data() + NLMSG_HDRLEN, m.Payload().data(), m.Payload().size());

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t n =
        ::sendto(fd_, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("запрос netlink", errno));
    if (static_cast<size_t>(n) != req.size()) return Fail(Error::New("запрос netlink отправлен не целиком"));
    break;
  }

  std::vector<Reply> replies;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return Fail(
          Errorf("нет ответа netlink за {} мс", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
    const int pr = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return Fail(SysError("ожидание ответа netlink", errno));
    if (pr == 0) continue;  // the deadline check above reports the time-out

    sockaddr_nl from{};
    iovec iov{.iov_base = buf.data(), .iov_len = buf.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd_, &mh, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return Fail(SysError("чтение ответа netlink", errno));
    if (mh.msg_flags & MSG_TRUNC) return Fail(Error::New("ответ netlink не поместился в буфер"));
    if (from.nl_pid != 0) continue;  // only the kernel answers

    size_t off = 0;
    const size_t total = static_cast<size_t>(n);
    while (off + sizeof(nlmsghdr) <= total) {
      nlmsghdr r{};
      std::memcpy(&r, buf.data() + off, sizeof r);
      if (r.nlmsg_len < sizeof(nlmsghdr) || off + r.nlmsg_len > total)
        return Fail(Error::New("повреждённый ответ netlink"));
      const std::uint8_t* payload = buf.data() + off + NLMSG_HDRLEN;
      const size_t plen = r.nlmsg_len - std::min<size_t>(r.nlmsg_len, NLMSG_HDRLEN);
      off += align4(r.nlmsg_len);
      if (r.nlmsg_seq != seq || r.nlmsg_pid != port_) continue;  // an answer to an earlier request
      if (r.nlmsg_type == NLMSG_NOOP) continue;
      if (r.nlmsg_type == NLMSG_OVERRUN) return Fail(Error::New("переполнение при чтении netlink"));
      if (r.nlmsg_type != NLMSG_ERROR) {
        replies.push_back(Reply{r.nlmsg_type, std::vector<std::uint8_t>(payload, payload + plen)});
        continue;
      }
      nlmsgerr e{};
      if (plen < sizeof e) return Fail(Error::New("повреждённый ответ netlink"));
      std::memcpy(&e, payload, sizeof e);
      if (e.error == 0) return replies;
      // The extended message follows the error record and, unless capped, the echoed
      // request.
      std::string why;
      if (r.nlmsg_flags & kAckTlvs) {
        size_t tlvAt = sizeof e;
        if (!(r.nlmsg_flags & kCapped)) tlvAt = sizeof(int) + align4(e.msg.nlmsg_len);
        if (tlvAt < plen)
          ForEachAttr(payload + tlvAt, plen - tlvAt, [&](int type, const std::uint8_t* v, size_t vlen) {
            if (type == kErrAttrMsg)
              why.assign(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), vlen));
          });
      }
      const int code = -e.error;
      if (why.empty()) return Fail(SysError("ответ netlink", code));
      return Fail(Error::WithValue(fmt::format("ответ netlink: {} ({})", errnoText(code), why), SysErrno{code}));
    }
  }
}

}  // namespace ruvo::tunnel::linuxdev
