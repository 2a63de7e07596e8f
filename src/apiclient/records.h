// The records that the API operations send and receive, with their JSON forms, the
// three predicates defined on them, and the encoders of the compact diagnostic headers.
//
// Reading is lenient: unknown keys are ignored, absent keys and members of the wrong
// type leave the zero value. An optional member (std::optional) is empty when its key
// is absent or null, so it stays distinct from a zero value. Writing puts the keys in
// member order; members documented "omitted when ..." are left out then, other empty
// optional members are written as null. Instants are RFC 3339 text; the zero instant is
// written "0001-01-01T00:00:00Z" and read back as zero.
//
//   RoutePreference p{.CountryCode = "LV"};
//   ToJson(p);                        // {"countryCode":"LV"}
//   Entitlement e;  FromJson(j, e);   // lenient; never fails
//   auto me = ParseMe(body);          // fails only on a diagUpload "e" that is neither
//                                     // a string nor a number
//   FailHeader("DNS failed", "");     // "DNS_failed;none"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace ruvo::apiclient {

// ---- Sign-in records -------------------------------------------------------------

struct User {
  std::string ID;           // "id"
  std::string Email;        // "email"
  std::string EmailMasked;  // "emailMasked"
  Time CreatedAt{};         // "createdAt"
  bool TelegramLinked = false;  // "telegramLinked"
  bool operator==(const User&) const = default;
};

struct Session {
  std::string AccessToken;   // "accessToken"
  std::string RefreshToken;  // "refreshToken"
  int ExpiresIn = 0;         // "expiresIn", seconds
  bool IsNewUser = false;    // "isNewUser"
  apiclient::User User;      // "user"
  std::string InstallationSecret;  // "installationSecret", omitted when empty
  bool operator==(const Session&) const = default;
};

struct TokenPair {
  std::string AccessToken;   // "accessToken"
  std::string RefreshToken;  // "refreshToken"
  int ExpiresIn = 0;         // "expiresIn", seconds
  bool operator==(const TokenPair&) const = default;
};

// Proof of the installation on a token refresh. Not a record of its own: its members
// become body keys of the refresh request.
struct RefreshProof {
  std::string InstallationSecret;
  std::string OperationID;
};

struct EmailChallenge {
  std::string ChallengeID;  // "challengeId"
  int ExpiresIn = 0;        // "expiresIn", seconds
  int ResendAfter = 0;      // "resendAfter", seconds
  bool operator==(const EmailChallenge&) const = default;
};

struct TelegramLogin {
  std::string LoginID;      // "loginId"
  std::string PollSecret;   // "pollSecret"
  std::string URL;          // "url": the link that opens the bot
  std::string BotUsername;  // "botUsername"
  std::string MatchCode;    // "matchCode": the code the user compares in the bot
  std::string ExpiresAt;    // "expiresAt"
  int PollIntervalMs = 0;   // "pollIntervalMs"
  bool operator==(const TelegramLogin&) const = default;
};

// The poll answer: a status word plus every member of Session at the same level (the
// session members are filled once the login is complete).
struct TelegramPoll : Session {
  std::string Status;  // "status"
  bool operator==(const TelegramPoll&) const = default;
};

// ---- Account records -------------------------------------------------------------

struct QuotaWindow {
  std::optional<Time> WindowStart;               // "windowStart"
  std::optional<Time> WindowEnd;                 // "windowEnd"
  std::optional<std::int64_t> LimitBytes;        // "limitBytes"
  std::int64_t UsedBytes = 0;                    // "usedBytes"
  bool Throttled = false;                        // "throttled"
  std::optional<int> EffectiveSpeedMbps;         // "effectiveSpeedMbps"
  bool operator==(const QuotaWindow&) const = default;
};

struct Entitlement {
  std::string Status;    // "status"
  std::string DeviceID;  // "deviceId"
  std::string PlanID;    // "planId"
  std::optional<Time> ActivatedAt;  // "activatedAt"
  std::optional<Time> ExpiresAt;    // "expiresAt"
  std::optional<QuotaWindow> Quota;  // "quota"

  // True when the status is "active" or "grace".
  bool Active() const;
  bool operator==(const Entitlement&) const = default;
};
// False for a missing entitlement.
bool Active(const std::optional<Entitlement>& e);
bool Active(const Entitlement* e);

