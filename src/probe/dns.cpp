// The DNS probe over a connected UDP socket. Waiting is done with poll on the socket and
// an eventfd that the context's cancellation signals, so a cancel ends it at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/unique_fd.h"
#include "probe/probe.h"
#include "probe/wake.h"

namespace ruvo::probe {

const Error ErrNotOurReply = Error::New("узел ответил не на наш запрос");
const Error ErrNoAnswer = Error::New("узел не ответил за отведённое время");

namespace {

using Steady = std::chrono::steady_clock;

constexpr Duration kResend = std::chrono::milliseconds(1500);
constexpr Duration kReadRetry = std::chrono::milliseconds(200);

// Identifier 0x42B1, recursion desired, one question: A record of "example.com", IN.
constexpr std::array<std::uint8_t, 29> kQuery{
    0x42, 0xB1, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,       // header
    7,    'e',  'x',  'a',  'm',  'p',  'l',  'e',  3,    'c',  'o',  'm',  0,  // name
    0x00, 0x01, 0x00, 0x01};                                                     // A, IN

Error sysError(std::string_view what, const std::string& target, int err) {
  return Errorf("{} udp {}: {}", what, target, std::strerror(err));
}

}  // namespace

Status ProbeThroughTunnel(const Context& ctx, const std::string& addr) { return ProbeThroughTunnelWith(ctx, addr, {}); }

Status ProbeThroughTunnelWith(const Context& ctx, const std::string& addr, const SocketPrep& prep) {
  auto a = ParseAddr(addr);
  if (!a) return Ok();
  return ProbeDNS(ctx, *a, 53, prep);
}

Status ProbeDNS(const Context& ctx, const Addr& addr, std::uint16_t port, const SocketPrep& prep) {
  if (auto e = ctx.Err()) return Fail(*e);
  // 5 s at most, sooner when the context's deadline comes first.
  const Steady::time_point deadline = Steady::now() + std::min(LimitOf(ctx), kDefaultLimit);
  const std::string target = addr.Is6() ? fmt::format("[{}]:{}", addr.String(), port)
                                        : fmt::format("{}:{}", addr.String(), port);

  sockaddr_storage ss{};
  socklen_t slen = 0;
  if (addr.Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, addr.Bytes(), 4);
    slen = sizeof(sockaddr_in);
  } else if (addr.Is6()) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, addr.Bytes(), 16);
    slen = sizeof(sockaddr_in6);
  } else {
    return Fail(Errorf("dial udp: неверный адрес {}", addr.String()));
  }

  UniqueFd sock(::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return Fail(sysError("dial", target, errno));
  if (prep)
    if (Status st = prep(sock.get()); !st) return st;
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&ss), slen) < 0)
    return Fail(sysError("dial", target, errno));

  CancelWake wake(ctx);
  if (!wake.ok()) return Fail(Error::New("eventfd недоступен"));

  std::optional<Error> last;
  std::array<std::uint8_t, 512> buf{};
  while (!ctx.IsDone() && Steady::now() < deadline) {
    if (::send(sock.get(), kQuery.data(), kQuery.size(), 0) < 0) {
      last = sysError("write", target, errno);
      if (wake.Wait(-1, 0, std::min(deadline, Steady::now() + kResend)) == WaitResult::Cancelled) break;
      continue;
    }
    const Steady::time_point readUntil = std::min(deadline, Steady::now() + kResend);
    for (;;) {
      const WaitResult w = wake.Wait(sock.get(), POLLIN, readUntil);
      if (w != WaitResult::Ready) break;  // time-out: resend; cancelled: the outer loop ends
      const ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        last = sysError("read", target, errno);
        wake.Wait(-1, 0, std::min(deadline, Steady::now() + kReadRetry));
        break;
      }
      if (n > 3 && buf[0] == 0x42 && buf[1] == 0xB1 && (buf[2] & 0x80) != 0) return Ok();
      last = ErrNotOurReply;
    }
  }
  // A cancellation returns the context's error; its deadline is the probe's deadline.
  if (auto e = ctx.Err(); e && !Is(*e, ErrDeadlineExceeded)) return Fail(*e);
  return Fail(last ? *last : ErrNoAnswer);
}

}  // namespace ruvo::probe
