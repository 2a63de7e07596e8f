/*
 * Finds which user should run desktop programs and starts one detached from this process.
 * SpawnDetached prepares everything in the parent: the groups, the environment and the argv/envp
 * arrays. It forks a child that starts a new session and forks again, and the grandchild switches
 * user and execs. A close-on-exec pipe carries any failed step and its errno back. The parent
 * reads it, reaps the intermediate child and turns a report into an error.
 */
#include "desktop_linux/spawn_user.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ruvo::desktop {

namespace {

// Parses a whole positive decimal uid: "1000" gives 1000, while "", "1000x", "0" or an
// out-of-range value give nothing, so root is never picked from the environment.
std::optional<uid_t> uidFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::string_view s(v);
  unsigned long n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n == 0) return std::nullopt;
  return static_cast<uid_t>(n);
}

}  // namespace

Result<uid_t> DesktopUser(std::optional<uid_t> given) {
  if (given) return *given;
  // A non-root process runs programs as itself; the environment variables are read only as root.
  if (::geteuid() != 0) return ::geteuid();
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"})
    if (auto u = uidFromEnv(name)) return *u;
  return Fail(Error::New("программы рабочего стола не запускаются от имени root: пользователь рабочего стола неизвестен"));
}

Status SpawnDetached(uid_t uid, const std::vector<std::string>& args) {
  // execve does not search PATH, hence the absolute path.
  if (args.empty() || args[0].empty() || args[0].front() != '/')
    return Fail(Error::New("запуск программы: нужен абсолютный путь"));

  // Everything the children need is made here: after fork only async-signal-safe calls.
  const bool switchUser = uid != ::geteuid();
  gid_t gid = ::getegid();
  std::vector<gid_t> groups;
  std::vector<std::string> env;
  if (switchUser) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
      return Fail(Errorf("запуск программы: пользователя {} нет", uid));
    gid = pw.pw_gid;
    // getgrouplist fails when the user has more than n groups and sets n to the count needed. The
    // one retry uses that size, and a second failure leaves no supplementary groups.
    int n = 64;
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n));
      if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) n = 0;
    }
    groups.resize(static_cast<size_t>(n));
    const std::string home = pw.pw_dir ? pw.pw_dir : "/";
    const std::string name = pw.pw_name;
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      // Dropped from the inherited environment so that the target user's values, added below, are
      // the only ones.
      if (kv.starts_with("HOME=") || kv.starts_with("USER=") || kv.starts_with("LOGNAME=")) continue;
      env.emplace_back(kv);
    }
    env.push_back("HOME=" + home);
    env.push_back("USER=" + name);
    env.push_back("LOGNAME=" + name);
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  // Pointers into args and env, which stay alive through fork and exec.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int errPipe[2];
  // Close-on-exec: a successful exec closes the grandchild's write end, so the parent sees
  // end-of-file instead of a report.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return Fail(SysError("fork", e));
  }
  if (child == 0) {
    ::close(errPipe[0]);
    // Reports a failed step (its errno) to the parent and ends the child.
    auto die = [&](int step) {
      int msg[2] = {step, errno};
      (void)!::write(errPipe[1], msg, sizeof msg);
      ::_exit(127);
    };
    // The new session detaches the program from this process's terminal. The intermediate child
    // then exits, leaving the grandchild to be reaped by the system.
    if (::setsid() < 0) die(1);
    const pid_t grand = ::fork();
    if (grand < 0) die(2);
    if (grand > 0) ::_exit(0);
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2 copies clear close-on-exec, so fd 0 stays open across exec while devnull itself closes.
    if (devnull < 0 || ::dup2(devnull, 0) < 0) die(3);
    if (switchUser) {
      // Groups, then group, then user: once setuid drops root, the first two would fail.
      if (::setgroups(groups.size(), groups.data()) != 0) die(4);
      if (::setgid(gid) != 0) die(5);
      if (::setuid(uid) != 0) die(6);
    }
    if (::chdir("/") != 0) die(7);
    ::execve(argv[0], argv.data(), envp.data());
    die(8);
  }
  ::close(errPipe[1]);
  int msg[2] = {0, 0};
  ssize_t got = 0;
  for (;;) {
    // Blocks until a report arrives or every write end is closed, meaning the exec succeeded or
    // the processes exited.
    got = ::read(errPipe[0], msg, sizeof msg);
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  ::close(errPipe[0]);
  int status = 0;
  // Reaps only the intermediate child, which exits right after its fork.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A short or empty read means no report, which is success.
  if (got == static_cast<ssize_t>(sizeof msg)) {
    static constexpr const char* kSteps[] = {"", "setsid", "fork", "stdin", "setgroups", "setgid", "setuid", "chdir", "exec"};
    // Out-of-range steps show as "exec".
    const int step = msg[0] >= 1 && msg[0] <= 8 ? msg[0] : 8;
    return Fail(Errorf("запуск {}: {}: {}", args[0], kSteps[step], std::strerror(msg[1])));
  }
  return Ok();
}

}  // namespace ruvo::desktop
