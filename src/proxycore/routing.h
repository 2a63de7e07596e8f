// The routing dispatcher's rule matching: "field" rules tried in order (network, port and
// the executable folder of the process that owns the flow's socket, see proc_owner.h),
// the first outbound when none matches.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "proxycore/config.h"

namespace ruvo::proxycore {

// True when `exe` lies inside `folder` (at any depth), comparing whole path components.
bool InFolder(const std::string& exe, const std::string& folder);

// The index of the outbound for a flow. `owner` is asked for the flow's executable only
// when a rule with a process condition is reached.
std::size_t Route(const Config& c, Network net, std::uint16_t port,
                  const std::function<std::optional<std::string>()>& owner);

}  // namespace ruvo::proxycore
