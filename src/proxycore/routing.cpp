/*
 * Matches a flow against the configured rules in order and returns the first matching rule's
 * outbound index. The process executable is fetched lazily and compared by whole path components.
 */
#include "proxycore/routing.h"

namespace ruvo::proxycore {

bool InFolder(const std::string& exe, const std::string& folder) {
  // The root folder contains every absolute path. Otherwise "/usr/bin/curl" lies in "/usr/bin",
  // but "/usr/binx/y" does not.
  if (folder == "/") return !exe.empty() && exe[0] == '/';
  return exe.size() > folder.size() && exe.compare(0, folder.size(), folder) == 0 && exe[folder.size()] == '/';
}

std::size_t Route(const Config& c, Network net, std::uint16_t port,
                  const std::function<std::optional<std::string>()>& owner) {
  // The outer optional records that the owner was asked, so a failed answer is not asked for
  // again.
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
      // An empty `owner` function counts as an unknown executable, and any rule that needs a
      // process then fails.
      if (!exe) exe = owner ? owner() : std::nullopt;
      if (!*exe) continue;
      bool ok = false;
      for (auto& f : r.processes) ok = ok || InFolder(**exe, f);
      if (!ok) continue;
    }
    return r.outbound;
  }
  // Index 0 is the fallback when no rule matches.
  return 0;
}

}  // namespace ruvo::proxycore
