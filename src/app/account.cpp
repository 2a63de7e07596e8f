#include "app/account.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "apiclient/errors.h"
#include "app/devices.h"
#include "core/files.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace ruvo::app {
namespace {

using namespace std::chrono_literals;

// A UUID in either case.
bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (c == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

Json SubscriptionView::ToJson() const {
  return Json{{"plan", Plan.ToJson()},         {"quota", Quota.ToJson()}, {"status", Status},
              {"active", Active},              {"paidUntil", PaidUntil},  {"autoRenew", AutoRenew},
              {"needsPayment", NeedsPayment}};
}

Json TopUpOffer::ToJson() const {
  return Json{{"code", Code}, {"title", Title}, {"price", Price}, {"days", Days}, {"discount", Discount}};
}

Json PaidCheck::ToJson() const {
  Json j = Json::object();
  if (!Stop.empty()) j["stop"] = Stop;
  if (!Error.empty()) j["error"] = Error;
  Json checks = Json::array();
  for (const PaidCheckItem& c : Checks) {
    Json i{{"topUpId", c.TopUpID}, {"kind", c.Kind}};
    if (!c.Reason.empty()) i["reason"] = c.Reason;
    checks.push_back(std::move(i));
  }
  j["checks"] = std::move(checks);
  j["extended"] = Extended;
  return j;
}

plan::Plan PlanOf(const apiclient::Plan& p) {
  return plan::Plan{.id = p.ID,
                    .name = p.Name,
                    .priceMinor = p.PriceMinor,
                    .currency = p.Currency,
                    .limits = {.billingPeriodDays = p.Limits.BillingPeriodDays,
                               .concurrentConnectionsPerDevice = p.Limits.ConcurrentConnectionsPerDevice,
                               .speedLimitMbps = p.Limits.SpeedLimitMbps,
                               .trafficQuotaBytes = p.Limits.TrafficQuotaBytes,
                               .throttledSpeedMbps = p.Limits.ThrottledSpeedMbps,
                               .protocols = p.Limits.Protocols,
                               .countries = p.Limits.Countries},
                    .storeProductId = p.StoreProductID};
}

plan::QuotaWindow QuotaOf(const apiclient::QuotaWindow& w) {
  return plan::QuotaWindow{.limitBytes = w.LimitBytes,
                           .usedBytes = w.UsedBytes,
                           .throttled = w.Throttled,
                           .effectiveSpeedMbps = w.EffectiveSpeedMbps};
}

std::vector<TopUpOffer> OffersOf(const apiclient::Balance& b) {
  struct Kept {
    std::int64_t term;
    const apiclient::TopUpPackage* p;
  };
  std::vector<Kept> kept;
  for (const auto& p : b.TopUp.Packages) {
    const std::int64_t term = p.Days > 0 ? p.Days : 30LL * std::max(0, p.Months);
    if (!p.Code.empty() && p.PriceMinor > 0 && term > 0) kept.push_back({term, &p});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.term < b.term; });
  std::vector<TopUpOffer> out;
  for (const Kept& k : kept) {
    const auto& p = *k.p;
    out.push_back(TopUpOffer{.Code = p.Code,
                             .Title = p.Months > 0 ? plan::MonthsPlural(p.Months) : plan::DaysPlural(p.Days),
                             .Price = plan::FormatMoney(p.PriceMinor, b.Currency),
                             .Days = p.Days,
                             .Discount = p.DiscountPercent > 0 ? fmt::format("выгоднее на {}%", p.DiscountPercent) : ""});
  }
  return out;
}

std::vector<RecentTopUp> LoadRecentTopUps(const std::string& path, Time now) {
  std::vector<RecentTopUp> out;
  auto text = ReadFile(path, 64 * 1024);
  if (!text) return out;
  auto j = ParseJson(*text);
  if (!j || !j->is_array()) return out;
  for (const Json& e : *j) {
    if (!e.is_object()) continue;
    RecentTopUp r;
    auto str = [&](const char* k) {
      auto it = e.find(k);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    r.TopUpID = str("topUpId");
    r.DeviceID = str("deviceId");
    auto at = ParseRFC3339(str("createdAt"));
    if (!isUUID(r.TopUpID) || r.DeviceID.empty() || !at) continue;
    r.CreatedAt = *at;
    if (now - r.CreatedAt > kRecentTopUpLife) continue;
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const RecentTopUp& a, const RecentTopUp& b) { return a.CreatedAt > b.CreatedAt; });
  if (out.size() > kMaxRecentTopUps) out.resize(kMaxRecentTopUps);
  return out;
}

Status SaveRecentTopUps(const std::string& path, const std::vector<RecentTopUp>& list) {
  Json j = Json::array();
  for (const RecentTopUp& r : list)
    j.push_back(Json{{"topUpId", r.TopUpID}, {"deviceId", r.DeviceID}, {"createdAt", FormatRFC3339UTC(r.CreatedAt)}});
  return WriteFileAtomic(path, DumpJson(j), 0600);
}

Result<std::optional<Time>> AccessExpiryOf(std::string_view raw) {
  auto j = ParseJson(raw);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error::New("баланс: ожидался объект JSON"));
  auto a = j->find("access");
  if (a == j->end() || a->is_null()) return std::optional<Time>{};
  if (!a->is_object()) return Fail(Error::New("баланс: access не объект"));
  auto e = a->find("expiresAt");
  if (e == a->end() || e->is_null()) return std::optional<Time>{};
  if (!e->is_string()) return Fail(Error::New("баланс: expiresAt не строка"));
  auto t = ParseRFC3339(e->get<std::string>());
  if (!t) return Fail(t.error());
  return std::optional<Time>{*t};
}

