// Ready-to-show plan and traffic-quota views with Russian labels, and the text forms
// of money, data sizes and counted nouns that the account pages use.
//
//   View v = FromAPI(std::nullopt);            // the default plan: "149 ₽", "до 10 Мбит/с", …
//   QuotaView q = QuotaFrom(window);           // "12 ГБ из 500 ГБ", 2 %, …
//   FormatBytes(1610612736)                    // "1.5 ГБ"
//   FormatMoney(9990, "USD")                   // "99.90 $"
//   SessionsPlural(2)                          // "2 одновременные сессии"
//
// The input records carry just the members of the API's plan and quota-window records
// that the views read; the API client fills them from what the server sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ruvo::plan {

// The limits of a server plan ("limits" of the plan record).
struct PlanLimits {
  int billingPeriodDays = 0;
  int concurrentConnectionsPerDevice = 0;
  std::optional<int> speedLimitMbps;
  std::optional<std::int64_t> trafficQuotaBytes;
  std::optional<int> throttledSpeedMbps;
  std::vector<std::string> protocols;
  std::vector<std::string> countries;
};

// A server plan, as far as the plan view reads it.
struct Plan {
  std::string id;
  std::string name;
  std::int64_t priceMinor = 0;
  std::string currency;
  PlanLimits limits;
  std::string storeProductId;
};

// A traffic-quota window of an entitlement, as far as the quota view reads it.
struct QuotaWindow {
  std::optional<std::int64_t> limitBytes;
  std::int64_t usedBytes = 0;
  bool throttled = false;
  std::optional<int> effectiveSpeedMbps;
};

// The plan as the account pages show it.
struct View {
  std::string planId;
  std::string name;
  std::string priceLabel;
  std::string periodLabel;
  std::string speedLabel;
  std::string trafficLabel;
  std::string fairUseLabel;
  std::string fairUseNote;
  std::string sessionsLabel;
  std::string perDeviceNote;
  std::vector<std::string> countries;
  std::vector<std::string> protocols;
  std::string storeProductId;  // left out of the JSON form when empty

  Json ToJson() const;
};

// The traffic quota as the account pages show it.
struct QuotaView {
  std::string usedLabel;
  int percent = 0;  // 0–100
  bool throttled = false;
  std::string speedLabel;
  std::string note;

  Json ToJson() const;
};

// Defaults of the plan view, used where the server gives no plan.
inline constexpr std::string_view kDefaultPlanID = "plan_ruvo_base";
inline constexpr std::string_view kDefaultName = "Ruvo VPN";
inline constexpr std::int64_t kDefaultPriceMinor = 14900;
inline constexpr std::string_view kDefaultCurrency = "RUB";
inline constexpr int kDefaultPeriodDays = 30;
inline constexpr int kDefaultSpeedMbps = 10;
inline constexpr std::string_view kDefaultTrafficLabel = "Безлимит";
inline constexpr std::string_view kDefaultSessionsLabel = "одна одновременная сессия";
inline constexpr std::string_view kDefaultPerDeviceNote =
    "Каждое устройство оплачивается отдельно и имеет свой срок: окончание одного не отключает остальные.";
inline constexpr std::int64_t kDefaultQuotaBytes = 500LL << 30;  // 500 GiB
inline constexpr int kDefaultThrottledSpeedMbps = 3;
// A quota of exactly this size is an old server default and is shown as the default quota.
inline constexpr std::int64_t kLegacyQuotaBytes = 100LL << 30;  // 100 GiB

// The plan view of a server plan; the defaults without one.
View FromAPI(const std::optional<Plan>& p);

// The quota view of a quota window; an untouched default quota without one.
QuotaView QuotaFrom(const std::optional<QuotaWindow>& w);

// A data size in Б, КБ, МБ, ГБ or ТБ; 0 or less reads "0 ГБ".
std::string FormatBytes(std::int64_t bytes);

// An amount in minor units with its currency symbol (€, $, else ₽): "149 ₽", "99.90 $".
std::string FormatMoney(std::int64_t minor, std::string_view currency);

// Counted nouns with the Russian plural rule: "1 одновременная сессия",
// "2 одновременные сессии", "5 одновременных сессий"; likewise месяц and день.
std::string SessionsPlural(std::int64_t n);
std::string MonthsPlural(std::int64_t n);
std::string DaysPlural(std::int64_t n);

}  // namespace ruvo::plan
