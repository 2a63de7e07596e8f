// The dialer registry: the engine's one Dialer, handing each endpoint to the dialer of
// its protocol — AwgDialer for "amneziawg", a VlessDialer for "vless-reality". A
// protocol counts as supported only when its dialer was given, so that the engine skips
// endpoints nobody here can bring up and the route request advertises only what can be
// dialled.
#pragma once

#include <memory>
#include <string>

#include "core/log.h"
#include "engine/ports.h"
#include "proto/awg.h"

namespace ruvo::proto {

// The VLESS-with-REALITY dialer, provided by its own component.
class VlessDialer {
 public:
  virtual ~VlessDialer() = default;
  virtual Result<engine::SessionPtr> Dial(const Context& ctx, const manifest::RouteEndpoint& ep,
                                          engine::DevicePtr dev) = 0;
  // Whether the VLESS endpoint passes again over the current device.
  virtual Status ProbeReturn(const Context& ctx, const manifest::RouteEndpoint& ep, engine::DevicePtr dev) = 0;
};

class Registry : public engine::Dialer, public engine::ReturnProber {
 public:
  // `awg` dials "amneziawg" (an AwgDialer in the program); either may be null.
  Registry(std::shared_ptr<engine::Dialer> awg, std::shared_ptr<VlessDialer> vless, Logger log = {});

  // True for "amneziawg" with an AmneziaWG dialer and for "vless-reality" with a VLESS
  // dialer; false for anything else.
  bool Supports(const std::string& protocol) override;
  // By protocol; any other fails with "протокол %q неизвестен клиенту".
  Result<engine::SessionPtr> Dial(const Context& ctx, const manifest::RouteEndpoint& ep,
                                  engine::DevicePtr dev) override;
  // The VLESS dialer's; without one it fails as Dial does.
  Status ProbeReturn(const Context& ctx, const manifest::RouteEndpoint& ep, engine::DevicePtr dev) override;

 private:
  std::shared_ptr<engine::Dialer> awg_;
  std::shared_ptr<VlessDialer> vless_;
  Logger log_;
};

}  // namespace ruvo::proto
