// API records: lenient reading, optional members, writing order and omissions, the
// flexible string, the predicates and the diagnostic header encoders.
#include <gtest/gtest.h>

#include "apiclient/records.h"
#include "core/timefmt.h"

namespace ruvo::apiclient {
namespace {

Json parse(std::string_view text) {
  auto j = ParseJson(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(RecordPredicates, EntitlementActive) {
  for (auto [status, active] : std::vector<std::pair<std::string, bool>>{
           {"active", true}, {"grace", true}, {"expired", false}, {"", false}, {"ACTIVE", false}}) {
    Entitlement e{.Status = status};
    EXPECT_EQ(e.Active(), active) << status;
    EXPECT_EQ(Active(std::optional<Entitlement>(e)), active) << status;
  }
  EXPECT_FALSE(Active(std::optional<Entitlement>()));
  EXPECT_FALSE(Active(static_cast<const Entitlement*>(nullptr)));
}

TEST(RecordPredicates, DaysForAndCredited) {
  Balance b = [] {
    Balance b;
    EXPECT_TRUE(FromJson(parse(R"({"rate":{"priceMinor":30000,"periodDays":30}})"), b));
    return b;
  }();
  EXPECT_EQ(b.DaysFor(15000), 15);
  EXPECT_EQ(b.DaysFor(29999), 29);  // truncated
  EXPECT_EQ(DaysFor(&b, 15000), 15);
  EXPECT_EQ(DaysFor(nullptr, 15000), 0);
  EXPECT_EQ(Balance{}.DaysFor(15000), 0);  // no rate member
  EXPECT_EQ((Balance{.Rate = BalanceRate{.PriceMinor = 0, .PeriodDays = 30}}).DaysFor(15000), 0);
  EXPECT_EQ((Balance{.Rate = BalanceRate{.PriceMinor = 30000, .PeriodDays = 0}}).DaysFor(15000), 0);
  // A large amount must not overflow the intermediate product.
  EXPECT_EQ((Balance{.Rate = BalanceRate{.PriceMinor = 1000, .PeriodDays = 1000}}).DaysFor(INT64_MAX / 10),
            INT64_MAX / 10);

  for (auto [status, credited] : std::vector<std::pair<std::string, bool>>{
           {"credited", true}, {"already_credited", true}, {"pending", false}, {"", false}})
    EXPECT_EQ(AppleTopUp{.Status = status}.Credited(), credited) << status;
}

TEST(RecordJson, OptionalMembersKeepAbsentApartFromZero) {
  // Absent and null both leave an optional empty; a zero value is a value.
  struct Case {
    const char* body;
    bool hasQuota;
    std::optional<std::int64_t> limit;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"status":"active"})", false, std::nullopt},
           {R"({"quota":null})", false, std::nullopt},
           {R"({"quota":{}})", true, std::nullopt},
           {R"({"quota":{"limitBytes":null}})", true, std::nullopt},
           {R"({"quota":{"limitBytes":0}})", true, 0},
           {R"({"quota":{"limitBytes":1099511627776}})", true, 1099511627776},
           {R"({"quota":{"limitBytes":"5"}})", true, std::nullopt},  // wrong type: left alone
       }) {
    Entitlement e;
    ASSERT_TRUE(FromJson(parse(c.body), e)) << c.body;
    EXPECT_EQ(e.Quota.has_value(), c.hasQuota) << c.body;
    if (e.Quota) {
      EXPECT_EQ(e.Quota->LimitBytes, c.limit) << c.body;
    }
  }

  // Written back: empty optionals are null unless the record leaves them out.
  Entitlement e{.Status = "grace", .ExpiresAt = *ParseRFC3339("2026-12-15T07:00:00Z")};
  Json ej = ToJson(e);
  EXPECT_EQ(keys(ej), (std::vector<std::string>{"status", "deviceId", "planId", "activatedAt", "expiresAt", "quota"}));
  EXPECT_TRUE(ej["activatedAt"].is_null());
  EXPECT_TRUE(ej["quota"].is_null());
  EXPECT_EQ(*ParseRFC3339(ej["expiresAt"].get<std::string>()), *e.ExpiresAt);

