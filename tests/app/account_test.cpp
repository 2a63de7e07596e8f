// The account pages' back end against the scripted HTTPS server: offers, checkouts and
// the file of recent top-ups, the paid check, the payment watch, and hostile replies.
#include "app/account.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../apiclient/test_server.h"
#include "app/topup_watch.h"
#include "core/files.h"
#include "core/timefmt.h"
#include "support/tempdir.h"

namespace ruvo::app {
namespace {

using apiclient::testing::TestServer;
using namespace std::chrono_literals;

const Time kNow = *ParseRFC3339("2026-12-17T12:00:00Z");
const std::string kDev = "6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c6";
const std::string kT1 = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kT2 = "AAAAAAAA-0000-4000-8000-000000000002";

class FixedTokens : public apiclient::TokenSource {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string("tok"); }
  Status Refresh(const Context&) override { return Fail(Error::New("no refresh here")); }
};

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server().Problem(), "");
    api = std::make_unique<apiclient::Client>(
        server().Base(), std::vector<apiclient::Option>{apiclient::WithCAFile(server().CAFile()),
                                                        apiclient::WithTokens(&tokens),
                                                        apiclient::WithSleep([](const Context&, Duration) { return Ok(); })});
    acc = std::make_unique<Account>(AccountDeps{
        .API = api.get(),
        .EnsureDevice = [](const Context&) -> Result<std::string> { return kDev; },
        .SetPlanView = [this](const plan::View& v) { planView = v; },
        .Log = Logger(logs),
        .Clock = &clk,
        .RecentFile = tmp / "recent-topups.json",
    });
  }
  static TestServer& server() { return TestServer::Shared(); }

  static std::string step(const std::string& path, int status, const std::string& body, int times = 1) {
    return fmt::format(R"({{"when":{{":path":"{}"}},"status":{},"times":{},"body":{}}})", path, status, times, body);
  }
  static std::string balance(const std::string& expires, const std::string& packages = "[]",
                             const std::string& history = "[]") {
    return fmt::format(R"({{"deviceId":"{}","currency":"RUB","access":{{"status":"active","expiresAt":"{}"}},)"
                       R"("topUp":{{"packages":{}}},"history":{}}})",
                       kDev, expires, packages, history);
  }
  static std::string checkout(const std::string& id) {
    return fmt::format(R"({{"topUpId":"{}","provider":"yookassa","amountMinor":29900,"currency":"RUB",)"
                       R"("confirmationUrl":"https://pay.example/c/1"}})",
                       id);
  }

  ruvo::testing::TempDir tmp;
  ManualClock clk{kNow};
  FixedTokens tokens;
  std::unique_ptr<apiclient::Client> api;
  std::shared_ptr<MemoryHandler> logs = std::make_shared<MemoryHandler>();
  std::unique_ptr<Account> acc;
  std::optional<plan::View> planView;
};

TEST_F(AccountTest, OffersAreSortedByTermWithRussianTitles) {
  server().Script("[" + step("/v1/balance", 200, balance("2027-01-01T00:00:00Z", R"([
      {"code":"y1","months":12,"priceMinor":299000,"discountPercent":15},
      {"code":"d90","days":90,"priceMinor":79900},
      {"code":"","days":7,"priceMinor":100},
      {"code":"free","days":30,"priceMinor":0},
      {"code":"m1","months":1,"days":30,"priceMinor":29900}])")) + "]");
  auto offers = acc->TopUpPackages(Background());
  ASSERT_TRUE(offers) << offers.error().Message();
  ASSERT_EQ(offers->size(), 3u);
  EXPECT_EQ((*offers)[0], (TopUpOffer{"m1", "1 месяц", "299 ₽", 30, ""}));
  EXPECT_EQ((*offers)[1], (TopUpOffer{"d90", "90 дней", "799 ₽", 90, ""}));
  EXPECT_EQ((*offers)[2], (TopUpOffer{"y1", "12 месяцев", "2990 ₽", 0, "выгоднее на 15%"}));
}

