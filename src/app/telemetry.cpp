#include "app/telemetry.h"

#include "apiclient/errors.h"
#include "app/adapters.h"
#include "core/context.h"

namespace ruvo::app {

bool Unreachable(const Error& err) {
  return !apiclient::AsAPIError(err) && !Is(err, apiclient::ErrNoSession) && !Is(err, ErrCanceled);
}

Telemetry::Telemetry(TelemetryDeps deps)
    : d_(std::move(deps)),
      circles_(CircleDeps{.Settings = d_.Settings,
                          .API = d_.API,
                          .DeviceID = d_.DeviceID,
                          .LinkKind = d_.LinkKind,
                          .Clock = d_.Clock,
                          .Log = d_.Log,
                          .DataDir = d_.DataDir}),
      firstRoute_(FirstRouteDeps{.Store = d_.Store, .Clock = d_.Clock, .Log = d_.Log, .FileIncident = d_.FileIncident}) {}

Telemetry::~Telemetry() { Close(); }

void Telemetry::Close() { circles_.Close(); }

std::vector<std::string> Telemetry::EntryHosts() {
  std::lock_guard lk(hostsMu_);
  return entryHosts_.value_or(std::vector<std::string>{});
}

void Telemetry::NoteNetworkProfile(const apiclient::NetworkProfile& profile) {
  {
    std::lock_guard lk(hostsMu_);
    entryHosts_ = profile.EntryHosts;
  }
  circles_.NoteNetworkClass(profile.Network);
}

Status Telemetry::Report(const Context& ctx, const engine::TelemetrySample& sample) {
  const std::string dev = d_.DeviceID();
  if (dev.empty()) return Ok();
  return d_.API->PostTelemetry(ctx, dev, {ToAPI(sample)});
}

Status Telemetry::TunnelUp(const Context& ctx, const engine::TunnelUpReport& report) {
  const std::string dev = d_.DeviceID();
  if (dev.empty()) return Ok();
  TunnelUpCall c = ToAPI(report, EntryHosts());
  return d_.API->PostTelemetryConnect(ctx, dev, {c.Sample}, c.Path, c.Tried, c.Connect);
}

Status Telemetry::Disconnected(const Context& ctx, const engine::DisconnectReport& report) {
  const std::string dev = d_.DeviceID();
  if (dev.empty()) return Ok();
  DisconnectCall c = ToAPI(report, EntryHosts());
  if (c.AssignmentID.empty()) return Ok();
  Status st = d_.API->PostDisconnectTried(ctx, dev, c.AssignmentID, c.Reason, c.Fail, c.Tried);
  if (!st && c.KeepWhenUnreachable && Unreachable(st.error())) circles_.Buffer(c.FailCode, c.TriedRecords);
  return st;
}

}  // namespace ruvo::app
