#include "proxycore/routing.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace ruvo::proxycore {

namespace {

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

std::optional<std::string> findInode(const std::string& table, const std::string& local, const std::string& any) {
  std::ifstream f(table);
  std::string line;
  std::getline(f, line);  // header
  std::optional<std::string> wildcard;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, loc, rem, st, q, tr, retr, uid, timeout, inode;
    if (!(in >> sl >> loc >> rem >> st >> q >> tr >> retr >> uid >> timeout >> inode)) continue;
    if (inode == "0") continue;
    if (loc == local) return inode;
    if (loc == any && !wildcard) wildcard = inode;
  }
  return wildcard;
}

std::optional<std::string> exeOwning(const std::string& inode) {
  const std::string want = "socket:[" + inode + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* d = ::readdir(proc)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + d->d_name;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (!fds) continue;
    bool hit = false;
    while (dirent* e = ::readdir(fds)) {
      char link[64];
      const ssize_t n = ::readlink((base + "/fd/" + e->d_name).c_str(), link, sizeof link - 1);
      if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == want) {
        hit = true;
        break;
      }
    }
    ::closedir(fds);
    if (!hit) continue;
    char exe[4096];
    const ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0) found = std::string(exe, static_cast<std::size_t>(n));
    break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::optional<std::string> SocketOwnerExecutable(Network net, const sockaddr_storage& local) {
  const bool v6 = local.ss_family == AF_INET6;
  const std::string table =
      std::string("/proc/net/") + (net == Network::Tcp ? "tcp" : "udp") + (v6 ? "6" : "");
  auto inode = findInode(table, procAddress(local, false), procAddress(local, true));
  if (!inode) return std::nullopt;
  return exeOwning(*inode);
}

bool InFolder(const std::string& exe, const std::string& folder) {
  if (folder == "/") return !exe.empty() && exe[0] == '/';
  return exe.size() > folder.size() && exe.compare(0, folder.size(), folder) == 0 && exe[folder.size()] == '/';
}

std::size_t Route(const Config& c, Network net, std::uint16_t port,
                  const std::function<std::optional<std::string>()>& owner) {
  std::optional<std::optional<std::string>> exe;  // asked once, when first needed
  for (const Rule& r : c.rules) {
    if (r.networks) {
      bool ok = false;
      for (auto n : *r.networks) ok = ok || n == net;
      if (!ok) continue;
    }
    if (r.ports) {
      bool ok = false;
      for (auto p : *r.ports) ok = ok || (port >= p.from && port <= p.to);
      if (!ok) continue;
    }
    if (!r.processes.empty()) {
      if (!exe) exe = owner ? owner() : std::nullopt;
      if (!*exe) continue;
      bool ok = false;
      for (auto& f : r.processes) ok = ok || InFolder(**exe, f);
      if (!ok) continue;
    }
    return r.outbound;
  }
  return 0;
}

}  // namespace ruvo::proxycore
