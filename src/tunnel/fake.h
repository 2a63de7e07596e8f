// The fake tunnel: an in-memory opener and device that need no privileges and touch no
// system state. The debug flag "fake-tunnel" selects it, and tests use it as the tunnel.
//
//   auto opener = std::make_shared<FakeOpener>(900);       // first device: index 901
//   auto dev = opener->Open(ctx, cfg);                     // "fake901", "fake-handle-901"
//   auto* fd = dynamic_cast<FakeDevice*>(dev->get());
//   fd->Transfer(1200, 3400);                              // counters seen by Stats
//   opener->Interfaces({eth0});                            // eth0 plus every open device
//   (*dev)->Close();                                       // LiveCount drops by one
//
// A device keeps a weak link to its opener: closing it after the opener is gone checks
// against no interfaces and no baseline.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/tunnel.h"

namespace ruvo::tunnel {

class FakeDevice;

// All operations may be called from several threads; the opener serialises on its mutex.
class FakeOpener : public Opener {
 public:
  // nextIndex is the last interface index given out: the first device gets nextIndex+1.
  // The application starts it at 900. The clock stamps devices and runs OpenDelay; it
  // must outlive the opener.
  explicit FakeOpener(int nextIndex = 0, Clock& clock = SystemClockRef());
  FakeOpener(const FakeOpener&) = delete;
  FakeOpener& operator=(const FakeOpener&) = delete;

  // "fake".
  std::string Kind() const override;
  // Validates (its error unchanged), waits OpenDelay under the context (the context's
  // error if it ends first), fails with FailOpen when set, then creates a device with the
  // next index, the name "fake<N>", a copy of the addresses and the handle
  // "fake-handle-<N>". A failed Open does not move the index.
  Result<std::shared_ptr<Device>> Open(const Context& ctx, const Config& cfg) override;

  // A copy of `base` followed by one point-to-point, up interface per open device.
  std::vector<Iface> Interfaces(const std::vector<Iface>& base = {}) const;
  // Devices opened and not yet closed.
  int LiveCount() const;
  // The configuration of the last successful Open.
  Config LastConfig() const;
  // A device this opener made (closed ones included), or nullptr.
  std::shared_ptr<FakeDevice> DeviceAt(int index) const;

  // Settings; each takes effect for the next Open (Baseline: for the next Close).
  void SetFailOpen(std::optional<Error> err);        // every Open fails with it
  void SetSetupWarning(std::string warning);         // copied into every new device
  void SetOpenDelay(Duration delay);                 // Open waits this long first
  void SetBaseline(Baseline baseline);               // what a device's Close checks against
  Baseline GetBaseline() const;

 private:
  friend class FakeDevice;
  struct State {
    mutable std::mutex mu;
    int nextIndex = 0;
    std::optional<Error> failOpen;
    std::string setupWarning;
    Duration openDelay{};
    Baseline baseline;
    std::map<int, std::shared_ptr<FakeDevice>> live;  // every device ever opened
    Config lastCfg;

    std::vector<Iface> interfaces(const std::vector<Iface>& base) const;
  };
  Clock& clock_;
  std::shared_ptr<State> st_;
};

class FakeDevice : public Device, public RouteApplier, public SetupWarner {
 public:
  TunnelIdentity Identity() const override { return id_; }
  const tunnel::Config& Config() const { return cfg_; }

  // Ok: there are no routes to install.
  Status ApplyRoutes() override { return Ok(); }
  // ErrClosed once closed; else the byte counters, Since = creation, no handshake.
  Result<tunnel::Stats> Stats() override;
  // Adds to the byte counters.
  void Transfer(std::int64_t up, std::int64_t down);
  // The opener's setup warning at creation, as a one-element list; empty when none.
  std::vector<std::string> SetupWarnings() override;

  // The first call marks the device closed, then refuses with GuardForeign's error when
  // the interface is not ours, else returns CloseErr (Ok when unset). Later calls: Ok.
  // The device stays known to its opener.
  Status Close() override;
  // What a first Close that passes the foreign check returns.
  void SetCloseErr(std::optional<Error> err);

  bool Closed() const { return closed_.load(); }

  FakeDevice(std::weak_ptr<FakeOpener::State> owner, TunnelIdentity id, tunnel::Config cfg, Time since,
             std::string warn);

 private:
  std::weak_ptr<FakeOpener::State> owner_;
  const TunnelIdentity id_;
  const tunnel::Config cfg_;
  const Time since_;
  const std::string warn_;
  std::atomic<bool> closed_{false};
  std::atomic<std::int64_t> up_{0};
  std::atomic<std::int64_t> down_{0};
  std::mutex closeErrMu_;
  std::optional<Error> closeErr_;
};

}  // namespace ruvo::tunnel
