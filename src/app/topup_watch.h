// The watch over a payment just started in the browser: it asks the top-up's status and
// re-reads the balance every 5 s (every 15 s after two minutes) until the payment is
// decided or ten minutes pass. A payment whose status cannot be had (no answer, or the
// server does not know it) still counts as paid when the balance's history shows a
// YooKassa entry that was not there when the watch began; an entry of another provider
// does not.
//
//   auto before = YooKassaEntries(*acc.BalanceRaw(ctx));
//   PaymentOutcome o = WatchPayment(ctx, {.Status = …, .Balance = …}, co.TopUpID, before);
//   o.Kind;  // "succeeded", "history", "canceled" (o.Reason), "waiting", "stopped"
//
// Runs on the caller's thread and returns when the context ends ("stopped").
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "apiclient/records.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace ruvo::app {

inline constexpr Duration kWatchFast = std::chrono::seconds(5);
inline constexpr Duration kWatchSlow = std::chrono::seconds(15);
inline constexpr Duration kWatchFastFor = std::chrono::minutes(2);
inline constexpr Duration kWatchLimit = std::chrono::minutes(10);

struct PaymentOutcome {
  std::string Kind;
  std::string Reason;
  int Checks = 0;
};

struct PaymentWatchDeps {
  std::function<Result<apiclient::TopUpStatus>(const Context&, const std::string&)> Status;
  std::function<Result<std::string>(const Context&)> Balance;
  ruvo::Clock* Clock = nullptr;
};

// The identifiers of the YooKassa entries in a raw balance's "history" (at most 200
// read; entries that are not objects with a text "id" are skipped).
std::set<std::string> YooKassaEntries(std::string_view rawBalance);

PaymentOutcome WatchPayment(const Context& ctx, const PaymentWatchDeps& d, const std::string& topUpID,
                            const std::set<std::string>& historyBefore);

}  // namespace ruvo::app
