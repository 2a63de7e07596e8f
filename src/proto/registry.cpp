#include "proto/registry.h"

#include "core/text.h"

namespace ruvo::proto {

Registry::Registry(std::shared_ptr<engine::Dialer> awg, std::shared_ptr<VlessDialer> vless, Logger log)
    : awg_(std::move(awg)), vless_(std::move(vless)), log_(std::move(log)) {}

bool Registry::Supports(const std::string& protocol) {
  return (protocol == "amneziawg" && awg_) || (protocol == "vless-reality" && vless_);
}

Result<engine::SessionPtr> Registry::Dial(const Context& ctx, const manifest::RouteEndpoint& ep,
                                          engine::DevicePtr dev) {
  if (ep.protocol == "amneziawg" && awg_) return awg_->Dial(ctx, ep, std::move(dev));
  if (ep.protocol == "vless-reality" && vless_) return vless_->Dial(ctx, ep, std::move(dev));
  return Fail(Errorf("протокол {} неизвестен клиенту", Quote(ep.protocol)));
}

Status Registry::ProbeReturn(const Context& ctx, const manifest::RouteEndpoint& ep, engine::DevicePtr dev) {
  if (!vless_) return Fail(Errorf("протокол {} неизвестен клиенту", Quote(ep.protocol)));
  return vless_->ProbeReturn(ctx, ep, std::move(dev));
}

}  // namespace ruvo::proto
