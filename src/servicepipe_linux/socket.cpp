// Linux backend of the service pipe: a Unix stream socket. Peers are identified with
// SO_PEERCRED and SO_PEERGROUPS, which the kernel records when the connection is made
// (so a peer cannot change its credentials afterwards); the executable is compared by
// device and inode of /proc/<pid>/exe and our own /proc/self/exe.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "core/clock.h"
#include "core/unique_fd.h"
#include "servicepipe_linux/socket.h"

namespace ruvo::servicepipe {
namespace {

// The system's phrase for the error number, which stays readable through ErrnoOf.
Error errnoError(int err) { return Error::WithValue(std::strerror(err), SysErrno{err}); }

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

Result<FileId> fileId(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Wrap(errnoError(errno), path));
  return FileId{st.st_dev, st.st_ino};
}

Result<Peer> peerOf(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Fail(errnoError(errno));
  return Peer{cred.pid, cred.uid, cred.gid};
}

// The peer's supplementary groups as the kernel recorded them at connect time. Kernels
// older than 4.13 lack SO_PEERGROUPS; there the "Groups:" line of /proc/<pid>/status
// stands in (read at once, while the peer waits for our answer).
std::optional<std::vector<gid_t>> peerGroups(int fd, pid_t pid) {
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno == ERANGE && len / sizeof(gid_t) > groups.size()) {
      groups.resize(len / sizeof(gid_t));
      continue;
    }
    if (errno != ENOPROTOOPT) return std::nullopt;
    break;
  }
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Groups:")) continue;
    std::istringstream in(line.substr(7));
    groups.clear();
    for (unsigned long g; in >> g;) groups.push_back(static_cast<gid_t>(g));
    return groups;
  }
  return std::nullopt;
}

bool sameExecutable(pid_t pid, const FileId& self) {
  auto exe = fileId(fmt::format("/proc/{}/exe", pid));
  return exe && exe->dev == self.dev && exe->ino == self.ino;
}

// The service's check of a client: root, or a member of the service group (its primary
// group or a supplementary one), running this executable. Any failure, and process id
// 0, count as untrusted.
bool trustedClient(int fd, const FileId& self, std::optional<gid_t> group, const TestPeerCheck& testCheck) {
  auto peer = peerOf(fd);
  if (!peer || peer->pid <= 0) return false;
  if (testCheck) return testCheck(*peer);
  if (peer->uid != 0) {
    if (!group) return false;
    if (peer->gid != *group) {
      auto groups = peerGroups(fd, peer->pid);
      if (!groups || std::find(groups->begin(), groups->end(), *group) == groups->end()) return false;
    }
  }
  return sameExecutable(peer->pid, self);
}

// The window's check of the service: root, running this executable. A window that does
// not run as root may not look at a root process's /proc/<pid>/exe (the kernel refuses
// it); it then takes the service on its uid alone. That gives nothing away: only root
// can have made a socket in the root-owned service directory, and a process running as
// root owns the machine already.
bool trustedServer(int fd, const FileId& self, const TestPeerCheck& testCheck) {
  auto peer = peerOf(fd);
  if (!peer || peer->pid <= 0) return false;
  if (testCheck) return testCheck(*peer);
  if (peer->uid != 0) return false;
  auto exe = fileId(fmt::format("/proc/{}/exe", peer->pid));
  if (!exe) return ::geteuid() != 0 && (ErrnoOf(exe.error()) == EACCES || ErrnoOf(exe.error()) == EPERM);
  return exe->dev == self.dev && exe->ino == self.ino;
}