TEST_F(AccountTest, SubscriptionViewAndItsPlan) {
  server().Script("[" + step("/v1/subscription", 200, R"({"entitlement":{"status":"grace","expiresAt":"2027-01-05T10:00:00Z",
      "quota":{"limitBytes":107374182400,"usedBytes":1610612736}},"plan":{"id":"p1","name":"Год","priceMinor":9990,
      "currency":"USD","limits":{"billingPeriodDays":365,"trafficQuotaBytes":107374182400}},"autoRenew":true})") + "]");
  auto v = acc->Subscription(Background());
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->Active);
  EXPECT_FALSE(v->NeedsPayment);
  EXPECT_EQ(v->Plan.priceLabel, "99.90 $");
  EXPECT_EQ(v->Plan.fairUseLabel, "Честный объём: 500 ГБ за период");
  EXPECT_EQ(v->Quota.usedLabel, "1.5 ГБ из 500 ГБ");
  ASSERT_TRUE(planView);
  EXPECT_EQ(planView->planId, "p1");

  // Needing payment reads as the default views.
  server().Script("[" + step("/v1/subscription", 402, R"({"error":{"code":"ENTITLEMENT_INACTIVE","message":"pay"}})") + "]");
  v = acc->Subscription(Background());
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->NeedsPayment);
  EXPECT_EQ(v->Plan.priceLabel, "149 ₽");
}

TEST_F(AccountTest, CheckoutsAreRememberedAndBadInputIsRefused) {
  EXPECT_EQ(acc->StartTopUpVia(Background(), "", "").error().Message(), "не выбран срок");
  EXPECT_EQ(acc->StartTopUpVia(Background(), "m1", "qiwi").error().Message(), "неизвестный способ оплаты");
  EXPECT_EQ(acc->StartTopUpAmount(Background(), 0).error().Message(), "не указана сумма");
  EXPECT_EQ(acc->TopUpStatus(Background(), "").error().Message(), "не задан номер пополнения");

  server().Script("[" + step("/v1/balance/topups/yookassa", 201, checkout(kT1)) + "," +
                  step("/v1/balance/topups/yookassa", 201, checkout(kT2)) + "," +
                  step("/v1/balance/topups/yookassa", 201, checkout("not-a-uuid")) + "," +
                  step("/v1/balance/topups/yookassa", 400,
                       R"({"error":{"code":"VALIDATION_FAILED","message":"мало","details":{"reason":"amount_too_small"}}})") +
                  "]");
  ASSERT_TRUE(acc->StartTopUpVia(Background(), "m1", "sbp"));
  clk.Advance(1min);
  ASSERT_TRUE(acc->StartTopUpAmount(Background(), 50000));
  const std::string file = *ReadFile(tmp / "recent-topups.json");
  ASSERT_TRUE(acc->StartTopUpVia(Background(), "m1", "")) << "a checkout without a UUID is still shown";
  EXPECT_EQ(*ReadFile(tmp / "recent-topups.json"), file) << "but not remembered";
  auto err = acc->StartTopUpAmount(Background(), 100);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Message().starts_with("amount_too_small: VALIDATION_FAILED (400")) << err.error().Message();

  auto recent = acc->Recent(kDev);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].TopUpID, kT2) << "newest first, either case";
  EXPECT_EQ(recent[1].TopUpID, kT1);
  // Entries older than 30 days drop out; at most five are kept.
  clk.Advance(31 * 24h);
  EXPECT_TRUE(acc->Recent(kDev).empty());
}

TEST_F(AccountTest, HostileRepliesChangeNothing) {
  std::string many = "[";
  for (int i = 0; i < 5000; ++i) many += fmt::format(R"({}{{"code":"c{}","days":30,"priceMinor":100}})", i ? "," : "", i);
  many += "]";
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  server().Script("[" + step("/v1/balance", 200, balance("2027-01-01T00:00:00Z", many)) + "," +
                  step("/v1/balance", 200, balance("2027-01-01T00:00:00Z", deep)) + "," +
                  step("/v1/balance/topups/yookassa", 201, R"({"topUpId":{"x":1},"confirmationUrl":[]})") + "]");
  auto a = acc->TopUpPackages(Background());
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().Message().find("слишком длинный список"), std::string::npos) << a.error().Message();
  auto b = acc->TopUpPackages(Background());
  ASSERT_FALSE(b) << "nesting beyond the parser's limit";
  auto c = acc->StartTopUpVia(Background(), "m1", "");
  EXPECT_FALSE(std::ifstream(tmp / "recent-topups.json").good()) << "nothing remembered";
  (void)c;
}

