// Connection records of the API: the route preference sent with a route request, the
// in-memory record of a method tried, and the telemetry sample; plus the fail header
// that a disconnect report carries.
//
//   RoutePreference p{.CountryCode = "LV"};
//   ToJson(p);                        // {"countryCode":"LV"}
//   FailHeader("DNS failed", "");     // "DNS_failed;none"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"

namespace ruvo::apiclient {

// One method tried, kept in memory and sent as a tried record.
struct RouteTried {
  std::string Host;
  std::string Protocol;
  std::string Outcome;
  std::int64_t Ms = 0;
  bool operator==(const RouteTried&) const = default;
};

// What the user asked for. Only the four first members are serialised; the others
// travel with the request in other forms (a body member, a header) or stay in memory.
struct RoutePreference {
  std::string Mode;         // "mode": "auto", "country", ...
  std::string CountryCode;  // "countryCode"
  std::string NodeID;       // "nodeId"
  std::string Protocol;     // "protocol"
  std::string AvoidNodeID;
  std::vector<std::string> ExcludeNodeIDs;  // sent as "excludeNodeIds" beside the preference
  int Retry = 0;
  std::vector<RouteTried> Tried;
  std::string TriedHeader;  // sent as X-Ruvo-Tried
  bool operator==(const RoutePreference&) const = default;
};

Json ToJson(const RoutePreference& p);
RoutePreference RoutePreferenceFromJson(const Json& j);

struct TelemetrySample {
  std::string AssignmentID;  // "assignmentId"
  Time StartedAt{};          // "startedAt"
  Time EndedAt{};            // "endedAt"
  std::int64_t BytesUp = 0;
  std::int64_t BytesDown = 0;
  int Reconnects = 0;
  std::string ErrorClass;    // "errorClass", omitted when empty
  bool operator==(const TelemetrySample&) const = default;
};

Json ToJson(const TelemetrySample& s);
TelemetrySample TelemetrySampleFromJson(const Json& j);

// "reason;detail" with each part reduced to A–Z a–z 0–9 _ . - (others become "_"),
// cut to 48 bytes, "unknown" when empty; an empty detail is written "none".
std::string FailHeader(std::string_view reason, std::string_view detail);

}  // namespace ruvo::apiclient
