#include "tunnel_linux/dns.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/error.h"
#include "core/files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "tunnel_linux/command.h"

namespace ruvo::tunnel::linuxdev {

namespace {

// The first line of every file the writer produces; how it recognises its own file.
constexpr std::string_view kHeader = "# Ruvo VPN: DNS servers of the tunnel; the previous file returns on disconnect.";

std::string dirOf(const std::string& path) {
  const std::string d = std::filesystem::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

// Reads a whole file; nullopt when it cannot be opened.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A regular file (not a link) whose first line is the header.
bool isOurs(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto text = readFile(path);
  if (!text) return false;
  return text->compare(0, kHeader.size(), kHeader) == 0 &&
         (text->size() == kHeader.size() || (*text)[kHeader.size()] == '\n');
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// Renames `tmp` over `target` and flushes the directory: 0, or the errno of a failed
// rename, after which `tmp` is gone.
int replaceWith(const std::string& tmp, const std::string& target) {
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return e;
  }
  syncDir(dirOf(target));
  return 0;
}

// Writes `text` to a fresh temporary file beside `target`, flushes it and renames it over
// `target`, so readers see either the old file or the whole new one.
Status writeAtomic(const std::string& target, const std::string& tmp, const std::string& text, mode_t mode) {
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return Fail(SysError("запись " + tmp, errno));
  ::fchmod(fd.get(), mode);  // exactly this mode, whatever the umask
  int e = 0;
  if (!WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0) e = errno;
  if (int ce = fd.Close(); e == 0) e = ce;
  if (e != 0) {
    ::unlink(tmp.c_str());
    return Fail(SysError("запись " + tmp, e));
  }
  if (int re = replaceWith(tmp, target); re != 0) return Fail(SysError("замена " + target, re));
  return Ok();
}

// Copies the file or symbolic link at `path` to `backup` (through a temporary name), so
// that renaming the backup back later restores it exactly.
Status saveBackup(const std::string& path, const std::string& backup) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();  // nothing to keep: Revert removes our file
    return Fail(SysError("чтение " + path, errno));
  }
  const std::string tmp = backup + ".tmp";
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return Fail(SysError("чтение ссылки " + path, ec.value()));
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0) return Fail(SysError("копия " + path, errno));
    if (int re = replaceWith(tmp, backup); re != 0) return Fail(SysError("копия " + path, re));
    return Ok();
  }
  auto text = readFile(path);
  if (!text) return Fail(SysError("чтение " + path, errno ? errno : EIO));
  return writeAtomic(backup, tmp, *text, st.st_mode & 07777);
}

// The search, domain and options lines of a resolv.conf text.
std::string keptLines(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::string t = TrimSpace(line);
    for (std::string_view kw : {"search", "domain", "options"}) {
      if (t.size() > kw.size() && t.compare(0, kw.size(), kw) == 0 && (t[kw.size()] == ' ' || t[kw.size()] == '\t')) {
        out += t + "\n";
        break;
      }
    }
  }
  return out;
}

std::string withOutput(const Error& err, const std::string& output) { return fmt::format("{} ({})", err, output); }

}  // namespace

bool ValidInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name == "." || name == ".." || name[0] == '-') return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// ----- resolvectl

Status ResolvectlDNS::run(const Context& ctx, const std::vector<std::string>& args) {
  std::vector<std::string> argv{tool_};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = RunCommand(ctx, argv, limit_);
  if (!r.Status) return Fail(WrapMsg(r.Status.error(), withOutput(r.Status.error(), r.Output)));
  return Ok();
}

Status ResolvectlDNS::Apply(const Context& ctx, const std::string& ifname, const std::vector<Addr>& servers) {
  if (!ValidInterfaceName(ifname)) return Fail(Errorf("недопустимое имя интерфейса {}", Quote(ifname)));
  std::vector<std::string> args{"dns", ifname};
  for (const Addr& a : servers) args.push_back(a.String());
  if (auto st = run(ctx, args); !st) return st;
  if (auto st = run(ctx, {"domain", ifname, "~."}); !st) {
    (void)run(ctx, {"revert", ifname});
    return st;
  }
  return Ok();
}

Status ResolvectlDNS::Revert(const Context& ctx, const std::string& ifname) {
  if (!ValidInterfaceName(ifname)) return Fail(Errorf("недопустимое имя интерфейса {}", Quote(ifname)));
  return run(ctx, {"revert", ifname});
}

// ----- resolv.conf

Status ResolvConfDNS::Apply(const Context& ctx, const std::string&, const std::vector<Addr>& servers) {
  if (auto err = ctx.Err()) return Fail(*err);
  const std::string backup = BackupPath();
  // The backup, once made, holds the original: a second Apply (or one after a run that
  // died) must not replace it with a file of ours.
  std::string original;
  if (exists(backup)) {
    original = readFile(backup).value_or("");
  } else if (!isOurs(path_)) {
    if (auto st = saveBackup(path_, backup); !st) return st;
    original = readFile(path_).value_or("");
  }
  std::string text = std::string(kHeader) + "\n";
  for (const Addr& a : servers) text += "nameserver " + a.String() + "\n";
  text += keptLines(original);
  // Every program on the machine reads this file.
  return writeAtomic(path_, path_ + ".ruvo-new", text, 0644);
}

Status ResolvConfDNS::restore() {
  const std::string backup = BackupPath();
  const bool haveBackup = exists(backup);
  if (isOurs(path_)) {
    if (haveBackup) {
      if (::rename(backup.c_str(), path_.c_str()) != 0) return Fail(SysError("возврат " + path_, errno));
    } else if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return Fail(SysError("возврат " + path_, errno));
    }
    syncDir(dirOf(path_));
    return Ok();
  }
  // Someone else wrote the file since: theirs is newer than our backup.
  if (haveBackup && ::unlink(backup.c_str()) != 0 && errno != ENOENT)
    return Fail(SysError("удаление " + backup, errno));
  return Ok();
}

Status ResolvConfDNS::Revert(const Context&, const std::string&) { return restore(); }

Status ResolvConfDNS::ReapLeftover(const Context&) { return restore(); }

// ----- choice

bool ResolvedRunning(const DNSOptions& opts, std::string* tool) {
  std::string found;
  std::vector<std::string> cands;
  if (!opts.ResolvectlPath.empty())
    cands.push_back(opts.ResolvectlPath);
  else
    cands = {"/usr/bin/resolvectl", "/bin/resolvectl"};
  for (const std::string& c : cands)
    if (::access(c.c_str(), X_OK) == 0) {
      found = c;
      break;
    }
  if (found.empty()) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (opts.ResolvedSocket.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, opts.ResolvedSocket.c_str(), opts.ResolvedSocket.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const bool up = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  if (up && tool) *tool = found;
  return up;
}

std::shared_ptr<DNSConfigurator> ChooseDNS(const DNSOptions& opts) {
  switch (opts.Backend) {
    case DNSBackend::Resolvectl:
      return std::make_shared<ResolvectlDNS>(opts.ResolvectlPath.empty() ? "/usr/bin/resolvectl" : opts.ResolvectlPath);
    case DNSBackend::ResolvConf:
      return std::make_shared<ResolvConfDNS>(opts.ResolvConfPath);
    case DNSBackend::Auto:
      break;
  }
  std::string tool;
  if (ResolvedRunning(opts, &tool)) return std::make_shared<ResolvectlDNS>(tool);
  return std::make_shared<ResolvConfDNS>(opts.ResolvConfPath);
}

}  // namespace ruvo::tunnel::linuxdev
