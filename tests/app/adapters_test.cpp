// The engine's records as the API receives them: every member of each record is set to
// a value of its own and found again, in its API record, JSON key or header part; the
// members that travel in no API record, and the headers left empty, are named.
#include <gtest/gtest.h>

#include "app/adapters.h"
#include "core/timefmt.h"

namespace ruvo::app {
namespace {

const std::vector<std::string> kEntry = {"entry.example.net"};

Time At(const char* text) { return *ParseRFC3339(text); }

TEST(Adapters, HostKind) {
  EXPECT_EQ(HostKind("entry.example.net", kEntry), "entry");
  EXPECT_EQ(HostKind("203.0.113.5", kEntry), "direct");
  EXPECT_EQ(HostKind("entry.example.net", {}), "direct");
}

TEST(Adapters, Preference) {
  struct Case {
    std::string name;
    engine::RoutePreference in;
    apiclient::RoutePreference want;
    Json json;  // what goes into the request body
  };
  const engine::RouteTried slowEntry{"entry.example.net", "vless-reality", "slow", 3251};
  const engine::RouteTried slowDirect{"203.0.113.5", "amneziawg", "slow", 5000};
  const engine::RouteTried unknownOutcome{"203.0.113.6", "amneziawg", "lost", 10};
  for (const Case& c : std::vector<Case>{
           {"every member",
            engine::RoutePreference{.Mode = "country",
                                    .CountryCode = "LV",
                                    .NodeID = "node-1",
                                    .Protocol = "amneziawg",
                                    .AvoidNodeID = "node-2",
                                    .ExcludeNodeIDs = {"node-2", "node-3"},
                                    .Retry = 100,
                                    .Tried = {slowEntry, slowDirect, unknownOutcome}},
            apiclient::RoutePreference{
                .Mode = "country",
                .CountryCode = "LV",
                .NodeID = "node-1",
                .Protocol = "amneziawg",
                .AvoidNodeID = "node-2",
                .ExcludeNodeIDs = {"node-2", "node-3"},
                .Retry = 100,
                .Tried = {{"entry.example.net", "vless-reality", "slow", 3251},
                          {"203.0.113.5", "amneziawg", "slow", 5000},
                          {"203.0.113.6", "amneziawg", "lost", 10}},
                // The record with an outcome the header does not know is left out of it.
                .TriedHeader = "entry;entry.example.net;vless;slow;3251,direct;203.0.113.5;awg;slow;5000"},
            Json{{"mode", "country"}, {"countryCode", "LV"}, {"nodeId", "node-1"}, {"protocol", "amneziawg"}}},
           {"empty: no member, no header", engine::RoutePreference{}, apiclient::RoutePreference{}, Json::object()},
           {"only a mode", engine::RoutePreference{.Mode = "auto"}, apiclient::RoutePreference{.Mode = "auto"},
            Json{{"mode", "auto"}}},
       }) {
    SCOPED_TRACE(c.name);
    const apiclient::RoutePreference got = ToAPI(c.in, kEntry);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(apiclient::ToJson(got), c.json);
  }
}

TEST(Adapters, Sample) {
  const engine::TelemetrySample in{.AssignmentID = "asg-1",
                                   .StartedAt = At("2026-03-01T10:00:00Z"),
                                   .EndedAt = At("2026-03-01T10:05:00.5Z"),
                                   .BytesUp = 1234,
                                   .BytesDown = 56789,
                                   .Reconnects = 3,
                                   .ErrorClass = "none"};
  const apiclient::TelemetrySample got = ToAPI(in);
  EXPECT_EQ(got, (apiclient::TelemetrySample{.AssignmentID = "asg-1",
                                             .StartedAt = in.StartedAt,
                                             .EndedAt = in.EndedAt,
                                             .BytesUp = 1234,
                                             .BytesDown = 56789,
                                             .Reconnects = 3,
                                             .ErrorClass = "none"}));
  EXPECT_EQ(apiclient::ToJson(got).dump(),
            R"({"assignmentId":"asg-1","startedAt":"2026-03-01T10:00:00Z","endedAt":"2026-03-01T10:05:00.5Z",)"
            R"("bytesUp":1234,"bytesDown":56789,"reconnects":3,"errorClass":"none"})");
  EXPECT_EQ(apiclient::ToJson(ToAPI(engine::TelemetrySample{.AssignmentID = "asg-2"})).contains("errorClass"), false);
}

TEST(Adapters, TunnelUp) {
  const engine::TelemetrySample sample{.AssignmentID = "asg-1",
                                       .StartedAt = At("2026-03-01T10:00:00Z"),
                                       .EndedAt = At("2026-03-01T10:00:01Z"),
                                       .ErrorClass = "none"};
  const std::vector<engine::Attempt> tried = {{"203.0.113.1", "amneziawg", "refused", 120},
                                              {"entry.example.net", "vless-reality", "ok", 900}};
  struct Case {
    std::string name;
    engine::TunnelUpReport in;
    TunnelUpCall want;
  };
  for (const Case& c : std::vector<Case>{
           {"with the time to connect",
            engine::TunnelUpReport{.Sample = sample,
                                   .Host = "entry.example.net",
                                   .Protocol = "vless-reality",
                                   .Tried = tried,
                                   .Connect = engine::ConnectTime{.Ms = 4200, .Round = 2, .Index = 3, .Trigger = "tap"}},
            TunnelUpCall{.Sample = ToAPI(sample),
                         .Path = "entry;entry.example.net;vless",
                         .Tried = "direct;203.0.113.1;awg;refused;120,entry;entry.example.net;vless;ok;900",
                         .Connect = "4200;2;3;tap"}},
           {"later reports: no time to connect", engine::TunnelUpReport{.Sample = sample, .Host = "203.0.113.1",
                                                                        .Protocol = "amneziawg", .Tried = {tried[0]}},
            TunnelUpCall{.Sample = ToAPI(sample),
                         .Path = "direct;203.0.113.1;awg",
                         .Tried = "direct;203.0.113.1;awg;refused;120"}},
           {"nothing tried, a protocol the headers do not name",
            engine::TunnelUpReport{.Sample = sample, .Host = "203.0.113.1", .Protocol = "other"},
            TunnelUpCall{.Sample = ToAPI(sample)}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToAPI(c.in, kEntry), c.want);
  }
}

TEST(Adapters, Disconnect) {
  const std::vector<engine::Attempt> tried = {{"203.0.113.1", "amneziawg", "timeout", 6000},
                                              {"entry.example.net", "vless-reality", "cut", 300}};
  struct Case {
    std::string name;
    engine::DisconnectReport in;
    DisconnectCall want;
  };
  for (const Case& c : std::vector<Case>{
           {"a session's end: no headers, not kept",
            engine::DisconnectReport{.AssignmentID = "asg-1", .Cause = "user"},
            DisconnectCall{.AssignmentID = "asg-1", .Reason = "user"}},
           {"a failure with its tried endpoints",
            engine::DisconnectReport{.AssignmentID = "asg-1",
                                     .Cause = "error",
                                     .Fail = engine::FailCause{"attempts_exhausted", "timeout"},
                                     .Tried = tried},
            DisconnectCall{.AssignmentID = "asg-1",
                           .Reason = "error",
                           .Fail = "attempts_exhausted;timeout",
                           .Tried = "direct;203.0.113.1;awg;timeout;6000,entry;entry.example.net;vless;cut;300",
                           .TriedRecords = {"direct;203.0.113.1;awg;timeout;6000",
                                            "entry;entry.example.net;vless;cut;300"},
                           .KeepWhenUnreachable = true,
                           .FailCode = "attempts_exhausted"}},
           {"an aborted attempt without a reason and nothing tried",
            engine::DisconnectReport{.AssignmentID = "asg-2",
                                     .Cause = "error",
                                     .Fail = engine::FailCause{"ABORTED_AFTER_FAIL", ""}},
            DisconnectCall{.AssignmentID = "asg-2",
                           .Reason = "error",
                           .Fail = "ABORTED_AFTER_FAIL;none",
                           .KeepWhenUnreachable = true,
                           .FailCode = "ABORTED_AFTER_FAIL"}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToAPI(c.in, kEntry), c.want);
  }
}

}  // namespace
}  // namespace ruvo::app
