// The Linux backend of the service pipe: a Unix stream socket. The service (root)
// admits a peer that runs as root or as a member of the group kServiceGroup, and that
// runs this very executable (SO_PEERCRED and SO_PEERGROUPS, then /proc/<pid>/exe
// compared by device and inode with our own). The window admits a service that runs as
// root and runs this executable. The transport on top (serving, status streams, the
// client) is servicepipe/pipe.h.
//
//   ruvo::Status st = Serve(ctx, handler, feed);       // listens on kPipePath
//   auto client = Dial(ctx);                            // Result<std::unique_ptr<Client>>
//   auto reply = (*client)->Send(ctx, "status");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/log.h"
#include "core/signal.h"
#include "servicepipe/pipe.h"

namespace ruvo::servicepipe {

// Where the service listens: a socket in a root-owned directory (0755); the socket
// itself is root:kServiceGroup 0660, or root-only 0600 when that group does not exist.
inline constexpr const char* kPipePath = "/run/ruvo-vpn/service.sock";
// The group whose members may drive the service besides root: installation creates it
// and adds the desktop user, whose window process runs without root.
inline constexpr const char* kServiceGroup = "ruvo-vpn";
// How long a dial waits before it tries again while the service's queue is full.
inline constexpr std::chrono::milliseconds kBusyRetry{50};

// The process at the other end of a connection.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// TEST HOOK ONLY: replaces the peer check (identity and the same executable) for tests that
// need a peer the real check would refuse or admit. Production code leaves it empty.
using TestPeerCheck = std::function<bool(const Peer&)>;

struct ServerOptions {
  std::string path = kPipePath;
  std::chrono::nanoseconds keepAlive = kKeepAliveInterval;
  TestPeerCheck testPeerCheck;
  // Closed by Serve once the socket listens, so that a dial from now on reaches it. It
  // stays open when Serve fails before that; wait on it together with Serve's end.
  Signal listening;
  // The group admitted besides root, looked up by name when the socket is made.
  std::string group = kServiceGroup;
  Logger log = DefaultLogger();
};

struct ClientOptions {
  std::string path = kPipePath;
  TestPeerCheck testPeerCheck;
};

// Listens on opts.path: the directory is made when missing, and must be ours and
// writable by nobody else (it is set to 0755); a stale socket of an earlier run is
// replaced, a live one refused. The socket gets its owner and mode before it listens.
// Connections from untrusted peers are closed unanswered (Accept gives nullptr).
Result<std::shared_ptr<Listener>> Listen(const ServerOptions& opts);

// Listens and serves until the context ends (servicepipe::Serve over Listen).
ruvo::Status Serve(const Context& ctx, Handler handler, StatusFeed feed, ServerOptions opts = {});

// Opens one checked connection (retrying every kBusyRetry while the service is busy).
Result<std::shared_ptr<Conn>> DialConn(const Context& ctx, const ClientOptions& opts = {});

// Dials the service at once; a connection failure is returned. Later connections of the
// client are dialled with the same options.
Result<std::unique_ptr<Client>> Dial(const Context& ctx, ClientOptions opts = {});

}  // namespace ruvo::servicepipe
