// Loopback peers for the proxy core's suites: a small HTTP server with deterministic
// downloads and checksummed uploads, a UDP echo, a misbehaving VLESS server, and Debian's
// v2ray as the real VLESS server. Everything binds 127.0.0.1 only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "proxycore/pipe.h"
#include "support/command.h"

namespace ruvo::proxycore::testpeers {

// Byte i of every download.
inline std::uint8_t PatternByte(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 2654435761u) >> 13 ^ (i >> 9));
}
std::string Sha256Hex(const std::uint8_t* data, std::size_t n);
// True when `b` is exactly the first `n` pattern bytes.
bool PatternOk(const std::vector<std::uint8_t>& b, std::uint64_t n);
// A context that ends after `d`; its cancel is kept for the life of the test binary, so
// connections made under it never see it end early.
Context TestDeadline(Duration d);

// GET /bytes/<n>: n pattern bytes. POST /sha256: the body's SHA-256 in hex.
// GET /generate_204: 204 No Content, as a connectivity-check endpoint. Then close.
class HttpPeer {
 public:
  HttpPeer();
  ~HttpPeer();
  std::uint16_t Port() const { return port_; }
  int Connections() const { return conns_.load(); }

 private:
  void serve(int fd);
  int lfd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> conns_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// A VLESS server that answers wrongly: reads the request, then acts out `mode`.
class BadVlessServer {
 public:
  enum class Mode { BadVersion, Stall, CloseEarly, TruncatedHeader, StallAfterHeader };
  explicit BadVlessServer(Mode m);
  ~BadVlessServer();
  std::uint16_t Port() const { return port_; }

 private:
  int lfd_ = -1;
  std::uint16_t port_ = 0;
  Mode mode_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread th_;
};

// v2ray with one VLESS inbound on 127.0.0.1 (plain TCP, or TLS with the given
// certificate), freedom outbound.
class V2rayServer {
 public:
  struct Tls {
    std::string certFile, keyFile;
  };
  // `wsPath` non-empty: WebSocket on that path.
  V2rayServer(const std::string& dir, const std::string& uuid, std::optional<Tls> tls, const std::string& wsPath = "");
  bool Ready() const { return ready_; }
  const std::string& Why() const { return why_; }
  std::uint16_t Port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  bool ready_ = false;
  std::string why_;
  std::unique_ptr<testing::Process> proc_;
};

// A plain HTTP exchange over a connection of the core: the status line's code and body.
struct HttpReply {
  int status = 0;
  std::vector<std::uint8_t> body;
};
Result<HttpReply> HttpExchange(Conn& c, const std::string& request, std::span<const std::uint8_t> body,
                               const Context& ctx);
std::string GetRequest(std::uint64_t n);
std::string PostRequest(std::uint64_t n);

std::uint16_t FreePort();

}  // namespace ruvo::proxycore::testpeers
