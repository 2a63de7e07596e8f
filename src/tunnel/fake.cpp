#include "tunnel/fake.h"

#include <fmt/format.h>

namespace ruvo::tunnel {

FakeOpener::FakeOpener(int nextIndex, Clock& clock) : clock_(clock), st_(std::make_shared<State>()) {
  st_->nextIndex = nextIndex;
}

std::string FakeOpener::Kind() const { return "fake"; }

Result<std::shared_ptr<Device>> FakeOpener::Open(const Context& ctx, const tunnel::Config& cfg) {
  if (auto st = cfg.Validate(); !st) return Fail(st.error());

  Duration delay;
  {
    std::lock_guard lk(st_->mu);
    delay = st_->openDelay;
  }
  if (delay > Duration::zero()) {
    if (auto st = clock_.Sleep(ctx, delay); !st) return Fail(st.error());
  }

  std::lock_guard lk(st_->mu);
  if (st_->failOpen) return Fail(*st_->failOpen);
  const int n = ++st_->nextIndex;
  TunnelIdentity id{
      .InterfaceIndex = n,
      .InterfaceName = fmt::format("fake{}", n),
      .Addresses = cfg.Addresses,
      .PlatformHandle = fmt::format("fake-handle-{}", n),
  };
  auto dev = std::make_shared<FakeDevice>(st_, std::move(id), cfg, clock_.Now(), st_->setupWarning);
  st_->live[n] = dev;
  st_->lastCfg = cfg;
  return dev;
}

std::vector<Iface> FakeOpener::State::interfaces(const std::vector<Iface>& base) const {
  std::vector<Iface> out = base;
  for (const auto& [index, dev] : live) {
    if (dev->Closed()) continue;
    TunnelIdentity id = dev->Identity();
    out.push_back(Iface{
        .Index = id.InterfaceIndex,
        .Name = id.InterfaceName,
        .Addrs = id.Addresses,
        .PointToPoint = true,
        .Loopback = false,
        .Up = true,
    });
  }
  return out;
}

std::vector<Iface> FakeOpener::Interfaces(const std::vector<Iface>& base) const {
  std::lock_guard lk(st_->mu);
  return st_->interfaces(base);
}

int FakeOpener::LiveCount() const {
  std::lock_guard lk(st_->mu);
  int n = 0;
  for (const auto& [index, dev] : st_->live)
    if (!dev->Closed()) ++n;
  return n;
}

tunnel::Config FakeOpener::LastConfig() const {
  std::lock_guard lk(st_->mu);
  return st_->lastCfg;
}

std::shared_ptr<FakeDevice> FakeOpener::DeviceAt(int index) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->live.find(index);
  return it == st_->live.end() ? nullptr : it->second;
}

void FakeOpener::SetFailOpen(std::optional<Error> err) {
  std::lock_guard lk(st_->mu);
  st_->failOpen = std::move(err);
}

void FakeOpener::SetSetupWarning(std::string warning) {
  std::lock_guard lk(st_->mu);
  st_->setupWarning = std::move(warning);
}

void FakeOpener::SetOpenDelay(Duration delay) {
  std::lock_guard lk(st_->mu);
  st_->openDelay = delay;
}

void FakeOpener::SetBaseline(Baseline baseline) {
  std::lock_guard lk(st_->mu);
  st_->baseline = std::move(baseline);
}

Baseline FakeOpener::GetBaseline() const {
  std::lock_guard lk(st_->mu);
  return st_->baseline;
}

FakeDevice::FakeDevice(std::weak_ptr<FakeOpener::State> owner, TunnelIdentity id, tunnel::Config cfg, Time since,
                       std::string warn)
    : owner_(std::move(owner)), id_(std::move(id)), cfg_(std::move(cfg)), since_(since), warn_(std::move(warn)) {}

Result<tunnel::Stats> FakeDevice::Stats() {
  if (closed_.load()) return Fail(ErrClosed);
  return tunnel::Stats{.BytesUp = up_.load(), .BytesDown = down_.load(), .Since = since_, .LastHandshake = Time{}};
}

void FakeDevice::Transfer(std::int64_t up, std::int64_t down) {
  up_.fetch_add(up);
  down_.fetch_add(down);
}

std::vector<std::string> FakeDevice::SetupWarnings() {
  if (warn_.empty()) return {};
  return {warn_};
}

Status FakeDevice::Close() {
  if (closed_.exchange(true)) return Ok();
  // With the closed flag set, the opener's interface list no longer holds this device.
  Baseline baseline;
  std::vector<Iface> ifaces;
  if (auto owner = owner_.lock()) {
    std::lock_guard lk(owner->mu);
    baseline = owner->baseline;
    ifaces = owner->interfaces({});
  }
  if (auto st = GuardForeign(id_, baseline, ifaces); !st) return st;
  std::lock_guard lk(closeErrMu_);
  if (closeErr_) return Fail(*closeErr_);
  return Ok();
}

void FakeDevice::SetCloseErr(std::optional<Error> err) {
  std::lock_guard lk(closeErrMu_);
  closeErr_ = std::move(err);
}

}  // namespace ruvo::tunnel
