#include "tunnel/permit.h"

#include <algorithm>

#include <fmt/format.h>

namespace ruvo::tunnel {

std::string TransportName(Transport t) {
  switch (t) {
    case Transport::TCP:
      return "tcp";
    case Transport::UDP:
      return "udp";
    case Transport::Any:
      break;
  }
  return "";
}

bool Permit::CoveredBy(const Permit& other) const {
  if (!IsValid() || !other.IsValid()) return false;
  if (other.Proto != Transport::Any && other.Proto != Proto) return false;
  if (other.Port != 0 && other.Port != Port) return false;
  const Prefix mine = To.Masked();
  const Prefix theirs = other.To.Masked();
  return theirs.Bits() <= mine.Bits() && theirs.Contains(mine.addr());
}

std::string Permit::String() const {
  if (Proto == Transport::Any) return To.String();
  if (Port == 0) return fmt::format("{} {}", TransportName(Proto), To.String());
  return fmt::format("{} {} port {}", TransportName(Proto), To.String(), Port);
}

std::vector<Prefix> PermitPrefixes(const std::vector<Permit>& permits) {
  std::vector<Prefix> out;
  for (const Permit& p : permits)
    if (std::find(out.begin(), out.end(), p.To) == out.end()) out.push_back(p.To);
  return out;
}

std::vector<Permit> PermitsFor(const std::vector<Prefix>& prefixes) {
  return std::vector<Permit>(prefixes.begin(), prefixes.end());
}

}  // namespace ruvo::tunnel
