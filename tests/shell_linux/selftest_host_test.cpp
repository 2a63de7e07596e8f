// The Linux pieces of the self-test: the public address from a local HTTPS echo server
// with a throwaway CA, process figures from /proc, and — inside a network namespace the
// test builds — the kernel's route lookup and the count of our tunnel interfaces and
// their routes. Nothing leaves loopback or the namespace.
//
// The namespace part needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "shell_linux/selftest_host.h"
#include "support/command.h"
#include "support/loopback.h"
#include "support/tempdir.h"
#include "support/test_ca.h"

extern char** environ;

namespace ruvo::shell {
namespace {

using namespace std::chrono_literals;
using ruvo::testing::InNetns;
using ruvo::testing::Output;
using ruvo::testing::RunCmd;

// Test fixture: an HTTPS server on loopback answering by path: /ok an address with
// blanks around it, /long 1000 bytes, /empty nothing, /fail status 500, /slow never.
constexpr const char* kEchoServer = R"PY(
import http.server, ssl, sys, threading, time
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path == "/slow":
            time.sleep(30); return
        body = {"/ok": b"  203.0.113.7\r\n", "/long": b"1" * 1000, "/empty": b"", "/fail": b"198.51.100.3"}.get(self.path, b"")
        self.send_response(500 if self.path == "/fail" else 200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
class S(http.server.ThreadingHTTPServer):
    daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s = S(("127.0.0.1", 0), H)
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

TEST(PublicAddress, FromTheEchoServer) {
  testing::TempDir dir;
  std::string why;
  auto certs = testing::MakeTestCertificates(dir.path(), {"127.0.0.1"}, {}, &why);
  ASSERT_TRUE(certs) << why;
  testing::Process server({"python3", "-c", kEchoServer, certs->certFile, certs->keyFile});
  auto port = server.ReadLine();
  ASSERT_TRUE(port) << server.Error();
  const std::string base = "https://127.0.0.1:" + *port;

  struct Case {
    std::string path;
    std::string ca;
    Duration limit;
    std::string want;     // the address, or
    std::string errPart;  // a part of the error
  };
  const Case cases[] = {
      {"/ok", certs->caFile, kEchoLimit, "203.0.113.7", ""},
      {"/long", certs->caFile, kEchoLimit, std::string(64, '1'), ""},
      {"/empty", certs->caFile, kEchoLimit, "", "пустой ответ"},
      {"/fail", certs->caFile, kEchoLimit, "", "HTTP 500"},
      {"/ok", "", kEchoLimit, "", "внешний адрес: "},  // the system's CAs do not know ours
      {"/slow", certs->caFile, 300ms, "", "внешний адрес: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.ca.empty() ? " without our CA" : ""));
    auto got = FetchPublicAddress(Background(), base + c.path, c.ca, c.limit);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_NE(got.error().Message().find(c.errPart), std::string::npos) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }

  // Plain HTTP is never spoken.
  EXPECT_FALSE(FetchPublicAddress(Background(), "http://127.0.0.1:" + *port + "/ok", certs->caFile));
  LinuxTestHost local(base + "/ok", certs->caFile);
  auto got = local.PublicAddress(Background());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "203.0.113.7");

  // A proxy in the environment is not used: the echo server is asked directly.
  testing::CountingListener proxy;
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.Port());
  testing::EnvVar https("https_proxy", proxyURL.c_str()), all("all_proxy", proxyURL.c_str()), no("no_proxy", nullptr);
  got = FetchPublicAddress(Background(), base + "/ok", certs->caFile, 2s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(proxy.Connections(), 0);
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return pid;
}

void Reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(Metrics, ProcessesAndThisProcess) {
  const Output which = RunCmd({"sh", "-c", "command -v sleep"});
  ASSERT_EQ(which.code, 0);
  const std::string sleepPath = which.text.substr(0, which.text.find('\n'));
  const std::string arg = "4321." + std::to_string(::getpid());  // no other sleep has it
  const pid_t one = Spawn({sleepPath, arg});
  const pid_t two = Spawn({sleepPath, arg, "1"});
  ASSERT_GT(one, 0);
  ASSERT_GT(two, 0);
  // /proc/<pid>/exe names sleep once the child has executed it.
  // Both children are waited for: each execs on its own schedule.
  for (int i = 0; i < 200 && (FindProcess(sleepPath, {arg}) == 0 || FindProcess(sleepPath, {arg, "1"}) == 0); ++i)
    std::this_thread::sleep_for(10ms);

  EXPECT_EQ(FindProcess(sleepPath, {arg}), one);          // exactly these arguments
  EXPECT_EQ(FindProcess(sleepPath, {arg, "1"}), two);
  EXPECT_EQ(FindProcess(sleepPath, {arg, "2"}), 0);
  EXPECT_EQ(FindProcess("/proc/self/exe", {arg}), 0);     // another executable
  EXPECT_EQ(FindProcess("/nonexistent", {}), 0);
  EXPECT_GT(ResidentKB(one), 0);
  EXPECT_EQ(ResidentKB(0), 0);
  Reap(one);
  Reap(two);

  const Metrics m = ReadMetrics("ruvo");
  EXPECT_GT(m.AppRSSKB, 0);
  EXPECT_GE(m.AppFDs, 3);  // at least the standard streams
  EXPECT_GE(m.AppThreads, 1);
  EXPECT_EQ(m.ExtPID, 0);  // this test binary runs without "--service"
}

TEST(Routes, LookupAndTunnelCountsInANamespace) {
  const std::string ns = "ruvo-st-" + std::to_string(::getpid());
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", ns},
      {"ip", "-n", ns, "link", "set", "lo", "up"},
      {"ip", "-n", ns, "link", "add", "ruvo7", "type", "veth", "peer", "name", "pr7"},
      {"ip", "-n", ns, "link", "set", "pr7", "up"},
      {"ip", "-n", ns, "addr", "add", "10.91.0.1/24", "dev", "ruvo7"},
      {"ip", "-n", ns, "link", "set", "ruvo7", "up"},
      {"ip", "-n", ns, "link", "add", "up7", "type", "veth", "peer", "name", "pu7"},
      {"ip", "-n", ns, "link", "set", "pu7", "up"},
      {"ip", "-n", ns, "addr", "add", "10.92.0.1/24", "dev", "up7"},
      {"ip", "-n", ns, "link", "set", "up7", "up"},
  };
  struct Cleanup {
    std::string ns;
    ~Cleanup() { RunCmd({"ip", "netns", "del", ns}); }
  } cleanup{ns};
  for (const auto& step : steps) {
    Output o = RunCmd(step);
    ASSERT_EQ(o.code, 0) << "cannot build the test namespace (root with CAP_NET_ADMIN needed): " << o.text;
  }

  struct Case {
    std::string addr, want;
  };
  const Case cases[] = {
      {"10.91.0.9", "ruvo7"}, {"10.92.0.9", "up7"}, {"::ffff:10.92.0.9", "up7"},
      {"192.0.2.1", "?"},     // no default route in the namespace
      {"fd00::1", "?"},       {"not an address", "?"},
  };
  for (const Case& c : cases) {
    auto got = InNetns(ns, [&] { return RouteInterfaceName(c.addr); });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.addr;
  }

  auto before = InNetns(ns, [] { return ReadMetrics("ruvo"); });
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Tunnels, 1);
  EXPECT_GT(before->Routes, 0);  // at least its own network's route
  ASSERT_EQ(RunCmd({"ip", "-n", ns, "route", "add", "198.51.100.0/24", "dev", "ruvo7", "table", "100"}).code, 0);
  ASSERT_EQ(RunCmd({"ip", "-n", ns, "route", "add", "203.0.113.0/24", "dev", "up7"}).code, 0);
  auto after = InNetns(ns, [] { return ReadMetrics("ruvo"); });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Routes, before->Routes + 1) << "every table counts, other interfaces do not";

  LinuxTestHost host("https://127.0.0.1:1/", "");
  EXPECT_TRUE(host.IsTunnelInterface("ruvo0"));
  EXPECT_FALSE(host.IsTunnelInterface("?"));
  EXPECT_FALSE(host.IsTunnelInterface("eth0"));
}

}  // namespace
}  // namespace ruvo::shell