  Me me;
  EXPECT_EQ(keys(ToJson(me)), (std::vector<std::string>{"user", "entitlement"}));
  me.KillSwitch = false;
  me.DiagUpload = DiagUpload{.URL = "https://d"};
  EXPECT_EQ(keys(ToJson(me)), (std::vector<std::string>{"user", "entitlement", "diagUpload", "killSwitch"}));
  Me back;
  ASSERT_TRUE(FromJson(ToJson(me), back));
  EXPECT_EQ(back, me);
  ASSERT_TRUE(FromJson(parse(R"({"killSwitch":null,"diagUpload":null})"), back));
  EXPECT_FALSE(back.KillSwitch.has_value());
  EXPECT_FALSE(back.DiagUpload.has_value());
}

TEST(RecordJson, OmissionsAndOrder) {
  struct Case {
    Json got;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {ToJson(RoutePreference{.CountryCode = "LV"}), R"({"countryCode":"LV"})"},
           {ToJson(RoutePreference{.Mode = "country", .CountryCode = "LV", .NodeID = "n", .Protocol = "amneziawg",
                                   .AvoidNodeID = "x", .Retry = 2}),
            R"({"mode":"country","countryCode":"LV","nodeId":"n","protocol":"amneziawg"})"},
           {ToJson(NetworkHint{}), "{}"},
           {ToJson(Location{.CountryCode = "DE", .Available = true}),
            R"({"countryCode":"DE","country":"","city":"","available":true})"},
           {ToJson(TopUpStatus{.TopUpID = "t", .Status = "canceled", .CancellationReason = "expired"}),
            R"({"topUpId":"t","status":"canceled","cancellationReason":"expired"})"},
           {ToJson(TokenPair{.AccessToken = "a", .RefreshToken = "r", .ExpiresIn = 900}),
            R"({"accessToken":"a","refreshToken":"r","expiresIn":900})"},
           {ToJson(AppMessageButton{.Kind = "close", .Label = "OK"}), R"({"kind":"close","label":"OK"})"},
           {ToJson(AppMessageEvent{.DeviceID = "d", .EventID = "e", .Type = "shown"}),
            R"({"deviceId":"d","eventId":"e","type":"shown"})"},
           {ToJson(Plan{.ID = "p", .Memo = "never sent"}),
            R"({"id":"p","name":"","description":"","priceMinor":0,"currency":"","period":"","limits":{"billingPeriodDays":0,"concurrentConnectionsPerDevice":0,"speedLimitMbps":null,"trafficQuotaBytes":null,"throttledSpeedMbps":null,"protocols":[],"countries":[]},"storeProductId":""})"},
           {ToJson(AttemptCircle{.Fail = "timeout", .Tried = {"a"}}),
            R"({"at":"0001-01-01T00:00:00Z","fail":"timeout","tried":["a"]})"},
       })
    EXPECT_EQ(DumpJson(c.got), c.want);

  // The session leaves the installation secret out when empty; the poll answer puts
  // its status before the session members at the same level.
  Session s{.AccessToken = "a", .User = User{.ID = "u"}};
  EXPECT_EQ(keys(ToJson(s)), (std::vector<std::string>{"accessToken", "refreshToken", "expiresIn", "isNewUser", "user"}));
  TelegramPoll p;
  ASSERT_TRUE(FromJson(parse(R"({"status":"approved","accessToken":"a","refreshToken":"r","expiresIn":60,
                                 "installationSecret":"sec","user":{"id":"u1","telegramLinked":true}})"),
                       p));
  EXPECT_EQ(p.Status, "approved");
  EXPECT_EQ(p.AccessToken, "a");
  EXPECT_EQ(p.ExpiresIn, 60);
  EXPECT_EQ(p.InstallationSecret, "sec");
  EXPECT_TRUE(p.User.TelegramLinked);
  EXPECT_EQ(keys(ToJson(p)).front(), "status");
}

TEST(RecordJson, LenientNestedReading) {
  // A realistic balance: nested objects and lists, unknown keys, one wrong-typed member.
  Balance b;
  ASSERT_TRUE(FromJson(parse(R"({
    "deviceId":"dev1","currency":"RUB","extra":{"x":1},
    "access":{"status":"active","expiresAt":"2026-12-15T07:00:00Z","secondsRemaining":86400},
    "rate":{"priceMinor":30000,"periodDays":30},
    "topUp":{"minAmountMinor":10000,"maxAmountMinor":"lots",
             "packages":[{"code":"m1","months":1,"priceMinor":30000,"creditMinor":30000},7,
                         {"code":"m3","months":3,"discountPercent":10}],
             "yookassa":{"available":true},
             "apple":{"available":false,"reason":"no","products":[{"productId":"p1","creditMinor":100}]}}})"),
                       b));
  EXPECT_EQ(b.DeviceID, "dev1");
  EXPECT_EQ(b.Access.Status, "active");
  EXPECT_EQ(b.Access.SecondsRemaining, 86400);
  EXPECT_EQ(b.Access.ExpiresAt, *ParseRFC3339("2026-12-15T07:00:00Z"));
  EXPECT_EQ(b.TopUp.MinAmountMinor, 10000);
  EXPECT_EQ(b.TopUp.MaxAmountMinor, 0);
  ASSERT_EQ(b.TopUp.Packages.size(), 2u);
  EXPECT_EQ(b.TopUp.Packages[1].DiscountPercent, 10);
  EXPECT_TRUE(b.TopUp.YooKassa.Available);
  ASSERT_EQ(b.TopUp.Apple.Products.size(), 1u);
  EXPECT_EQ(b.TopUp.Apple.Products[0].CreditMinor, 100);
  Balance back;
  ASSERT_TRUE(FromJson(ToJson(b), back));
  EXPECT_EQ(back, b);

  // A zero instant is written in the service's unset form and read back as zero;
  // unparsable instants are left alone.
  Device d;
  ASSERT_TRUE(FromJson(parse(R"({"id":"d","createdAt":"0001-01-01T00:00:00Z","lastSeenAt":"yesterday"})"), d));
  EXPECT_EQ(d.CreatedAt, Time{});
  EXPECT_FALSE(d.LastSeenAt.has_value());
  EXPECT_EQ(ToJson(d)["createdAt"], "0001-01-01T00:00:00Z");
  ASSERT_TRUE(FromJson(parse(R"({"createdAt":"9999-12-31T23:59:59Z"})"), d));
  EXPECT_EQ(d.CreatedAt, Time::max());
}