// Where and how diagnostic logs may be uploaded. "e" is a flexible string: the server
// may send it as a JSON string or a number; a number is kept as its literal text.
struct DiagUpload {
  std::string URL;  // "url"
  std::string U;    // "u"
  std::string SID;  // "sid"
  std::string E;    // "e"
  std::string S;    // "s"
  bool operator==(const DiagUpload&) const = default;
};

struct Me {
  apiclient::User User;                          // "user"
  apiclient::Entitlement Entitlement;            // "entitlement"
  std::optional<apiclient::DiagUpload> DiagUpload;  // "diagUpload", omitted when absent
  std::optional<bool> KillSwitch;                // "killSwitch", omitted when absent
  bool operator==(const Me&) const = default;
};

struct PlanLimits {
  int BillingPeriodDays = 0;               // "billingPeriodDays"
  int ConcurrentConnectionsPerDevice = 0;  // "concurrentConnectionsPerDevice"
  std::optional<int> SpeedLimitMbps;       // "speedLimitMbps"
  std::optional<std::int64_t> TrafficQuotaBytes;  // "trafficQuotaBytes"
  std::optional<int> ThrottledSpeedMbps;   // "throttledSpeedMbps"
  std::vector<std::string> Protocols;      // "protocols"
  std::vector<std::string> Countries;      // "countries"
  bool operator==(const PlanLimits&) const = default;
};

struct Plan {
  std::string ID;              // "id"
  std::string Name;            // "name"
  std::string Description;     // "description"
  std::int64_t PriceMinor = 0;  // "priceMinor"
  std::string Currency;        // "currency"
  std::string Period;          // "period"
  PlanLimits Limits;           // "limits"
  std::string StoreProductID;  // "storeProductId"
  std::string Memo;            // in memory only, never serialised
  bool operator==(const Plan&) const = default;
};

struct Subscription {
  apiclient::Entitlement Entitlement;  // "entitlement"
  std::optional<apiclient::Plan> Plan;  // "plan"
  bool AutoRenew = false;              // "autoRenew"
  std::string Source;                  // "source"
  bool operator==(const Subscription&) const = default;
};

struct Device {
  std::string ID;          // "id"
  std::string Name;        // "name"
  std::string Platform;    // "platform"
  std::string Status;      // "status"
  Time CreatedAt{};        // "createdAt"
  std::optional<Time> LastSeenAt;  // "lastSeenAt"
  std::string AppVersion;  // "appVersion"
  bool IsCurrent = false;  // "isCurrent"
  std::optional<apiclient::Entitlement> Entitlement;  // "entitlement"
  bool operator==(const Device&) const = default;
};

struct DeviceSlots {
  int Limit = 0;  // "limit"
  int Used = 0;   // "used"
  bool operator==(const DeviceSlots&) const = default;
};

struct DeviceList {
  std::vector<Device> Devices;  // "devices"
  DeviceSlots Slots;            // "slots"
  bool operator==(const DeviceList&) const = default;
};

// Argument of RegisterDevice; not serialised as a record. Account and Nonce only feed
// the idempotency key.
struct RegisterDeviceInput {
  std::string Account;
  std::string Platform;
  std::string InstallationID;
  std::string PublicKey;
  std::string Name;
  std::string AppVersion;
  std::string OSVersion;
  std::string Nonce;
};

struct Location {
  std::string CountryCode;  // "countryCode"
  std::string Country;      // "country"
  std::string City;         // "city"
  bool Available = false;   // "available"
  std::string UnavailableReason;  // "unavailableReason", omitted when empty
  bool operator==(const Location&) const = default;
};

// ---- Balance and top-up records ----------------------------------------------------

struct TopUpPackage {
  std::string Code;              // "code"
  int Months = 0;                // "months"
  int Days = 0;                  // "days"
  std::int64_t PriceMinor = 0;   // "priceMinor"
  std::int64_t CreditMinor = 0;  // "creditMinor"
  int DiscountPercent = 0;       // "discountPercent"
  bool operator==(const TopUpPackage&) const = default;
};

struct TopUpYooKassa {
  bool Available = false;  // "available"
  std::string Reason;      // "reason"
  bool operator==(const TopUpYooKassa&) const = default;
};

