// The service pipe: a local stream socket between the window process and the privileged
// service, carrying frames (frame.h). Each end admits only a peer that runs as root and
// runs this very executable. The server hands each request to a handler and turns a
// "subscribe:status" connection into a stream of status frames; the client makes
// request/reply exchanges with deadlines taken from its Context.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/queue.h"
#include "core/signal.h"
#include "core/task.h"
#include "winsvc/frame.h"

namespace ruvo::winsvc {

// Where the service listens: a socket in a root-owned directory (0755); the socket
// itself is 0660.
inline constexpr const char* kPipePath = "/run/ruvo-vpn/service.sock";
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr std::chrono::milliseconds kBusyRetry{50};
inline constexpr std::size_t kSubscribeBuffer = 8;

// The process at the other end of a connection.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
};

// TEST HOOK ONLY: replaces the peer check (root and the same executable) for tests that
// need a peer the real check would refuse or admit. Production code leaves it empty.
using TestPeerCheck = std::function<bool(const Peer&)>;

// One open connection. Close runs once and unblocks a read or write in progress.
class Conn : public Stream {
 public:
  virtual ruvo::Status Close() = 0;
};

// Request text → reply bytes; nullopt is answered with "null". Called concurrently.
using Handler = std::function<std::optional<std::string>(std::string_view request)>;
// Starts a feed of ready-made status payloads; the feed closes the queue when it ends and
// stops when the context ends.
using StatusFeed = std::function<std::shared_ptr<BoundedQueue<std::string>>(const Context&)>;

struct ServerOptions {
  std::string path = kPipePath;
  std::chrono::nanoseconds keepAlive = kKeepAliveInterval;
  TestPeerCheck testPeerCheck;
  // Closed by Serve once the socket listens, so that a dial from now on reaches it. It
  // stays open when Serve fails before that; wait on it together with Serve's end.
  Signal listening;
};

// Serves until the context ends, then returns success once every connection is closed.
ruvo::Status Serve(const Context& ctx, Handler handler, StatusFeed feed, ServerOptions opts = {});

struct ClientOptions {
  std::string path = kPipePath;
  TestPeerCheck testPeerCheck;
};

// Opens one checked connection (retrying every 50 ms while the service is busy).
Result<std::shared_ptr<Conn>> DialConn(const Context& ctx, const ClientOptions& opts = {});

// Sends one request and returns the reply.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Result<std::string> Send(const Context& ctx, std::string_view request) = 0;
};

class Client : public Sender {
 public:
  using DialFunc = std::function<Result<std::shared_ptr<Conn>>(const Context&)>;
  explicit Client(DialFunc dial, std::shared_ptr<Conn> conn = nullptr)
      : dial_(std::move(dial)), conn_(std::move(conn)) {}
  ~Client() override;

  // A request/reply exchange on the kept connection. A request that was not delivered
  // is tried once more on a fresh connection; a delivered one is never sent twice.
  Result<std::string> Send(const Context& ctx, std::string_view request) override;
  // A separate connection streaming status payloads (keep-alive frames skipped) into a
  // queue of 8 that is closed when the stream ends; the end of ctx ends the stream, and
  // so does the end of the client, whose destructor waits for the stream's reader.
  Result<std::shared_ptr<BoundedQueue<std::string>>> Subscribe(const Context& ctx);
  // Closes the kept connection, if any. Streams go on until their context or the client
  // ends.
  ruvo::Status Close();

 private:
  void endStreams();

  DialFunc dial_;
  std::mutex mu_;
  std::shared_ptr<Conn> conn_;

  // One reader per stream; each is cancelled through its entry here and removes the
  // entry when it returns.
  std::mutex streamMu_;
  bool ending_ = false;  // guarded by streamMu_: no new stream once the client ends
  std::uint64_t nextStream_ = 0;
  std::map<std::uint64_t, CancelFunc> streams_;
  TaskGroup readers_;  // last, so it is closed before the members its jobs use go
};

// Dials the service at once; a connection failure is returned.
Result<std::unique_ptr<Client>> Dial(const Context& ctx, ClientOptions opts = {});

// Platform backend.
namespace detail {
class Listener {
 public:
  virtual ~Listener() = default;
  // The next trusted connection; nullptr after Wake.
  virtual Result<std::shared_ptr<Conn>> Accept() = 0;
  // Makes a pending Accept return; safe to call from any thread, even after Shutdown.
  virtual void Wake() = 0;
  // Stops listening and removes the socket.
  virtual void Shutdown() = 0;
};
Result<std::shared_ptr<Listener>> Listen(const ServerOptions& opts);
}  // namespace detail

}  // namespace ruvo::winsvc
