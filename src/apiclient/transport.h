// The HTTPS transport under the API client, over libcurl.
//
// Each exchange runs on the caller's thread in a pooled slot (a curl multi handle with
// one easy handle; the multi handle's connection cache keeps at most one connection).
// At most four idle slots are kept, idle connections are closed after 60 s, only
// HTTP/1.1 is spoken, TLS peers are always verified, proxies from the environment are
// not used and redirects are not followed. A reply whose Content-Length is not a plain
// count or not the length of its body fails, and a connection goes back to the pool
// only after a clean exchange and while it has nothing more to read. The exchange ends early, and promptly, when
// its context is done. CloseIdle drops every pooled connection; slots in use at that
// moment are discarded when they come back.
//
// Only https is spoken (redirects are not followed, and could not leave https if they
// were), with TLS 1.2 at least. A new connection has two limits of its own inside the
// exchange's: the TCP connection (connectTimeout) and, once it stands, the TLS handshake
// (tlsTimeout). Every socket the transport opens goes through the socket preparation,
// when one is set, before it connects: that is where the firewall's mark is put on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/door_port.h"
#include "core/clock.h"
#include "core/context.h"

namespace ruvo::apiclient {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;
  Duration timeout{};         // whole exchange, connection included
  Duration connectTimeout{};  // TCP connection of a new socket
  Duration tlsTimeout{};      // TLS handshake, counted from the TCP connection
};

// Prepares a socket the transport has just opened, before it connects. An error fails
// the request that needed the socket (and is reported as the preparation's, not as the
// server's failure).
using SocketPrep = std::function<Status(int fd)>;

struct HttpExchange {
  int status = 0;                              // 0: no reply arrived
  std::map<std::string, std::string> headers;  // lower-case names; first value of each
  std::string body;                            // at most the transport's body limit
  std::string remote;                          // "address:port" of the connection used
  bool reused = false;                         // the connection came from the pool

  // Failure, when `failed`: the curl result code, the system error number, curl's own
  // description, and whether the connection had been established.
  bool failed = false;
  int code = 0;
  long osErrno = 0;
  std::string detail;
  bool connected = false;
  bool aborted = false;               // stopped because the context was done
  bool tlsTimedOut = false;           // connected, but the TLS handshake ran out of time
  std::optional<Error> dialError;     // the door set could not name an address
  std::optional<Error> socketError;   // the socket preparation failed (a local failure)
};

class Transport {
 public:
  static constexpr size_t kBodyLimit = 1 << 20;
  static constexpr size_t kMaxIdle = 4;

  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Trusts the certificates of this PEM file instead of the system's store.
  void SetCAFile(std::string path);
  // Connects to the targets the door set names, one at a time, instead of resolving
  // URL hosts (see DoorDialer).
  void SetDialer(DoorDialer* d);
  // Prepares every socket opened from now on (see SocketPrep).
  void SetSocketPrep(SocketPrep prep);

  HttpExchange Perform(const Context& ctx, const HttpRequest& req);
  void CloseIdle();

  struct Slot;

 private:
  // One exchange on a pooled slot; `resolveTo` ("host:port:address") pins the
  // connection's address, `target` is the door set's target it dials.
  HttpExchange attempt(const Context& ctx, const HttpRequest& req, const std::string& caFile, const SocketPrep& prep,
                       const std::string& resolveTo, DoorDialer* dialer, const DialTarget* target);
  std::shared_ptr<Slot> take();
  void give(std::shared_ptr<Slot> s, bool reusable);

  std::mutex mu_;
  std::vector<std::shared_ptr<Slot>> idle_;
  std::uint64_t gen_ = 0;
  std::string caFile_;
  DoorDialer* dialer_ = nullptr;
  SocketPrep prep_;
};

}  // namespace ruvo::apiclient
