// Socket owners from /proc, remembered between flows: the answer stays right when the
// socket changes hands (handed to a child, then closed), new sockets of a recent owner
// are found without a scan of every process, and the process rule routes by the current
// owner after the cache.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "proxycore/instance.h"
#include "proxycore/peers.h"
#include "proxycore/proc_owner.h"

extern char** environ;

namespace ruvo::proxycore {
namespace {

using namespace testpeers;

const std::string kSleep = "/usr/bin/sleep";

std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A UDP socket on 127.0.0.1, inheritable (no close-on-exec), so that a child can take it.
struct UdpSocket {
  int fd = -1;
  sockaddr_storage local{};
  UdpSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  }
  void Close() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  ~UdpSocket() { Close(); }
};

// `sleep` holding what this process holds without close-on-exec; killed with its owner.
struct Holder {
  pid_t pid = -1;
  Holder() {
    char* argv[] = {const_cast<char*>(kSleep.c_str()), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, kSleep.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Holder() { Stop(); }
};

// The child has exec'd (until then its exe is still ours).
void waitForExec(pid_t pid) {
  const std::string link = fmt::format("/proc/{}/exe", pid);
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink(link, ec).string() == kSleep) return;
    ::usleep(10000);
  }
  ADD_FAILURE() << "the child did not start " << kSleep;
}

TEST(SocketOwners, FollowsTheSocketWhenItChangesHands) {
  SocketOwners owners;
  UdpSocket u;
  EXPECT_EQ(owners.Executable(Network::Udp, u.local), selfExe());
  EXPECT_EQ(owners.Executable(Network::Udp, u.local), selfExe());
  EXPECT_EQ(owners.Hits(), 1u);

  Holder child;
  waitForExec(child.pid);
  u.Close();  // the child holds the only descriptor now
  EXPECT_EQ(owners.Executable(Network::Udp, u.local), kSleep);
  child.Stop();
  EXPECT_EQ(owners.Executable(Network::Udp, u.local), std::nullopt);
}

TEST(SocketOwners, FindsNewSocketsOfARecentOwnerWithoutAFullScan) {
  SocketOwners owners;
  UdpSocket first;
  ASSERT_EQ(owners.Executable(Network::Udp, first.local), selfExe());
  const auto scans = owners.Scans();
  for (int i = 0; i < 5; ++i) {
    UdpSocket next;
    EXPECT_EQ(owners.Executable(Network::Udp, next.local), selfExe());
  }
  EXPECT_EQ(owners.Scans(), scans);
}

// Rule "/usr/bin/" → direct, anything else → the blackhole listed first. One socket's
// flows while this test owns it, after `sleep` took it over, and a fresh socket of this
// test's again.
TEST(SocketOwners, ProcessRuleRoutesByTheCurrentOwner) {
  UdpEcho echo;
  auto inst = Instance::Start(R"({
    "outbounds": [{"tag": "block", "protocol": "blackhole"}, {"tag": "direct", "protocol": "freedom"}],
    "routing": {"rules": [{"type": "field", "process": ["/usr/bin/"], "outboundTag": "direct"}]}})");
  ASSERT_TRUE(inst) << inst.error().Message();
  auto carried = [&](const sockaddr_storage& local) {
    Link link;
    FlowSource src;
    src.local = local;
    EXPECT_TRUE((*inst)->Dispatch({"127.0.0.1", echo.Port(), Network::Udp}, link, src));
    (void)link.up->Write(Bytes{'p', 'i', 'n', 'g'});
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    auto got = link.down->ReadChunk(ctx);
    cancel();
    link.Cancel(Error::New("done"));
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrBlocked)) << got.error().Message();
    }
    return got.has_value();
  };
  UdpSocket u;
  EXPECT_FALSE(carried(u.local)) << "owned by the test";
  EXPECT_FALSE(carried(u.local)) << "owned by the test, remembered";
  Holder child;
  waitForExec(child.pid);
  u.Close();
  EXPECT_TRUE(carried(u.local)) << "owned by " << kSleep;
  UdpSocket mine;
  EXPECT_FALSE(carried(mine.local)) << "a new socket of the test";
}

}  // namespace
}  // namespace ruvo::proxycore