// ---- the account ------------------------------------------------------------------

Account::Account(AccountDeps d) : d_(std::move(d)), clock_(d_.Clock ? *d_.Clock : SystemClockRef()), log_(d_.Log) {}

Result<SubscriptionView> Account::Subscription(const Context& ctx) {
  auto sub = d_.API->GetSubscription(ctx);
  if (!sub && !apiclient::NeedsPayment(sub.error())) return Fail(sub.error());
  SubscriptionView v;
  if (!sub) {
    v.Plan = plan::FromAPI(std::nullopt);
    v.Quota = plan::QuotaFrom(std::nullopt);
    v.NeedsPayment = true;
    return v;
  }
  const apiclient::Entitlement& e = sub->Entitlement;
  v.Plan = plan::FromAPI(sub->Plan ? std::optional<plan::Plan>(PlanOf(*sub->Plan)) : std::nullopt);
  v.Quota = plan::QuotaFrom(e.Quota ? std::optional<plan::QuotaWindow>(QuotaOf(*e.Quota)) : std::nullopt);
  v.Status = e.Status;
  v.Active = e.Status == "active" || e.Status == "grace";
  v.PaidUntil = HumanDate(e.ExpiresAt);
  v.AutoRenew = sub->AutoRenew;
  v.NeedsPayment = !v.Active;
  if (d_.SetPlanView) d_.SetPlanView(v.Plan);
  return v;
}

std::pair<std::vector<plan::View>, std::optional<Error>> Account::Plans(const Context& ctx) {
  auto plans = d_.API->ListPlans(ctx, "web");
  if (!plans) return {{plan::FromAPI(std::nullopt)}, plans.error()};
  if (plans->size() > kMaxListed)
    return {{plan::FromAPI(std::nullopt)}, Error::New(fmt::format("тарифы: слишком длинный список ({})", plans->size()))};
  std::vector<plan::View> out;
  for (const auto& p : *plans) out.push_back(plan::FromAPI(PlanOf(p)));
  if (out.empty()) out.push_back(plan::FromAPI(std::nullopt));
  return {out, std::nullopt};
}

Result<std::vector<TopUpOffer>> Account::TopUpPackages(const Context& ctx) {
  auto dev = d_.EnsureDevice(ctx);
  if (!dev) return Fail(dev.error());
  auto b = d_.API->GetBalance(ctx, *dev);
  if (!b) return Fail(b.error());
  if (b->TopUp.Packages.size() > kMaxListed)
    return Fail(Error::New(fmt::format("пополнение: слишком длинный список пакетов ({})", b->TopUp.Packages.size())));
  return OffersOf(*b);
}