struct AppleProduct {
  std::string ProductID;         // "productId"
  std::int64_t CreditMinor = 0;  // "creditMinor"
  bool operator==(const AppleProduct&) const = default;
};

struct TopUpApple {
  bool Available = false;  // "available"
  std::string Reason;      // "reason"
  std::vector<AppleProduct> Products;  // "products"
  bool operator==(const TopUpApple&) const = default;
};

struct BalanceAccess {
  std::string Status;                   // "status"
  std::optional<Time> ExpiresAt;        // "expiresAt"
  std::int64_t SecondsRemaining = 0;    // "secondsRemaining"
  bool operator==(const BalanceAccess&) const = default;
};

struct BalanceRate {
  std::int64_t PriceMinor = 0;  // "priceMinor"
  int PeriodDays = 0;           // "periodDays"
  bool operator==(const BalanceRate&) const = default;
};

struct BalanceTopUp {
  std::int64_t MinAmountMinor = 0;  // "minAmountMinor"
  std::int64_t MaxAmountMinor = 0;  // "maxAmountMinor"
  std::vector<TopUpPackage> Packages;  // "packages"
  TopUpYooKassa YooKassa;           // "yookassa"
  TopUpApple Apple;                 // "apple"
  bool operator==(const BalanceTopUp&) const = default;
};

struct Balance {
  std::string DeviceID;  // "deviceId"
  std::string Currency;  // "currency"
  BalanceAccess Access;  // "access"
  std::optional<BalanceRate> Rate;  // "rate"
  BalanceTopUp TopUp;    // "topUp"

  // Whole days that `amountMinor` buys at the rate (truncated); 0 without a rate or
  // with a rate whose price or period is not above 0.
  std::int64_t DaysFor(std::int64_t amountMinor) const;
  bool operator==(const Balance&) const = default;
};
// 0 for a missing balance.
std::int64_t DaysFor(const Balance* b, std::int64_t amountMinor);

struct TopUpCheckout {
  std::string TopUpID;           // "topUpId"
  std::string Provider;          // "provider"
  std::int64_t AmountMinor = 0;  // "amountMinor"
  std::int64_t CreditMinor = 0;  // "creditMinor"
  std::string Currency;          // "currency"
  std::string ConfirmationURL;   // "confirmationUrl": the payment page to open
  std::int64_t EstimatedSeconds = 0;  // "estimatedSeconds"
  bool operator==(const TopUpCheckout&) const = default;
};

struct TopUpStatus {
  std::string TopUpID;  // "topUpId"
  std::string Status;   // "status"
  std::string CancellationReason;  // "cancellationReason", omitted when empty
  bool operator==(const TopUpStatus&) const = default;
};

struct AppleTopUp {
  std::string Status;         // "status"
  std::string TransactionID;  // "transactionId"
  std::int64_t SecondsCredited = 0;  // "secondsCredited"
  Time ExpiresAt{};           // "expiresAt"

  // True when the status is "credited" or "already_credited".
  bool Credited() const;
  bool operator==(const AppleTopUp&) const = default;
};

// ---- Connection records ----------------------------------------------------------

// One method tried, kept in memory and sent as a tried record.
struct RouteTried {
  std::string Host;
  std::string Protocol;
  std::string Outcome;
  std::int64_t Ms = 0;
  bool operator==(const RouteTried&) const = default;
};

// What the user asked for. Only the four first members are serialised; the others
// travel with the request in other forms (a body member, a header) or stay in memory.
struct RoutePreference {
  std::string Mode;         // "mode": "auto", "country", ...
  std::string CountryCode;  // "countryCode"
  std::string NodeID;       // "nodeId"
  std::string Protocol;     // "protocol"
  std::string AvoidNodeID;
  std::vector<std::string> ExcludeNodeIDs;  // sent as "excludeNodeIds" beside the preference
  int Retry = 0;
  std::vector<RouteTried> Tried;
  std::string TriedHeader;  // sent as X-Ruvo-Tried
  bool operator==(const RoutePreference&) const = default;
};

struct NetworkHint {
  std::string ConnectionType;  // "connectionType", omitted when empty
  bool operator==(const NetworkHint&) const = default;
};

