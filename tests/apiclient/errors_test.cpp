// API error record, its classifiers, the progress reporter and the connection records.
#include <gtest/gtest.h>

#include <thread>

#include "apiclient/errors.h"
#include "apiclient/progress.h"
#include "apiclient/records.h"
#include "core/timefmt.h"

namespace ruvo::apiclient {
namespace {

TEST(APIErrorTest, TextAndIdentityByCodeThroughWrapping) {
  Error e = MakeError(APIError{.Status = 503, .Code = "SERVICE_UNAVAILABLE", .Message = "занят", .RequestID = "r1",
                               .RetryAfter = 7s});
  EXPECT_EQ(e.Message(), "SERVICE_UNAVAILABLE (503, requestId=r1): занят");
  EXPECT_EQ(MakeError(APIError{.Status = 404, .Code = "NOT_FOUND", .Message = "нет"}).Message(), "NOT_FOUND (404): нет");
  Error w = Wrap(Wrap(e, "POST /v1/vpn/route"), "маршрут");
  EXPECT_TRUE(IsAPICode(w, "SERVICE_UNAVAILABLE"));
  EXPECT_FALSE(IsAPICode(w, "NOT_FOUND"));
  ASSERT_NE(AsAPIError(w), nullptr);
  EXPECT_EQ(AsAPIError(w)->RetryAfter, 7s);
  EXPECT_FALSE(IsAPICode(Error::New("SERVICE_UNAVAILABLE"), "SERVICE_UNAVAILABLE"));
  EXPECT_TRUE(Is(Wrap(ErrNoSession, "маршрут"), ErrNoSession));
  EXPECT_EQ(ErrNoSession.Message(), "сессии нет: требуется вход");
}

TEST(APIErrorTest, Classifiers) {
  struct Case {
    int status;
    std::string code;
    bool countryDown;
    bool auth, retryable, down, payment;
  };
  for (const Case& c : std::vector<Case>{
           {401, "UNAUTHORIZED", false, true, false, false, false},
           {400, "TOKEN_EXPIRED", false, true, false, false, false},
           {401, "SOMETHING", false, true, false, false, false},
           {403, "TOKEN_REUSE_DETECTED", false, true, false, false, false},
           {429, "RATE_LIMITED", false, false, true, false, false},
           {400, "INTERNAL_ERROR", false, false, true, false, false},
           {503, "NODE_UNAVAILABLE", false, false, true, false, false},
           {503, "NODE_UNAVAILABLE", true, false, false, true, false},
           {503, "SERVICE_UNAVAILABLE", false, false, true, false, false},
           {503, "REGION_UNAVAILABLE", false, false, false, false, false},
           {502, "OTHER", false, false, true, false, false},
           {429, "OTHER", false, false, true, false, false},
           {400, "VALIDATION_FAILED", false, false, false, false, false},
           {402, "OTHER", false, false, false, false, true},
           {403, "ENTITLEMENT_INACTIVE", false, false, false, false, true},
           {403, "ENTITLEMENT_SUSPENDED", false, false, false, false, true},
       }) {
    APIError a{.Status = c.status, .Code = c.code};
    if (c.countryDown) a.Details["countryDown"] = true;
    Error e = Wrap(MakeError(a), "x");
    EXPECT_EQ(IsAuthFailure(e), c.auth) << c.code << c.status;
    EXPECT_EQ(IsRetryable(e), c.retryable) << c.code << c.status;
    EXPECT_EQ(IsCountryDown(e), c.down) << c.code << c.status;
    EXPECT_EQ(NeedsPayment(e), c.payment) << c.code << c.status;
  }
  // countryDown must be the JSON value true, not a string.
  APIError s{.Status = 503, .Code = "NODE_UNAVAILABLE"};
  s.Details["countryDown"] = "true";
  EXPECT_FALSE(IsCountryDown(MakeError(s)));
  Error plain = Error::New("connection refused");
  EXPECT_FALSE(IsRetryable(plain) || IsAuthFailure(plain) || NeedsPayment(plain) || IsCountryDown(plain));
}

TEST(ProgressReporter, NotesAndCarry) {
  auto r = std::make_shared<Reporter>();
  int accounts = 0, answers = 0;
  std::vector<std::pair<int, int>> doors;
  r->Account = [&] { accounts++; };
  r->Answer = [&] { answers++; };
  r->Door = [&](int n, int of) { doors.emplace_back(n, of); };
  auto [base, cancel] = WithCancel(Background());
  Context ctx = WithReporter(base, r);
  NoteAccount(ctx);
  NoteDoor(ctx, "a", 3);  // one door so far: nothing
  NoteDoor(ctx, "b", 3);
  NoteDoor(ctx, "b", 3);  // not new: nothing
  NoteDoor(ctx, "c", 0);  // total smaller than the seen count
  NoteAnswer(ctx);
  NoteAnswer(ctx);
  EXPECT_EQ(accounts, 1);
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(doors, (std::vector<std::pair<int, int>>{{2, 3}, {3, 3}}));

  Context detached = Carry(ctx, Background());
  NoteAccount(detached);
  EXPECT_EQ(accounts, 2);
  // No reporter: every note is a no-op.
  NoteAccount(Background());
  NoteAnswer(Background());
  NoteDoor(Background(), "x", 1);
  EXPECT_EQ(Carry(Background(), base).impl(), base.impl());
  cancel();
}

TEST(Records, JsonForms) {
  RoutePreference p{.CountryCode = "LV", .AvoidNodeID = "n1", .ExcludeNodeIDs = {"n1"}, .Retry = 1};
  EXPECT_EQ(DumpJson(ToJson(p)), R"({"countryCode":"LV"})");
  RoutePreference full{.Mode = "country", .CountryCode = "LV", .NodeID = "n2", .Protocol = "amneziawg"};
  EXPECT_EQ(RoutePreferenceFromJson(ToJson(full)), full);

  TelemetrySample s{.AssignmentID = "a1", .StartedAt = *ParseRFC3339("2026-12-15T07:00:00Z"),
                    .EndedAt = *ParseRFC3339("2026-12-15T07:00:01Z"), .BytesUp = 5, .Reconnects = 2};
  Json j = ToJson(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"assignmentId", "startedAt", "endedAt", "bytesUp", "bytesDown", "reconnects"}));
  s.ErrorClass = "none";
  EXPECT_EQ(TelemetrySampleFromJson(ToJson(s)), s);
}

TEST(Records, FailHeader) {
  EXPECT_EQ(FailHeader("DNS failed", ""), "DNS_failed;none");
  EXPECT_EQ(FailHeader("", "data_probe_failed"), "unknown;data_probe_failed");
  EXPECT_EQ(FailHeader("handshake_failed", std::string(60, 'x')), "handshake_failed;" + std::string(48, 'x'));
  EXPECT_EQ(FailHeader("a;b", "ы"), "a_b;__");
}

}  // namespace
}  // namespace ruvo::apiclient
