#include "proxycore/socket_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "core/unique_fd.h"

namespace ruvo::proxycore {

std::optional<std::pair<sockaddr_storage, socklen_t>> LiteralAddress(const std::string& host, std::uint16_t port) {
  sockaddr_storage ss{};
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return std::make_pair(ss, static_cast<socklen_t>(sizeof(sockaddr_in)));
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return std::make_pair(ss, static_cast<socklen_t>(sizeof(sockaddr_in6)));
  }
  return std::nullopt;
}

std::string AddressText(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(v4->sin_port));
  }
  auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(v6->sin6_port));
}

namespace {

// Shared by both socket kinds: the descriptor, its registration and the handler.
class SocketBase : public Stream, public FdHandler {
 public:
  SocketBase(Loop& loop, const sockaddr_storage& addr, socklen_t len, const SocketControl& control,
             Network net)
      : loop_(loop), control_(control) {
    target_.network = net;
    target_.addr = addr;
    target_.addrLen = len;
  }
  ~SocketBase() override {
    if (watch_) loop_.Unwatch(watch_);
    *alive_ = false;
  }

  void SetReading(bool on) override {
    reading_ = on;
    if (on && parked_ && !done_) {
      parked_ = false;
      watch_ = loop_.Watch(fd_.get(), interest(), this);
      return;
    }
    update();
  }

 protected:
  // Opens, prepares and starts connecting the socket; a failure is reported from the
  // loop, never from inside Start.
  void open(int type, StreamHandler* h) {
    h_ = h;
    fd_.reset(::socket(target_.addr.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_) return failLater(SysError("сокет", errno));
    if (control_) {
      if (auto st = control_(fd_.get(), target_); !st) return failLater(Wrap(st.error(), "настройка сокета"));
    }
    prepare();
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&target_.addr), target_.addrLen) == 0) {
      connected_ = true;
    } else if (errno != EINPROGRESS) {
      return failLater(SysError(fmt::format("соединение с {}", AddressText(target_.addr)), errno));
    }
    watch_ = loop_.Watch(fd_.get(), interest(), this);
    if (connected_) {
      onConnected();
      loop_.Post([alive = alive_, this] {
        if (*alive && !done_) h_->OnStreamOpen();
      });
    }
  }

  virtual void prepare() {}
  virtual void onConnected() {}
  virtual bool wantOut() const = 0;

  std::uint32_t interest() const {
    std::uint32_t ev = 0;
    if (reading_ && connected_) ev |= EPOLLIN | EPOLLRDHUP;
    if (!connected_ || wantOut()) ev |= EPOLLOUT;
    return ev;
  }
  void update() {
    if (watch_ && !done_) loop_.Modify(watch_, interest());
  }

  void failLater(Error e) {
    done_ = true;
    loop_.Post([alive = alive_, this, e] {
      if (*alive) h_->OnStreamEnd(e);
    });
  }
  void finish(const std::optional<Error>& e) {
    if (done_) return;
    done_ = true;
    if (watch_) {
      loop_.Unwatch(watch_);
      watch_ = 0;
    }
    h_->OnStreamEnd(e);
  }

  // True when the connection attempt completed (successfully or not: finish was called).
  bool checkConnect() {
    int err = 0;
    socklen_t l = sizeof err;
    ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &l);
    if (err != 0) {
      finish(SysError(fmt::format("соединение с {}", AddressText(target_.addr)), err));
      return false;
    }
    connected_ = true;
    onConnected();
    update();
    if (!done_) h_->OnStreamOpen();
    return !done_;
  }

  Loop& loop_;
  SocketControl control_;
  SocketTarget target_{};
  UniqueFd fd_;
  StreamHandler* h_ = nullptr;
  Loop::WatchId watch_ = 0;
  bool connected_ = false;
  bool reading_ = true;
  bool done_ = false;
  // Hang-up or error reported while reading is paused: epoll reports those whatever the
  // mask, so the socket leaves the set until reading resumes.
  bool parked_ = false;
  bool park(std::uint32_t ev) {
    if (reading_ || !(ev & (EPOLLHUP | EPOLLERR)) || !watch_) return false;
    loop_.Unwatch(watch_);
    watch_ = 0;
    parked_ = true;
    return true;
  }
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class TcpStream final : public SocketBase {
 public:
  TcpStream(Loop& loop, const sockaddr_storage& addr, socklen_t len, const SocketControl& control, TcpOptions o)
      : SocketBase(loop, addr, len, control, Network::Tcp), opts_(o) {}

  void Start(StreamHandler* h) override { open(SOCK_STREAM, h); }

  void Write(std::span<const std::uint8_t> d) override {
    if (done_ || d.empty()) return;
    if (connected_ && out_.size() == off_) {
      const ssize_t n = ::send(fd_.get(), d.data(), d.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return failSend(errno);
      const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (sent == d.size()) return;
      d = d.subspan(sent);
    }
    if (off_ > 0 && off_ == out_.size()) {
      out_.clear();
      off_ = 0;
    }
    out_.insert(out_.end(), d.begin(), d.end());
    if (Buffered() >= kHighMark) high_ = true;
    update();
  }

  void ShutdownWrite() override {
    shut_ = true;
    if (connected_ && Buffered() == 0 && !done_) ::shutdown(fd_.get(), SHUT_WR);
  }

  std::size_t Buffered() const override { return out_.size() - off_; }

  void OnFdEvents(std::uint32_t ev) override {
    if (done_) return;
    if (!connected_) {
      if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      if (!checkConnect()) return;
    }
    if (park(ev)) return;
    if (ev & EPOLLOUT) {
      if (!flush()) return;
    }
    if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) readSome();
  }

 private:
  void prepare() override {
    const int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (opts_.keepAliveIdle > 0 || opts_.keepAliveInterval > 0) {
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      if (opts_.keepAliveIdle > 0)
        ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_KEEPIDLE, &opts_.keepAliveIdle, sizeof opts_.keepAliveIdle);
      if (opts_.keepAliveInterval > 0)
        ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_KEEPINTVL, &opts_.keepAliveInterval,
                     sizeof opts_.keepAliveInterval);
    }
  }
  void onConnected() override { flush(); }
  bool wantOut() const override { return Buffered() > 0; }

  void failSend(int err) { finish(SysError("отправка", err)); }

  // False when the stream ended.
  bool flush() {
    while (off_ < out_.size()) {
      const ssize_t n = ::send(fd_.get(), out_.data() + off_, out_.size() - off_, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        failSend(errno);
        return false;
      }
      off_ += static_cast<std::size_t>(n);
    }
    if (off_ == out_.size()) {
      out_.clear();
      off_ = 0;
      if (shut_) ::shutdown(fd_.get(), SHUT_WR);
    } else if (off_ > (1u << 20)) {
      out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(off_));
      off_ = 0;
    }
    update();
    if (high_ && Buffered() <= kHighMark / 4) {
      high_ = false;
      h_->OnStreamWritable();
      if (done_) return false;
    }
    return true;
  }

  // Large reads into one buffer per loop thread: fewer calls and wake-ups per byte for
  // every layer above, and no per-connection read buffer while a connection is idle.
  // Layers above consume what they are handed before they return.
  void readSome() {
    static thread_local std::vector<std::uint8_t> buf(kReadSize);
    for (int round = 0; round < 4 && reading_ && !done_; ++round) {
      const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n > 0) {
        h_->OnStreamData(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) < buf.size()) return;  // drained: the next event brings more
        continue;
      }
      if (n == 0) return finish(std::nullopt);
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      return finish(SysError("приём", errno));
    }
  }

  static constexpr std::size_t kReadSize = 256 * 1024;
  TcpOptions opts_;
  std::vector<std::uint8_t> out_;
  std::size_t off_ = 0;
  bool high_ = false;
  bool shut_ = false;
};