TEST_F(AccountTest, PaidCheckStopsAtTheFirstSucceededAndSeesTheExtension) {
  server().Script("[" + step("/v1/balance/topups/yookassa", 201, checkout(kT1)) + "," +
                  step("/v1/balance/topups/yookassa", 201, checkout(kT2)) + "]");
  ASSERT_TRUE(acc->StartTopUpVia(Background(), "m1", ""));
  clk.Advance(1min);
  ASSERT_TRUE(acc->StartTopUpVia(Background(), "m1", ""));

  // A new process (the program restarted) checks what this computer started.
  Account again(AccountDeps{.API = api.get(),
                            .EnsureDevice = [](const Context&) -> Result<std::string> { return kDev; },
                            .Log = Logger(logs),
                            .Clock = &clk,
                            .RecentFile = tmp / "recent-topups.json"});
  server().Script("[" + step("/v1/balance", 200, balance("2027-01-01T00:00:00Z")) + "," +
                  step("/v1/balance/topups/" + kT2, 200, R"({"topUpId":")" + kT2 + R"(","status":"succeeded"})") + "," +
                  step("/v1/balance", 200, balance("2027-01-03T00:00:00Z")) + "]");
  PaidCheck pc = again.CheckPaid(Background());
  EXPECT_EQ(pc.Stop, "");
  EXPECT_TRUE(pc.Extended);
  ASSERT_EQ(pc.Checks.size(), 1u) << "only the newest, which succeeded";
  EXPECT_EQ(pc.Checks[0], (PaidCheckItem{kT2, "succeeded", ""}));

  clk.Advance(10s);
  server().Script("[]");
  EXPECT_EQ(again.CheckPaid(Background()).Stop, "rate_limited");
  EXPECT_TRUE(server().Log().empty()) << "no request";

  // 404 and canceled are listed; another error stops with "offline"; no extension.
  clk.Advance(30s);
  server().Script("[" + step("/v1/balance", 200, balance("2027-01-01T00:00:00Z"), 2) + "," +
                  step("/v1/balance/topups/" + kT2, 200,
                       R"({"topUpId":"x","status":"canceled","cancellationReason":"expired_on_confirmation"})") + "," +
                  step("/v1/balance/topups/" + kT1, 404, R"({"error":{"code":"NOT_FOUND","message":"нет"}})") + "]");
  pc = again.CheckPaid(Background());
  EXPECT_FALSE(pc.Extended);
  EXPECT_EQ(pc.ToJson().dump(), fmt::format(R"({{"checks":[{{"topUpId":"{}","kind":"canceled",)"
                                            R"("reason":"expired_on_confirmation"}},{{"topUpId":"{}","kind":"not_found"}}],)"
                                            R"("extended":false}})",
                                            kT2, kT1));
}

