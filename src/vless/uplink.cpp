/*
 * Keeps the uplink index and socket mark in one process-wide record under a shared mutex. Setters
 * lock it exclusively, and the controller every core gets reads both under a shared lock for each
 * socket it opens.
 */
#include "vless/uplink.h"

#include <mutex>
#include <shared_mutex>

#include "proxycore/socket_control.h"

namespace ruvo::vless {

namespace {

struct Pin {
  std::shared_mutex mu;
  std::uint32_t ifindex = 0;
  std::uint32_t mark = 0;
};

Pin& pin() {
  static Pin* p = new Pin;  // read by the core's loop threads until the process ends
  return *p;
}

}  // namespace

Status SetUplink(std::uint32_t ifindex) {
  Pin& p = pin();
  std::unique_lock lk(p.mu);
  p.ifindex = ifindex;
  return Ok();
}

std::uint32_t Uplink() {
  Pin& p = pin();
  std::shared_lock lk(p.mu);
  return p.ifindex;
}

void SetSocketMark(std::uint32_t mark) {
  Pin& p = pin();
  std::unique_lock lk(p.mu);
  p.mark = mark;
}

proxycore::SocketControl UplinkControl() {
  return [](int fd, const proxycore::SocketTarget& target) -> Status {
    std::uint32_t ifindex = 0, mark = 0;
    {
      Pin& p = pin();
      std::shared_lock lk(p.mu);
      ifindex = p.ifindex;
      mark = p.mark;
    }
    // With both unset the socket stays as the core made it.
    if (ifindex == 0 && mark == 0) return Ok();
    return proxycore::BindToInterface(ifindex, mark)(fd, target);
  };
}

}  // namespace ruvo::vless
