/*
 * ClaimInstanceSocket binds a Unix stream socket at path and listens on it. When the address is
 * taken, it connects and writes "show\n" to the holder. A taken address that nobody accepts on is
 * a leftover file: it is unlinked and bind is tried once more. The listener is non-blocking, so
 * TakeKnock can poll it.
 */
#include "window_linux/instance_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ruvo::window {

namespace {

Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL; a{} zeroes sun_path.
  if (path.empty() || path.size() >= sizeof(a.sun_path))
    return Fail(Error::New("окно: путь сокета единственного экземпляра не подходит: " + path));
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// True when a process accepts on `a`; it has then been knocked.
bool knock(const sockaddr_un& a) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
  if (ok) {
    const char msg[] = "show\n";
    (void)!::write(fd, msg, sizeof(msg) - 1);
  }
  ::close(fd);
  return ok;
}

}  // namespace

Result<InstanceSocket> ClaimInstanceSocket(const std::string& path) {
  auto a = address(path);
  if (!a) return Fail(a.error());
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(Error::New(std::string("окно: сокет: ") + std::strerror(errno)));
    // Nobody else may knock: the socket is the user's alone, whatever the folder allows.
    mode_t old = ::umask(0077);
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof(*a));
    // Saved before umask and close can touch errno.
    int err = errno;
    ::umask(old);
    if (rc == 0) {
      if (::listen(fd, 8) != 0) {
        err = errno;
        ::close(fd);
        return Fail(Error::New(std::string("окно: listen: ") + std::strerror(err)));
      }
      return InstanceSocket{.fd = fd, .knocked = false, .path = path};
    }
    ::close(fd);
    if (err != EADDRINUSE) return Fail(Error::New("окно: bind " + path + ": " + std::strerror(err)));
    // The holder was asked to show its window; this process gets no listening fd.
    if (knock(*a)) return InstanceSocket{.fd = -1, .knocked = true, .path = path};
    // Nobody listens: the socket of a process that has gone.
    ::unlink(path.c_str());
  }
  // Reached when both attempts met a taken address, for example when another process bound in
  // between.
  return Fail(Error::New("окно: сокет единственного экземпляра занят: " + path));
}

bool TakeKnock(int fd) {
  // Fails at once when no knock is pending. The connection is closed without reading its message.
  int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  ::close(c);
  return true;
}

}  // namespace ruvo::window
