// The socket mark (SO_MARK): the firewall mark with which the program's own sockets pass
// the kill switch's filters (killswitch::kSocketMark and its tags) and stay out of the
// tunnel's policy routes. Setting it needs CAP_NET_ADMIN (or CAP_NET_RAW).
//
//   if (auto st = MarkSocket(fd, killswitch::kSocketMark); !st) return st;
//   transport.SetSocketPrep(MarkSockets(killswitch::kSocketMark));   // every new socket
//
// This is the one place the option is set; a platform without it swaps these lines.
#pragma once

#include <cstdint>
#include <functional>

#include "core/error.h"

namespace ruvo {

// Sets the mark on `fd`. A failure reads "метка сокета: <the system's reason>" and
// carries the errno (ErrnoOf).
Status MarkSocket(int fd, std::uint32_t mark);

// A preparation for sockets just opened (the API transport's and the probes' SocketPrep)
// that marks each one with `mark`.
std::function<Status(int fd)> MarkSockets(std::uint32_t mark);

}  // namespace ruvo
