// The dialer registry: the engine's one Dialer, handing each endpoint to the dialer of
// its protocol — AwgDialer for "amneziawg", a VlessDialer for "vless-reality".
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
  Registry(std::shared_ptr<AwgDialer> awg, std::shared_ptr<VlessDialer> vless, Logger log = {});

  // True exactly for "amneziawg" and "vless-reality".
  bool Supports(const std::string& protocol) override;
  // By protocol; any other fails with "протокол %q неизвестен клиенту".
  Result<engine::SessionPtr> Dial(const Context& ctx, const manifest::RouteEndpoint& ep,
                                  engine::DevicePtr dev) override;
  // Always the VLESS dialer's.
  Status ProbeReturn(const Context& ctx, const manifest::RouteEndpoint& ep, engine::DevicePtr dev) override;

 private:
  std::shared_ptr<AwgDialer> awg_;
  std::shared_ptr<VlessDialer> vless_;
  Logger log_;
};

}  // namespace ruvo::proto