struct NetworkProfile {
  std::string Network;                         // "network"
  std::vector<std::string> APIAlternateHosts;  // "apiAlternateHosts"
  std::vector<std::string> EntryHosts;         // "entryHosts"
  int TTLSeconds = 0;                          // "ttlSeconds"
  bool operator==(const NetworkProfile&) const = default;
};

struct TelemetrySample {
  std::string AssignmentID;  // "assignmentId"
  Time StartedAt{};          // "startedAt"
  Time EndedAt{};            // "endedAt"
  std::int64_t BytesUp = 0;
  std::int64_t BytesDown = 0;
  int Reconnects = 0;
  std::string ErrorClass;    // "errorClass", omitted when empty
  bool operator==(const TelemetrySample&) const = default;
};

struct AttemptCircle {
  Time At{};             // "at"
  std::string Link;      // "link", omitted when empty
  std::string Network;   // "network", omitted when empty
  std::string Fail;      // "fail"
  std::vector<std::string> Tried;  // "tried": tried records (TriedRecord)
  bool operator==(const AttemptCircle&) const = default;
};

// ---- Diagnostics, push and messages ------------------------------------------------

// Argument of the automatic diagnostic upload; not serialised.
struct DiagParams {
  std::string Kind;
  Time From{};
  Time To{};
  std::string Fail;
  std::string UploadID;
};

struct PushToken {
  std::string Provider;     // "provider"
  std::string Token;        // "token"
  std::string AppID;        // "appId"
  std::string Environment;  // "environment"
  std::string Permission;   // "permission"
  bool operator==(const PushToken&) const = default;
};

struct AppMessageButton {
  std::string Kind;   // "kind"
  std::string Label;  // "label"
  std::string URL;    // "url", omitted when empty
  bool operator==(const AppMessageButton&) const = default;
};

struct AppMessage {
  std::string ID;       // "id"
  std::string Title;    // "title"
  std::string Body;     // "body"
  std::string Display;  // "display"
  std::vector<AppMessageButton> Buttons;  // "buttons"
  std::string ExpiresAt;  // "expiresAt", omitted when empty
  int MaxShows = 0;       // "maxShows"
  int Shown = 0;          // "shown"
  int MinIntervalSec = 0;  // "minIntervalSec"
  bool operator==(const AppMessage&) const = default;
};

struct AppMessages {
  std::vector<AppMessage> Items;  // "items"
  int PollAfterSec = 0;           // "pollAfterSec"
  bool operator==(const AppMessages&) const = default;
};

struct AppMessageEvent {
  std::string DeviceID;  // "deviceId"
  std::string EventID;   // "eventId"
  std::string Type;      // "type"
  std::string Button;    // "button", omitted when empty
  std::string Channel;   // "channel", omitted when empty
  std::string At;        // "at", omitted when empty
  bool operator==(const AppMessageEvent&) const = default;
};

// ---- JSON forms --------------------------------------------------------------------

Json ToJson(const User& v);
Json ToJson(const Session& v);
Json ToJson(const TokenPair& v);
Json ToJson(const EmailChallenge& v);
Json ToJson(const TelegramLogin& v);
Json ToJson(const TelegramPoll& v);
Json ToJson(const QuotaWindow& v);
Json ToJson(const Entitlement& v);
Json ToJson(const DiagUpload& v);
Json ToJson(const Me& v);
Json ToJson(const PlanLimits& v);
Json ToJson(const Plan& v);
Json ToJson(const Subscription& v);
Json ToJson(const Device& v);
Json ToJson(const DeviceSlots& v);
Json ToJson(const DeviceList& v);
Json ToJson(const Location& v);
Json ToJson(const TopUpPackage& v);
Json ToJson(const TopUpYooKassa& v);
Json ToJson(const AppleProduct& v);
Json ToJson(const TopUpApple& v);
Json ToJson(const Balance& v);
Json ToJson(const TopUpCheckout& v);
Json ToJson(const TopUpStatus& v);
Json ToJson(const AppleTopUp& v);
Json ToJson(const RoutePreference& p);
Json ToJson(const NetworkHint& v);
Json ToJson(const NetworkProfile& v);
Json ToJson(const TelemetrySample& s);
Json ToJson(const AttemptCircle& v);
Json ToJson(const PushToken& v);
Json ToJson(const AppMessageButton& v);
Json ToJson(const AppMessage& v);
Json ToJson(const AppMessages& v);
Json ToJson(const AppMessageEvent& v);

