#include "netguard/netguard.h"

#include <algorithm>

namespace ruvo::netguard {

bool TunnelIdentity::Owns(const Iface& ifc) const {
  if (InterfaceIndex <= 0) return false;
  if (InterfaceIndex == ifc.Index) return true;
  if (!PlatformHandle.empty() && PlatformHandle == ifc.Name) return true;
  if (InterfaceName.empty() || InterfaceName != ifc.Name) return false;
  for (const Prefix& mine : Addresses)
    for (const Prefix& theirs : ifc.Addrs)
      if (mine.IsValid() && mine == theirs) return true;
  return false;
}

bool TunnelIdentity::OwnsLeftover(const Iface& ifc) const {
  if (InterfaceName.empty() || InterfaceName != ifc.Name) return false;
  for (const Prefix& mine : Addresses)
    for (const Prefix& theirs : ifc.Addrs)
      if (mine.IsValid() && theirs.IsValid() && mine.addr() == theirs.addr()) return true;
  return false;
}

std::vector<std::string> Baseline::ForeignNames() const {
  std::vector<std::string> names;
  names.reserve(byIndex_.size());
  for (const auto& [index, name] : byIndex_) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

Baseline SnapshotBaselineExcept(const std::vector<Iface>& current, const std::vector<TunnelIdentity>& leftovers,
                                Clock& clock) {
  Baseline b;
  for (const Iface& ifc : current) {
    bool ours = std::any_of(leftovers.begin(), leftovers.end(),
                            [&](const TunnelIdentity& id) { return id.OwnsLeftover(ifc); });
    if (!ours) b.byIndex_[ifc.Index] = ifc.Name;
  }
  b.TakenAt = clock.Now();
  return b;
}

Json ToJson(const Conflict& c) {
  Json j = Json::object();
  j["kind"] = c.Kind;
  j["overlappingCidrs"] = c.OverlappingCIDRs;
  if (c.ForeignInterfaceIndex) j["foreignInterfaceIndex"] = *c.ForeignInterfaceIndex;
  PutOmitEmpty(j, "foreignInterfaceName", c.ForeignInterfaceName);
  PutOmitEmpty(j, "suggestedAlternativeCidr", c.SuggestedAlternativeCIDR);
  j["fatal"] = c.Fatal;
  return j;
}

Conflict ConflictFromJson(const Json& j) {
  Conflict c;
  if (!j.is_object()) return c;
  GetString(j, "kind", c.Kind);
  GetStrings(j, "overlappingCidrs", c.OverlappingCIDRs);
  int index = 0;
  if (GetInt(j, "foreignInterfaceIndex", index)) c.ForeignInterfaceIndex = index;
  GetString(j, "foreignInterfaceName", c.ForeignInterfaceName);
  GetString(j, "suggestedAlternativeCidr", c.SuggestedAlternativeCIDR);
  GetBool(j, "fatal", c.Fatal);
  return c;
}

void to_json(Json& j, const Conflict& c) { j = ToJson(c); }
void from_json(const Json& j, Conflict& c) { c = ConflictFromJson(j); }

}  // namespace ruvo::netguard
