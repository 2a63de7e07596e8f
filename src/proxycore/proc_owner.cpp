/*
 * Finds the executable of the local process that holds an IPv4 or IPv6 TCP or UDP socket by
 * reading the proc file system under a configurable root. Executable turns the local address into
 * the text that the net tables print and finds the socket's inode there. It then looks for a
 * process whose fd folder has a link "socket:[inode]" and reads that process's exe link. A found
 * owner is remembered per inode until its time runs out, and its process folder goes to the front
 * of a short list that is searched before every other process. The map, the list and both counters
 * share one mutex, which is released during every /proc read.
 */
#include "proxycore/proc_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/unique_fd.h"

namespace ruvo::proxycore {

namespace {

// At most this many recent process folders are tried before the scan of all processes.
constexpr std::size_t kRecentOwners = 8;
// Bound on remembered inodes: reaching it first drops expired entries, then everything.
constexpr std::size_t kMaxRemembered = 4096;

// The address as /proc/net/* prints it: each 32-bit word of the address as the host
// reads it, in hex, then the port.
std::string procAddress(const sockaddr_storage& a, bool anyAddress) {
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    std::uint32_t w = 0;
    if (!anyAddress) std::memcpy(&w, &v4->sin_addr, 4);
    return fmt::format("{:08X}:{:04X}", w, ntohs(v4->sin_port));
  }
  auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
  std::string out;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t w = 0;
    if (!anyAddress) std::memcpy(&w, v6->sin6_addr.s6_addr + 4 * i, 4);
    out += fmt::format("{:08X}", w);
  }
  return out + fmt::format(":{:04X}", ntohs(v6->sin6_port));
}

// Reads in 64 KiB chunks until end or error. A file that cannot be opened yields an empty string,
// which findInode treats as no match.
std::string readWhole(const std::string& path) {
  std::string out;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Field `i` (0-based, split at blanks) of a line.
std::string_view field(std::string_view line, int i) {
  // Leading and repeated blanks are skipped. Past the last field the result is empty, so a short
  // line never matches an address.
  std::size_t p = 0;
  for (int k = 0;; ++k) {
    p = line.find_first_not_of(' ', p);
    if (p == std::string_view::npos) return {};
    const std::size_t e = std::min(line.find(' ', p), line.size());
    if (k == i) return line.substr(p, e - p);
    p = e;
  }
}

// The inode of the socket bound to `local`, else of one bound to the wildcard address on
// the same port.
std::optional<std::string> findInode(const std::string& table, const std::string& local, const std::string& any) {
  const std::string text = readWhole(table);
  std::string_view rest(text);
  std::optional<std::string> wildcard;
  bool header = true;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // The first line holds the column titles.
    if (std::exchange(header, false)) continue;
    const std::string_view loc = field(line, 1);
    // A row goes on only if its local field is the exact address, or is the wildcard form while no
    // wildcard inode is kept yet. The first usable wildcard row therefore becomes the fallback.
    if (loc != local && (wildcard || loc != any)) continue;
    const std::string_view inode = field(line, 9);
    // A missing inode or an inode of 0 gives no owner to look for, so the row is passed over.
    if (inode.empty() || inode == "0") continue;
    // An exact row returns at once, even after a wildcard row was kept.
    if (loc == local) return std::string(inode);
    wildcard = std::string(inode);
  }
  return wildcard;
}

// Unreadable links are false, and so are targets longer than 64 bytes, because they come back cut
// short.
bool linkIs(const std::string& path, const std::string& want) {
  char buf[64];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 && std::string_view(buf, static_cast<std::size_t>(n)) == want;
}

}  // namespace

SocketOwners::SocketOwners(std::string procRoot, std::chrono::milliseconds ttl)
    : root_(std::move(procRoot)), ttl_(ttl) {}

std::optional<std::string> SocketOwners::socketInode(Network net, const sockaddr_storage& local) const {
  const bool v6 = local.ss_family == AF_INET6;
  // For example, root "/proc" with TCP over IPv6 reads "/proc/net/tcp6".
  const std::string table = root_ + "/net/" + (net == Network::Tcp ? "tcp" : "udp") + (v6 ? "6" : "");
  return findInode(table, procAddress(local, false), procAddress(local, true));
}