Error Account::label(const Error& err) const {
  const apiclient::APIError* ae = apiclient::AsAPIError(err);
  if (!ae) return err;
  auto it = ae->Details.find("reason");
  if (it == ae->Details.end() || !it->second.is_string()) return err;
  const std::string reason = it->second.get<std::string>();
  if (reason.empty() || reason.size() > 64 || reason.find_first_of(" \t:\n\r") != std::string::npos) return err;
  return WrapMsg(err, reason + ": " + ae->Text());
}

void Account::remember(const apiclient::TopUpCheckout& co, const std::string& deviceID) {
  if (!isUUID(co.TopUpID)) return;
  std::lock_guard lk(paidMu_);
  const Time now = clock_.Now();
  std::vector<RecentTopUp> list = LoadRecentTopUps(d_.RecentFile, now);
  std::erase_if(list, [&](const RecentTopUp& r) { return ToLowerASCII(r.TopUpID) == ToLowerASCII(co.TopUpID); });
  list.insert(list.begin(), RecentTopUp{co.TopUpID, deviceID, now});
  if (list.size() > kMaxRecentTopUps) list.resize(kMaxRecentTopUps);
  if (Status st = SaveRecentTopUps(d_.RecentFile, list); !st)
    log_.Warn("номер платежа не записан для перепроверки", {Attr::Err(st.error())});
}

Result<apiclient::TopUpCheckout> Account::StartTopUpVia(const Context& ctx, const std::string& code,
                                                         const std::string& method) {
  if (code.empty()) return Fail(Error::New("не выбран срок"));
  if (!method.empty() && method != "sbp" && method != "sberpay") return Fail(Error::New("неизвестный способ оплаты"));
  auto dev = d_.EnsureDevice(ctx);
  if (!dev) return Fail(dev.error());
  auto co = d_.API->CreateYooKassaTopUpVia(ctx, *dev, code, method);
  if (!co) return Fail(label(co.error()));
  remember(*co, *dev);
  return co;
}

Result<apiclient::TopUpCheckout> Account::StartTopUpAmount(const Context& ctx, std::int64_t amountMinor) {
  if (amountMinor <= 0) return Fail(Error::New("не указана сумма"));
  auto dev = d_.EnsureDevice(ctx);
  if (!dev) return Fail(dev.error());
  auto co = d_.API->CreateYooKassaTopUpAmount(ctx, *dev, amountMinor);
  if (!co) return Fail(label(co.error()));
  remember(*co, *dev);
  return co;
}

Result<apiclient::TopUpStatus> Account::TopUpStatus(const Context& ctx, const std::string& id) {
  if (id.empty()) return Fail(Error::New("не задан номер пополнения"));
  return d_.API->GetTopUpStatus(ctx, id);
}

Result<std::string> Account::BalanceRaw(const Context& ctx) {
  auto dev = d_.EnsureDevice(ctx);
  if (!dev) return Fail(dev.error());
  const std::uint64_t gen = d_.DeviceGeneration ? d_.DeviceGeneration() : 0;
  auto raw = d_.API->BalanceRaw(ctx, *dev);
  if (!raw && apiclient::IsAPICode(raw.error(), "NOT_FOUND") && d_.ReregisterStale) {
    log_.Info("баланс: устройство не найдено в этом аккаунте, регистрируем заново");
    auto fresh = d_.ReregisterStale(ctx, gen);
    if (!fresh) return Fail(fresh.error());
    return d_.API->BalanceRaw(ctx, *fresh);
  }
  return raw;
}

namespace {

std::optional<PendingTopUp> loadPending(const std::string& path) {
  auto text = ReadFile(path, 16 * 1024);
  if (!text) return std::nullopt;
  auto j = ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  auto str = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  PendingTopUp p{.URL = str("url"), .Key = str("key"), .TopUpID = str("id"), .AccountID = str("acc")};
  auto at = ParseRFC3339(str("at"));
  if (!at || p.URL.empty() || p.TopUpID.empty()) return std::nullopt;
  p.At = *at;
  return p;
}

}  // namespace

