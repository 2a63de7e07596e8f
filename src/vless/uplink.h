// Pinning the proxy core's own sockets to the physical uplink. One process-wide
// interface index (0 = unset) and socket mark; every instance this component starts uses
// the one socket controller below, which reads them for each socket the core opens: the
// socket is bound to the interface (SO_BINDTOIFINDEX) while the index is non-zero, and
// carries the mark (the kill switch's permit) while one is set.
//
//   vless::SetSocketMark(killswitch::kSocketMark);   // once, by the composition, when allowed
//   vless::SetUplink(up->Uplink4());                 // before a dial
#pragma once

#include <cstdint>

#include "core/error.h"
#include "proxycore/socket_stream.h"

namespace ruvo::vless {

// Stores the index. The controller needs no registration with the core here (each
// instance is handed it at start), so this cannot fail; the result keeps the contract.
Status SetUplink(std::uint32_t ifindex);
std::uint32_t Uplink();

// The socket mark for the core's sockets (0: none).
void SetSocketMark(std::uint32_t mark);

// The controller every instance is started with.
proxycore::SocketControl UplinkControl();

}  // namespace ruvo::vless
