// The UDP side of a Linux WireGuard/AmneziaWG device: one IPv4 socket with batched I/O
// (recvmmsg / sendmmsg), UDP generic segmentation offload on send (UDP_SEGMENT: a run of
// equal-sized datagrams to one endpoint leaves in one call) and generic receive offload
// (UDP_GRO: the kernel hands several datagrams of one flow in one buffer), where the
// kernel offers them. The socket carries the program's mark (SO_MARK) and can be pinned
// to an interface (SO_BINDTOIFINDEX).
//
// Thread use: Send from any thread; Receive from one thread at a time; Bind and
// BindToInterface from the configuring thread. A rebind retires the old socket (shut
// down, so a blocked Receive returns) and closes it only in Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "awg/device.h"
#include "core/unique_fd.h"

namespace ruvo::awg::linuxdev {

// The operating system's phrase for an errno value, lower-case, as the session layer
// matches them ("network is unreachable", "can't assign requested address", …).
std::string OsErrorPhrase(int err);

// Waits up to timeoutMs until `fd` is readable or the eventfd `wake` is written to, and
// empties `wake`. The fd's revents; 0 on time-out, interruption or a wake-up alone. A
// failed poll is "<what>: <reason>".
Result<short> PollWithWake(int fd, int wake, int timeoutMs, std::string_view what);

// One received buffer: `len` bytes from `from`; with GRO, consecutive datagrams of
// `segment` bytes each (the last may be shorter); segment == len otherwise.
struct RecvBuf {
  std::uint8_t* data = nullptr;
  size_t cap = 0;
  size_t len = 0;
  size_t segment = 0;
  Endpoint from;
};

class UdpBind final : public Io {
 public:
  UdpBind();
  ~UdpBind() override;
  UdpBind(const UdpBind&) = delete;
  UdpBind& operator=(const UdpBind&) = delete;

  Status Send(const Endpoint& to, std::span<const std::span<const std::uint8_t>> datagrams) override;
  Result<std::uint16_t> Bind(std::uint16_t port, std::uint32_t fwmark) override;

  // Pins the socket (now and after rebinds) to an interface index (0: unpinned).
  Status BindToInterface(std::uint32_t ifindex);

  // Waits up to timeoutMs for datagrams and fills up to bufs.size() buffers; 0 on time-out
  // or wake-up. ErrClosed-like failure once closed.
  Result<size_t> Receive(std::span<RecvBuf> bufs, int timeoutMs);
  // Makes a waiting Receive return.
  void Wake();
  // Shuts every socket down and wakes Receive; Receive and Send fail afterwards. The
  // descriptors close with the object, once no thread can be waiting on them.
  void Close();

  bool GsoEnabled() const { return gso_.load(); }
  bool GroEnabled() const { return gro_.load(); }
  // The file descriptor of the current socket (-1 when none), for tests.
  int Fd() const { return fd_.load(); }

 private:
  UniqueFd openSocket(std::uint16_t port, std::uint32_t mark, std::uint32_t ifindex, std::string* err);

  std::mutex mu_;  // Bind, BindToInterface, Close; the list of retired sockets
  std::atomic<int> fd_{-1};  // the current socket, owned until it is retired
  UniqueFd wake_;            // eventfd
  std::vector<UniqueFd> retired_;
  std::uint32_t mark_ = 0;
  std::uint32_t ifindex_ = 0;
  std::atomic<bool> gso_{false};
  std::atomic<bool> gro_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace ruvo::awg::linuxdev
