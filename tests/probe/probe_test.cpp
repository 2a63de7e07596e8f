// The probes against real peers on loopback: a small HTTP server with one behaviour per
// path and a UDP DNS responder (peer.py, started by each test on an ephemeral port).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "core/context.h"
#include "core/socket_mark.h"
#include "engine/errors.h"
#include "probe/probe.h"
#include "support/tempdir.h"

extern char** environ;

namespace ruvo::probe {
namespace {

using engine::ErrNoProbe;
using engine::ErrProbeCut;
using engine::ErrProbeSilent;
using Steady = std::chrono::steady_clock;

// A peer.py process; it ends when its standard input closes.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv{"/usr/bin/python3", RUVO_PROBE_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // The first line is the port.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buf[64];
      const ssize_t n = ::read(out[0], buf, sizeof(buf));
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~Peer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// A loopback port with nothing listening (bound, then freed).
std::uint16_t ClosedPort() {
  Peer p({"dns", "silent"});
  return p.port();
}

Context Within(Duration d) { return WithTimeout(Background(), d).first; }

TEST(DataProbe, AnswersOfTheNode) {
  Peer http({"http"});
  ASSERT_GT(http.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(http.port());
  struct Case {
    std::string path;
    Duration limit;
    bool ok, noProbe, cut, silent;
  };
  for (const Case& c : std::vector<Case>{
           {"/probe", 5s, true, false, false, false},
           {"/exact-nolen", 5s, true, false, false, false},
           {"/missing", 5s, false, true, false, false},
           {"/long", 5s, false, true, false, false},
           {"/redirect", 5s, false, true, false, false},
           {"/short", 5s, false, true, true, false},
           {"/cut", 5s, false, true, true, false},
           {"/stall", 400ms, false, false, false, true},
           {"/stall-body", 400ms, false, false, false, true},
       }) {
    SCOPED_TRACE(c.path);
    auto [ctx, cancel] = WithTimeout(Background(), c.limit);
    const Status st = ProbeData(ctx, base + c.path);
    cancel();
    ASSERT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().Message());
    if (c.ok) continue;
    EXPECT_EQ(Is(st.error(), ErrNoProbe), c.noProbe) << st.error().Message();
    EXPECT_EQ(Is(st.error(), ErrProbeCut), c.cut) << st.error().Message();
    EXPECT_EQ(Is(st.error(), ErrProbeSilent), c.silent) << st.error().Message();
    if (c.cut) {
      EXPECT_EQ(st.error().Message(), "на узле нет пробы данных: проба данных: тело оборвано");
    }
    if (c.silent) {
      EXPECT_TRUE(st.error().Message().starts_with("проба данных: тишина: ")) << st.error().Message();
    }
  }
  // Nobody listening: no probe on the node.
  const Status refused = ProbeData(Within(5s), "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/probe");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrNoProbe));
  EXPECT_FALSE(Is(refused.error(), ErrProbeCut));
}

TEST(DataProbe, GoesStraightToTheNodeWhateverTheProxySettings) {
  Peer http({"http"});
  ASSERT_GT(http.port(), 0);
  ruvo::testing::EnvVar lower("http_proxy", "http://127.0.0.1:9");
  ruvo::testing::EnvVar upper("HTTP_PROXY", "http://127.0.0.1:9");
  const Status st = ProbeData(Within(5s), "http://127.0.0.1:" + std::to_string(http.port()) + "/probe");
  EXPECT_TRUE(st) << st.error().Message();
}

