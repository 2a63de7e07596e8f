#include "app/adapters.h"

#include <algorithm>

namespace ruvo::app {

std::string HostKind(std::string_view host, const std::vector<std::string>& entryHosts) {
  return std::find(entryHosts.begin(), entryHosts.end(), host) != entryHosts.end() ? "entry" : "direct";
}

std::vector<std::string> TriedRecords(const std::vector<engine::Attempt>& attempts,
                                      const std::vector<std::string>& entryHosts) {
  std::vector<std::string> out;
  for (const engine::Attempt& a : attempts) {
    std::string r = apiclient::TriedRecord(HostKind(a.Host, entryHosts), a.Host, a.Protocol, a.Outcome, a.Ms);
    if (!r.empty()) out.push_back(std::move(r));
  }
  return out;
}

apiclient::RouteTried ToAPI(const engine::RouteTried& t) {
  return apiclient::RouteTried{.Host = t.Host, .Protocol = t.Protocol, .Outcome = t.Outcome, .Ms = t.Ms};
}

apiclient::RoutePreference ToAPI(const engine::RoutePreference& p, const std::vector<std::string>& entryHosts) {
  apiclient::RoutePreference out{.Mode = p.Mode,
                                 .CountryCode = p.CountryCode,
                                 .NodeID = p.NodeID,
                                 .Protocol = p.Protocol,
                                 .AvoidNodeID = p.AvoidNodeID,
                                 .ExcludeNodeIDs = p.ExcludeNodeIDs,
                                 .Retry = p.Retry};
  for (const engine::RouteTried& t : p.Tried) out.Tried.push_back(ToAPI(t));
  if (!p.Tried.empty()) out.TriedHeader = apiclient::TriedHeader(TriedRecords(p.Tried, entryHosts));
  return out;
}

apiclient::TelemetrySample ToAPI(const engine::TelemetrySample& s) {
  return apiclient::TelemetrySample{.AssignmentID = s.AssignmentID,
                                    .StartedAt = s.StartedAt,
                                    .EndedAt = s.EndedAt,
                                    .BytesUp = s.BytesUp,
                                    .BytesDown = s.BytesDown,
                                    .Reconnects = s.Reconnects,
                                    .ErrorClass = s.ErrorClass};
}

TunnelUpCall ToAPI(const engine::TunnelUpReport& r, const std::vector<std::string>& entryHosts) {
  TunnelUpCall out{.Sample = ToAPI(r.Sample),
                   .Path = apiclient::PathHeader(HostKind(r.Host, entryHosts), r.Host, r.Protocol),
                   .Tried = apiclient::TriedHeader(TriedRecords(r.Tried, entryHosts))};
  if (r.Connect)
    out.Connect = apiclient::ConnectHeader(r.Connect->Ms, r.Connect->Round, r.Connect->Index, r.Connect->Trigger);
  return out;
}

DisconnectCall ToAPI(const engine::DisconnectReport& r, const std::vector<std::string>& entryHosts) {
  DisconnectCall out{.AssignmentID = r.AssignmentID, .Reason = r.Cause};
  if (!r.Fail) return out;
  out.Fail = apiclient::FailHeader(r.Fail->Reason, r.Fail->Detail);
  out.TriedRecords = TriedRecords(r.Tried, entryHosts);
  out.Tried = apiclient::TriedHeader(out.TriedRecords);
  out.KeepWhenUnreachable = true;
  out.FailCode = out.Fail.substr(0, out.Fail.find(';'));
  return out;
}

}  // namespace ruvo::app
