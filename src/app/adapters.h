// Adapters between the engine's value records (engine/records.h) and the API client's
// records and diagnostic headers: what the engine's route source and telemetry sink do
// to its arguments before they call the API.
//
// The tried and path headers name each host's kind: "entry" when the host is one of the
// API's current entry hosts, else "direct".
//
//   auto api = app::ToAPI(pref, entryHosts);       // apiclient::RoutePreference, TriedHeader set
//   client.GetRouteRaw(ctx, deviceID, &api, nullptr);
//
//   app::TunnelUpCall up = app::ToAPI(report, entryHosts);
//   client.PostTelemetryConnect(ctx, deviceID, {up.Sample}, up.Path, up.Tried, up.Connect);
//
//   app::DisconnectCall d = app::ToAPI(disconnect, entryHosts);
//   client.PostDisconnectTried(ctx, deviceID, d.AssignmentID, d.Reason, d.Fail, d.Tried);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apiclient/records.h"
#include "engine/records.h"

namespace ruvo::app {

// "entry" when `host` is one of `entryHosts`, else "direct".
std::string HostKind(std::string_view host, const std::vector<std::string>& entryHosts);

// The tried records of the attempts (apiclient::TriedRecord), empty ones dropped.
std::vector<std::string> TriedRecords(const std::vector<engine::Attempt>& attempts,
                                      const std::vector<std::string>& entryHosts);

apiclient::RouteTried ToAPI(const engine::RouteTried& t);

// Every member carried over; when the preference lists tried methods, TriedHeader is
// the tried header of their records (empty otherwise).
apiclient::RoutePreference ToAPI(const engine::RoutePreference& p, const std::vector<std::string>& entryHosts);

apiclient::TelemetrySample ToAPI(const engine::TelemetrySample& s);

// The arguments of the telemetry post for a tunnel that came up; an empty header is not
// sent.
struct TunnelUpCall {
  apiclient::TelemetrySample Sample;
  std::string Path;     // PathHeader of the endpoint's host and protocol
  std::string Tried;    // TriedHeader of the tried endpoints
  std::string Connect;  // ConnectHeader of the time-to-connect; empty without one
  bool operator==(const TunnelUpCall&) const = default;
};
TunnelUpCall ToAPI(const engine::TunnelUpReport& r, const std::vector<std::string>& entryHosts);

// The arguments of the disconnect report. A failure report carries the fail and tried
// headers and, when the API cannot be reached, is kept as an attempt circle with the
// fail header's first part as its code; the end of a session carries neither header.
struct DisconnectCall {
  std::string AssignmentID;
  std::string Reason;                      // the engine's cause
  std::string Fail;                        // FailHeader of the failure; empty at a session's end
  std::string Tried;                       // TriedHeader of the tried endpoints
  std::vector<std::string> TriedRecords;   // the records behind Tried
  bool KeepWhenUnreachable = false;        // a failure report: buffer it when the API is out of reach
  std::string FailCode;                    // Fail up to its first ";"
  bool operator==(const DisconnectCall&) const = default;
};
DisconnectCall ToAPI(const engine::DisconnectReport& r, const std::vector<std::string>& entryHosts);

}  // namespace ruvo::app