// Lenient readers: members are read from an object; anything else leaves `out` as it
// is. Only records holding a flexible string can fail (DiagUpload and Me).
Status FromJson(const Json& j, User& out);
Status FromJson(const Json& j, Session& out);
Status FromJson(const Json& j, TokenPair& out);
Status FromJson(const Json& j, EmailChallenge& out);
Status FromJson(const Json& j, TelegramLogin& out);
Status FromJson(const Json& j, TelegramPoll& out);
Status FromJson(const Json& j, QuotaWindow& out);
Status FromJson(const Json& j, Entitlement& out);
Status FromJson(const Json& j, DiagUpload& out);
Status FromJson(const Json& j, Me& out);
Status FromJson(const Json& j, PlanLimits& out);
Status FromJson(const Json& j, Plan& out);
Status FromJson(const Json& j, Subscription& out);
Status FromJson(const Json& j, Device& out);
Status FromJson(const Json& j, DeviceSlots& out);
Status FromJson(const Json& j, DeviceList& out);
Status FromJson(const Json& j, Location& out);
Status FromJson(const Json& j, TopUpPackage& out);
Status FromJson(const Json& j, TopUpYooKassa& out);
Status FromJson(const Json& j, AppleProduct& out);
Status FromJson(const Json& j, TopUpApple& out);
Status FromJson(const Json& j, Balance& out);
Status FromJson(const Json& j, TopUpCheckout& out);
Status FromJson(const Json& j, TopUpStatus& out);
Status FromJson(const Json& j, AppleTopUp& out);
Status FromJson(const Json& j, RoutePreference& out);
Status FromJson(const Json& j, NetworkHint& out);
Status FromJson(const Json& j, NetworkProfile& out);
Status FromJson(const Json& j, TelemetrySample& out);
Status FromJson(const Json& j, AttemptCircle& out);
Status FromJson(const Json& j, PushToken& out);
Status FromJson(const Json& j, AppMessageButton& out);
Status FromJson(const Json& j, AppMessage& out);
Status FromJson(const Json& j, AppMessages& out);
Status FromJson(const Json& j, AppMessageEvent& out);

RoutePreference RoutePreferenceFromJson(const Json& j);
TelemetrySample TelemetrySampleFromJson(const Json& j);

// Readers from JSON text that keep a numeric "e" of a diagnostic-upload record as the
// literal text it was written with ("1e3" stays "1e3"). The text must hold an object.
Result<DiagUpload> ParseDiagUpload(std::string_view text);
Result<Me> ParseMe(std::string_view text);

// ---- Diagnostic header encoders ----------------------------------------------------
// Each returns the empty string for invalid input; an empty header is not sent.

// "kind;host;protocol": kind "tls", "entry" or "direct"; protocol "vless-reality" and
// "vless" become "vless", "amneziawg" becomes "awg"; host trimmed, lower-cased, 1–64
// characters of a–z 0–9 . -.
std::string PathHeader(std::string_view kind, std::string_view host, std::string_view protocol);
// "path;outcome;ms": outcome "ok", "cut", "slow", "cancel", "refused", "timeout" or
// "preprobe"; ms clamped to 0–120000.
std::string TriedRecord(std::string_view kind, std::string_view host, std::string_view protocol,
                        std::string_view outcome, std::int64_t ms);
// The non-empty records, at most the last 8, oldest dropped while the comma-joined text
// exceeds 600 bytes.
std::string TriedHeader(const std::vector<std::string>& records);
// "ms;round;index;trigger": ms 0–600000, round and index 1–99, trigger "tap", "auto"
// or "retry".
std::string ConnectHeader(std::int64_t ms, int round, int index, std::string_view trigger);
// "reason;detail" with each part reduced to A–Z a–z 0–9 _ . - (others become "_"),
// cut to 48 bytes, "unknown" when empty; an empty detail is written "none".
std::string FailHeader(std::string_view reason, std::string_view detail);

}  // namespace ruvo::apiclient
