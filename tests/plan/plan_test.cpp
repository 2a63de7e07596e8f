#include "plan/plan.h"

#include <gtest/gtest.h>

namespace ruvo::plan {
namespace {

constexpr std::int64_t GiB = 1LL << 30;

TEST(PlanView, DefaultsWithoutServerPlan) {
  View v = FromAPI(std::nullopt);
  EXPECT_EQ(v.planId, "plan_ruvo_base");
  EXPECT_EQ(v.name, "Ruvo VPN");
  EXPECT_EQ(v.priceLabel, "149 ₽");
  EXPECT_EQ(v.periodLabel, "за устройство на 30 дней");
  EXPECT_EQ(v.speedLabel, "до 10 Мбит/с");
  EXPECT_EQ(v.trafficLabel, "Безлимит");
  EXPECT_EQ(v.fairUseLabel, "Честный объём: 500 ГБ за период");
  EXPECT_EQ(v.fairUseNote,
            "После 500 ГБ скорость снижается до 3 Мбит/с до конца периода. "
            "Интернет не отключается и доплачивать не нужно.");
  EXPECT_EQ(v.sessionsLabel, "одна одновременная сессия");
  EXPECT_EQ(v.perDeviceNote,
            "Каждое устройство оплачивается отдельно и имеет свой срок: окончание одного не отключает остальные.");
}

TEST(PlanView, ServerPlanOverridesDefaults) {
  Plan p;
  p.id = "plan_x";
  p.name = "Плюс";
  p.priceMinor = 9990;
  p.currency = "USD";
  p.limits.billingPeriodDays = 90;
  p.limits.speedLimitMbps = 50;
  p.limits.concurrentConnectionsPerDevice = 3;
  p.limits.trafficQuotaBytes = 150 * GiB;
  p.limits.throttledSpeedMbps = 5;
  p.limits.countries = {"GB", "AT"};
  p.limits.protocols = {"awg"};
  p.storeProductId = "gg.ruvo.plus";
  View v = FromAPI(p);
  EXPECT_EQ(v.planId, "plan_x");
  EXPECT_EQ(v.name, "Плюс");
  EXPECT_EQ(v.priceLabel, "99.90 $");
  EXPECT_EQ(v.periodLabel, "за устройство на 90 дней");
  EXPECT_EQ(v.speedLabel, "до 50 Мбит/с");
  EXPECT_EQ(v.sessionsLabel, "3 одновременные сессии на устройство");
  EXPECT_EQ(v.fairUseLabel, "Честный объём: 150 ГБ за период");
  EXPECT_EQ(v.fairUseNote,
            "После 150 ГБ скорость снижается до 5 Мбит/с до конца периода. "
            "Интернет не отключается и доплачивать не нужно.");
  EXPECT_EQ(v.countries, (std::vector<std::string>{"GB", "AT"}));
  EXPECT_EQ(v.protocols, (std::vector<std::string>{"awg"}));

  Json j = v.ToJson();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"planId", "name", "priceLabel", "periodLabel", "speedLabel",
                                            "trafficLabel", "fairUseLabel", "fairUseNote", "sessionsLabel",
                                            "perDeviceNote", "countries", "protocols", "storeProductId"}));
  EXPECT_EQ(j["storeProductId"], "gg.ruvo.plus");
}

TEST(PlanView, EmptyOrZeroMembersKeepDefaults) {
  Plan p;  // everything empty or zero, speed and throttle present but below 1
  p.limits.speedLimitMbps = 0;
  p.limits.throttledSpeedMbps = 0;
  View v = FromAPI(p);
  View d = FromAPI(std::nullopt);
  EXPECT_EQ(v.planId, d.planId);
  EXPECT_EQ(v.name, d.name);
  EXPECT_EQ(v.priceLabel, d.priceLabel);
  EXPECT_EQ(v.periodLabel, d.periodLabel);
  EXPECT_EQ(v.speedLabel, d.speedLabel);
  EXPECT_EQ(v.sessionsLabel, d.sessionsLabel);
  EXPECT_EQ(v.fairUseNote, d.fairUseNote);
  EXPECT_FALSE(v.ToJson().contains("storeProductId"));
}

// The traffic quota shown in the labels: absent, non-positive and the old 100 GiB
// default all read as the 500 GiB default.
TEST(PlanView, QuotaReplacement) {
  struct Case {
    std::optional<std::int64_t> quota;
    const char* label;
  };
  for (const Case& c : {Case{std::nullopt, "Честный объём: 500 ГБ за период"},
                        Case{0, "Честный объём: 500 ГБ за период"},
                        Case{-5, "Честный объём: 500 ГБ за период"},
                        Case{100 * GiB, "Честный объём: 500 ГБ за период"},
                        Case{100 * GiB + 1, "Честный объём: 100 ГБ за период"},
                        Case{1, "Честный объём: 1 Б за период"}}) {
    Plan p;
    p.limits.trafficQuotaBytes = c.quota;
    EXPECT_EQ(FromAPI(p).fairUseLabel, c.label) << (c.quota ? *c.quota : -1);
  }
}

