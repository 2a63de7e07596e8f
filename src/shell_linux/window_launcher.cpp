/*
 * Finds the user session that is active on seat0 and starts the window program inside it as that
 * user. LaunchWindow runs loginctl twice: once for the seat's active session id, then for that
 * session's properties. ParseActiveSession and ParseSession check each output and reject any
 * malformed value with an error wrapping ErrLogindOutput. A session that is well formed but not
 * eligible gives nullopt, which is logged and still counts as success. LaunchCommand then builds
 * the systemd-run argv. WindowLauncher wraps this sequence in its own deadline.
 */
#include "shell_linux/window_launcher.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>

#include "tunnel_linux/command.h"

namespace ruvo::shell {

using tunnel::linuxdev::RunCommand;

// Base error for every parse failure below, so callers can match any malformed logind output
// against this one value.
const Error ErrLogindOutput = Error::New("logind: непонятный ответ");

namespace {

// "Key=value" lines; a line of another shape or a key given twice makes it unreadable.
Result<std::map<std::string, std::string, std::less<>>> keyValues(std::string_view output) {
  // Splits on '\n' and skips blank lines, so a trailing newline is harmless. The key runs up to
  // the first '=' and the value is the rest, which may be empty; "ActiveSession=\n" gives
  // {ActiveSession: ""}.
  std::map<std::string, std::string, std::less<>> out;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (line.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0)
      return Fail(Wrapf(ErrLogindOutput, "{}: строка «{}»", ErrLogindOutput.Message(), line.substr(0, 80)));
    if (!out.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))).second)
      return Fail(Wrapf(ErrLogindOutput, "{}: {} дважды", ErrLogindOutput.Message(), line.substr(0, eq)));
  }
  return out;
}

Error bad(std::string_view what) { return Wrapf(ErrLogindOutput, "{}: {}", ErrLogindOutput.Message(), what); }

bool isIdentifier(std::string_view s) {
  // Between 1 and 64 characters, each from [A-Za-z0-9_-].
  return !s.empty() && s.size() <= 64 &&
         std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

// A user name as useradd allows it; it is given to systemd-run as one argument, and
// "@" or a leading "-" would change what that argument means.
bool isUserName(std::string_view s) {
  // Between 1 and 32 characters with no leading '-' or '.'; '$' is accepted only as the last
  // character, so "host$" passes and "a$b" fails.
  if (s.empty() || s.size() > 32 || s.front() == '-' || s.front() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-' || (c == '$' && i + 1 == s.size());
    if (!ok) return false;
  }
  return true;
}

// An X display: ":N" or ":N.S", optionally after a host name.
bool isDisplay(std::string_view s) {
  // rfind takes the last colon, so "host:0.0" splits into host "host" and "0.0". The host part may
  // be empty (":0"), but something must follow the colon.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == s.size() || s.size() > 64) return false;
  for (char c : s.substr(0, colon))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return false;
  for (char c : s.substr(colon + 1))
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

Result<bool> yesNo(std::string_view key, std::string_view v) {
  if (v == "yes") return true;
  if (v == "no") return false;
  return Fail(bad(fmt::format("{}={}", key, v.substr(0, 40))));
}

Result<std::string> ownExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Errorf("путь программы: {}", ec.message()));
  return p.string();
}

}  // namespace

Result<std::optional<std::string>> ParseActiveSession(std::string_view output) {
  auto kv = keyValues(output);
  if (!kv) return Fail(kv.error());
  auto it = kv->find("ActiveSession");
  // The output must hold exactly this one key, so a reply carrying any other property also fails.
  if (it == kv->end() || kv->size() != 1) return Fail(bad("нет ActiveSession"));
  // An empty value means the seat has no active session; this is not an error.
  if (it->second.empty()) return std::optional<std::string>();
  if (!isIdentifier(it->second)) return Fail(bad("ActiveSession=" + it->second.substr(0, 40)));
  return std::optional<std::string>(it->second);
}

