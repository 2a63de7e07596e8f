// Who the service admits, over a real socket: processes that run this test program (the
// "same executable") as an unprivileged user, with and without the service group, and
// another program in the group. The group is made for the test and removed after it;
// the users are bare ids, set in a forked child before it runs the program again.
//
// Needs root (groupadd, and changing a child's credentials).
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/task.h"
#include "servicepipe/records.h"
#include "servicepipe_linux/socket.h"
#include "support/command.h"
#include "support/tempdir.h"

namespace ruvo::servicepipe {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kUser = 64123;
constexpr gid_t kUserGroup = 64123;

// Runs the program opened at `exe` with `args` and `env` as uid `kUser` with primary
// group `gid` and supplementary `groups`; what it prints, and its exit code. The program
// is started through a descriptor opened beforehand, so the user needs no right to walk
// the directories that lead to it.
testing::Output runAs(const std::string& exe, gid_t gid, std::vector<gid_t> groups,
                      const std::vector<std::string>& args, const std::vector<std::string>& env) {
  testing::Output out;
  int exeFd = ::open(exe.c_str(), O_PATH | O_CLOEXEC);
  int fds[2];
  if (exeFd < 0 || ::pipe2(fds, O_CLOEXEC) != 0) return out;
  // Everything the child needs is made before fork: it only makes system calls.
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        ::syscall(SYS_setresuid, kUser, kUser, kUser) != 0)
      ::_exit(126);
    ::syscall(SYS_execveat, exeFd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(exeFd);
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) out.text.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// The client half, run by runAs in a child process of this same program: dials the
// socket named by RUVO_TEST_SOCKET and asks for the status; prints the outcome.
TEST(AdmissionClient, DISABLED_Dial) {
  const char* path = std::getenv("RUVO_TEST_SOCKET");
  ASSERT_NE(path, nullptr);
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  auto client = Dial(ctx, {.path = path, .testPeerCheck = {}});
  if (!client) {
    const Error& e = client.error();
    std::printf("outcome=%s\n", Is(e, ErrForeignPipe)        ? "foreign"
                                 : ErrnoOf(e) == EACCES ? "denied"
                                                        : e.Message().c_str());
    return;
  }
  auto reply = (*client)->Send(ctx, "status");
  std::printf("outcome=%s\n", reply ? "admitted" : "refused");
}

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    group_ = "ruvo-t" + std::to_string(::getpid());
    auto o = testing::RunCmd({"groupadd", group_});
    ASSERT_EQ(o.code, 0) << o.text;
    made_ = true;
    struct group* gr = ::getgrnam(group_.c_str());
    ASSERT_NE(gr, nullptr);
    gid_ = gr->gr_gid;
    // The test's directory is private (0700); the user must reach the socket below it.
    ::chmod(dir_.path().c_str(), 0755);
    path_ = dir_ / "run/service.sock";
  }
  void TearDown() override {
    if (server_.Valid()) {
      cancel_();
      server_.Join();
    }
    if (made_) testing::RunCmd({"groupdel", group_});
  }

  void startServer() {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    ServerOptions opts;
    opts.path = path_;
    opts.group = group_;
    opts.log = Logger();
    Handler handle = [](std::string_view) -> std::optional<std::string> { return EncodeServiceStatus({}); };
    server_ = Go([ctx, handle, opts] { (void)Serve(ctx, handle, nullptr, opts); });
    ASSERT_TRUE(opts.listening.WaitFor(10s));
  }

  std::string outcome(const std::string& exe, gid_t gid, std::vector<gid_t> groups) {
    auto o = runAs(exe, gid, std::move(groups), {"--gtest_filter=AdmissionClient.DISABLED_Dial",
                                                  "--gtest_also_run_disabled_tests"},
                   {"RUVO_TEST_SOCKET=" + path_, "ASAN_OPTIONS=detect_leaks=0"});
    auto at = o.text.find("outcome=");
    if (at == std::string::npos) return "no outcome (exit " + std::to_string(o.code) + "): " + o.text;
    return o.text.substr(at + 8, o.text.find('\n', at) - at - 8);
  }

  testing::TempDir dir_;
  std::string path_, group_;
  gid_t gid_ = 0;
  bool made_ = false;
  Task server_;
  CancelFunc cancel_;
};

TEST_F(Admission, GroupMembersRunningThisProgram) {
  startServer();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, gid_);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Case {
    const char* who;
    gid_t gid;
    std::vector<gid_t> groups;
    const char* want;
  } cases[] = {
      {"member by a supplementary group", kUserGroup, {kUserGroup, gid_}, "admitted"},
      {"member by the primary group", gid_, {}, "admitted"},
      // The socket's mode keeps it out before the service sees it.
      {"not a member", kUserGroup, {kUserGroup}, "denied"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(self, c.gid, c.groups), c.want) << c.who;

  // The service's own check does not lean on the mode: with the socket opened to all,
  // a user outside the group reaches it and is still turned away.
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  EXPECT_EQ(outcome(self, kUserGroup, {kUserGroup}), "refused");

  // Another program in the group is a foreign peer (the service does not answer it).
  const char* client = R"(
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
s.connect(sys.argv[1])
try:
    s.sendall(struct.pack(">I", 6) + b"status")
    data = s.recv(64)
except (ConnectionResetError, BrokenPipeError):
    data = b""
print("REPLY" if data else "REFUSED")
)";
  auto py = runAs("/usr/bin/python3", kUserGroup, {gid_}, {"-c", client, path_}, {});
  EXPECT_EQ(py.text, "REFUSED\n") << py.code;
}

}  // namespace
}  // namespace ruvo::servicepipe
