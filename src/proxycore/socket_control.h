// The socket control hook that keeps the core's own sockets on the physical uplink while
// the default route points into the tunnel: on Linux SO_BINDTOIFINDEX to the uplink's
// interface and the program's socket mark (core/socket_mark.h).
#pragma once

#include <cstdint>

#include "proxycore/socket_stream.h"

namespace ruvo::proxycore {

// A hook for InstanceOptions::socketControl. `ifindex` 0 binds to no interface; `mark` 0
// sets no mark. Failures read "привязка сокета к интерфейсу …" or "метка сокета: …".
SocketControl BindToInterface(std::uint32_t ifindex, std::uint32_t mark);

}  // namespace ruvo::proxycore
