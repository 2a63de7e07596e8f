// The bottom of every stream stack: a non-blocking TCP or connected UDP socket on a loop.
// Each new socket goes through the instance's socket control hook before it connects.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>

#include "proxycore/config.h"
#include "proxycore/loop.h"
#include "proxycore/stream.h"

namespace ruvo::proxycore {

// What the socket control hook learns about a socket before it connects.
struct SocketTarget {
  Network network;
  sockaddr_storage addr;
  socklen_t addrLen;
};

using SocketControl = std::function<Status(int fd, const SocketTarget& target)>;

struct TcpOptions {
  int keepAliveIdle = 0;  // seconds; 0 leaves the system's setting
  int keepAliveInterval = 0;
};

// Nothing when `host` is not a literal IPv4 or IPv6 address.
std::optional<std::pair<sockaddr_storage, socklen_t>> LiteralAddress(const std::string& host, std::uint16_t port);
std::string AddressText(const sockaddr_storage& a);

std::unique_ptr<Stream> NewTcpStream(Loop& loop, const sockaddr_storage& addr, socklen_t len,
                                     const SocketControl& control, TcpOptions opts);
std::unique_ptr<Stream> NewUdpStream(Loop& loop, const sockaddr_storage& addr, socklen_t len,
                                     const SocketControl& control);

}  // namespace ruvo::proxycore
