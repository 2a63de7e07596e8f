#include "plan/plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "core/json_fields.h"

namespace ruvo::plan {
namespace {

// printf-style fixed notation: ties of the exact binary value round to even, as the
// labels have always been written.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::int64_t quotaOrDefault(const std::optional<std::int64_t>& q) {
  if (!q || *q < 1 || *q == kLegacyQuotaBytes) return kDefaultQuotaBytes;
  return *q;
}

std::string speedLabel(int mbps) { return fmt::format("до {} Мбит/с", mbps); }

// The Russian plural form for n: one (1, 21, 101…), few (2–4, 22–24…) or many.
std::string plural(std::int64_t n, std::string_view one, std::string_view few, std::string_view many) {
  const std::int64_t m10 = n % 10, m100 = n % 100;
  if (m10 == 1 && m100 != 11) return fmt::format("{} {}", n, one);
  if (m10 >= 2 && m10 <= 4 && !(m100 >= 10 && m100 <= 19)) return fmt::format("{} {}", n, few);
  return fmt::format("{} {}", n, many);
}

}  // namespace

constexpr auto JsonFields(For<View>) {
  return std::tuple{Key("planId", &View::planId),
                    Key("name", &View::name),
                    Key("priceLabel", &View::priceLabel),
                    Key("periodLabel", &View::periodLabel),
                    Key("speedLabel", &View::speedLabel),
                    Key("trafficLabel", &View::trafficLabel),
                    Key("fairUseLabel", &View::fairUseLabel),
                    Key("fairUseNote", &View::fairUseNote),
                    Key("sessionsLabel", &View::sessionsLabel),
                    Key("perDeviceNote", &View::perDeviceNote),
                    Key("countries", &View::countries),
                    Key("protocols", &View::protocols),
                    Key("storeProductId", &View::storeProductId, kOmitEmpty)};
}

constexpr auto JsonFields(For<QuotaView>) {
  return std::tuple{Key("usedLabel", &QuotaView::usedLabel), Key("percent", &QuotaView::percent),
                    Key("throttled", &QuotaView::throttled), Key("speedLabel", &QuotaView::speedLabel),
                    Key("note", &QuotaView::note)};
}

Json View::ToJson() const { return WriteFields(*this); }
Json QuotaView::ToJson() const { return WriteFields(*this); }

View FromAPI(const std::optional<Plan>& p) {
  View v;
  v.planId = kDefaultPlanID;
  v.name = kDefaultName;
  v.priceLabel = FormatMoney(kDefaultPriceMinor, kDefaultCurrency);
  v.periodLabel = fmt::format("за устройство на {} дней", kDefaultPeriodDays);
  v.speedLabel = speedLabel(kDefaultSpeedMbps);
  v.trafficLabel = kDefaultTrafficLabel;
  v.sessionsLabel = kDefaultSessionsLabel;
  v.perDeviceNote = kDefaultPerDeviceNote;

  std::int64_t quota = kDefaultQuotaBytes;
  int throttled = kDefaultThrottledSpeedMbps;
  if (p) {
    if (!p->id.empty()) v.planId = p->id;
    if (!p->name.empty()) v.name = p->name;
    if (p->priceMinor > 0) v.priceLabel = FormatMoney(p->priceMinor, p->currency);
    const PlanLimits& l = p->limits;
    if (l.billingPeriodDays > 0) v.periodLabel = fmt::format("за устройство на {} дней", l.billingPeriodDays);
    if (l.speedLimitMbps && *l.speedLimitMbps > 0) v.speedLabel = speedLabel(*l.speedLimitMbps);
    if (l.concurrentConnectionsPerDevice > 0)
      v.sessionsLabel = fmt::format("{} на устройство", SessionsPlural(l.concurrentConnectionsPerDevice));
    v.countries = l.countries;
    v.protocols = l.protocols;
    v.storeProductId = p->storeProductId;
    quota = quotaOrDefault(l.trafficQuotaBytes);
    if (l.throttledSpeedMbps && *l.throttledSpeedMbps >= 1) throttled = *l.throttledSpeedMbps;
  }
  const std::string q = FormatBytes(quota);
  v.fairUseLabel = "Честный объём: " + q + " за период";
  v.fairUseNote = fmt::format(
      "После {} скорость снижается до {} Мбит/с до конца периода. Интернет не отключается и доплачивать не нужно.",
      q, throttled);
  return v;
}

QuotaView QuotaFrom(const std::optional<QuotaWindow>& w) {
  std::int64_t limit = quotaOrDefault(w ? w->limitBytes : std::nullopt);
  std::int64_t used = w ? w->usedBytes : 0;
  bool throttled = w && w->throttled;
  int speed = throttled ? kDefaultThrottledSpeedMbps : kDefaultSpeedMbps;
  if (w && w->effectiveSpeedMbps && *w->effectiveSpeedMbps >= 1) speed = *w->effectiveSpeedMbps;

  QuotaView v;
  // limit is at least 1 here, so the ratio is always defined.
  double pct = std::round(static_cast<double>(used) / static_cast<double>(limit) * 100.0);
  v.percent = static_cast<int>(std::clamp(pct, 0.0, 100.0));
  v.throttled = throttled;
  v.usedLabel = FormatBytes(used) + " из " + FormatBytes(limit);
  v.speedLabel = speedLabel(speed);
  if (throttled)
    v.note = fmt::format("Честный объём израсходован — скорость {} до конца периода. Доступ сохранён.", v.speedLabel);
  else
    v.note = "Трафик безлимитный; после " + FormatBytes(limit) + " скорость снижается до конца периода.";
  return v;
}

std::string FormatBytes(std::int64_t bytes) {
  if (bytes <= 0) return "0 ГБ";
  static constexpr std::string_view units[] = {"Б", "КБ", "МБ", "ГБ", "ТБ"};
  double v = static_cast<double>(bytes);
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  if (u >= 3 && v < 100 && v != std::floor(v)) return fixed(v, 1) + " " + std::string(units[u]);
  return fixed(v, 0) + " " + std::string(units[u]);
}

std::string FormatMoney(std::int64_t minor, std::string_view currency) {
  std::string_view symbol = "₽";
  if (currency == "EUR") symbol = "€";
  else if (currency == "USD") symbol = "$";
  double amount = static_cast<double>(minor) / 100.0;
  return fixed(amount, amount == std::floor(amount) ? 0 : 2) + " " + std::string(symbol);
}

std::string SessionsPlural(std::int64_t n) {
  return plural(n, "одновременная сессия", "одновременные сессии", "одновременных сессий");
}
std::string MonthsPlural(std::int64_t n) { return plural(n, "месяц", "месяца", "месяцев"); }
std::string DaysPlural(std::int64_t n) { return plural(n, "день", "дня", "дней"); }

}  // namespace ruvo::plan
