/*
 * Runs an external program directly through posix_spawn, with the fixed environment below, stdin
 * from /dev/null, and stdout and stderr both sent into one close-on-exec pipe. It then drains that
 * pipe while watching a deadline and the context's Done signal. The loop ends when the child
 * closes its output, when the limit passes, or when the context is cancelled; in the last two
 * cases the child is killed with SIGKILL. The child is reaped with waitpid before the result is
 * built, and the status is chosen in order: cancellation, timeout, nonzero exit code, then
 * termination by signal.
 */
#include "tunnel_linux/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/error.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "core/unique_fd.h"

namespace ruvo::tunnel::linuxdev {

namespace {

// The environment of every tool run: nothing of the caller's leaks in, and messages
// come in one predictable language.
char* const* fixedEnvironment() {
  // The arrays are static so the pointers handed to posix_spawn stay valid after this function
  // returns.
  static char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  static char lang[] = "LC_ALL=C";
  static char* const env[] = {path, lang, nullptr};
  return env;
}

// Owns one posix_spawn file-actions object; it is destroyed when the block around posix_spawn
// ends, after the spawn has read it.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

}  // namespace

CommandResult RunCommand(const Context& ctx, const std::vector<std::string>& argv, Duration limit) {
  CommandResult out;
  // An empty argv or an empty program path fails before any pipe or process is made.
  if (argv.empty() || argv[0].empty()) {
    out.Status = Fail(Error::New("пустая команда"));
    return out;
  }
  if (auto err = ctx.Err()) {
    out.Status = Fail(*err);
    return out;
  }
  // Only the last path component names the tool in messages, so /usr/bin/resolvectl appears as
  // resolvectl.
  const std::string tool = std::filesystem::path(argv[0]).filename().string();

  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child, except the copies that dup2 places on
  // descriptors 1 and 2, which do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.Status = Fail(SysError("канал для вывода " + tool, errno));
    return out;
  }
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  pid_t pid = 0;
  int rc = 0;
  {
    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa.fa, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&fa.fa, writeEnd.get(), 2);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn returns an error number instead of setting errno, which is why rc goes into
    // SysError below. argv[0] is used as a path with no PATH lookup.
    rc = ::posix_spawn(&pid, argv[0].c_str(), &fa.fa, nullptr, args.data(), fixedEnvironment());
  }
  // Only the tool holds the write end now, so the read below ends when the tool does.
  writeEnd.reset();
  if (rc != 0) {
    out.Status = Fail(SysError("запуск " + tool, rc));
    return out;
  }

  // Read until the tool closes its output, the limit passes or the caller gives up.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  const Signal done = ctx.Done();
  std::string text;
  bool timedOut = false;
  bool cancelled = false;
  char buf[4096];
  for (;;) {
    if (done.IsClosed()) {
      cancelled = true;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // Short slices so that a cancelled context is noticed promptly.
    pollfd pfd{.fd = readEnd.get(), .events = POLLIN, .revents = 0};
    // The wait is the remaining time plus one millisecond, capped at 50. With 20 ms left it waits
    // 21 ms; with 2 s left it waits 50 ms, so cancellation is checked at least every 50 ms.
    const int pr = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 50)));
    if (pr < 0 && errno == EINTR) continue;
    // A timeout or any other poll error loops back to the cancellation and deadline checks.
    if (pr <= 0) continue;
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of zero bytes is end of file: every copy of the write end has closed, which normally
    // means the tool exited.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  readEnd.reset();
  // The kill happens only on timeout or cancellation; the waitpid below reaps the child in every
  // case.
  if (timedOut || cancelled) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.Output = TrimSpace(text);
  if (cancelled) {
    out.Status = Fail(ctx.Err().value_or(ErrCanceled));
  } else if (timedOut) {
    out.Status =
        Fail(Wrapf(ErrDeadlineExceeded, "{} не ответил за {}: {}", tool, FormatDuration(limit), ErrDeadlineExceeded));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    out.Status = Fail(Errorf("exit status {}", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    out.Status = Fail(Errorf("signal: {}", WTERMSIG(status)));
  }
  return out;
}

}  // namespace ruvo::tunnel::linuxdev