// The service group's id, or nothing (logged) when there is no such group.
std::optional<gid_t> lookUpGroup(const std::string& name, const Logger& log) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buf(4096);
  for (;;) {
    struct group gr {};
    struct group* found = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr) return found->gr_gid;
    log.Warn("группы службы нет — службой управляет только root", {{"group", name}});
    return std::nullopt;
  }
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return Fail(Errorf("winsvc: недопустимый путь сокета {}", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

class FdConn final : public Conn {
 public:
  explicit FdConn(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == ECONNRESET || errno == ENOTCONN) return 0;  // the other end went away
      return Fail(Wrap(errnoError(errno), "winsvc: чтение из канала"));
    }
  }

  Result<std::size_t> Write(std::string_view data) override {
    for (;;) {
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return Fail(Wrap(errnoError(errno), "winsvc: запись в канал"));
    }
  }

  // Shutting the socket down wakes a blocked recv or send; the descriptor itself is
  // closed with the last owner so that no other thread can meet a reused number.
  ruvo::Status Close() override {
    if (closed_.exchange(true)) return Ok();
    if (::shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) return Fail(errnoError(errno));
    return Ok();
  }

 private:
  const UniqueFd fd_;
  std::atomic<bool> closed_{false};
};

class SocketListener final : public Listener {
 public:
  SocketListener(UniqueFd fd, UniqueFd wake, std::string path, FileId bound, FileId self,
                 std::optional<gid_t> group, TestPeerCheck check)
      : fd_(std::move(fd)),
        wake_(std::move(wake)),
        path_(std::move(path)),
        bound_(bound),
        self_(self),
        group_(group),
        check_(std::move(check)) {}

  ~SocketListener() override { Shutdown(); }

  void Shutdown() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    fd_.reset();
    wake_.reset();
    // Remove the socket only when it is still ours.
    if (auto id = fileId(path_); id && id->dev == bound_.dev && id->ino == bound_.ino) ::unlink(path_.c_str());
  }

  Result<std::shared_ptr<Conn>> Accept() override {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) return std::shared_ptr<Conn>();
      return Fail(Wrap(errnoError(errno), "winsvc: ожидание клиента"));
    }
    if (fds[1].revents != 0) return std::shared_ptr<Conn>();
    UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EMFILE || errno == ENFILE)
        return std::shared_ptr<Conn>();
      return Fail(Wrap(errnoError(errno), "winsvc: приём клиента"));
    }
    if (!trustedClient(c.get(), self_, group_, check_)) return std::shared_ptr<Conn>();  // refused without a word
    return std::shared_ptr<Conn>(std::make_shared<FdConn>(std::move(c)));
  }

  void Wake() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  // Both closed by Shutdown, which runs after the last Accept.
  UniqueFd fd_;
  UniqueFd wake_;
  const std::string path_;
  const FileId bound_;
  const FileId self_;
  const std::optional<gid_t> group_;
  const TestPeerCheck check_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_; Accept runs only before Shutdown
};

// True when a server answers on the path.
bool serverAlive(const sockaddr_un& addr) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

