// The service pipe's transport, independent of the platform: a stream of frames
// (frame.h) between the window process and the privileged service. The server hands each
// request to a handler and turns a "subscribe:status" connection into a stream of status
// frames; the client makes request/reply exchanges with deadlines taken from its Context.
// Where connections come from is the platform backend's business (servicepipe_linux: a
// Unix socket whose peers must be root running the same executable): the server is handed
// a Listener, the client a function that dials.
//
//   ruvo::Status st = Serve(ctx, listener, handler, feed);     // until ctx ends
//   Client client(dial);                                        // dial: ctx → Conn
//   auto reply = client.Send(ctx, "status");
#pragma once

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
#include "servicepipe/frame.h"

namespace ruvo::servicepipe {

inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr std::size_t kSubscribeBuffer = 8;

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

// A source of connections that a platform backend provides.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next trusted connection; nullptr when woken or when a peer was refused.
  virtual Result<std::shared_ptr<Conn>> Accept() = 0;
  // Makes a pending Accept return; safe to call from any thread, even after Shutdown.
  virtual void Wake() = 0;
  // Stops listening and releases the endpoint.
  virtual void Shutdown() = 0;
};

// Serves the listener's connections, one task each, until the context ends; then shuts
// the listener down and returns success once every connection is closed. A failed
// Accept while the context is alive ends serving with its error. A status stream sends
// an empty keep-alive frame every `keepAlive`.
ruvo::Status Serve(const Context& ctx, std::shared_ptr<Listener> listener, Handler handler, StatusFeed feed,
                   std::chrono::nanoseconds keepAlive = kKeepAliveInterval);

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

}  // namespace ruvo::servicepipe
