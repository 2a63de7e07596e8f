#include "apiclient/records.h"

#include <algorithm>
#include <charconv>

#include "core/rawjson.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace ruvo::apiclient {
namespace {

// The zero instant on the wire, as the service's own stack writes an unset time.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Instants outside what the clock can hold: years before 1678 read as the zero instant
// (the unset time), years after 2261 as the latest instant.
std::optional<Time> readTime(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  int year = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + std::min<size_t>(4, s.size()), year);
  if (ec != std::errc() || p != s.data() + 4) return std::nullopt;
  if (year < 1678) return ParseRFC3339Zoned(std::string("1970") + s.substr(4)) ? std::optional<Time>(Time{})
                                                                               : std::nullopt;
  if (year > 2261)
    return ParseRFC3339Zoned(std::string("2000") + s.substr(4)) ? std::optional<Time>(Time::max()) : std::nullopt;
  auto t = ParseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

void putTime(Json& j, const char* key, Time t) {
  if (t == Time{})
    j[key] = kZeroTimeText;
  else
    PutTime(j, key, t);
}

template <class T>
void putOpt(Json& j, const char* key, const std::optional<T>& v) {
  if (v)
    j[key] = *v;
  else
    j[key] = nullptr;
}

void putOptTime(Json& j, const char* key, const std::optional<Time>& v) {
  if (v)
    putTime(j, key, *v);
  else
    j[key] = nullptr;
}

template <class T>
void putOptRecord(Json& j, const char* key, const std::optional<T>& v) {
  if (v)
    j[key] = ToJson(*v);
  else
    j[key] = nullptr;
}

template <class T>
Json listJson(const std::vector<T>& v) {
  Json a = Json::array();
  for (const T& e : v) a.push_back(ToJson(e));
  return a;
}

Json stringsJson(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const std::string& s : v) a.push_back(s);
  return a;
}

void getTime(const Json& j, const char* key, Time& out) {
  if (const Json* v = member(j, key))
    if (auto t = readTime(*v)) out = *t;
}

void getOptTime(const Json& j, const char* key, std::optional<Time>& out) {
  const Json* v = member(j, key);
  if (!v) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  if (auto t = readTime(*v)) out = *t;
}

template <class N>
void getOptInt(const Json& j, const char* key, std::optional<N>& out) {
  const Json* v = member(j, key);
  if (!v) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  N n{};
  if (GetInt(j, key, n)) out = n;
}

void getOptBool(const Json& j, const char* key, std::optional<bool>& out) {
  const Json* v = member(j, key);
  if (!v) return;
  if (v->is_null())
    out.reset();
  else if (v->is_boolean())
    out = v->get<bool>();
}

void getStrings(const Json& j, const char* key, std::vector<std::string>& out) {
  const Json* v = member(j, key);
  if (v && v->is_null())
    out.clear();
  else
    GetStrings(j, key, out);
}

template <class T>
Status getRecord(const Json& j, const char* key, T& out) {
  const Json* v = member(j, key);
  if (!v || !v->is_object()) return Ok();
  return FromJson(*v, out);
}

template <class T>
Status getOptRecord(const Json& j, const char* key, std::optional<T>& out) {
  const Json* v = member(j, key);
  if (!v) return Ok();
  if (v->is_null()) {
    out.reset();
    return Ok();
  }
  if (!v->is_object()) return Ok();
  T t{};
  if (auto st = FromJson(*v, t); !st) return st;
  out = std::move(t);
  return Ok();
}

template <class T>
Status getList(const Json& j, const char* key, std::vector<T>& out) {
  const Json* v = member(j, key);
  if (!v) return Ok();
  if (v->is_null()) {
    out.clear();
    return Ok();
  }
  if (!v->is_array()) return Ok();
  std::vector<T> list;
  for (const Json& e : *v) {
    if (!e.is_object()) continue;
    T t{};
    if (auto st = FromJson(e, t); !st) return st;
    list.push_back(std::move(t));
  }
  out = std::move(list);
  return Ok();
}

// A flexible string: a JSON string as it is, a number as its text; null is no value.
Status getFlexString(const Json& j, const char* key, std::string& out) {
  const Json* v = member(j, key);
  if (!v || v->is_null()) return Ok();
  if (v->is_string()) {
    out = v->get<std::string>();
    return Ok();
  }
  if (v->is_number()) {
    out = v->dump();
    return Ok();
  }
  return Fail(Errorf("поле {}: ожидалась строка или число, получено {}", key, v->type_name()));
}

