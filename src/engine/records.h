// The engine's own value records: what a connect asks the route source for, the
// endpoints tried on the way, and what it reports when a tunnel comes up, ends or could
// not be made. They carry plain facts; turning them into the API's records and headers
// is the application layer's business (src/app), so the engine knows nothing of HTTP.
//
//   RoutePreference p{.Mode = "country", .CountryCode = "LV"};
//   p.Retry = 1; p.ExcludeNodeIDs = {"node-a"};          // a fresh route, avoiding node-a
//   DisconnectReport r{.AssignmentID = "asg-1", .Cause = "error",
//                      .Fail = FailCause{"attempts_exhausted", "timeout"}, .Tried = attempts};
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"

namespace ruvo::engine {

// One tried endpoint or method: where, how, what became of it and how long it took.
struct Attempt {
  std::string Host;
  std::string Protocol;
  std::string Outcome;  // "ok", "cut", "slow", "refused" or "timeout"
  std::int64_t Ms = 0;  // from the start of the dial (or probe) to the outcome
  bool operator==(const Attempt&) const = default;
};

// A method found slow, handed to the route source with a preference. It is the same
// record as a tried endpoint.
using RouteTried = Attempt;

// What a connect asks the route source for.
struct RoutePreference {
  std::string Mode;         // "auto", "country", ...
  std::string CountryCode;  // the pinned country; empty: any
  std::string NodeID;       // a pinned node; empty: any
  std::string Protocol;     // "amneziawg", "vless-reality", "auto" or empty
  std::string AvoidNodeID;  // a node the service should rather not issue
  std::vector<std::string> ExcludeNodeIDs;  // nodes the service must not issue
  int Retry = 0;            // the number of the fresh route within a cycle (100: every method was slow)
  std::vector<RouteTried> Tried;  // methods found slow, newest last
  bool operator==(const RoutePreference&) const = default;
};

// Traffic of one session (or of its first second, when it came up).
struct TelemetrySample {
  std::string AssignmentID;
  Time StartedAt{};
  Time EndedAt{};
  std::int64_t BytesUp = 0;
  std::int64_t BytesDown = 0;
  int Reconnects = 0;
  std::string ErrorClass;  // "none" for the samples the engine sends
  bool operator==(const TelemetrySample&) const = default;
};

// Time-to-connect, attached to the first tunnel-up report after a connect start.
struct ConnectTime {
  std::int64_t Ms = 0;  // from the start to "connected"
  int Round = 0;        // 1-based round of the retry loop
  int Index = 0;        // 1-based endpoint position
  std::string Trigger;  // "tap" or "auto"
  bool operator==(const ConnectTime&) const = default;
};

// A session came up: its first-second sample, the endpoint's host and protocol, the
// endpoints tried before it (and itself, "ok"), and the time-to-connect on the first
// report after a connect start.
struct TunnelUpReport {
  TelemetrySample Sample;
  std::string Host;
  std::string Protocol;
  std::vector<Attempt> Tried;
  std::optional<ConnectTime> Connect;
  bool operator==(const TunnelUpReport&) const = default;
};

// Why connecting failed: the failure class ("attempts_exhausted", "ABORTED_AFTER_FAIL",
// ...) and the cycle's failure reason (a Reason, or "data_probe_failed").
struct FailCause {
  std::string Reason;
  std::string Detail;
  bool operator==(const FailCause&) const = default;
};

// The end of a connection. A session that came up ends with its cause and no failure;
// a cycle in which none came up reports the failure and the endpoints it tried.
struct DisconnectReport {
  std::string AssignmentID;
  std::string Cause;              // "error", "network" or "user"
  std::optional<FailCause> Fail;  // set on the failure reports only
  std::vector<Attempt> Tried;     // the failure reports' tried endpoints, oldest first
  bool operator==(const DisconnectReport&) const = default;
};

}  // namespace ruvo::engine