TEST(QuotaView, WithoutWindow) {
  QuotaView q = QuotaFrom(std::nullopt);
  EXPECT_EQ(q.usedLabel, "0 ГБ из 500 ГБ");
  EXPECT_EQ(q.percent, 0);
  EXPECT_FALSE(q.throttled);
  EXPECT_EQ(q.speedLabel, "до 10 Мбит/с");
  EXPECT_EQ(q.note, "Трафик безлимитный; после 500 ГБ скорость снижается до конца периода.");
  EXPECT_EQ(DumpJson(q.ToJson()),
            R"({"usedLabel":"0 ГБ из 500 ГБ","percent":0,"throttled":false,"speedLabel":"до 10 Мбит/с",)"
            R"("note":"Трафик безлимитный; после 500 ГБ скорость снижается до конца периода."})");
}

TEST(QuotaView, ThrottledWindow) {
  QuotaWindow w;
  w.limitBytes = 200 * GiB;
  w.usedBytes = 201 * GiB;  // past the limit: percent stays at 100
  w.throttled = true;
  QuotaView q = QuotaFrom(w);
  EXPECT_EQ(q.percent, 100);
  EXPECT_TRUE(q.throttled);
  EXPECT_EQ(q.usedLabel, "201 ГБ из 200 ГБ");
  EXPECT_EQ(q.speedLabel, "до 3 Мбит/с");
  EXPECT_EQ(q.note, "Честный объём израсходован — скорость до 3 Мбит/с до конца периода. Доступ сохранён.");

  w.effectiveSpeedMbps = 7;
  EXPECT_EQ(QuotaFrom(w).speedLabel, "до 7 Мбит/с");
}

TEST(QuotaView, PercentRoundsHalfAwayFromZero) {
  struct Case {
    std::int64_t used;
    int percent;
  };
  // A 1000-byte limit makes each 10 bytes one percent; 5 bytes is exactly half of one.
  for (const Case& c : {Case{5, 1}, Case{4, 0}, Case{15, 2}, Case{25, 3}, Case{995, 100}, Case{-50, 0}}) {
    QuotaWindow w;
    w.limitBytes = 1000;
    w.usedBytes = c.used;
    EXPECT_EQ(QuotaFrom(w).percent, c.percent) << c.used;
  }
  QuotaWindow legacy;
  legacy.limitBytes = 100 * GiB;  // read as 500 GiB
  legacy.usedBytes = 250 * GiB;
  EXPECT_EQ(QuotaFrom(legacy).percent, 50);
}

TEST(Format, Bytes) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  for (const Case& c : {Case{0, "0 ГБ"}, Case{-1, "0 ГБ"}, Case{1, "1 Б"}, Case{1023, "1023 Б"},
                        Case{1024, "1 КБ"}, Case{1536, "2 КБ"}, Case{1024 * 1024 * 3 / 2, "2 МБ"},
                        Case{1610612736, "1.5 ГБ"}, Case{150 * GiB, "150 ГБ"}, Case{536870912000, "500 ГБ"},
                        Case{99 * GiB + GiB / 2, "99.5 ГБ"}, Case{100 * GiB + GiB / 2, "100 ГБ"},
                        Case{2 * GiB, "2 ГБ"}, Case{1024 * GiB, "1 ТБ"}, Case{1024 * GiB * 5 / 4, "1.2 ТБ"},
                        Case{2048LL * 1024 * GiB, "2048 ТБ"}}) {
    EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
  }
}

TEST(Format, Money) {
  struct Case {
    std::int64_t minor;
    const char* currency;
    const char* text;
  };
  for (const Case& c : {Case{14900, "RUB", "149 ₽"}, Case{9990, "USD", "99.90 $"}, Case{100, "KZT", "1 ₽"},
                        Case{250, "EUR", "2.50 €"}, Case{0, "", "0 ₽"}, Case{5, "usd", "0.05 ₽"},
                        Case{-150, "RUB", "-1.50 ₽"}}) {
    EXPECT_EQ(FormatMoney(c.minor, c.currency), c.text) << c.minor << " " << c.currency;
  }
}

TEST(Format, Plurals) {
  struct Case {
    std::int64_t n;
    const char* sessions;
    const char* months;
    const char* days;
  };
  for (const Case& c : {
           Case{1, "1 одновременная сессия", "1 месяц", "1 день"},
           Case{2, "2 одновременные сессии", "2 месяца", "2 дня"},
           Case{5, "5 одновременных сессий", "5 месяцев", "5 дней"},
           Case{11, "11 одновременных сессий", "11 месяцев", "11 дней"},
           Case{12, "12 одновременных сессий", "12 месяцев", "12 дней"},
           Case{14, "14 одновременных сессий", "14 месяцев", "14 дней"},
           Case{21, "21 одновременная сессия", "21 месяц", "21 день"},
           Case{22, "22 одновременные сессии", "22 месяца", "22 дня"},
           Case{111, "111 одновременных сессий", "111 месяцев", "111 дней"},
           Case{0, "0 одновременных сессий", "0 месяцев", "0 дней"},
       }) {
    EXPECT_EQ(SessionsPlural(c.n), c.sessions);
    EXPECT_EQ(MonthsPlural(c.n), c.months);
    EXPECT_EQ(DaysPlural(c.n), c.days);
  }
}

}  // namespace
}  // namespace ruvo::plan