Result<std::shared_ptr<Listener>> Listen(const ServerOptions& opts) {
  auto self = fileId("/proc/self/exe");
  if (!self) return Fail(Wrap(self.error(), "winsvc: путь службы"));
  auto addr = socketAddress(opts.path);
  if (!addr) return Fail(addr.error());

  // The directory is made by the service (root) when missing. Whatever made it, it must
  // be ours and closed to writes by anyone else: then only we can create, replace or
  // re-point the entries in it, and the path operations below (bind, chown, chmod,
  // unlink) cannot be raced by another user. It is set to 0755 so that group members
  // can reach the socket.
  const std::filesystem::path dir = std::filesystem::path(opts.path).parent_path();
  if (!dir.empty()) {
    bool made = ::mkdir(dir.c_str(), 0755) == 0;
    if (!made && errno != EEXIST)
      return Fail(Wrap(errnoError(errno), fmt::format("winsvc: каталог сокета {}", dir.string())));
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat dst {};
    if (!dfd || ::fstat(dfd.get(), &dst) != 0)
      return Fail(Wrap(errnoError(errno), fmt::format("winsvc: каталог сокета {}", dir.string())));
    if (dst.st_uid != ::geteuid())
      return Fail(Errorf("winsvc: каталог сокета {} принадлежит другому пользователю", dir.string()));
    if ((dst.st_mode & 07777) != 0755 && ::fchmod(dfd.get(), 0755) != 0)
      return Fail(Wrap(errnoError(errno), fmt::format("winsvc: права каталога сокета {}", dir.string())));
  }
  const std::optional<gid_t> group = lookUpGroup(opts.group, opts.log);

  // Like a first pipe instance: refuse to serve while another server owns the name, and
  // replace only a stale socket left by a previous run.
  struct stat st {};
  if (::lstat(opts.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(Errorf("winsvc: {} занят и не является сокетом", opts.path));
    if (serverAlive(*addr)) return Fail(Wrap(errnoError(EADDRINUSE), "winsvc: сокет службы"));
    ::unlink(opts.path.c_str());
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Wrap(errnoError(errno), "winsvc: сокет службы"));
  // errno is read before unlink can change it.
  auto fail = [&](std::string_view what, bool unlink = true) {
    Error err = Wrap(errnoError(errno), what);
    if (unlink) ::unlink(opts.path.c_str());
    return Fail(std::move(err));
  };
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return fail("winsvc: сокет службы", false);
  // Owner and mode go on the socket's file before it listens, so no connection can be
  // made under the mode the process's umask gave it. fchmod on the socket descriptor
  // would change the socket's own inode, not the file that connect() checks, so the
  // file is changed by name, without following links, in the directory checked above.
  const gid_t socketGroup = group.value_or(::getegid());
  if (::fchownat(AT_FDCWD, opts.path.c_str(), ::geteuid(), socketGroup, AT_SYMLINK_NOFOLLOW) != 0)
    return fail("winsvc: владелец сокета службы");
  if (::chmod(opts.path.c_str(), group ? 0660 : 0600) != 0) return fail("winsvc: права сокета службы");
  auto bound = fileId(opts.path);
  if (!bound) return Fail(bound.error());
  if (::listen(fd.get(), 128) != 0) return fail("winsvc: сокет службы");
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail("winsvc: eventfd");
  return std::shared_ptr<Listener>(std::make_shared<SocketListener>(std::move(fd), std::move(wake), opts.path, *bound,
                                                                    *self, group, opts.testPeerCheck));
}

ruvo::Status Serve(const Context& ctx, Handler handler, StatusFeed feed, ServerOptions opts) {
  auto listener = Listen(opts);
  if (!listener) return Fail(listener.error());
  opts.listening.Close();
  return Serve(ctx, std::move(*listener), std::move(handler), std::move(feed), opts.keepAlive);
}

Result<std::shared_ptr<Conn>> DialConn(const Context& ctx, const ClientOptions& opts) {
  auto self = fileId("/proc/self/exe");
  if (!self) return Fail(Wrap(self.error(), "winsvc: путь окна"));
  auto addr = socketAddress(opts.path);
  if (!addr) return Fail(addr.error());
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Fail(Wrap(errnoError(errno), "winsvc: служба не отвечает"));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      int err = errno;
      fd.reset();
      if (err == EAGAIN || err == EINTR) {
        // The listen queue is full: the service is busy, try again shortly.
        if (auto st = SystemClockRef().Sleep(ctx, kBusyRetry); !st) return Fail(st.error());
        continue;
      }
      return Fail(Wrap(errnoError(err), "winsvc: служба не отвечает"));
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
      return Fail(Wrap(errnoError(errno), "winsvc: служба не отвечает"));
    if (!trustedServer(fd.get(), *self, opts.testPeerCheck)) return Fail(ErrForeignPipe);
    return std::shared_ptr<Conn>(std::make_shared<FdConn>(std::move(fd)));
  }
}

Result<std::unique_ptr<Client>> Dial(const Context& ctx, ClientOptions opts) {
  auto conn = DialConn(ctx, opts);
  if (!conn) return Fail(conn.error());
  return std::make_unique<Client>([opts](const Context& c) { return DialConn(c, opts); }, std::move(*conn));
}

}  // namespace ruvo::servicepipe
