#include "shell_linux/systemd.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "core/context.h"
#include "core/files.h"
#include "core/unique_fd.h"
#include "servicepipe_linux/socket.h"
#include "tunnel_linux/command.h"

namespace ruvo::shell {

const Error ErrServiceNotStarted = Error::New("служба RuvoVPN не запустилась");
const Error ErrNoSystemd = Error::New("systemd не запущен");

namespace {

using namespace std::chrono_literals;
using tunnel::linuxdev::RunCommand;

constexpr Duration kStartPoll = 200ms;
constexpr Duration kStopPoll = 300ms;
// How long Installed waits for systemctl.
constexpr Duration kInstalledLimit = 5s;
// How long uninstalling waits for a running service to stop.
constexpr Duration kUninstallStop = 30s;

// Quotes the executable for ExecStart: inside double quotes systemd reads C escapes, so
// backslashes and quotes are escaped; "%" starts a specifier and "$" a variable, so both
// are doubled. Control characters have no place in a unit line.
Result<std::string> quoteExec(std::string_view path) {
  if (path.empty() || path.front() != '/') return Fail(Errorf("путь программы не абсолютный: {}", path));
  std::string out = "\"";
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail(Errorf("путь программы с управляющим символом: {:?}", path));
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  out += '"';
  return out;
}

// The running executable's real path.
Result<std::string> ownExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(SysError("путь программы", ec.value()));
  return p.string();
}

// "Key=value" lines of `systemctl show` (warnings on other lines are passed over).
std::map<std::string, std::string> showValues(std::string_view output) {
  std::map<std::string, std::string> out;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return out;
}

// A tool's failure with what it printed, if anything.
Error toolError(const tunnel::linuxdev::CommandResult& r) {
  if (r.Output.empty()) return r.Status.error();
  return Wrapf(r.Status.error(), "{}: {}", r.Status.error(), r.Output);
}

std::optional<std::string> userName(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

bool userExists(const std::string& name) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  return ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

bool groupExists(const std::string& name) {
  std::vector<char> buf(65536);
  struct group gr {};
  struct group* found = nullptr;
  return ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

// Who ran the installation through sudo or pkexec, and which variable said so.
struct Installer {
  std::string name;
  std::string source;
};

std::optional<Installer> installingUser() {
  if (const char* s = std::getenv("SUDO_USER"); s != nullptr && *s != '\0') return Installer{s, "SUDO_USER"};
  if (const char* s = std::getenv("PKEXEC_UID"); s != nullptr && *s != '\0') {
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(s, &end, 10);
    if (errno == 0 && end != s && *end == '\0' && uid == static_cast<uid_t>(uid))
      if (auto name = userName(static_cast<uid_t>(uid))) return Installer{*name, "PKEXEC_UID"};
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> UnitText(std::string_view executable) {
  auto exec = quoteExec(executable);
  if (!exec) return Fail(exec.error());
  // Recovery: restart 5 s after any failure (a non-zero exit, a signal, a missed start
  // or stop time-out), at most three times, the count forgotten after a day.
  // systemd counts every start of the unit, the first one included, within the interval
  // that the first of them opens, and refuses the start that goes past the burst: the
  // first start and three restarts make four, hence StartLimitBurst=4. When a day has
  // passed since the window opened, the next start opens a new one with the count at one.
  // A stop that systemd was asked for is never followed by a restart.
  //
  // The kill switch comes back before the network does: the service is ordered before
  // network-pre.target and pulls it in, as firewall services are.
  return fmt::format(
      "[Unit]\n"
      "Description={}: {}\n"
      "Wants=network-pre.target\n"
      "Before=network-pre.target\n"
      "StartLimitIntervalSec=1d\n"
      "StartLimitBurst=4\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={} --service\n"
      "User=root\n"
      "Restart=on-failure\n"
      "RestartSec=5s\n"
      "RuntimeDirectory=ruvo-vpn\n"
      "RuntimeDirectoryMode=0755\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kServiceDisplayName, kServiceDescription, *exec);
}

Systemd::Systemd() : Systemd(SystemdOptions{}) {}

Systemd::Systemd(SystemdOptions opts) : opts_(std::move(opts)) {
  if (opts_.group.empty()) opts_.group = servicepipe::kServiceGroup;
}

bool Systemd::Booted() const {
  struct stat st {};
  return ::lstat(opts_.bootedMark.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The unit's state as systemctl reports it.
struct UnitState {
  std::string load;    // "loaded", "not-found", "masked", …
  std::string active;  // "active", "activating", "deactivating", "inactive", "failed", …
};

Result<UnitState> queryUnit(const Context& ctx, const SystemdOptions& o) {
  auto r = RunCommand(ctx, {o.systemctl, "show", "--property=LoadState,ActiveState", std::string(kUnitName)},
                      o.commandLimit);
  if (!r.Status) return Fail(toolError(r));
  auto v = showValues(r.Output);
  return UnitState{v["LoadState"], v["ActiveState"]};
}

Status systemctl(const Context& ctx, const SystemdOptions& o, std::vector<std::string> args) {
  args.insert(args.begin(), o.systemctl);
  auto r = RunCommand(ctx, args, o.commandLimit);
  if (!r.Status) return Fail(toolError(r));
  return Ok();
}

bool stopped(const std::string& active) { return active == "inactive" || active == "failed"; }

}  // namespace

bool Systemd::Installed() const {
  if (!Booted()) return false;
  // The window asks this at start: an unanswering systemd must not hold it up for long.
  auto [ctx, cancel] = WithTimeout(Background(), kInstalledLimit);
  auto st = queryUnit(ctx, opts_);
  return st && st->load == "loaded";
}

Status Systemd::Start(Duration limit) const {
  if (!Booted()) return Fail(ErrNoSystemd);
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  auto st = queryUnit(ctx, opts_);
  if (!st) return Fail(Is(st.error(), ErrDeadlineExceeded) ? ErrServiceNotStarted : st.error());
  if (st->load != "loaded") return Fail(Errorf("служба {} не установлена ({})", kUnitName, st->load));
  if (st->active != "active" && st->active != "activating" && st->active != "reloading") {
    // Without --no-block systemctl would wait for the service's readiness itself; the
    // wait is ours, under our limit.
    if (auto s = systemctl(ctx, opts_, {"start", "--no-block", std::string(kUnitName)}); !s)
      return Fail(Is(s.error(), ErrDeadlineExceeded) ? ErrServiceNotStarted : s.error());
  }
  for (;;) {
    if (auto now = queryUnit(ctx, opts_); now && now->active == "active") return Ok();
    if (!SystemClockRef().Sleep(ctx, kStartPoll)) return Fail(ErrServiceNotStarted);
  }
}

Status Systemd::StopService(Duration limit) const {
  if (!Booted()) return Ok();  // nothing can be installed, so nothing runs under systemd
  const Error late = Error::New("служба не остановилась вовремя");
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  auto st = queryUnit(ctx, opts_);
  if (!st) return Fail(Wrap(st.error(), "systemd"));
  if (st->load == "not-found" || stopped(st->active)) return Ok();
  if (st->active != "deactivating") {
    if (auto s = systemctl(ctx, opts_, {"stop", "--no-block", std::string(kUnitName)}); !s)
      return Fail(Is(s.error(), ErrDeadlineExceeded) ? late : Wrap(s.error(), "остановка службы"));
  }
  for (;;) {
    if (auto now = queryUnit(ctx, opts_); now && stopped(now->active)) return Ok();
    if (!SystemClockRef().Sleep(ctx, kStopPoll)) return Fail(late);
  }
}

Status Systemd::InstallService() const {
  std::string exe = opts_.executable;
  if (exe.empty()) {
    auto own = ownExecutable();
    if (!own) return Fail(own.error());
    exe = *own;
  }
  auto unit = UnitText(exe);
  if (!unit) return Fail(unit.error());
  if (!Booted())
    return Fail(WrapMsg(ErrNoSystemd,
                        "systemd не запущен — службу установить нельзя; запустите «ruvo-vpn --service» под своим "
                        "диспетчером (с RUVO_SERVICE_SUPERVISED=1)"));
  const Context ctx = Background();
  auto st = queryUnit(ctx, opts_);
  if (!st) return Fail(Wrap(st.error(), "systemd"));
  // The group comes first: once the unit exists, the window's user can reach it.
  //
  // An administrator's own settings for the unit (dependencies among them) live in its
  // drop-in directory, which an update leaves alone, so they are kept.
  if (auto g = ensureGroup(ctx); !g) return Fail(g.error());
  const std::string_view step = st->load == "not-found" ? "создание службы" : "обновление службы";
  const std::string path = JoinPath(opts_.unitDir, kUnitName);
  if (auto w = WriteFileAtomic(path, *unit, 0644); !w) return Fail(Wrap(w.error(), step));
  if (auto s = systemctl(ctx, opts_, {"daemon-reload"}); !s) return Fail(Wrap(s.error(), step));
  if (auto s = systemctl(ctx, opts_, {"enable", std::string(kUnitName)}); !s) return Fail(Wrap(s.error(), step));
  opts_.log.Info("служба установлена", {{"unit", std::string(kUnitName)}, {"exe", exe}});
  return Ok();
}

Status Systemd::ensureGroup(const Context& ctx) const {
  const std::string& group = opts_.group;
  const std::string what = fmt::format("группа {}", group);
  if (!groupExists(group)) {
    auto r = RunCommand(ctx, {opts_.groupadd, "--system", group}, opts_.commandLimit);
    if (!r.Status) return Fail(Wrap(toolError(r), what));
    opts_.log.Info("группа службы создана", {{"group", group}});
  }
  auto who = installingUser();
  if (!who || who->name == "root" || !userExists(who->name)) {
    opts_.log.Info("пользователь для группы службы не определён — добавьте его сами: gpasswd -a ИМЯ " + group,
                   {{"group", group}, {"user", who ? who->name : std::string()}});
    return Ok();
  }
  auto r = RunCommand(ctx, {opts_.gpasswd, "-a", who->name, group}, opts_.commandLimit);
  if (!r.Status) return Fail(Wrap(toolError(r), what));
  // Membership takes effect at the user's next login.
  opts_.log.Info("пользователь добавлен в группу службы — она действует со следующего входа в систему",
                 {{"group", group}, {"user", who->name}, {"from", who->source}});
  return Ok();
}

Status Systemd::UninstallService(std::span<const std::function<Status()>> cleanups) const {
  std::vector<Error> errs;
  auto runCleanups = [&] {
    for (const auto& c : cleanups)
      if (auto s = c(); !s) errs.push_back(s.error());
  };
  if (!Booted()) {
    runCleanups();
    errs.insert(errs.begin(), WrapMsg(ErrNoSystemd,
                                      "systemd не запущен — службы systemd здесь нет; остановите «ruvo-vpn --service» "
                                      "в своём диспетчере"));
    return Fail(Join(std::move(errs)));
  }
  const Context ctx = Background();
  auto st = queryUnit(ctx, opts_);
  if (!st) return Fail(Wrap(st.error(), "systemd"));
  const bool known = st->load != "not-found";
  if (known) {
    // A stop that systemd is asked for never triggers Restart=, so the recovery settings
    // need no change first. Disabling removes the boot links while the unit file is there.
    if (auto s = systemctl(ctx, opts_, {"disable", std::string(kUnitName)}); !s)
      errs.push_back(Wrap(s.error(), "удаление службы"));
    if (auto s = StopService(kUninstallStop); !s) errs.push_back(s.error());
  }
  runCleanups();
  // The group stays: removing it could strip memberships an administrator gave by hand,
  // and a later installation would only make it again.
  const std::string path = JoinPath(opts_.unitDir, kUnitName);
  auto removed = RemoveFile(path);
  if (!removed && !Is(removed.error(), ErrNotExist)) errs.push_back(Wrap(removed.error(), "удаление службы"));
  if (known || removed) {
    if (auto s = systemctl(ctx, opts_, {"daemon-reload"}); !s) errs.push_back(Wrap(s.error(), "удаление службы"));
    // Forget a failed state of the removed unit; there is nothing to forget otherwise.
    (void)systemctl(ctx, opts_, {"reset-failed", std::string(kUnitName)});
  }
  if (errs.empty()) return Ok();
  return Fail(Join(std::move(errs)));
}

Status Notify(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return Ok();
  const std::string_view name(env);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if ((name.front() != '/' && name.front() != '@') || name.size() >= sizeof addr.sun_path)
    return Fail(Errorf("NOTIFY_SOCKET: неподдерживаемый адрес {}", name));
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name.front() == '@') addr.sun_path[0] = '\0';  // an abstract name
  // An abstract address is exactly as long as its name; a path ends at its terminator.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name.front() == '/'));
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(SysError("NOTIFY_SOCKET", errno));
  if (::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len) < 0)
    return Fail(SysError("NOTIFY_SOCKET", errno));
  return Ok();
}

}  // namespace ruvo::shell