TEST_F(AccountTest, AnOpenPaymentIsShownAgainAfterARestartWhileItIsPending) {
  std::string account = "u1";
  auto open = [&] {
    return Account(AccountDeps{.API = api.get(),
                               .EnsureDevice = [](const Context&) -> Result<std::string> { return kDev; },
                               .Log = Logger(logs),
                               .Clock = &clk,
                               .RecentFile = tmp / "recent-topups.json",
                               .PendingFile = tmp / "pending-topup.json",
                               .AccountID = [&] { return account; }});
  };
  const std::string t3 = "aaaaaaaa-0000-4000-8000-000000000003";
  auto status = [](const std::string& id, const char* st) {
    return step("/v1/balance/topups/" + id, 200, fmt::format(R"({{"topUpId":"{}","status":"{}"}})", id, st));
  };
  server().Script("[" + step("/v1/balance/topups/yookassa", 201, checkout(kT1)) + "," + status(kT1, "pending") + "," +
                  status(kT1, "succeeded") + "," + step("/v1/balance/topups/yookassa", 201, checkout(kT2)) + "," +
                  step("/v1/balance/topups/yookassa", 201, checkout(t3)) + "," +
                  step("/v1/balance/topups/yookassa", 201, checkout(kT1)) + "]");
  bool reused = true;
  auto co = open().OpenTopUp(Background(), "m1", "", reused);
  ASSERT_TRUE(co) << co.error().Message();
  EXPECT_FALSE(reused);
  clk.Advance(20min);  // the program restarted meanwhile: a new object reads the file
  co = open().OpenTopUp(Background(), "m1", "", reused);
  ASSERT_TRUE(co);
  EXPECT_TRUE(reused);
  EXPECT_EQ(co->TopUpID, kT1);
  EXPECT_EQ(co->ConfirmationURL, "https://pay.example/c/1");
  co = open().OpenTopUp(Background(), "m1", "", reused);  // paid meanwhile: a new one
  ASSERT_TRUE(co);
  EXPECT_FALSE(reused);
  EXPECT_EQ(co->TopUpID, kT2);
  clk.Advance(31min);  // too old: not even asked about
  co = open().OpenTopUp(Background(), "m1", "", reused);
  ASSERT_TRUE(co);
  EXPECT_EQ(co->TopUpID, t3);
  account = "u2";  // another account's payment is never shown
  co = open().OpenTopUp(Background(), "m1", "", reused);
  ASSERT_TRUE(co);
  EXPECT_FALSE(reused);
  int statusCalls = 0;
  for (const Json& r : server().Log()) statusCalls += r.value("method", "") == "GET";
  EXPECT_EQ(statusCalls, 2);
}

TEST_F(AccountTest, PaymentWatchConfirmsByStatusOrByANewYooKassaEntry) {
  clk.SetAutoAdvance(true);
  auto deps = PaymentWatchDeps{.Status = [this](const Context& c, const std::string& id) { return acc->TopUpStatus(c, id); },
                               .Balance = [this](const Context& c) { return acc->BalanceRaw(c); },
                               .Clock = &clk};
  const std::string old = R"([{"id":"h1","provider":"yookassa"}])";
  const std::string bonus = R"([{"id":"h1","provider":"yookassa"},{"id":"b1","provider":"bonus"}])";
  const std::string paid = R"([{"id":"h1","provider":"yookassa"},{"id":"h2","provider":"YooKassa"}])";
  const auto before = YooKassaEntries(balance("2027-01-01T00:00:00Z", "[]", old));
  ASSERT_EQ(before, (std::set<std::string>{"h1"}));

  // The status call fails (the server has no answer); the history shows the payment.
  server().Script("[" + step("/v1/balance", 200, balance("2027-01-01T00:00:00Z", "[]", bonus), 3) + "," +
                  step("/v1/balance", 200, balance("2027-01-31T00:00:00Z", "[]", paid)) + "]");
  PaymentOutcome o = WatchPayment(Background(), deps, kT1, before);
  EXPECT_EQ(o.Kind, "history");
  EXPECT_EQ(o.Checks, 4);

  // A bonus entry never confirms: the watch gives up after ten minutes.
  const Time start = clk.Now();
  server().Script("[" + step("/v1/balance", 200, balance("2027-01-01T00:00:00Z", "[]", bonus), -1) + "]");
  o = WatchPayment(Background(), deps, kT1, before);
  EXPECT_EQ(o.Kind, "waiting");
  EXPECT_GE(clk.Now() - start, kWatchLimit);
  EXPECT_EQ(o.Checks, 1 + 24 + 32) << "every 5 s for two minutes, then every 15 s";

  server().Script("[" + step("/v1/balance/topups/" + kT1, 200, R"({"status":"pending"})") + "," +
                  step("/v1/balance/topups/" + kT1, 200, R"({"status":"canceled","cancellationReason":"card"})") + "," +
                  step("/v1/balance", 200, balance("2027-01-01T00:00:00Z", "[]", old), -1) + "]");
  o = WatchPayment(Background(), deps, kT1, before);
  EXPECT_EQ(o.Kind, "canceled");
  EXPECT_EQ(o.Reason, "card");
}

}  // namespace
}  // namespace ruvo::app