std::optional<SocketOwners::Owner> SocketOwners::searchProcess(const std::string& procDir,
                                                               const std::string& link) const {
  // Returns the first descriptor whose link text equals `link`. A process that exited or whose fd
  // folder cannot be opened gives nothing.
  const std::string fdDir = procDir + "/fd";
  DIR* fds = ::opendir(fdDir.c_str());
  if (!fds) return std::nullopt;
  std::optional<Owner> found;
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    if (linkIs(fdDir + "/" + e->d_name, link)) {
      found = Owner{procDir, e->d_name, {}};
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// Fails when the link cannot be read, for example after the process exits or when permission is
// refused.
std::optional<std::string> SocketOwners::exeOf(const std::string& procDir) const {
  char exe[4096];
  const ssize_t n = ::readlink((procDir + "/exe").c_str(), exe, sizeof exe);
  if (n <= 0) return std::nullopt;
  return std::string(exe, static_cast<std::size_t>(n));
}

void SocketOwners::remember(const std::string& inode, Owner o) {
  std::lock_guard lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  // When the map is full, expired entries go first. If it is still full, the whole map is cleared
  // rather than one entry being chosen.
  if (byInode_.size() >= kMaxRemembered) {
    std::erase_if(byInode_, [&](const auto& kv) { return kv.second.until <= now; });
    if (byInode_.size() >= kMaxRemembered) byInode_.clear();
  }
  // The folder moves to the front without duplicates, and the oldest folder falls off past
  // kRecentOwners.
  std::erase(recent_, o.procDir);
  recent_.push_front(o.procDir);
  if (recent_.size() > kRecentOwners) recent_.pop_back();
  o.until = now + ttl_;
  byInode_[inode] = std::move(o);
}

std::optional<std::string> SocketOwners::Executable(Network net, const sockaddr_storage& local) {
  // Only IPv4 and IPv6 addresses have a /proc/net table to search.
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return std::nullopt;
  auto inode = socketInode(net, local);
  if (!inode) return std::nullopt;
  const std::string link = "socket:[" + *inode + "]";

  std::optional<Owner> known;
  std::deque<std::string> recent;
  {
    // Under the lock, an expired entry is erased where it is found. The recent list is copied so
    // that the scans below run unlocked.
    std::lock_guard lk(mu_);
    if (auto it = byInode_.find(*inode); it != byInode_.end()) {
      if (it->second.until > std::chrono::steady_clock::now()) known = it->second;
      else byInode_.erase(it);
    }
    recent = recent_;
  }
  // Remembered: still right while that descriptor names this socket.
  if (known && linkIs(known->procDir + "/fd/" + known->fd, link)) {
    if (auto exe = exeOf(known->procDir)) {
      std::lock_guard lk(mu_);
      ++hits_;
      return exe;
    }
  }
  std::optional<Owner> owner;
  for (const auto& dir : recent) {
    if ((owner = searchProcess(dir, link))) break;
  }
  if (!owner) {
    {
      std::lock_guard lk(mu_);
      // Counted before the full scan, even if the root cannot be opened.
      ++scans_;
    }
    DIR* proc = ::opendir(root_.c_str());
    if (!proc) return std::nullopt;
    while (dirent* d = ::readdir(proc)) {
      // Only entries that start with a digit are process folders.
      if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
      const std::string dir = root_ + "/" + d->d_name;
      // Each folder in the copied recent list was already searched above.
      if (std::find(recent.begin(), recent.end(), dir) != recent.end()) continue;  // searched above
      if ((owner = searchProcess(dir, link))) break;
    }
    ::closedir(proc);
  }
  if (!owner) return std::nullopt;
  auto exe = exeOf(owner->procDir);
  // An owner is remembered only when its exe was read, so a failed read is looked up again next
  // time.
  if (exe) remember(*inode, std::move(*owner));
  return exe;
}

std::uint64_t SocketOwners::Hits() const {
  std::lock_guard lk(mu_);
  return hits_;
}

std::uint64_t SocketOwners::Scans() const {
  std::lock_guard lk(mu_);
  return scans_;
}

}  // namespace ruvo::proxycore
