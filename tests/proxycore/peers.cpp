#include "proxycore/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

#include <fmt/format.h>

namespace ruvo::proxycore::testpeers {

// A body of the wrong length fails before any byte is compared; otherwise byte i must equal
// PatternByte(i).
bool PatternOk(const std::vector<std::uint8_t>& b, std::uint64_t n) {
  if (b.size() != n) return false;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (b[i] != PatternByte(i)) return false;
  }
  return true;
}

// The cancel function goes into a static list that is never cleared, so the context ends only by
// its timeout; the mutex orders calls made from many test threads at once.
Context TestDeadline(Duration d) {
  static std::mutex mu;
  static std::vector<CancelFunc> keep;
  auto [ctx, cancel] = WithTimeout(Background(), d);
  std::lock_guard lk(mu);
  keep.push_back(cancel);
  return ctx;
}


// One-shot digest; for SHA-256 len comes back as 32, so the result is 64 lowercase hex characters.
std::string Sha256Hex(const std::uint8_t* data, std::size_t n) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(data, n, md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

namespace {

// Binding port 0 lets the kernel pick a free port, which getsockname reads back; only stream
// sockets listen, with a backlog of 512.
int listenLoopback(int type, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (type == SOCK_STREAM) ::listen(fd, 512);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Accepts until `stop`, polling so that the destructor can end it.
int acceptOne(int lfd, const std::atomic<bool>& stop) {
  // The 100 ms poll timeout bounds how long a set stop flag goes unseen; a failed accept simply
  // loops.
  while (!stop) {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return -1;
}

// PatternByte(i) depends on the low 21 bits of i only.
constexpr std::size_t kPatternPeriod = std::size_t{1} << 21;
// Built once on first use; it holds one period plus 256 KiB so a 256 KiB slice starting anywhere
// in the period never wraps, e.g. at = period − 1 reads up to index period + 256 KiB − 2.
const std::vector<std::uint8_t>& patternTable() {
  static const std::vector<std::uint8_t> t = [] {
    std::vector<std::uint8_t> v(kPatternPeriod + 256 * 1024);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = PatternByte(i);
    return v;
  }();
  return t;
}

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into a failed send instead of
// SIGPIPE, and a zero or negative result returns false.
bool sendAll(int fd, const void* p, std::size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

// The listening socket exists only to learn a free port and is closed at once, leaving the caller
// to bind it.
std::uint16_t FreePort() {
  std::uint16_t p = 0;
  ::close(listenLoopback(SOCK_STREAM, p));
  return p;
}

// The acceptor counts each connection in conns_ and gives it a worker thread; workers_ is guarded
// by mu_ because the destructor joins it.
HttpPeer::HttpPeer() {
  lfd_ = listenLoopback(SOCK_STREAM, port_);
  acceptor_ = std::thread([this] {
    for (;;) {
      const int fd = acceptOne(lfd_, stop_);
      if (fd < 0) return;
      ++conns_;
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// The acceptor is joined before mu_ is taken, so no worker can be added while the list is being
// joined.
HttpPeer::~HttpPeer() {
  stop_ = true;
  acceptor_.join();
  std::lock_guard lk(mu_);
  for (auto& t : workers_) t.join();
  ::close(lfd_);
}

// Reads until the blank line ending the header; bytes that arrived past it are kept in rest, which
// for a POST is the start of the body.
void HttpPeer::serve(int fd) {
  std::string head;
  char buf[65536];
  std::size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // A poll timeout just retries; a poll error or the stop flag ends the read.
    if (stop_ || ::poll(&p, 1, 100) < 0) break;
    if (!(p.revents & POLLIN)) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // A header that never completed gets no reply at all.
  if (end == std::string::npos) return (void)::close(fd);
  std::string rest = head.substr(end + 4);
  head.resize(end);
  if (head.rfind("GET /bytes/", 0) == 0) {
    // "GET /bytes/" is 11 characters; stoull stops at the space, so "GET /bytes/150000 HTTP/1.1"
    // asks for 150000 bytes.
    const std::uint64_t n = std::stoull(head.substr(11));
    const std::string h = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", n);
    bool ok = sendAll(fd, h.data(), h.size());
    // The pattern repeats every kPatternPeriod bytes: sent from one table, so that the
    // source costs next to nothing beside what it measures.
    const std::vector<std::uint8_t>& table = patternTable();
    // Sends in 256 KiB slices from the table; for n = 300000 the first slice is at 0 with 262144
    // bytes and the second at 262144 with 37856.
    for (std::uint64_t off = 0; ok && off < n;) {
      const std::size_t at = static_cast<std::size_t>(off % kPatternPeriod);
      const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(256 * 1024, n - off));
      ok = sendAll(fd, table.data() + at, m);  // the table holds a period and 256 KiB more
      off += m;
    }
  } else if (head.rfind("GET /generate_204 ", 0) == 0) {
    const std::string h = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    sendAll(fd, h.data(), h.size());
  } else if (head.rfind("POST /sha256", 0) == 0) {
    const auto cl = head.find("Content-Length: ");
    // "Content-Length: " is 16 characters; without the field n is 0 and the reply is the hash of
    // empty input.
    const std::uint64_t n = cl == std::string::npos ? 0 : std::stoull(head.substr(cl + 16));
    // Hashed as it arrives, read in large pieces.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    // Body bytes already read along with the header are hashed first, capped at n.
    std::uint64_t got = std::min<std::uint64_t>(rest.size(), n);
    EVP_DigestUpdate(md.get(), rest.data(), got);
    std::vector<char> big(256 * 1024);
    while (got < n) {
      const ssize_t r = ::recv(fd, big.data(), std::min<std::uint64_t>(big.size(), n - got), 0);
      // If the client stops early, the hash covers only what arrived.
      if (r <= 0) break;
      EVP_DigestUpdate(md.get(), big.data(), static_cast<std::size_t>(r));
      got += static_cast<std::uint64_t>(r);
    }
    unsigned char sum[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), sum, &len);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", sum[i]);
    const std::string h = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                      hex.size(), hex);
    sendAll(fd, h.data(), h.size());
  } else {
    const std::string h = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    sendAll(fd, h.data(), h.size());
  }
  ::shutdown(fd, SHUT_WR);
  // Drain until the client closes, so that the close is orderly.
  pollfd p{fd, POLLIN, 0};
  // Ends on the stop flag, a poll error, or a recv of zero or less once the client closes.
  while (!stop_ && ::poll(&p, 1, 100) >= 0) {
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(fd);
}

// Each datagram goes back to the address it came from; the 64 KiB buffer is large enough for any
// IPv4 UDP payload.
UdpEcho::UdpEcho() {
  fd_ = listenLoopback(SOCK_DGRAM, port_);
  th_ = std::thread([this] {
    std::uint8_t buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n >= 0) ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  th_.join();
  ::close(fd_);
}

// Each connection gets one read, after waiting up to 2 s for the request, then the reply its mode
// calls for; the thread serves connections one after another.
BadVlessServer::BadVlessServer(Mode m) : mode_(m) {
  lfd_ = listenLoopback(SOCK_STREAM, port_);
  th_ = std::thread([this] {
    for (;;) {
      const int fd = acceptOne(lfd_, stop_);
      if (fd < 0) return;
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 2000);
      [[maybe_unused]] auto n = ::recv(fd, buf, sizeof buf, 0);
      switch (mode_) {
        case Mode::BadVersion: {
          const std::uint8_t reply[] = {1, 0, 'x'};
          sendAll(fd, reply, sizeof reply);
          break;
        }
        case Mode::TruncatedHeader: {
          const std::uint8_t reply[] = {0, 5, 1};  // promises five addon bytes, sends one
          sendAll(fd, reply, sizeof reply);
          ::shutdown(fd, SHUT_WR);
          break;
        }
        case Mode::StallAfterHeader: {
          const std::uint8_t reply[] = {0, 0, 'o', 'k'};  // a good start, then silence
          sendAll(fd, reply, sizeof reply);
          break;
        }
        case Mode::Stall:
        case Mode::CloseEarly:
          break;
      }
      // Closing ends the stream for the client; every other mode keeps the socket open so the
      // client sees silence rather than an end.
      if (mode_ == Mode::CloseEarly || mode_ == Mode::TruncatedHeader) {
        ::close(fd);
      } else {
        std::lock_guard lk(mu_);
        held_.push_back(fd);
      }
    }
  });
}

// held_ is read without mu_ here because the only thread that adds to it has already been joined.
BadVlessServer::~BadVlessServer() {
  stop_ = true;
  th_.join();
  for (int fd : held_) ::close(fd);
  ::close(lfd_);
}

// The stream settings are tcp, or ws on wsPath when one is given, with TLS added on top if
// certificates are passed; the config is written under dir, named by the port.
V2rayServer::V2rayServer(const std::string& dir, const std::string& uuid, std::optional<Tls> tls,
                         const std::string& wsPath) {
  port_ = FreePort();
  const std::string net =
      wsPath.empty() ? R"("network":"tcp")" : fmt::format(R"("network":"ws","wsSettings":{{"path":"{}"}})", wsPath);
  std::string stream = "{" + net + "}";
  if (tls) {
    stream = fmt::format(
        R"({{{},"security":"tls","tlsSettings":{{"alpn":["http/1.1"],"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}}}})",
        net, tls->certFile, tls->keyFile);
  }
  const std::string cfg = fmt::format(
      R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vless",)"
      R"("settings":{{"clients":[{{"id":"{}"}}],"decryption":"none"}},"streamSettings":{}}}],)"
      R"("outbounds":[{{"protocol":"freedom"}}]}})",
      port_, uuid, stream);
  const std::string path = fmt::format("{}/v2ray-{}.json", dir, port_);
  std::ofstream(path) << cfg;
  proc_ = std::make_unique<testing::Process>(std::vector<std::string>{"v2ray", "-config", path});
  if (!proc_->Started()) {
    why_ = proc_->Error();
    return;
  }
  // Waits up to 20 s per output line for one containing "started"; every line seen is kept in why_
  // to explain a failure.
  for (;;) {
    auto line = proc_->ReadLine(std::chrono::seconds(20));
    if (!line) {
      // No line in time, or the process ended: its exit text becomes the reason and ready_ stays
      // false.
      why_ = "v2ray ended before it started: " + proc_->Wait().text;
      return;
    }
    why_ += *line + "\n";
    if (line->find("started") != std::string::npos) break;
  }
  ready_ = true;
}

std::string GetRequest(std::uint64_t n) {
  return fmt::format("GET /bytes/{} HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n", n);
}
std::string PostRequest(std::uint64_t n) {
  return fmt::format("POST /sha256 HTTP/1.1\r\nHost: peer\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", n);
}

Result<HttpReply> HttpExchange(Conn& c, const std::string& request, std::span<const std::uint8_t> body,
                               const Context& ctx) {
  if (auto st = c.Write({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}, ctx); !st)
    return Fail(st.error());
  // The body goes out in 256 KiB pieces, each under the same context deadline.
  for (std::size_t off = 0; off < body.size(); off += 256 * 1024) {
    if (auto st = c.Write(body.subspan(off, std::min<std::size_t>(256 * 1024, body.size() - off)), ctx); !st)
      return Fail(st.error());
  }
  // Half-close, as a client that has said all it will: the server side then ends the
  // flow as soon as its reply is done.
  c.CloseWrite();
  // Read until the body is complete by Content-Length (or the end of the stream).
  std::vector<std::uint8_t> all;
  std::uint8_t buf[65536];
  std::size_t end = std::string_view::npos, want = SIZE_MAX;
  for (;;) {
    // Stops once the body reaches Content-Length; without that field want stays SIZE_MAX and
    // reading goes on to the end of the stream.
    if (end != std::string_view::npos && all.size() - end - 4 >= want) break;
    auto n = c.Read(buf, ctx);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    all.insert(all.end(), buf, buf + *n);
    if (end == std::string_view::npos) {
      const std::string_view t(reinterpret_cast<const char*>(all.data()), all.size());
      end = t.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        const auto cl = t.substr(0, end).find("Content-Length: ");
        // Takes up to 20 characters after the field name; stoull stops at the "\r" that follows
        // the digits.
        if (cl != std::string_view::npos) want = std::stoull(std::string(t.substr(cl + 16, 20)));
      }
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(all.data()), all.size());
  // A reply needs its header terminator and at least 12 bytes, since the status code sits at
  // offsets 9 to 11 of "HTTP/1.1 200".
  if (end == std::string_view::npos || text.size() < 12) return Fail(Error::New("no HTTP reply"));
  HttpReply r;
  r.status = std::stoi(std::string(text.substr(9, 3)));
  r.body.assign(all.begin() + static_cast<std::ptrdiff_t>(end + 4), all.end());
  return r;
}

}  // namespace ruvo::proxycore::testpeers
