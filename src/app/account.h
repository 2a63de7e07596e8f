// The account pages' back end: the subscription, plans and top-up offers as
// ready-to-show views with Russian labels, top-up checkouts, the last top-ups of this
// computer ("recent-topups.json" in the data directory) and the check behind "I paid,
// but my access did not grow".
//
//   Account acc(deps);
//   auto view = acc.Subscription(ctx);            // SubscriptionView, or the API's error
//   auto offers = acc.TopUpPackages(ctx);         // sorted by term
//   auto co = acc.StartTopUpVia(ctx, "m1", "sbp"); // remembered for the paid check
//   PaidCheck pc = acc.CheckPaid(ctx);            // never an error: "stop" and "error" say it
//
// Replies are checked before anything is kept: a list longer than kMaxListed, or a
// checkout whose top-up id is not a UUID, changes no stored state.
//
// Threads: any caller thread. The paid-check mutex serialises the file and the time of
// the last check; the plan view goes to the service through SetPlanView.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "plan/plan.h"

namespace ruvo::app {

// The most plans or top-up packages a reply may list.
inline constexpr std::size_t kMaxListed = 100;
inline constexpr std::size_t kMaxRecentTopUps = 5;
inline constexpr Duration kRecentTopUpLife = std::chrono::hours(24 * 30);
inline constexpr Duration kPaidCheckGap = std::chrono::seconds(30);

struct SubscriptionView {
  plan::View Plan;
  plan::QuotaView Quota;
  std::string Status;
  bool Active = false;
  std::string PaidUntil;
  bool AutoRenew = false;
  bool NeedsPayment = false;
  Json ToJson() const;
};

struct TopUpOffer {
  std::string Code;
  std::string Title;
  std::string Price;
  int Days = 0;
  std::string Discount;
  bool operator==(const TopUpOffer&) const = default;
  Json ToJson() const;
};

struct RecentTopUp {
  std::string TopUpID;
  std::string DeviceID;
  Time CreatedAt{};
  bool operator==(const RecentTopUp&) const = default;
};

struct PaidCheckItem {
  std::string TopUpID;
  std::string Kind;    // the status, or "not_found"
  std::string Reason;  // cancellation reason
  bool operator==(const PaidCheckItem&) const = default;
};

struct PaidCheck {
  std::string Stop;   // "", "rate_limited" or "offline"
  std::string Error;
  std::vector<PaidCheckItem> Checks;
  bool Extended = false;
  Json ToJson() const;
};

// Server records as the plan views read them.
plan::Plan PlanOf(const apiclient::Plan& p);
plan::QuotaWindow QuotaOf(const apiclient::QuotaWindow& w);

// The offers of a balance: packages with a code, a price and a term above 0 (days, else
// 30 × months), sorted by term with the server's order kept for equal terms.
std::vector<TopUpOffer> OffersOf(const apiclient::Balance& b);

// The remembered top-ups in the file: valid entries younger than 30 days, newest first,
// at most 5. A file that does not parse reads as none.
std::vector<RecentTopUp> LoadRecentTopUps(const std::string& path, Time now);
Status SaveRecentTopUps(const std::string& path, const std::vector<RecentTopUp>& list);

// The access expiry of a raw balance ("access" → "expiresAt"): nullopt inside when the
// balance has none; an error when the text is not a balance.
Result<std::optional<Time>> AccessExpiryOf(std::string_view rawBalance);

// The payment opened last (file "pending-topup.json"): shown again instead of a new one
// for the same package and method within 30 minutes, also after a restart.
struct PendingTopUp {
  std::string URL;
  std::string Key;  // package code and method
  Time At{};
  std::string TopUpID;
  std::string AccountID;
  bool operator==(const PendingTopUp&) const = default;
};
inline constexpr Duration kPendingTopUpLife = std::chrono::minutes(30);

struct AccountDeps {
  apiclient::Client* API = nullptr;
  std::function<Result<std::string>(const Context&)> EnsureDevice;
  std::function<std::uint64_t()> DeviceGeneration;
  std::function<Result<std::string>(const Context&, std::uint64_t)> ReregisterStale;
  std::function<void(const plan::View&)> SetPlanView;
  Logger Log;
  ruvo::Clock* Clock = nullptr;
  std::string RecentFile;  // "recent-topups.json" in the data directory
  std::string PendingFile;  // "pending-topup.json" in the data directory
  std::function<std::string()> AccountID;
};

class Account {
 public:
  explicit Account(AccountDeps d);

  Result<SubscriptionView> Subscription(const Context& ctx);
  // The default plan view comes back with the error.
  std::pair<std::vector<plan::View>, std::optional<Error>> Plans(const Context& ctx);
  Result<std::vector<TopUpOffer>> TopUpPackages(const Context& ctx);
  Result<apiclient::TopUpCheckout> StartTopUpVia(const Context& ctx, const std::string& code,
                                                 const std::string& method);
  Result<apiclient::TopUpCheckout> StartTopUpAmount(const Context& ctx, std::int64_t amountMinor);
  // The payment for this package and method: the one opened within the last 30 minutes
  // (its address https, the same account) while the server still calls it pending,
  // else a new checkout. `reused` tells which.
  Result<apiclient::TopUpCheckout> OpenTopUp(const Context& ctx, const std::string& code, const std::string& method,
                                             bool& reused);
  Result<apiclient::TopUpStatus> TopUpStatus(const Context& ctx, const std::string& id);
  Result<std::string> BalanceRaw(const Context& ctx);
  PaidCheck CheckPaid(const Context& ctx);

  // This device's remembered top-ups.
  std::vector<RecentTopUp> Recent(const std::string& deviceID);

 private:
  void remember(const apiclient::TopUpCheckout& co, const std::string& deviceID);
  Error label(const Error& err) const;

  AccountDeps d_;
  ruvo::Clock& clock_;
  Logger log_;
  std::mutex paidMu_;
  std::optional<Time> lastCheck_;
};

}  // namespace ruvo::app