Result<Json> parseObject(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error::New("ожидался объект JSON"));
  return j;
}

// The literal text of the number at `path` in `text`, when it is a number there.
std::optional<std::string> literalNumber(std::string_view text, std::initializer_list<std::string_view> path) {
  auto v = rawjson::ReadAll(text);
  if (!v) return std::nullopt;
  const rawjson::Value* cur = &*v;
  for (std::string_view k : path) {
    cur = cur->Find(k);
    if (!cur) return std::nullopt;
  }
  if (!cur->IsNumber()) return std::nullopt;
  return cur->text;
}

}  // namespace

// ---- predicates ----

bool Entitlement::Active() const { return Status == "active" || Status == "grace"; }
bool Active(const std::optional<Entitlement>& e) { return e && e->Active(); }
bool Active(const Entitlement* e) { return e && e->Active(); }

std::int64_t Balance::DaysFor(std::int64_t amountMinor) const {
  if (!Rate || Rate->PriceMinor <= 0 || Rate->PeriodDays <= 0) return 0;
  // 128-bit product: a large amount times the period must not wrap.
  __int128 days = static_cast<__int128>(amountMinor) * Rate->PeriodDays / Rate->PriceMinor;
  if (days > INT64_MAX) return INT64_MAX;
  if (days < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(days);
}
std::int64_t DaysFor(const Balance* b, std::int64_t amountMinor) { return b ? b->DaysFor(amountMinor) : 0; }

bool AppleTopUp::Credited() const { return Status == "credited" || Status == "already_credited"; }

// ---- sign-in records ----

Json ToJson(const User& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["email"] = v.Email;
  j["emailMasked"] = v.EmailMasked;
  putTime(j, "createdAt", v.CreatedAt);
  j["telegramLinked"] = v.TelegramLinked;
  return j;
}

Status FromJson(const Json& j, User& out) {
  GetString(j, "id", out.ID);
  GetString(j, "email", out.Email);
  GetString(j, "emailMasked", out.EmailMasked);
  getTime(j, "createdAt", out.CreatedAt);
  GetBool(j, "telegramLinked", out.TelegramLinked);
  return Ok();
}

namespace {
void putSession(Json& j, const Session& v) {
  j["accessToken"] = v.AccessToken;
  j["refreshToken"] = v.RefreshToken;
  j["expiresIn"] = v.ExpiresIn;
  j["isNewUser"] = v.IsNewUser;
  j["user"] = ToJson(v.User);
  PutOmitEmpty(j, "installationSecret", v.InstallationSecret);
}
}  // namespace

Json ToJson(const Session& v) {
  Json j = Json::object();
  putSession(j, v);
  return j;
}

Status FromJson(const Json& j, Session& out) {
  GetString(j, "accessToken", out.AccessToken);
  GetString(j, "refreshToken", out.RefreshToken);
  GetInt(j, "expiresIn", out.ExpiresIn);
  GetBool(j, "isNewUser", out.IsNewUser);
  getRecord(j, "user", out.User);
  GetString(j, "installationSecret", out.InstallationSecret);
  return Ok();
}

Json ToJson(const TokenPair& v) {
  Json j = Json::object();
  j["accessToken"] = v.AccessToken;
  j["refreshToken"] = v.RefreshToken;
  j["expiresIn"] = v.ExpiresIn;
  return j;
}

Status FromJson(const Json& j, TokenPair& out) {
  GetString(j, "accessToken", out.AccessToken);
  GetString(j, "refreshToken", out.RefreshToken);
  GetInt(j, "expiresIn", out.ExpiresIn);
  return Ok();
}

Json ToJson(const EmailChallenge& v) {
  Json j = Json::object();
  j["challengeId"] = v.ChallengeID;
  j["expiresIn"] = v.ExpiresIn;
  j["resendAfter"] = v.ResendAfter;
  return j;
}

Status FromJson(const Json& j, EmailChallenge& out) {
  GetString(j, "challengeId", out.ChallengeID);
  GetInt(j, "expiresIn", out.ExpiresIn);
  GetInt(j, "resendAfter", out.ResendAfter);
  return Ok();
}

Json ToJson(const TelegramLogin& v) {
  Json j = Json::object();
  j["loginId"] = v.LoginID;
  j["pollSecret"] = v.PollSecret;
  j["url"] = v.URL;
  j["botUsername"] = v.BotUsername;
  j["matchCode"] = v.MatchCode;
  j["expiresAt"] = v.ExpiresAt;
  j["pollIntervalMs"] = v.PollIntervalMs;
  return j;
}

Status FromJson(const Json& j, TelegramLogin& out) {
  GetString(j, "loginId", out.LoginID);
  GetString(j, "pollSecret", out.PollSecret);
  GetString(j, "url", out.URL);
  GetString(j, "botUsername", out.BotUsername);
  GetString(j, "matchCode", out.MatchCode);
  GetString(j, "expiresAt", out.ExpiresAt);
  GetInt(j, "pollIntervalMs", out.PollIntervalMs);
  return Ok();
}

Json ToJson(const TelegramPoll& v) {
  Json j = Json::object();
  j["status"] = v.Status;
  putSession(j, v);
  return j;
}

Status FromJson(const Json& j, TelegramPoll& out) {
  GetString(j, "status", out.Status);
  return FromJson(j, static_cast<Session&>(out));
}

// ---- account records ----

Json ToJson(const QuotaWindow& v) {
  Json j = Json::object();
  putOptTime(j, "windowStart", v.WindowStart);
  putOptTime(j, "windowEnd", v.WindowEnd);
  putOpt(j, "limitBytes", v.LimitBytes);
  j["usedBytes"] = v.UsedBytes;
  j["throttled"] = v.Throttled;
  putOpt(j, "effectiveSpeedMbps", v.EffectiveSpeedMbps);
  return j;
}

Status FromJson(const Json& j, QuotaWindow& out) {
  getOptTime(j, "windowStart", out.WindowStart);
  getOptTime(j, "windowEnd", out.WindowEnd);
  getOptInt(j, "limitBytes", out.LimitBytes);
  GetInt(j, "usedBytes", out.UsedBytes);
  GetBool(j, "throttled", out.Throttled);
  getOptInt(j, "effectiveSpeedMbps", out.EffectiveSpeedMbps);
  return Ok();
}

Json ToJson(const Entitlement& v) {
  Json j = Json::object();
  j["status"] = v.Status;
  j["deviceId"] = v.DeviceID;
  j["planId"] = v.PlanID;
  putOptTime(j, "activatedAt", v.ActivatedAt);
  putOptTime(j, "expiresAt", v.ExpiresAt);
  putOptRecord(j, "quota", v.Quota);
  return j;
}

Status FromJson(const Json& j, Entitlement& out) {
  GetString(j, "status", out.Status);
  GetString(j, "deviceId", out.DeviceID);
  GetString(j, "planId", out.PlanID);
  getOptTime(j, "activatedAt", out.ActivatedAt);
  getOptTime(j, "expiresAt", out.ExpiresAt);
  return getOptRecord(j, "quota", out.Quota);
}

Json ToJson(const DiagUpload& v) {
  Json j = Json::object();
  j["url"] = v.URL;
  j["u"] = v.U;
  j["sid"] = v.SID;
  j["e"] = v.E;
  j["s"] = v.S;
  return j;
}

Status FromJson(const Json& j, DiagUpload& out) {
  GetString(j, "url", out.URL);
  GetString(j, "u", out.U);
  GetString(j, "sid", out.SID);
  if (auto st = getFlexString(j, "e", out.E); !st) return Fail(Wrap(st.error(), "diagUpload"));
  GetString(j, "s", out.S);
  return Ok();
}

Result<DiagUpload> ParseDiagUpload(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return Fail(j.error());
  DiagUpload d;
  if (auto st = FromJson(*j, d); !st) return Fail(st.error());
  if (auto lit = literalNumber(text, {"e"})) d.E = *lit;
  return d;
}

Json ToJson(const Me& v) {
  Json j = Json::object();
  j["user"] = ToJson(v.User);
  j["entitlement"] = ToJson(v.Entitlement);
  if (v.DiagUpload) j["diagUpload"] = ToJson(*v.DiagUpload);
  if (v.KillSwitch) j["killSwitch"] = *v.KillSwitch;
  return j;
}

Status FromJson(const Json& j, Me& out) {
  getRecord(j, "user", out.User);
  getRecord(j, "entitlement", out.Entitlement);
  if (auto st = getOptRecord(j, "diagUpload", out.DiagUpload); !st) return st;
  getOptBool(j, "killSwitch", out.KillSwitch);
  return Ok();
}

Result<Me> ParseMe(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return Fail(j.error());
  Me me;
  if (auto st = FromJson(*j, me); !st) return Fail(st.error());
  if (me.DiagUpload)
    if (auto lit = literalNumber(text, {"diagUpload", "e"})) me.DiagUpload->E = *lit;
  return me;
}

Json ToJson(const PlanLimits& v) {
  Json j = Json::object();
  j["billingPeriodDays"] = v.BillingPeriodDays;
  j["concurrentConnectionsPerDevice"] = v.ConcurrentConnectionsPerDevice;
  putOpt(j, "speedLimitMbps", v.SpeedLimitMbps);
  putOpt(j, "trafficQuotaBytes", v.TrafficQuotaBytes);
  putOpt(j, "throttledSpeedMbps", v.ThrottledSpeedMbps);
  j["protocols"] = stringsJson(v.Protocols);
  j["countries"] = stringsJson(v.Countries);
  return j;
}

Status FromJson(const Json& j, PlanLimits& out) {
  GetInt(j, "billingPeriodDays", out.BillingPeriodDays);
  GetInt(j, "concurrentConnectionsPerDevice", out.ConcurrentConnectionsPerDevice);
  getOptInt(j, "speedLimitMbps", out.SpeedLimitMbps);
  getOptInt(j, "trafficQuotaBytes", out.TrafficQuotaBytes);
  getOptInt(j, "throttledSpeedMbps", out.ThrottledSpeedMbps);
  getStrings(j, "protocols", out.Protocols);
  getStrings(j, "countries", out.Countries);
  return Ok();
}

Json ToJson(const Plan& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["priceMinor"] = v.PriceMinor;
  j["currency"] = v.Currency;
  j["period"] = v.Period;
  j["limits"] = ToJson(v.Limits);
  j["storeProductId"] = v.StoreProductID;
  return j;
}

Status FromJson(const Json& j, Plan& out) {
  GetString(j, "id", out.ID);
  GetString(j, "name", out.Name);
  GetString(j, "description", out.Description);
  GetInt(j, "priceMinor", out.PriceMinor);
  GetString(j, "currency", out.Currency);
  GetString(j, "period", out.Period);
  getRecord(j, "limits", out.Limits);
  GetString(j, "storeProductId", out.StoreProductID);
  return Ok();
}

Json ToJson(const Subscription& v) {
  Json j = Json::object();
  j["entitlement"] = ToJson(v.Entitlement);
  putOptRecord(j, "plan", v.Plan);
  j["autoRenew"] = v.AutoRenew;
  j["source"] = v.Source;
  return j;
}

Status FromJson(const Json& j, Subscription& out) {
  getRecord(j, "entitlement", out.Entitlement);
  getOptRecord(j, "plan", out.Plan);
  GetBool(j, "autoRenew", out.AutoRenew);
  GetString(j, "source", out.Source);
  return Ok();
}

Json ToJson(const Device& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["platform"] = v.Platform;
  j["status"] = v.Status;
  putTime(j, "createdAt", v.CreatedAt);
  putOptTime(j, "lastSeenAt", v.LastSeenAt);
  j["appVersion"] = v.AppVersion;
  j["isCurrent"] = v.IsCurrent;
  putOptRecord(j, "entitlement", v.Entitlement);
  return j;
}

Status FromJson(const Json& j, Device& out) {
  GetString(j, "id", out.ID);
  GetString(j, "name", out.Name);
  GetString(j, "platform", out.Platform);
  GetString(j, "status", out.Status);
  getTime(j, "createdAt", out.CreatedAt);
  getOptTime(j, "lastSeenAt", out.LastSeenAt);
  GetString(j, "appVersion", out.AppVersion);
  GetBool(j, "isCurrent", out.IsCurrent);
  return getOptRecord(j, "entitlement", out.Entitlement);
}

Json ToJson(const DeviceSlots& v) {
  Json j = Json::object();
  j["limit"] = v.Limit;
  j["used"] = v.Used;
  return j;
}

Status FromJson(const Json& j, DeviceSlots& out) {
  GetInt(j, "limit", out.Limit);
  GetInt(j, "used", out.Used);
  return Ok();
}

Json ToJson(const DeviceList& v) {
  Json j = Json::object();
  j["devices"] = listJson(v.Devices);
  j["slots"] = ToJson(v.Slots);
  return j;
}

Status FromJson(const Json& j, DeviceList& out) {
  if (auto st = getList(j, "devices", out.Devices); !st) return st;
  return getRecord(j, "slots", out.Slots);
}

Json ToJson(const Location& v) {
  Json j = Json::object();
  j["countryCode"] = v.CountryCode;
  j["country"] = v.Country;
  j["city"] = v.City;
  j["available"] = v.Available;
  PutOmitEmpty(j, "unavailableReason", v.UnavailableReason);
  return j;
}

Status FromJson(const Json& j, Location& out) {
  GetString(j, "countryCode", out.CountryCode);
  GetString(j, "country", out.Country);
  GetString(j, "city", out.City);
  GetBool(j, "available", out.Available);
  GetString(j, "unavailableReason", out.UnavailableReason);
  return Ok();
}

// ---- balance and top-up records ----

Json ToJson(const TopUpPackage& v) {
  Json j = Json::object();
  j["code"] = v.Code;
  j["months"] = v.Months;
  j["days"] = v.Days;
  j["priceMinor"] = v.PriceMinor;
  j["creditMinor"] = v.CreditMinor;
  j["discountPercent"] = v.DiscountPercent;
  return j;
}

Status FromJson(const Json& j, TopUpPackage& out) {
  GetString(j, "code", out.Code);
  GetInt(j, "months", out.Months);
  GetInt(j, "days", out.Days);
  GetInt(j, "priceMinor", out.PriceMinor);
  GetInt(j, "creditMinor", out.CreditMinor);
  GetInt(j, "discountPercent", out.DiscountPercent);
  return Ok();
}

Json ToJson(const TopUpYooKassa& v) {
  Json j = Json::object();
  j["available"] = v.Available;
  j["reason"] = v.Reason;
  return j;
}

Status FromJson(const Json& j, TopUpYooKassa& out) {
  GetBool(j, "available", out.Available);
  GetString(j, "reason", out.Reason);
  return Ok();
}

Json ToJson(const AppleProduct& v) {
  Json j = Json::object();
  j["productId"] = v.ProductID;
  j["creditMinor"] = v.CreditMinor;
  return j;
}

Status FromJson(const Json& j, AppleProduct& out) {
  GetString(j, "productId", out.ProductID);
  GetInt(j, "creditMinor", out.CreditMinor);
  return Ok();
}

Json ToJson(const TopUpApple& v) {
  Json j = Json::object();
  j["available"] = v.Available;
  j["reason"] = v.Reason;
  j["products"] = listJson(v.Products);
  return j;
}

Status FromJson(const Json& j, TopUpApple& out) {
  GetBool(j, "available", out.Available);
  GetString(j, "reason", out.Reason);
  return getList(j, "products", out.Products);
}

Json ToJson(const Balance& v) {
  Json j = Json::object();
  j["deviceId"] = v.DeviceID;
  j["currency"] = v.Currency;
  Json access = Json::object();
  access["status"] = v.Access.Status;
  putOptTime(access, "expiresAt", v.Access.ExpiresAt);
  access["secondsRemaining"] = v.Access.SecondsRemaining;
  j["access"] = std::move(access);
  if (v.Rate) {
    Json rate = Json::object();
    rate["priceMinor"] = v.Rate->PriceMinor;
    rate["periodDays"] = v.Rate->PeriodDays;
    j["rate"] = std::move(rate);
  } else {
    j["rate"] = nullptr;
  }
  Json top = Json::object();
  top["minAmountMinor"] = v.TopUp.MinAmountMinor;
  top["maxAmountMinor"] = v.TopUp.MaxAmountMinor;
  top["packages"] = listJson(v.TopUp.Packages);
  top["yookassa"] = ToJson(v.TopUp.YooKassa);
  top["apple"] = ToJson(v.TopUp.Apple);
  j["topUp"] = std::move(top);
  return j;
}

Status FromJson(const Json& j, Balance& out) {
  GetString(j, "deviceId", out.DeviceID);
  GetString(j, "currency", out.Currency);
  if (const Json* a = member(j, "access"); a && a->is_object()) {
    GetString(*a, "status", out.Access.Status);
    getOptTime(*a, "expiresAt", out.Access.ExpiresAt);
    GetInt(*a, "secondsRemaining", out.Access.SecondsRemaining);
  }
  if (const Json* r = member(j, "rate")) {
    if (r->is_null()) {
      out.Rate.reset();
    } else if (r->is_object()) {
      BalanceRate rate;
      GetInt(*r, "priceMinor", rate.PriceMinor);
      GetInt(*r, "periodDays", rate.PeriodDays);
      out.Rate = rate;
    }
  }
  if (const Json* t = member(j, "topUp"); t && t->is_object()) {
    GetInt(*t, "minAmountMinor", out.TopUp.MinAmountMinor);
    GetInt(*t, "maxAmountMinor", out.TopUp.MaxAmountMinor);
    getList(*t, "packages", out.TopUp.Packages);
    getRecord(*t, "yookassa", out.TopUp.YooKassa);
    getRecord(*t, "apple", out.TopUp.Apple);
  }
  return Ok();
}

Json ToJson(const TopUpCheckout& v) {
  Json j = Json::object();
  j["topUpId"] = v.TopUpID;
  j["provider"] = v.Provider;
  j["amountMinor"] = v.AmountMinor;
  j["creditMinor"] = v.CreditMinor;
  j["currency"] = v.Currency;
  j["confirmationUrl"] = v.ConfirmationURL;
  j["estimatedSeconds"] = v.EstimatedSeconds;
  return j;
}

Status FromJson(const Json& j, TopUpCheckout& out) {
  GetString(j, "topUpId", out.TopUpID);
  GetString(j, "provider", out.Provider);
  GetInt(j, "amountMinor", out.AmountMinor);
  GetInt(j, "creditMinor", out.CreditMinor);
  GetString(j, "currency", out.Currency);
  GetString(j, "confirmationUrl", out.ConfirmationURL);
  GetInt(j, "estimatedSeconds", out.EstimatedSeconds);
  return Ok();
}

Json ToJson(const TopUpStatus& v) {
  Json j = Json::object();
  j["topUpId"] = v.TopUpID;
  j["status"] = v.Status;
  PutOmitEmpty(j, "cancellationReason", v.CancellationReason);
  return j;
}

Status FromJson(const Json& j, TopUpStatus& out) {
  GetString(j, "topUpId", out.TopUpID);
  GetString(j, "status", out.Status);
  GetString(j, "cancellationReason", out.CancellationReason);
  return Ok();
}

Json ToJson(const AppleTopUp& v) {
  Json j = Json::object();
  j["status"] = v.Status;
  j["transactionId"] = v.TransactionID;
  j["secondsCredited"] = v.SecondsCredited;
  putTime(j, "expiresAt", v.ExpiresAt);
  return j;
}

Status FromJson(const Json& j, AppleTopUp& out) {
  GetString(j, "status", out.Status);
  GetString(j, "transactionId", out.TransactionID);
  GetInt(j, "secondsCredited", out.SecondsCredited);
  getTime(j, "expiresAt", out.ExpiresAt);
  return Ok();
}

// ---- connection records ----

Json ToJson(const RoutePreference& p) {
  Json j = Json::object();
  PutOmitEmpty(j, "mode", p.Mode);
  PutOmitEmpty(j, "countryCode", p.CountryCode);
  PutOmitEmpty(j, "nodeId", p.NodeID);
  PutOmitEmpty(j, "protocol", p.Protocol);
  return j;
}

Status FromJson(const Json& j, RoutePreference& out) {
  GetString(j, "mode", out.Mode);
  GetString(j, "countryCode", out.CountryCode);
  GetString(j, "nodeId", out.NodeID);
  GetString(j, "protocol", out.Protocol);
  return Ok();
}

RoutePreference RoutePreferenceFromJson(const Json& j) {
  RoutePreference p;
  FromJson(j, p);
  return p;
}

Json ToJson(const NetworkHint& v) {
  Json j = Json::object();
  PutOmitEmpty(j, "connectionType", v.ConnectionType);
  return j;
}

Status FromJson(const Json& j, NetworkHint& out) {
  GetString(j, "connectionType", out.ConnectionType);
  return Ok();
}

Json ToJson(const NetworkProfile& v) {
  Json j = Json::object();
  j["network"] = v.Network;
  j["apiAlternateHosts"] = stringsJson(v.APIAlternateHosts);
  j["entryHosts"] = stringsJson(v.EntryHosts);
  j["ttlSeconds"] = v.TTLSeconds;
  return j;
}

Status FromJson(const Json& j, NetworkProfile& out) {
  GetString(j, "network", out.Network);
  getStrings(j, "apiAlternateHosts", out.APIAlternateHosts);
  getStrings(j, "entryHosts", out.EntryHosts);
  GetInt(j, "ttlSeconds", out.TTLSeconds);
  return Ok();
}

Json ToJson(const TelemetrySample& s) {
  Json j = Json::object();
  j["assignmentId"] = s.AssignmentID;
  putTime(j, "startedAt", s.StartedAt);
  putTime(j, "endedAt", s.EndedAt);
  j["bytesUp"] = s.BytesUp;
  j["bytesDown"] = s.BytesDown;
  j["reconnects"] = s.Reconnects;
  PutOmitEmpty(j, "errorClass", s.ErrorClass);
  return j;
}

Status FromJson(const Json& j, TelemetrySample& out) {
  GetString(j, "assignmentId", out.AssignmentID);
  getTime(j, "startedAt", out.StartedAt);
  getTime(j, "endedAt", out.EndedAt);
  GetInt(j, "bytesUp", out.BytesUp);
  GetInt(j, "bytesDown", out.BytesDown);
  GetInt(j, "reconnects", out.Reconnects);
  GetString(j, "errorClass", out.ErrorClass);
  return Ok();
}

TelemetrySample TelemetrySampleFromJson(const Json& j) {
  TelemetrySample s;
  FromJson(j, s);
  return s;
}

Json ToJson(const AttemptCircle& v) {
  Json j = Json::object();
  putTime(j, "at", v.At);
  PutOmitEmpty(j, "link", v.Link);
  PutOmitEmpty(j, "network", v.Network);
  j["fail"] = v.Fail;
  j["tried"] = stringsJson(v.Tried);
  return j;
}

Status FromJson(const Json& j, AttemptCircle& out) {
  getTime(j, "at", out.At);
  GetString(j, "link", out.Link);
  GetString(j, "network", out.Network);
  GetString(j, "fail", out.Fail);
  getStrings(j, "tried", out.Tried);
  return Ok();
}

// ---- diagnostics, push and messages ----

Json ToJson(const PushToken& v) {
  Json j = Json::object();
  j["provider"] = v.Provider;
  j["token"] = v.Token;
  j["appId"] = v.AppID;
  j["environment"] = v.Environment;
  j["permission"] = v.Permission;
  return j;
}

Status FromJson(const Json& j, PushToken& out) {
  GetString(j, "provider", out.Provider);
  GetString(j, "token", out.Token);
  GetString(j, "appId", out.AppID);
  GetString(j, "environment", out.Environment);
  GetString(j, "permission", out.Permission);
  return Ok();
}

Json ToJson(const AppMessageButton& v) {
  Json j = Json::object();
  j["kind"] = v.Kind;
  j["label"] = v.Label;
  PutOmitEmpty(j, "url", v.URL);
  return j;
}

Status FromJson(const Json& j, AppMessageButton& out) {
  GetString(j, "kind", out.Kind);
  GetString(j, "label", out.Label);
  GetString(j, "url", out.URL);
  return Ok();
}

Json ToJson(const AppMessage& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["title"] = v.Title;
  j["body"] = v.Body;
  j["display"] = v.Display;
  j["buttons"] = listJson(v.Buttons);
  PutOmitEmpty(j, "expiresAt", v.ExpiresAt);
  j["maxShows"] = v.MaxShows;
  j["shown"] = v.Shown;
  j["minIntervalSec"] = v.MinIntervalSec;
  return j;
}

Status FromJson(const Json& j, AppMessage& out) {
  GetString(j, "id", out.ID);
  GetString(j, "title", out.Title);
  GetString(j, "body", out.Body);
  GetString(j, "display", out.Display);
  getList(j, "buttons", out.Buttons);
  GetString(j, "expiresAt", out.ExpiresAt);
  GetInt(j, "maxShows", out.MaxShows);
  GetInt(j, "shown", out.Shown);
  GetInt(j, "minIntervalSec", out.MinIntervalSec);
  return Ok();
}

Json ToJson(const AppMessages& v) {
  Json j = Json::object();
  j["items"] = listJson(v.Items);
  j["pollAfterSec"] = v.PollAfterSec;
  return j;
}

Status FromJson(const Json& j, AppMessages& out) {
  getList(j, "items", out.Items);
  GetInt(j, "pollAfterSec", out.PollAfterSec);
  return Ok();
}

Json ToJson(const AppMessageEvent& v) {
  Json j = Json::object();
  j["deviceId"] = v.DeviceID;
  j["eventId"] = v.EventID;
  j["type"] = v.Type;
  PutOmitEmpty(j, "button", v.Button);
  PutOmitEmpty(j, "channel", v.Channel);
  PutOmitEmpty(j, "at", v.At);
  return j;
}

Status FromJson(const Json& j, AppMessageEvent& out) {
  GetString(j, "deviceId", out.DeviceID);
  GetString(j, "eventId", out.EventID);
  GetString(j, "type", out.Type);
  GetString(j, "button", out.Button);
  GetString(j, "channel", out.Channel);
  GetString(j, "at", out.At);
  return Ok();
}

// ---- diagnostic header encoders ----

std::string PathHeader(std::string_view kind, std::string_view host, std::string_view protocol) {
  if (kind != "tls" && kind != "entry" && kind != "direct") return "";
  std::string_view proto;
  if (protocol == "vless-reality" || protocol == "vless")
    proto = "vless";
  else if (protocol == "amneziawg")
    proto = "awg";
  else
    return "";
  std::string h = ToLowerASCII(TrimSpace(host));
  if (h.empty() || h.size() > 64) return "";
  for (char c : h)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return "";
  return fmt::format("{};{};{}", kind, h, proto);
}

std::string TriedRecord(std::string_view kind, std::string_view host, std::string_view protocol,
                        std::string_view outcome, std::int64_t ms) {
  static constexpr std::string_view kOutcomes[] = {"ok", "cut", "slow", "cancel", "refused", "timeout", "preprobe"};
  if (std::find(std::begin(kOutcomes), std::end(kOutcomes), outcome) == std::end(kOutcomes)) return "";
  std::string path = PathHeader(kind, host, protocol);
  if (path.empty()) return "";
  return fmt::format("{};{};{}", path, outcome, std::clamp<std::int64_t>(ms, 0, 120000));
}

std::string TriedHeader(const std::vector<std::string>& records) {
  std::vector<std::string> kept;
  for (const std::string& r : records)
    if (!r.empty()) kept.push_back(r);
  if (kept.size() > 8) kept.erase(kept.begin(), kept.end() - 8);
  auto joinedSize = [&] {
    size_t n = 0;
    for (const std::string& r : kept) n += r.size();
    return kept.empty() ? 0 : n + kept.size() - 1;
  };
  while (!kept.empty() && joinedSize() > 600) kept.erase(kept.begin());
  std::string out;
  for (const std::string& r : kept) {
    if (!out.empty()) out += ',';
    out += r;
  }
  return out;
}

std::string ConnectHeader(std::int64_t ms, int round, int index, std::string_view trigger) {
  if (ms < 0 || ms > 600000 || round < 1 || round > 99 || index < 1 || index > 99) return "";
  if (trigger != "tap" && trigger != "auto" && trigger != "retry") return "";
  return fmt::format("{};{};{};{}", ms, round, index, trigger);
}

namespace {
std::string failPart(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (out.size() == 48) break;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    out += ok ? c : '_';
  }
  return out.empty() ? "unknown" : out;
}
}  // namespace

std::string FailHeader(std::string_view reason, std::string_view detail) {
  return failPart(reason) + ";" + failPart(detail.empty() ? std::string_view("none") : detail);
}

}  // namespace ruvo::apiclient
