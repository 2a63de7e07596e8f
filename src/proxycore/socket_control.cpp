#include "proxycore/socket_control.h"

#include <sys/socket.h>

#include <cerrno>

#include "core/socket_mark.h"

namespace ruvo::proxycore {

SocketControl BindToInterface(std::uint32_t ifindex, std::uint32_t mark) {
  return [ifindex, mark](int fd, const SocketTarget&) -> Status {
    if (ifindex != 0) {
      const int idx = static_cast<int>(ifindex);
      if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) != 0)
        return Fail(SysError(fmt::format("привязка сокета к интерфейсу {}", ifindex), errno));
    }
    if (mark != 0) return MarkSocket(fd, mark);
    return Ok();
  };
}

}  // namespace ruvo::proxycore
