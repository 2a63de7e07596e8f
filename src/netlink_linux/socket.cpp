// net/if.h must come before the kernel's headers so that the two agree on the names they
// both define.
// clang-format off
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
// clang-format on
#include "netlink_linux/socket.h"

#include <libmnl/libmnl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

namespace ruvo::netlink {

const Error ErrDumpInterrupted = Error::New("таблица изменилась во время чтения");

namespace {

// An interrupted dump is read again this many times in all.
constexpr int kDumpTries = 3;
// Large enough for any message the kernel puts in one datagram of a dump: the kernel
// sizes its dump datagrams by the largest buffer the reader has offered.
constexpr size_t kReceiveBuffer = 64 * 1024;

const Error& malformed() {
  static const Error e = Error::New("повреждённый ответ netlink");
  return e;
}

// What one exchange has gathered; the callbacks below fill it while libmnl walks a
// datagram.
struct Exchange {
  bool ack = false;  // a request waiting for its acknowledgement (otherwise a dump)
  std::vector<Reply> replies;
  std::optional<Error> err;
  bool done = false;
};

int onData(const nlmsghdr* nlh, void* data) {
  auto* x = static_cast<Exchange*>(data);
  const auto* p = static_cast<const std::uint8_t*>(mnl_nlmsg_get_payload(nlh));
  x->replies.push_back(Reply{nlh->nlmsg_type, std::vector<std::uint8_t>(p, p + mnl_nlmsg_get_payload_len(nlh))});
  return MNL_CB_OK;
}

int onNoop(const nlmsghdr*, void*) { return MNL_CB_OK; }

int onOverrun(const nlmsghdr*, void* data) {
  static_cast<Exchange*>(data)->err = Error::New("переполнение при чтении netlink");
  return MNL_CB_ERROR;
}

// The extended message of a refusal: it follows the error record and, unless the kernel
// capped the acknowledgement, the echoed request.
std::string extendedMessage(const nlmsghdr* nlh, const nlmsgerr& e) {
  if (!(nlh->nlmsg_flags & NLM_F_ACK_TLVS)) return {};
  size_t at = sizeof e;
  if (!(nlh->nlmsg_flags & NLM_F_CAPPED)) at = sizeof(int) + MNL_ALIGN(e.msg.nlmsg_len);
  const size_t plen = mnl_nlmsg_get_payload_len(nlh);
  if (at >= plen) return {};
  std::string why;
  ForEachAttr(Bytes(static_cast<const std::uint8_t*>(mnl_nlmsg_get_payload(nlh)) + at, plen - at),
              [&](int type, Bytes v) {
                if (type == NLMSGERR_ATTR_MSG)
                  why.assign(reinterpret_cast<const char*>(v.data()),
                             strnlen(reinterpret_cast<const char*>(v.data()), v.size()));
              });
  return why;
}

int onError(const nlmsghdr* nlh, void* data) {
  auto* x = static_cast<Exchange*>(data);
  nlmsgerr e{};
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof e) {
    x->err = malformed();
    return MNL_CB_ERROR;
  }
  std::memcpy(&e, mnl_nlmsg_get_payload(nlh), sizeof e);
  if (e.error == 0) {
    // The acknowledgement ends a request; a dump ends with NLMSG_DONE instead.
    if (!x->ack) return MNL_CB_OK;
    x->done = true;
    return MNL_CB_STOP;
  }
  const int code = -e.error;
  const std::string why = extendedMessage(nlh, e);
  x->err = why.empty() ? SysError("ответ netlink", code)
                       : Error::WithValue(fmt::format("ответ netlink: {} ({})",
                                                      std::error_code(code, std::generic_category()).message(), why),
                                          SysErrno{code});
  return MNL_CB_ERROR;
}

int onDone(const nlmsghdr* nlh, void* data) {
  auto* x = static_cast<Exchange*>(data);
  int code = 0;
  if (mnl_nlmsg_get_payload_len(nlh) >= sizeof code) std::memcpy(&code, mnl_nlmsg_get_payload(nlh), sizeof code);
  if (code < 0) {
    x->err = SysError("ответ netlink", -code);
    return MNL_CB_ERROR;
  }
  x->done = true;
  return MNL_CB_STOP;
}

// The control messages, by type; the rest of the types below NLMSG_MIN_TYPE are ignored.
mnl_cb_t* controlCallbacks() {
  static auto table = [] {
    std::array<mnl_cb_t, NLMSG_MIN_TYPE> t{};
    t[NLMSG_NOOP] = onNoop;
    t[NLMSG_ERROR] = onError;
    t[NLMSG_DONE] = onDone;
    t[NLMSG_OVERRUN] = onOverrun;
    return t;
  }();
  return table.data();
}

// Whether every header in the datagram is whole (a few bytes of padding may trail).
bool wellFormed(const std::uint8_t* buf, size_t n) {
  int len = static_cast<int>(n);
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(buf);
  while (mnl_nlmsg_ok(nlh, len)) nlh = mnl_nlmsg_next(nlh, &len);
  return len < static_cast<int>(sizeof(nlmsghdr));
}

long long millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// ----- messages

Message::Message(std::uint16_t type, std::uint16_t flags) : buf_(MNL_SOCKET_BUFFER_SIZE, 0) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
}

void Message::body(const void* data, size_t len) {
  auto* nlh = reinterpret_cast<nlmsghdr*>(buf_.data());
  if (nlh->nlmsg_len + MNL_ALIGN(len) > buf_.size()) {
    overflow_ = true;
    return;
  }
  std::memcpy(mnl_nlmsg_put_extra_header(nlh, len), data, len);
}