Result<apiclient::TopUpCheckout> Account::OpenTopUp(const Context& ctx, const std::string& code,
                                                     const std::string& method, bool& reused) {
  reused = false;
  const std::string key = code + "|" + method;
  const std::string account = d_.AccountID ? d_.AccountID() : std::string();
  if (auto p = loadPending(d_.PendingFile); p && p->Key == key && !account.empty() && p->AccountID == account &&
                                            p->URL.starts_with("https://") && clock_.Now() - p->At < kPendingTopUpLife &&
                                            p->At <= clock_.Now()) {
    auto st = d_.API->GetTopUpStatus(ctx, p->TopUpID);
    if (st && st->Status == "pending") {
      reused = true;
      return apiclient::TopUpCheckout{.TopUpID = p->TopUpID, .Provider = "yookassa", .ConfirmationURL = p->URL};
    }
  }
  auto co = StartTopUpVia(ctx, code, method);
  if (!co) return co;
  if (co->ConfirmationURL.empty()) return Fail(Error::New("Сервер не вернул страницу оплаты"));
  const Json j{{"url", co->ConfirmationURL}, {"key", key}, {"at", FormatRFC3339UTC(clock_.Now())},
               {"id", co->TopUpID}, {"acc", account}};
  if (Status st = WriteFileAtomic(d_.PendingFile, DumpJson(j), 0600); !st)
    log_.Warn("открытый платёж не записан", {Attr::Err(st.error())});
  return co;
}

std::vector<RecentTopUp> Account::Recent(const std::string& deviceID) {
  std::lock_guard lk(paidMu_);
  std::vector<RecentTopUp> list = LoadRecentTopUps(d_.RecentFile, clock_.Now());
  std::erase_if(list, [&](const RecentTopUp& r) { return r.DeviceID != deviceID; });
  return list;
}

PaidCheck Account::CheckPaid(const Context& ctx) {
  PaidCheck out;
  {
    std::lock_guard lk(paidMu_);
    if (lastCheck_ && clock_.Now() - *lastCheck_ < kPaidCheckGap) {
      out.Stop = "rate_limited";
      return out;
    }
  }
  auto dev = d_.EnsureDevice(ctx);
  if (!dev) {
    out.Stop = "offline";
    out.Error = dev.error().Message();
    return out;
  }
  std::vector<RecentTopUp> mine;
  {
    std::lock_guard lk(paidMu_);
    lastCheck_ = clock_.Now();
    mine = LoadRecentTopUps(d_.RecentFile, clock_.Now());
  }
  std::erase_if(mine, [&](const RecentTopUp& r) { return r.DeviceID != *dev; });

  auto expiry = [&]() -> std::optional<std::optional<Time>> {
    auto raw = d_.API->BalanceRaw(ctx, *dev);
    if (!raw) return std::nullopt;
    auto e = AccessExpiryOf(*raw);
    if (!e) return std::nullopt;
    return *e;
  };
  const auto before = expiry();
  for (const RecentTopUp& r : mine) {
    auto st = d_.API->GetTopUpStatus(ctx, r.TopUpID);
    if (!st) {
      const apiclient::APIError* ae = apiclient::AsAPIError(st.error());
      if (ae && ae->Status == 404) {
        out.Checks.push_back({r.TopUpID, "not_found", ""});
        continue;
      }
      if (ae && ae->Status == 429) break;
      out.Stop = "offline";
      out.Error = st.error().Message();
      return out;
    }
    PaidCheckItem item{r.TopUpID, TruncateUTF8(st->Status, 64), ""};
    if (st->Status == "canceled") item.Reason = TruncateUTF8(st->CancellationReason, 200);
    out.Checks.push_back(std::move(item));
    if (st->Status == "succeeded") break;
  }
  const auto after = expiry();
  out.Extended = before && after && *after && (!*before || **after - **before > 60s);
  return out;
}

}  // namespace ruvo::app
