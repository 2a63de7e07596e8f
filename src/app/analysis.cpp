#include "app/analysis.h"

#include "netguard/detect.h"
#include "netguard_linux/enumerate.h"

namespace ruvo::app {

engine::DetectResult Analysis::Detect(const engine::DetectInput& in) {
  netguard::DetectResult r = netguard::Detect(netguard::DetectInput{.TunnelNetwork = in.TunnelNetwork,
                                                                    .OwnAddress = in.OwnAddress,
                                                                    .Interfaces = in.Interfaces,
                                                                    .Own = in.Own,
                                                                    .Leftovers = in.Leftovers,
                                                                    .Baseline = in.Baseline,
                                                                    .AllowLan = in.AllowLan});
  return engine::DetectResult{.Conflicts = std::move(r.Conflicts),
                              .Fatal = r.Fatal,
                              .Excludes = std::move(r.Excludes),
                              .OwnIndexes = std::move(r.OwnIndexes)};
}

std::vector<netguard::Conflict> Analysis::ForeignTunnels(const std::vector<netguard::Iface>& ifaces,
                                                         const std::vector<netguard::TunnelIdentity>& leftovers) {
  return netguard::ForeignTunnels(ifaces, std::nullopt, leftovers);
}

bool Analysis::LooksLikeForeignTunnel(const netguard::Iface& ifc) { return netguard::LooksLikeForeignTunnel(ifc); }

std::string Analysis::ForeignVPNName(const std::vector<netguard::Conflict>& conflicts) {
  return netguard::ForeignVPNName(conflicts);
}

std::string Analysis::Describe(const netguard::Conflict& c) { return netguard::Describe(c); }

std::function<Result<std::vector<netguard::Iface>>()> SystemInterfaces() {
  return [] { return netguard::Enumerate(); };
}

}  // namespace ruvo::app