class UdpStream final : public SocketBase {
 public:
  UdpStream(Loop& loop, const sockaddr_storage& addr, socklen_t len, const SocketControl& control)
      : SocketBase(loop, addr, len, control, Network::Udp) {}

  void Start(StreamHandler* h) override { open(SOCK_DGRAM, h); }

  void Write(std::span<const std::uint8_t> d) override {
    if (done_) return;
    if (queue_.empty() && connected_) {
      const ssize_t n = ::send(fd_.get(), d.data(), d.size(), 0);
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;  // sent, or lost like any datagram
    }
    if (queue_.size() < 64) queue_.emplace_back(d.begin(), d.end());
    update();
  }
  void ShutdownWrite() override {}
  std::size_t Buffered() const override { return 0; }

  void OnFdEvents(std::uint32_t ev) override {
    if (done_) return;
    if (!connected_) {
      if (!checkConnect()) return;
    }
    if (park(ev)) return;
    if (ev & EPOLLOUT) {
      while (!queue_.empty()) {
        const ssize_t n = ::send(fd_.get(), queue_.front().data(), queue_.front().size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        queue_.pop_front();
      }
      update();
    }
    if (ev & EPOLLIN) {
      std::uint8_t buf[65536];
      for (int round = 0; round < 16 && reading_ && !done_; ++round) {
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0) {
          // A refused datagram (ICMP port unreachable) is not the end of a UDP flow.
          if (errno == ECONNREFUSED) continue;
          return;
        }
        h_->OnStreamData(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
      }
    }
  }

 private:
  bool wantOut() const override { return !queue_.empty(); }
  std::deque<std::vector<std::uint8_t>> queue_;
};

}  // namespace

std::unique_ptr<Stream> NewTcpStream(Loop& loop, const sockaddr_storage& addr, socklen_t len,
                                     const SocketControl& control, TcpOptions opts) {
  return std::make_unique<TcpStream>(loop, addr, len, control, opts);
}

std::unique_ptr<Stream> NewUdpStream(Loop& loop, const sockaddr_storage& addr, socklen_t len,
                                     const SocketControl& control) {
  return std::make_unique<UdpStream>(loop, addr, len, control);
}

}  // namespace ruvo::proxycore
