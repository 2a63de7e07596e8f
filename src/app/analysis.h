// The engine's analysis of the machine's networks, backed by the network guard: address
// conflicts, other VPNs with their display names and the sentences that describe them,
// and the system's interface list for the engine's Interfaces port.
//
//   engine::Stages stages{.Network = std::make_shared<app::Analysis>()};
//   engine::Ports ports{..., .Interfaces = app::SystemInterfaces()};
//
// It lives in the application layer because the engine already depends on the network
// guard, which therefore cannot know the engine's interfaces, and because the system
// enumeration opens a netlink channel, which the engine never links.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/stages.h"
#include "netguard/netguard.h"

namespace ruvo::app {

class Analysis final : public engine::NetworkAnalysis {
 public:
  engine::DetectResult Detect(const engine::DetectInput& in) override;
  // Without a baseline: every interface that looks like another VPN counts.
  std::vector<netguard::Conflict> ForeignTunnels(const std::vector<netguard::Iface>& ifaces,
                                                 const std::vector<netguard::TunnelIdentity>& leftovers) override;
  bool LooksLikeForeignTunnel(const netguard::Iface& ifc) override;
  std::string ForeignVPNName(const std::vector<netguard::Conflict>& conflicts) override;
  std::string Describe(const netguard::Conflict& c) override;
};

// The machine's interfaces now, read from the system on every call.
std::function<Result<std::vector<netguard::Iface>>()> SystemInterfaces();

}  // namespace ruvo::app
