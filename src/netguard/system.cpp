#include "netguard/system.h"

namespace ruvo::netguard {

bool Link::Up() const { return (Flags & kFlagUp) != 0; }

bool Link::Running() const {
  if (!Up()) return false;
  if (OperState == kOperUp) return true;
  return OperState == kOperUnknown && (Flags & (kFlagRunning | kFlagLowerUp)) != 0;
}

bool Link::Loopback() const { return (Flags & kFlagLoopback) != 0; }

bool Link::PointToPoint() const { return (Flags & kFlagPointToPoint) != 0; }

std::vector<Iface> ToIfaces(const std::vector<Link>& links) {
  std::vector<Iface> out;
  out.reserve(links.size());
  for (const Link& l : links)
    out.push_back(Iface{.Index = l.Index,
                        .Name = l.Name,
                        .Addrs = l.Addrs,
                        .PointToPoint = l.PointToPoint(),
                        .Loopback = l.Loopback(),
                        .Up = l.Up(),
                        .Kind = l.Kind});
  return out;
}

}  // namespace ruvo::netguard
