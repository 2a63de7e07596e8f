// The socket mark on real sockets: set and read back, and the two ways it fails (a bad
// descriptor, and a thread without the capability to mark).
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "core/socket_mark.h"
#include "core/unique_fd.h"

namespace ruvo {
namespace {

std::uint32_t markOf(int fd) {
  std::uint32_t got = 0;
  socklen_t len = sizeof got;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_MARK, &got, &len), 0);
  return got;
}

// Takes CAP_NET_ADMIN and CAP_NET_RAW (either lets a socket be marked) out of the
// calling thread's effective set; other threads keep theirs.
bool dropMarkCapabilities() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  for (int cap : {CAP_NET_ADMIN, CAP_NET_RAW}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

TEST(SocketMark, MarksAndFails) {
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(udp);
  ASSERT_TRUE(MarkSocket(udp.get(), 0x52555600)) << "needs CAP_NET_ADMIN";
  EXPECT_EQ(markOf(udp.get()), 0x52555600u);
  auto prep = MarkSockets(0x52555607);
  ASSERT_TRUE(prep(udp.get()));
  EXPECT_EQ(markOf(udp.get()), 0x52555607u);

  Status bad = MarkSocket(-1, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "метка сокета: Bad file descriptor");
  EXPECT_EQ(ErrnoOf(bad.error()), EBADF);

  Status unprivileged = Ok();
  bool dropped = false;
  std::thread([&] {
    dropped = dropMarkCapabilities();
    unprivileged = MarkSocket(udp.get(), 1);
  }).join();
  ASSERT_TRUE(dropped);
  ASSERT_FALSE(unprivileged);
  EXPECT_EQ(unprivileged.error().Message(), "метка сокета: Operation not permitted");
  EXPECT_EQ(ErrnoOf(unprivileged.error()), EPERM);
  EXPECT_EQ(markOf(udp.get()), 0x52555607u) << "a refused mark leaves the old one";
}

}  // namespace
}  // namespace ruvo