Result<std::optional<ConsoleSession>> ParseSession(std::string_view output, std::string_view id) {
  auto kv = keyValues(output);
  if (!kv) return Fail(kv.error());
  auto get = [&](std::string_view k) -> Result<std::string> {
    auto it = kv->find(k);
    if (it == kv->end()) return Fail(bad(fmt::format("нет {}", k)));
    return it->second;
  };
  ConsoleSession s;
  // All nine keys must be present before any value is read. Extra keys are not rejected here.
  for (std::string_view k : {"Id", "Name", "User", "Type", "Class", "Active", "Remote", "State", "Display"})
    if (auto v = get(k); !v) return Fail(v.error());
  if ((*kv)["Id"] != id) return Fail(bad("Id=" + (*kv)["Id"].substr(0, 40)));
  s.id = std::string(id);
  const std::string& user = (*kv)["User"];
  unsigned long long uid = 0;
  // The whole string must parse as an unsigned number no larger than 0xfffffffe, so (uid_t)-1 is
  // refused. "1000" gives 1000, while "-1", "10x" or "4294967295" fail.
  auto [p, ec] = std::from_chars(user.data(), user.data() + user.size(), uid);
  if (user.empty() || ec != std::errc() || p != user.data() + user.size() || uid > 0xfffffffeULL)
    return Fail(bad("User=" + user.substr(0, 40)));
  s.uid = static_cast<uid_t>(uid);
  s.user = (*kv)["Name"];
  // Name and Display are checked before eligibility, so a malformed value is an error even on a
  // session that would be skipped.
  if (!isUserName(s.user)) return Fail(bad("Name=" + s.user.substr(0, 40)));
  s.type = (*kv)["Type"];
  s.display = (*kv)["Display"];
  if (!s.display.empty() && !isDisplay(s.display)) return Fail(bad("Display=" + s.display.substr(0, 40)));
  auto active = yesNo("Active", (*kv)["Active"]);
  if (!active) return Fail(active.error());
  auto remote = yesNo("Remote", (*kv)["Remote"]);
  if (!remote) return Fail(remote.error());

  const bool graphical = s.type == "x11" || s.type == "wayland" || s.type == "mir";
  // Each of these cases gives nullopt rather than an error.
  if (!graphical || !*active || *remote || (*kv)["Class"] != "user" || (*kv)["State"] != "active" || s.uid == 0 ||
      s.user == "root")
    return std::optional<ConsoleSession>();
  return std::optional<ConsoleSession>(std::move(s));
}

std::vector<std::string> LaunchCommand(const LauncherOptions& o, const std::string& executable,
                                       const ConsoleSession& s) {
  // For user alice on ":0" the result is: systemdRun --user --machine=alice@.host --quiet
  // --no-block --collect --setenv=DISPLAY=:0 -- EXE --background. The "--" stops systemd-run from
  // reading EXE as its own option.
  std::vector<std::string> argv = {o.systemdRun, "--user", "--machine=" + s.user + "@.host", "--quiet",
                                   "--no-block", "--collect"};
  // The user's manager usually has the session's display already; an X session's own is
  // passed on in case the desktop did not hand it over.
  if (!s.display.empty()) argv.push_back("--setenv=DISPLAY=" + s.display);
  argv.push_back("--");
  argv.push_back(executable);
  argv.push_back("--background");
  return argv;
}

Status LaunchWindow(const Context& ctx, const LauncherOptions& o) {
  auto seat = RunCommand(ctx, {o.loginctl, "show-seat", "seat0", "--property=ActiveSession"}, o.limit);
  // A failing show-seat is logged and returns Ok, whereas a failing show-session below is an
  // error.
  if (!seat.Status) {
    // No logind, or no seat0 (a server without a console): nobody to show a window to.
    o.log.Info(kNoGraphicalSession, {Attr::Err(seat.Status.error()), {"output", seat.Output.substr(0, 200)}});
    return Ok();
  }
  auto id = ParseActiveSession(seat.Output);
  if (!id) return Fail(id.error());
  if (!*id) {
    o.log.Info(kNoGraphicalSession);
    return Ok();
  }
  auto show = RunCommand(ctx,
                         {o.loginctl, "show-session", **id,
                          "--property=Id,Name,User,Type,Class,Active,Remote,State,Display"},
                         o.limit);
  if (!show.Status) return Fail(Wrapf(show.Status.error(), "loginctl show-session: {} ({})",
                                      show.Status.error().Message(), show.Output.substr(0, 200)));
  auto s = ParseSession(show.Output, **id);
  if (!s) return Fail(s.error());
  if (!*s) {
    o.log.Info(kNoGraphicalSession, {{"session", **id}});
    return Ok();
  }
  std::string exe = o.executable;
  // An explicit executable in the options takes precedence over the running program's own path.
  if (exe.empty()) {
    auto own = ownExecutable();
    if (!own) return Fail(own.error());
    exe = *own;
  }
  auto run = RunCommand(ctx, LaunchCommand(o, exe, **s), o.limit);
  if (!run.Status)
    return Fail(Wrapf(run.Status.error(), "systemd-run: {} ({})", run.Status.error().Message(),
                      run.Output.substr(0, 200)));
  o.log.Info(kWindowLaunched, {{"session", (*s)->id}, {"user", (*s)->user}, {"type", (*s)->type}});
  return Ok();
}

std::function<Status()> WindowLauncher(LauncherOptions o) {
  return [o = std::move(o)] {
    // Up to three tool runs happen, each bounded by o.limit, so the whole launch gets three times
    // that limit; the default of 10s gives 30s. cancel() releases the deadline once LaunchWindow
    // returns.
    auto [ctx, cancel] = WithTimeout(Background(), 3 * o.limit);
    Status st = LaunchWindow(ctx, o);
    cancel();
    return st;
  };
}

}  // namespace ruvo::shell