TEST(RecordJson, FlexibleString) {
  struct Case {
    const char* body;
    bool ok;
    std::string e;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"url":"https://d","e":"1767225600"})", true, "1767225600"},
           {R"({"e":5})", true, "5"},
           {R"({"e":1e3})", true, "1e3"},  // literal text kept
           {R"({"e":-0.50})", true, "-0.50"},
           {R"({"e":null})", true, ""},
           {R"({"e":{"x":1}})", false, ""},
           {R"({"e":[1]})", false, ""},
           {R"({"e":true})", false, ""},
           {R"([1])", false, ""},
       }) {
    auto d = ParseDiagUpload(c.body);
    EXPECT_EQ(d.has_value(), c.ok) << c.body;
    if (d) {
      EXPECT_EQ(d->E, c.e) << c.body;
    }
  }
  // The failure fails the whole record that holds it.
  auto bad = ParseMe(R"({"user":{"id":"u"},"diagUpload":{"url":"x","e":{}}})");
  ASSERT_FALSE(bad.has_value());
  Me m;
  EXPECT_FALSE(FromJson(parse(R"({"diagUpload":{"e":{}}})"), m));
  auto good = ParseMe(R"({"user":{"id":"u"},"diagUpload":{"url":"x","e":1.50},"killSwitch":true})");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->DiagUpload->E, "1.50");
  EXPECT_EQ(good->KillSwitch, true);
}

TEST(DiagHeaders, PathAndTriedRecords) {
  struct Case {
    std::string kind, host, proto;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"entry", "  A1-B2.C3 ", "vless-reality", "entry;a1-b2.c3;vless"},
           {"tls", "h.example", "vless", "tls;h.example;vless"},
           {"direct", "h", "amneziawg", "direct;h;awg"},
           {"entry", "a_b", "vless", ""},
           {"entry", "", "vless", ""},
           {"entry", std::string(65, 'a'), "vless", ""},
           {"entry", std::string(64, 'a'), "vless", "entry;" + std::string(64, 'a') + ";vless"},
           {"other", "h", "vless", ""},
           {"tls", "h", "wireguard", ""},
       })
    EXPECT_EQ(PathHeader(c.kind, c.host, c.proto), c.want) << c.kind << "|" << c.host << "|" << c.proto;

  EXPECT_EQ(TriedRecord("entry", "h", "amneziawg", "timeout", 130000), "entry;h;awg;timeout;120000");
  EXPECT_EQ(TriedRecord("entry", "h", "amneziawg", "ok", -5), "entry;h;awg;ok;0");
  EXPECT_EQ(TriedRecord("entry", "h", "amneziawg", "failed", 5), "");
  EXPECT_EQ(TriedRecord("entry", "h_x", "amneziawg", "ok", 5), "");
}

TEST(DiagHeaders, TriedHeaderKeepsTheNewestWithinBounds) {
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("r" + std::to_string(i));
  EXPECT_EQ(TriedHeader(ten), "r2,r3,r4,r5,r6,r7,r8,r9");
  EXPECT_EQ(TriedHeader({"", "a", "", "b"}), "a,b");
  EXPECT_EQ(TriedHeader({}), "");

  std::vector<std::string> big;
  for (int i = 0; i < 8; ++i) big.push_back(std::string(99, 'a' + i) + std::to_string(i));  // 100 bytes each
  std::string h = TriedHeader(big);
  EXPECT_EQ(h.size(), 504u);
  EXPECT_EQ(h.substr(0, 3), "ddd");  // records 3..7 kept: six would be 605 bytes
}

TEST(DiagHeaders, ConnectAndFail) {
  EXPECT_EQ(ConnectHeader(1500, 1, 2, "tap"), "1500;1;2;tap");
  EXPECT_EQ(ConnectHeader(600000, 99, 99, "retry"), "600000;99;99;retry");
  for (auto [ms, round, index, trigger] : std::vector<std::tuple<std::int64_t, int, int, std::string>>{
           {1, 0, 1, "tap"}, {1, 1, 0, "tap"}, {1, 100, 1, "auto"}, {-1, 1, 1, "auto"}, {600001, 1, 1, "auto"},
           {1, 1, 1, "manual"}})
    EXPECT_EQ(ConnectHeader(ms, round, index, trigger), "") << round << trigger;
  EXPECT_EQ(FailHeader("DNS failed", ""), "DNS_failed;none");
}

}  // namespace
}  // namespace ruvo::apiclient
