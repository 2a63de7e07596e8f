#include "shell_linux/service_actions.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/task.h"
#include "core/unique_fd.h"
#include "killswitch/guardstate.h"
#include "killswitch_linux/nft_firewall.h"

namespace ruvo::shell {

bool StartedByServiceManager() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

bool SupervisedStart() {
  if (StartedByServiceManager()) return true;
  const char* v = std::getenv(kSupervisedVar);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

namespace {

// The write end of RunService's wake-up pipe, for the signal handler.
std::atomic<int> gWakeFd{-1};

void onStopSignal(int) {
  const int saved = errno;
  if (const int fd = gWakeFd.load(); fd >= 0) {
    const char c = 's';
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

Status RunService(const ServiceBody& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("канал сигналов", errno));
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  ::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK);

  // The stop signals only write a byte; whichever thread the kernel picks to run the
  // handler, this thread reads it. The body's end writes another, so one read serves both.
  gWakeFd.store(writeEnd.get());
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction oldTerm {}, oldInt {};
  ::sigaction(SIGTERM, &sa, &oldTerm);
  ::sigaction(SIGINT, &sa, &oldInt);

  auto [ctx, cancel] = WithCancel(Background());
  Status result = Ok();
  const std::function<void()> ready = [] { (void)NotifyReady(); };
  Task work = Go([&] { result = body(ctx, ready); });
  const int wake = writeEnd.get();
  const auto sub = work.Done().Subscribe([wake] {
    const char c = 'd';
    (void)!::write(wake, &c, 1);
  });
  char c = 0;
  while (::read(readEnd.get(), &c, 1) < 0 && errno == EINTR) {
  }
  if (c == 's') {
    (void)NotifyStopping();
    cancel();
  }
  work.Join();
  work.Done().Unsubscribe(sub);

  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGINT, &oldInt, nullptr);
  gWakeFd.store(-1);
  return result;
}

ServiceActions BuiltServiceActions(ServiceParts parts) {
  auto removeFilters = parts.removeFilters;
  if (!removeFilters) {
    // The persistent table goes in one nftables transaction, then the service's state
    // file; both run, their errors joined.
    removeFilters = [] { return killswitch::RemoveFilters(killswitch::ServiceGuardStatePath()); };
  }
  auto sd = std::make_shared<const Systemd>(std::move(parts.systemd));
  ServiceBody body = std::move(parts.body);
  auto clearRouteStore = std::move(parts.clearRouteStore);
  return ServiceActions{
      .underServiceManager = SupervisedStart,
      .runService = [body]() -> Status {
        if (!body) return Fail(Wrap(ErrNotBuilt, "служба"));
        return RunService(body);
      },
      .removeFilters = removeFilters,
      .installService = [sd] { return sd->InstallService(); },
      .uninstallService = [sd, removeFilters, clearRouteStore] {
        std::vector<std::function<Status()>> cleanups{removeFilters};
        if (clearRouteStore) cleanups.push_back(clearRouteStore);
        return sd->UninstallService(cleanups);
      },
  };
}

}  // namespace ruvo::shell
