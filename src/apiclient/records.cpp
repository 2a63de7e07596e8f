#include "apiclient/records.h"

#include <algorithm>
#include <charconv>

#include "core/json_fields.h"
#include "core/rawjson.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace ruvo::apiclient {
namespace {

// The zero instant on the wire, as the service's own stack writes an unset time.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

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

// Instants in the service's form: the zero instant as kZeroTimeText, read back as
// zero; unreadable text leaves the member as it is.
struct WireTime {
  static void Put(Json& j, const char* key, Time t) {
    if (t == Time{})
      j[key] = kZeroTimeText;
    else
      PutTime(j, key, t);
  }
  static bool Get(const Json& j, const char* key, Time& out, Status&) {
    const Json* v = json_fields::Member(j, key);
    if (!v) return false;
    auto t = readTime(*v);
    if (!t) return false;
    out = *t;
    return true;
  }
};

// A flexible string: a JSON string as it is, a number as its text; null is no value,
// anything else fails the record.
struct FlexString {
  static void Put(Json& j, const char* key, const std::string& v) { j[key] = v; }
  static bool Get(const Json& j, const char* key, std::string& out, Status& err) {
    const Json* v = json_fields::Member(j, key);
    if (!v || v->is_null()) return false;
    if (v->is_string()) {
      out = v->get<std::string>();
      return true;
    }
    if (v->is_number()) {
      out = v->dump();
      return true;
    }
    err = Fail(Errorf("поле {}: ожидалась строка или число, получено {}", key, v->type_name()));
    return false;
  }
};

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

// ---- field tables ----
// One table per record gives its keys in writing order; ToJson and FromJson below both
// follow it (core/json_fields.h has the rules by member type).

// Sign-in records.

constexpr auto JsonFields(For<User>) {
  return std::tuple{Key("id", &User::ID), Key("email", &User::Email), Key("emailMasked", &User::EmailMasked),
                    Key<WireTime>("createdAt", &User::CreatedAt), Key("telegramLinked", &User::TelegramLinked)};
}

constexpr auto JsonFields(For<Session>) {
  return std::tuple{Key("accessToken", &Session::AccessToken),
                    Key("refreshToken", &Session::RefreshToken),
                    Key("expiresIn", &Session::ExpiresIn),
                    Key("isNewUser", &Session::IsNewUser),
                    Key("user", &Session::User),
                    Key("installationSecret", &Session::InstallationSecret, kOmitEmpty)};
}

constexpr auto JsonFields(For<TokenPair>) {
  return std::tuple{Key("accessToken", &TokenPair::AccessToken), Key("refreshToken", &TokenPair::RefreshToken),
                    Key("expiresIn", &TokenPair::ExpiresIn)};
}

constexpr auto JsonFields(For<EmailChallenge>) {
  return std::tuple{Key("challengeId", &EmailChallenge::ChallengeID), Key("expiresIn", &EmailChallenge::ExpiresIn),
                    Key("resendAfter", &EmailChallenge::ResendAfter)};
}

constexpr auto JsonFields(For<TelegramLogin>) {
  return std::tuple{Key("loginId", &TelegramLogin::LoginID),
                    Key("pollSecret", &TelegramLogin::PollSecret),
                    Key("url", &TelegramLogin::URL),
                    Key("botUsername", &TelegramLogin::BotUsername),
                    Key("matchCode", &TelegramLogin::MatchCode),
                    Key("expiresAt", &TelegramLogin::ExpiresAt),
                    Key("pollIntervalMs", &TelegramLogin::PollIntervalMs)};
}

// The status first, then the session members at the same level.
constexpr auto JsonFields(For<TelegramPoll>) {
  return std::tuple_cat(std::tuple{Key("status", &TelegramPoll::Status)}, JsonFields(For<Session>{}));
}

// Account records.

constexpr auto JsonFields(For<QuotaWindow>) {
  return std::tuple{Key<WireTime>("windowStart", &QuotaWindow::WindowStart),
                    Key<WireTime>("windowEnd", &QuotaWindow::WindowEnd),
                    Key("limitBytes", &QuotaWindow::LimitBytes),
                    Key("usedBytes", &QuotaWindow::UsedBytes),
                    Key("throttled", &QuotaWindow::Throttled),
                    Key("effectiveSpeedMbps", &QuotaWindow::EffectiveSpeedMbps)};
}

constexpr auto JsonFields(For<Entitlement>) {
  return std::tuple{Key("status", &Entitlement::Status),
                    Key("deviceId", &Entitlement::DeviceID),
                    Key("planId", &Entitlement::PlanID),
                    Key<WireTime>("activatedAt", &Entitlement::ActivatedAt),
                    Key<WireTime>("expiresAt", &Entitlement::ExpiresAt),
                    Key("quota", &Entitlement::Quota)};
}

constexpr auto JsonFields(For<DiagUpload>) {
  return std::tuple{Key("url", &DiagUpload::URL), Key("u", &DiagUpload::U), Key("sid", &DiagUpload::SID),
                    Key<FlexString>("e", &DiagUpload::E), Key("s", &DiagUpload::S)};
}

constexpr auto JsonFields(For<Me>) {
  return std::tuple{Key("user", &Me::User), Key("entitlement", &Me::Entitlement),
                    Key("diagUpload", &Me::DiagUpload, kOmitEmpty), Key("killSwitch", &Me::KillSwitch, kOmitEmpty)};
}

constexpr auto JsonFields(For<PlanLimits>) {
  return std::tuple{Key("billingPeriodDays", &PlanLimits::BillingPeriodDays),
                    Key("concurrentConnectionsPerDevice", &PlanLimits::ConcurrentConnectionsPerDevice),
                    Key("speedLimitMbps", &PlanLimits::SpeedLimitMbps),
                    Key("trafficQuotaBytes", &PlanLimits::TrafficQuotaBytes),
                    Key("throttledSpeedMbps", &PlanLimits::ThrottledSpeedMbps),
                    Key("protocols", &PlanLimits::Protocols),
                    Key("countries", &PlanLimits::Countries)};
}

// Memo stays in memory.
constexpr auto JsonFields(For<Plan>) {
  return std::tuple{Key("id", &Plan::ID),
                    Key("name", &Plan::Name),
                    Key("description", &Plan::Description),
                    Key("priceMinor", &Plan::PriceMinor),
                    Key("currency", &Plan::Currency),
                    Key("period", &Plan::Period),
                    Key("limits", &Plan::Limits),
                    Key("storeProductId", &Plan::StoreProductID)};
}

constexpr auto JsonFields(For<Subscription>) {
  return std::tuple{Key("entitlement", &Subscription::Entitlement), Key("plan", &Subscription::Plan),
                    Key("autoRenew", &Subscription::AutoRenew), Key("source", &Subscription::Source)};
}

constexpr auto JsonFields(For<Device>) {
  return std::tuple{Key("id", &Device::ID),
                    Key("name", &Device::Name),
                    Key("platform", &Device::Platform),
                    Key("status", &Device::Status),
                    Key<WireTime>("createdAt", &Device::CreatedAt),
                    Key<WireTime>("lastSeenAt", &Device::LastSeenAt),
                    Key("appVersion", &Device::AppVersion),
                    Key("isCurrent", &Device::IsCurrent),
                    Key("entitlement", &Device::Entitlement)};
}

constexpr auto JsonFields(For<DeviceSlots>) {
  return std::tuple{Key("limit", &DeviceSlots::Limit), Key("used", &DeviceSlots::Used)};
}

constexpr auto JsonFields(For<DeviceList>) {
  return std::tuple{Key("devices", &DeviceList::Devices), Key("slots", &DeviceList::Slots)};
}

constexpr auto JsonFields(For<Location>) {
  return std::tuple{Key("countryCode", &Location::CountryCode), Key("country", &Location::Country),
                    Key("city", &Location::City), Key("available", &Location::Available),
                    Key("unavailableReason", &Location::UnavailableReason, kOmitEmpty)};
}

// Balance and top-up records.

constexpr auto JsonFields(For<TopUpPackage>) {
  return std::tuple{Key("code", &TopUpPackage::Code),
                    Key("months", &TopUpPackage::Months),
                    Key("days", &TopUpPackage::Days),
                    Key("priceMinor", &TopUpPackage::PriceMinor),
                    Key("creditMinor", &TopUpPackage::CreditMinor),
                    Key("discountPercent", &TopUpPackage::DiscountPercent)};
}

constexpr auto JsonFields(For<TopUpYooKassa>) {
  return std::tuple{Key("available", &TopUpYooKassa::Available), Key("reason", &TopUpYooKassa::Reason)};
}

constexpr auto JsonFields(For<AppleProduct>) {
  return std::tuple{Key("productId", &AppleProduct::ProductID), Key("creditMinor", &AppleProduct::CreditMinor)};
}

constexpr auto JsonFields(For<TopUpApple>) {
  return std::tuple{Key("available", &TopUpApple::Available), Key("reason", &TopUpApple::Reason),
                    Key("products", &TopUpApple::Products)};
}

constexpr auto JsonFields(For<BalanceAccess>) {
  return std::tuple{Key("status", &BalanceAccess::Status), Key<WireTime>("expiresAt", &BalanceAccess::ExpiresAt),
                    Key("secondsRemaining", &BalanceAccess::SecondsRemaining)};
}

constexpr auto JsonFields(For<BalanceRate>) {
  return std::tuple{Key("priceMinor", &BalanceRate::PriceMinor), Key("periodDays", &BalanceRate::PeriodDays)};
}

constexpr auto JsonFields(For<BalanceTopUp>) {
  return std::tuple{Key("minAmountMinor", &BalanceTopUp::MinAmountMinor),
                    Key("maxAmountMinor", &BalanceTopUp::MaxAmountMinor),
                    Key("packages", &BalanceTopUp::Packages),
                    Key("yookassa", &BalanceTopUp::YooKassa),
                    Key("apple", &BalanceTopUp::Apple)};
}

constexpr auto JsonFields(For<Balance>) {
  return std::tuple{Key("deviceId", &Balance::DeviceID), Key("currency", &Balance::Currency),
                    Key("access", &Balance::Access), Key("rate", &Balance::Rate), Key("topUp", &Balance::TopUp)};
}

constexpr auto JsonFields(For<TopUpCheckout>) {
  return std::tuple{Key("topUpId", &TopUpCheckout::TopUpID),
                    Key("provider", &TopUpCheckout::Provider),
                    Key("amountMinor", &TopUpCheckout::AmountMinor),
                    Key("creditMinor", &TopUpCheckout::CreditMinor),
                    Key("currency", &TopUpCheckout::Currency),
                    Key("confirmationUrl", &TopUpCheckout::ConfirmationURL),
                    Key("estimatedSeconds", &TopUpCheckout::EstimatedSeconds)};
}

constexpr auto JsonFields(For<TopUpStatus>) {
  return std::tuple{Key("topUpId", &TopUpStatus::TopUpID), Key("status", &TopUpStatus::Status),
                    Key("cancellationReason", &TopUpStatus::CancellationReason, kOmitEmpty)};
}

constexpr auto JsonFields(For<AppleTopUp>) {
  return std::tuple{Key("status", &AppleTopUp::Status), Key("transactionId", &AppleTopUp::TransactionID),
                    Key("secondsCredited", &AppleTopUp::SecondsCredited),
                    Key<WireTime>("expiresAt", &AppleTopUp::ExpiresAt)};
}

// Connection records.

// Only the four first members; the others travel in other forms.
constexpr auto JsonFields(For<RoutePreference>) {
  return std::tuple{Key("mode", &RoutePreference::Mode, kOmitEmpty),
                    Key("countryCode", &RoutePreference::CountryCode, kOmitEmpty),
                    Key("nodeId", &RoutePreference::NodeID, kOmitEmpty),
                    Key("protocol", &RoutePreference::Protocol, kOmitEmpty)};
}

constexpr auto JsonFields(For<NetworkHint>) {
  return std::tuple{Key("connectionType", &NetworkHint::ConnectionType, kOmitEmpty)};
}

constexpr auto JsonFields(For<NetworkProfile>) {
  return std::tuple{Key("network", &NetworkProfile::Network),
                    Key("apiAlternateHosts", &NetworkProfile::APIAlternateHosts),
                    Key("entryHosts", &NetworkProfile::EntryHosts), Key("ttlSeconds", &NetworkProfile::TTLSeconds)};
}

constexpr auto JsonFields(For<TelemetrySample>) {
  return std::tuple{Key("assignmentId", &TelemetrySample::AssignmentID),
                    Key<WireTime>("startedAt", &TelemetrySample::StartedAt),
                    Key<WireTime>("endedAt", &TelemetrySample::EndedAt),
                    Key("bytesUp", &TelemetrySample::BytesUp),
                    Key("bytesDown", &TelemetrySample::BytesDown),
                    Key("reconnects", &TelemetrySample::Reconnects),
                    Key("errorClass", &TelemetrySample::ErrorClass, kOmitEmpty)};
}

constexpr auto JsonFields(For<AttemptCircle>) {
  return std::tuple{Key<WireTime>("at", &AttemptCircle::At), Key("link", &AttemptCircle::Link, kOmitEmpty),
                    Key("network", &AttemptCircle::Network, kOmitEmpty), Key("fail", &AttemptCircle::Fail),
                    Key("tried", &AttemptCircle::Tried)};
}

// Diagnostics, push and messages.

constexpr auto JsonFields(For<PushToken>) {
  return std::tuple{Key("provider", &PushToken::Provider), Key("token", &PushToken::Token),
                    Key("appId", &PushToken::AppID), Key("environment", &PushToken::Environment),
                    Key("permission", &PushToken::Permission)};
}

constexpr auto JsonFields(For<AppMessageButton>) {
  return std::tuple{Key("kind", &AppMessageButton::Kind), Key("label", &AppMessageButton::Label),
                    Key("url", &AppMessageButton::URL, kOmitEmpty)};
}

constexpr auto JsonFields(For<AppMessage>) {
  return std::tuple{Key("id", &AppMessage::ID),
                    Key("title", &AppMessage::Title),
                    Key("body", &AppMessage::Body),
                    Key("display", &AppMessage::Display),
                    Key("buttons", &AppMessage::Buttons),
                    Key("expiresAt", &AppMessage::ExpiresAt, kOmitEmpty),
                    Key("maxShows", &AppMessage::MaxShows),
                    Key("shown", &AppMessage::Shown),
                    Key("minIntervalSec", &AppMessage::MinIntervalSec)};
}

constexpr auto JsonFields(For<AppMessages>) {
  return std::tuple{Key("items", &AppMessages::Items), Key("pollAfterSec", &AppMessages::PollAfterSec)};
}

constexpr auto JsonFields(For<AppMessageEvent>) {
  return std::tuple{Key("deviceId", &AppMessageEvent::DeviceID),
                    Key("eventId", &AppMessageEvent::EventID),
                    Key("type", &AppMessageEvent::Type),
                    Key("button", &AppMessageEvent::Button, kOmitEmpty),
                    Key("channel", &AppMessageEvent::Channel, kOmitEmpty),
                    Key("at", &AppMessageEvent::At, kOmitEmpty)};
}

// ---- JSON forms ----

#define RUVO_RECORD_JSON(T)                          \
  Json ToJson(const T& v) { return WriteFields(v); } \
  Status FromJson(const Json& j, T& out) { return ReadFields(j, out); }

RUVO_RECORD_JSON(User)
RUVO_RECORD_JSON(Session)
RUVO_RECORD_JSON(TokenPair)
RUVO_RECORD_JSON(EmailChallenge)
RUVO_RECORD_JSON(TelegramLogin)
RUVO_RECORD_JSON(TelegramPoll)
RUVO_RECORD_JSON(QuotaWindow)
RUVO_RECORD_JSON(Entitlement)
RUVO_RECORD_JSON(Me)
RUVO_RECORD_JSON(PlanLimits)
RUVO_RECORD_JSON(Plan)
RUVO_RECORD_JSON(Subscription)
RUVO_RECORD_JSON(Device)
RUVO_RECORD_JSON(DeviceSlots)
RUVO_RECORD_JSON(DeviceList)
RUVO_RECORD_JSON(Location)
RUVO_RECORD_JSON(TopUpPackage)
RUVO_RECORD_JSON(TopUpYooKassa)
RUVO_RECORD_JSON(AppleProduct)
RUVO_RECORD_JSON(TopUpApple)
RUVO_RECORD_JSON(Balance)
RUVO_RECORD_JSON(TopUpCheckout)
RUVO_RECORD_JSON(TopUpStatus)
RUVO_RECORD_JSON(AppleTopUp)
RUVO_RECORD_JSON(RoutePreference)
RUVO_RECORD_JSON(NetworkHint)
RUVO_RECORD_JSON(NetworkProfile)
RUVO_RECORD_JSON(TelemetrySample)
RUVO_RECORD_JSON(AttemptCircle)
RUVO_RECORD_JSON(PushToken)
RUVO_RECORD_JSON(AppMessageButton)
RUVO_RECORD_JSON(AppMessage)
RUVO_RECORD_JSON(AppMessages)
RUVO_RECORD_JSON(AppMessageEvent)

#undef RUVO_RECORD_JSON

Json ToJson(const DiagUpload& v) { return WriteFields(v); }

Status FromJson(const Json& j, DiagUpload& out) {
  if (auto st = ReadFields(j, out); !st) return Fail(Wrap(st.error(), "diagUpload"));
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

Result<Me> ParseMe(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return Fail(j.error());
  Me me;
  if (auto st = FromJson(*j, me); !st) return Fail(st.error());
  if (me.DiagUpload)
    if (auto lit = literalNumber(text, {"diagUpload", "e"})) me.DiagUpload->E = *lit;
  return me;
}

RoutePreference RoutePreferenceFromJson(const Json& j) {
  RoutePreference p;
  FromJson(j, p);
  return p;
}

TelemetrySample TelemetrySampleFromJson(const Json& j) {
  TelemetrySample s;
  FromJson(j, s);
  return s;
}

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