// Every probe socket goes through the preparation before it connects: with MarkSockets
// it carries the mark (read back from the socket), and a failed preparation is the
// probe's error as it is, not a verdict on the node.
TEST(Probes, SocketsArePreparedBeforeTheyConnect) {
  Peer http({"http"});
  Peer dns({"dns", "good"});
  ASSERT_GT(http.port(), 0);
  ASSERT_GT(dns.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/probe";
  constexpr std::uint32_t kMark = 0x52555607;

  std::vector<std::uint32_t> seen;
  const SocketPrep mark = MarkSockets(kMark);
  const SocketPrep recording = [&](int fd) -> Status {
    Status st = mark(fd);
    std::uint32_t got = 0;
    socklen_t len = sizeof got;
    ::getsockopt(fd, SOL_SOCKET, SO_MARK, &got, &len);
    seen.push_back(got);
    return st;
  };
  Status st = ProbeDataWith(Within(5s), url, recording);
  EXPECT_TRUE(st) << st.error().Message();
  st = ProbeDNS(Within(5s), Addr::V4(127, 0, 0, 1), dns.port(), recording);
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{kMark, kMark})) << "needs CAP_NET_ADMIN";

  const Error refused = Error::New("метка сокета: Operation not permitted");
  const SocketPrep failing = [&](int) -> Status { return Fail(refused); };
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "data" : "dns");
    st = which == 0 ? ProbeDataWith(Within(5s), url, failing)
                    : ProbeDNS(Within(5s), Addr::V4(127, 0, 0, 1), dns.port(), failing);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), refused)) << st.error().Message();
    EXPECT_FALSE(Is(st.error(), ErrNoProbe)) << st.error().Message();
  }
}

TEST(DnsProbe, Replies) {
  struct Case {
    std::string mode;
    Duration limit;
    std::optional<Error> want;  // none: success
    Duration atLeast;
  };
  for (const Case& c : std::vector<Case>{
           {"good", 5s, std::nullopt, 0s},
           {"wrong-first", 5s, std::nullopt, 0s},  // only 0x42B1 with the response bit counts
           {"late", 5s, std::nullopt, 1400ms},     // the query is sent again after 1.5 s
           {"wrong-only", 1s, ErrNotOurReply, 1s},
           {"silent", 1s, ErrNoAnswer, 1s},
           {"silent", 30s, ErrNoAnswer, 5s},       // a longer context: the probe stops at 5 s
       }) {
    SCOPED_TRACE(c.mode);
    Peer dns({"dns", c.mode});
    ASSERT_GT(dns.port(), 0);
    const auto t0 = Steady::now();
    const Status st = ProbeDNS(Within(c.limit), Addr::V4(127, 0, 0, 1), dns.port());
    const auto took = Steady::now() - t0;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, std::min<Duration>(c.limit, 5s) + 1s);  // the probe's own ceiling is 5 s
    if (!c.want) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), *c.want)) << st.error().Message();
  }
  // A port where nobody listens: the refusal is the error noted last.
  const Status refused = ProbeDNS(Within(1s), Addr::V4(127, 0, 0, 1), ClosedPort());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("refused"), std::string::npos) << refused.error().Message();
  // An address that is not one: nothing to probe.
  EXPECT_TRUE(ProbeThroughTunnel(Within(1s), "not an address"));
}

TEST(Probes, CancellationEndsThemAtOnce) {
  Peer http({"http"});
  Peer dns({"dns", "silent"});
  ASSERT_GT(http.port(), 0);
  ASSERT_GT(dns.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/stall";
  for (int which : {0, 1}) {
    SCOPED_TRACE(which == 0 ? "data probe" : "dns probe");
    auto [ctx, cancel] = WithCancel(WithTimeout(Background(), 10s).first);
    std::thread stopper([cancel] {
      std::this_thread::sleep_for(150ms);
      cancel();
    });
    const auto t0 = Steady::now();
    const Status st = which == 0 ? ProbeData(ctx, url) : ProbeDNS(ctx, Addr::V4(127, 0, 0, 1), dns.port());
    const auto took = Steady::now() - t0;
    stopper.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().Message();
    EXPECT_LT(took, 2s);
  }
  // Already cancelled: nothing is sent.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(ProbeData(ctx, url).error(), ErrCanceled));
  EXPECT_TRUE(Is(ProbeDNS(ctx, Addr::V4(127, 0, 0, 1), dns.port()).error(), ErrCanceled));
}

}  // namespace
}  // namespace ruvo::probe
