// The crash trace on Linux: handlers for the fatal signals and std::terminate that write
// the trace with async-signal-safe calls only (write(2), backtrace_symbols_fd through a
// pipe) to a descriptor opened beforehand.
#include "logging_linux/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/unique_fd.h"

namespace ruvo::logging {

namespace {

// The descriptor the handlers write to; -1 until Setup succeeds.
std::atomic<int> gCrashFd{-1};
std::atomic<bool> gInstalled{false};
// Set by the first thread that enters the fatal-signal handler.
std::atomic<bool> gCrashing{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Everything below up to Setup runs inside a signal handler: only write(2), no
// allocation, no locks.
void putBytes(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void putStr(int fd, const char* s) { putBytes(fd, s, std::strlen(s)); }

void putNum(int fd, long v) {
  char buf[24];
  int i = sizeof buf;
  buf[--i] = '\0';
  bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && i > 1);
  if (neg) buf[--i] = '-';
  putStr(fd, buf + i);
}

const char* signalText(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (segmentation violation)";
    case SIGABRT: return "SIGABRT (abort)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (floating-point exception)";
    case SIGILL: return "SIGILL (illegal instruction)";
  }
  return "unknown";
}

// backtrace_symbols_fd writes "module(symbol+offset)[address]"; the trace holds
// "function(module) [address]" instead, the function being the symbol with its offset, or
// the module's file name with the offset when the symbol is not exported. That keeps the
// innermost function in front of the last "(", where the summary looks for it.
void putFrame(int fd, const char* line, size_t len) {
  size_t addr = len;
  for (size_t i = len; i-- > 1;) {
    if (line[i] == '[') {
      addr = line[i - 1] == ' ' ? i - 1 : i;
      break;
    }
  }
  size_t rp = addr, lp = addr;
  if (addr < len && addr > 0 && line[addr - 1] == ')') {
    rp = addr - 1;
    for (size_t i = rp; i-- > 0;) {
      if (line[i] == '(') {
        lp = i;
        break;
      }
    }
  }
  if (lp >= rp) {  // not the expected form: keep the line as it is
    putBytes(fd, line, len);
    putStr(fd, "\n");
    return;
  }
  const char* sym = line + lp + 1;
  size_t symLen = rp - lp - 1;
  if (symLen == 0 || sym[0] == '+') {
    size_t base = 0;
    for (size_t i = 0; i < lp; ++i)
      if (line[i] == '/') base = i + 1;
    putBytes(fd, line + base, lp - base);
  }
  putBytes(fd, sym, symLen);
  putStr(fd, "(");
  putBytes(fd, line, lp);
  putStr(fd, ")");
  if (addr < len && line[addr] != ' ') putStr(fd, " ");
  putBytes(fd, line + addr, len - addr);
  putStr(fd, "\n");
}

// Symbolised frames pass through a pipe so they can be rewritten; static because the
// handler may run on the small alternate stack.
char gFrameBuf[1 << 16];

// Not inlined, so that the number of frames to skip is known.
__attribute__((noinline)) void writeStack(int fd, int skip) {
  putStr(fd, "\nthread ");
  putNum(fd, static_cast<long>(::syscall(SYS_gettid)));
  putStr(fd, " [running]:\n");
  void* frames[64];
  int n = ::backtrace(frames, 64);
  if (n <= skip) return;
  int p[2];
  // Non-blocking, so that an overlong trace loses frames instead of hanging the handler.
  if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
    ::backtrace_symbols_fd(frames + skip, n - skip, fd);
    return;
  }
  ::backtrace_symbols_fd(frames + skip, n - skip, p[1]);
  ::close(p[1]);
  size_t got = 0;
  while (got < sizeof gFrameBuf) {
    ssize_t r = ::read(p[0], gFrameBuf + got, sizeof gFrameBuf - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(p[0]);
  size_t start = 0;
  for (size_t i = 0; i < got; ++i) {
    if (gFrameBuf[i] != '\n') continue;
    putFrame(fd, gFrameBuf + start, i - start);
    start = i + 1;
  }
}

void onFatalSignal(int sig, siginfo_t*, void*) {
  int fd = gCrashFd.load();
  if (gCrashing.exchange(true)) {
    // Another thread is writing its trace and will end the process; give it time.
    struct timespec ts{5, 0};
    ::nanosleep(&ts, nullptr);
    fd = -1;
  }
  if (fd >= 0) {
    putStr(fd, "fatal error: unexpected signal ");
    putStr(fd, signalText(sig));
    putStr(fd, "\n");
    // Skip writeStack, this handler and the kernel's signal trampoline.
    writeStack(fd, 3);
  }
  // Die of the same signal with the default action, so exit status and core dumps stay
  // what they would have been without the trace.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// An exception nobody caught: write its text as the panic line, then abort (whose
// signal handler adds the stack).
[[noreturn]] void onTerminate() {
  int fd = gCrashFd.load();
  if (fd >= 0) {
    putStr(fd, "panic: ");
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        putStr(fd, "uncaught exception: ");
        putStr(fd, e.what());
      } catch (...) {
        putStr(fd, "uncaught exception of unknown type");
      }
    } else {
      putStr(fd, "terminate called without an active exception");
    }
    putStr(fd, "\n\n");
  }
  std::abort();
}

std::optional<Error> installHandlers() {
  if (gInstalled.exchange(true)) return std::nullopt;
  // Load the unwinder now: the first backtrace call may allocate, which a signal
  // handler must not do.
  void* warm[2];
  (void)::backtrace(warm, 2);

  // A stack of its own so that a stack overflow can still be reported.
  static std::vector<char> altStack(1 << 16);
  stack_t ss{};
  ss.ss_sp = altStack.data();
  ss.ss_size = altStack.size();
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa{};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      gInstalled = false;
      return Errorf("обработчик сигнала {}: {}", sig, std::strerror(errno));
    }
  }
  std::set_terminate(onTerminate);
  return std::nullopt;
}

}  // namespace

CrashSetup Setup(const std::string& path) {
  CrashSetup res;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      res.summary = Summary(ss.str());
    }
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) {
    res.err = Errorf("открытие {}: {}", path, std::strerror(errno));
    return res;
  }
  ::fchmod(fd.get(), 0600);
  // The handlers read the plain number from gCrashFd; the previous target is closed here,
  // outside any handler.
  UniqueFd previous(gCrashFd.exchange(fd.release()));
  res.err = installHandlers();
  return res;
}

}  // namespace ruvo::logging
