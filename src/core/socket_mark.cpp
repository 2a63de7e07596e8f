#include "core/socket_mark.h"

#include <sys/socket.h>

#include <cerrno>

namespace ruvo {

Status MarkSocket(int fd, std::uint32_t mark) {
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return Fail(SysError("метка сокета", errno));
  return Ok();
}

std::function<Status(int fd)> MarkSockets(std::uint32_t mark) {
  return [mark](int fd) { return MarkSocket(fd, mark); };
}

}  // namespace ruvo