void Message::Attr(std::uint16_t type, const void* data, size_t len) {
  auto* nlh = reinterpret_cast<nlmsghdr*>(buf_.data());
  if (!mnl_attr_put_check(nlh, buf_.size(), type, len, data)) overflow_ = true;
}

void Message::AttrString(std::uint16_t type, std::string_view s) {
  std::string z(s);
  Attr(type, z.c_str(), z.size() + 1);
}

// ----- attributes

void ForEachAttr(Bytes data, const std::function<void(int, Bytes)>& fn) {
  struct Walk {
    const std::function<void(int, Bytes)>* fn;
  } walk{&fn};
  mnl_attr_parse_payload(
      data.data(), data.size(),
      [](const nlattr* a, void* w) -> int {
        const Bytes v(static_cast<const std::uint8_t*>(mnl_attr_get_payload(a)), mnl_attr_get_payload_len(a));
        (*static_cast<Walk*>(w)->fn)(mnl_attr_get_type(a), v);
        return MNL_CB_OK;
      },
      &walk);
}

Bytes AttrsAfter(Bytes payload, size_t headerSize) {
  const size_t at = MNL_ALIGN(headerSize);
  return at >= payload.size() ? Bytes() : payload.subspan(at);
}

// ----- the socket

void Socket::Closer::operator()(mnl_socket* s) const { mnl_socket_close(s); }

Socket::Socket(mnl_socket* s) : sock_(s) {}

Socket::Socket(Socket&& o) noexcept : sock_(std::move(o.sock_)), port_(o.port_), seq_(o.seq_) {}

Socket::~Socket() = default;

Result<Socket> Socket::Open() {
  // libmnl's own open2 with the flag: the socket is close-on-exec from the start.
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl == nullptr) return Fail(SysError("открытие сокета netlink", errno));
  Socket s(nl);
  int on = 1;
  // Extended acknowledgements explain refusals in words; capped ones leave out the
  // echoed request. Both are optional: older kernels simply do without.
  mnl_socket_setsockopt(nl, NETLINK_EXT_ACK, &on, sizeof on);
  mnl_socket_setsockopt(nl, NETLINK_CAP_ACK, &on, sizeof on);
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return Fail(SysError("привязка сокета netlink", errno));
  s.port_ = mnl_socket_get_portid(nl);
  return s;
}

Result<std::vector<Reply>> Socket::Request(const Message& m, Duration limit) {
  return exchange(m, NLM_F_REQUEST | NLM_F_ACK, limit);
}

Result<std::vector<Reply>> Socket::Dump(const Message& m, Duration limit) {
  for (int attempt = 1;; attempt++) {
    auto r = exchange(m, NLM_F_REQUEST | NLM_F_DUMP, limit);
    if (r || !Is(r.error(), ErrDumpInterrupted) || attempt >= kDumpTries) return r;
  }
}

Result<std::vector<Reply>> Socket::exchange(const Message& m, std::uint16_t flags, Duration limit) {
  if (m.overflow_) return Fail(Error::New("запрос netlink не помещается в сообщение"));
  const auto* proto = reinterpret_cast<const nlmsghdr*>(m.buf_.data());
  std::vector<std::uint8_t> req(m.buf_.begin(), m.buf_.begin() + proto->nlmsg_len);
  auto* nlh = reinterpret_cast<nlmsghdr*>(req.data());
  const std::uint32_t seq = ++seq_;
  nlh->nlmsg_flags = static_cast<std::uint16_t>(nlh->nlmsg_flags | flags);
  nlh->nlmsg_seq = seq;
  nlh->nlmsg_pid = port_;

  for (;;) {
    const ssize_t n = mnl_socket_sendto(sock_.get(), req.data(), req.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("запрос netlink", errno));
    if (static_cast<size_t>(n) != req.size()) return Fail(Error::New("запрос netlink отправлен не целиком"));
    break;
  }

  Exchange x;
  x.ack = (flags & NLM_F_ACK) != 0;
  const int fd = mnl_socket_get_fd(sock_.get());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::uint8_t> buf(kReceiveBuffer);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Errorf("нет ответа netlink за {} мс", millis(limit)));
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    const int pr = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return Fail(SysError("ожидание ответа netlink", errno));
    if (pr == 0) continue;  // the deadline check above reports the time-out

    // recvmsg rather than libmnl's receive: the sender's address tells the kernel's
    // answers from anything else sent to this port.
    sockaddr_nl from{};
    iovec iov{.iov_base = buf.data(), .iov_len = buf.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &mh, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return Fail(SysError("чтение ответа netlink", errno));
    if (mh.msg_flags & MSG_TRUNC) return Fail(Error::New("ответ netlink не поместился в буфер"));
    if (from.nl_pid != 0) continue;  // only the kernel answers
    if (!wellFormed(buf.data(), static_cast<size_t>(n))) return Fail(malformed());
    if (static_cast<size_t>(n) < sizeof(nlmsghdr)) continue;

    // The kernel answers each request in datagrams of its own: one that starts with
    // another sequence number answers an earlier request that timed out here.
    const auto* first = reinterpret_cast<const nlmsghdr*>(buf.data());
    if (first->nlmsg_seq != seq || (first->nlmsg_pid != 0 && first->nlmsg_pid != port_)) continue;

    errno = 0;
    const int rc = mnl_cb_run2(buf.data(), static_cast<size_t>(n), seq, port_, onData, &x,
                               controlCallbacks(), NLMSG_MIN_TYPE);
    if (rc == MNL_CB_ERROR) {
      if (x.err) return Fail(*x.err);
      // libmnl stops at a message flagged as part of an interrupted dump.
      if (errno == EINTR) return Fail(ErrDumpInterrupted);
      return Fail(malformed());
    }
    if (x.done) return std::move(x.replies);
  }
}

}  // namespace ruvo::netlink
