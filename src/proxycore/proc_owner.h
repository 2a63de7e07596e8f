// The local process that owns a flow's socket, for process rules (Linux /proc).
//
//   SocketOwners owners;                                  // one per instance
//   auto exe = owners.Executable(Network::Tcp, local);   // "/usr/bin/curl", or nothing
//
// The socket's inode comes from /proc/net/tcp|udp[6] (by its local address); its owner is
// the /proc/<pid>/fd entry that holds it. Finding that entry means reading the fd folders
// of every process, so the owners found are remembered: inode → (process folder, fd) for
// a short while, each use checked first by reading that one fd link again (a socket that
// was closed, or whose descriptor now names something else, is looked up afresh), and the
// few processes that owned recent flows are searched before all the others, since new
// sockets mostly come from the programs that opened the last ones.
//
// Thread-safe: Dispatch calls it from the callers' threads. The /proc reads run outside
// the lock.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "proxycore/config.h"

namespace ruvo::proxycore {

class SocketOwners {
 public:
  // `procRoot` is the proc file system's mount point.
  explicit SocketOwners(std::string procRoot = "/proc", std::chrono::milliseconds ttl = std::chrono::seconds(5));

  // The executable of the process whose socket is bound to `local`; nothing when no
  // socket or no readable process owns it.
  std::optional<std::string> Executable(Network net, const sockaddr_storage& local);

  // Lookups answered from what was remembered, and full scans of /proc (for tests and the
  // benchmark).
  std::uint64_t Hits() const;
  std::uint64_t Scans() const;

 private:
  struct Owner {
    std::string procDir;  // "/proc/1234"
    std::string fd;       // "17"
    std::chrono::steady_clock::time_point until;
  };
  std::optional<std::string> socketInode(Network net, const sockaddr_storage& local) const;
  std::optional<Owner> searchProcess(const std::string& procDir, const std::string& link) const;
  std::optional<std::string> exeOf(const std::string& procDir) const;
  void remember(const std::string& inode, Owner o);

  const std::string root_;
  const std::chrono::milliseconds ttl_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Owner> byInode_;
  std::deque<std::string> recent_;  // process folders of recent owners, newest first
  std::uint64_t hits_ = 0, scans_ = 0;
};

}  // namespace ruvo::proxycore
