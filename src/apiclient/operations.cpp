// The operations of the service API: each fills a request description and calls Do.
#include <chrono>
#include <mutex>
#include <unordered_map>

#include <openssl/rand.h>

#include "apiclient/client.h"
#include "apiclient/idempotency.h"
#include "core/json_fields.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace ruvo::apiclient {
namespace {

// A decoder maker for one list member of the reply object.
template <class T>
auto listMember(const char* key) {
  return [key](std::vector<T>& out) -> Decoder {
    return [key, &out](std::string_view body) -> Status {
      auto j = ParseJson(body);
      if (!j) return Fail(j.error());
      if (!j->is_object()) return Fail(Error::New("ожидался объект JSON"));
      auto it = j->find(key);
      if (it == j->end() || it->is_null()) return Ok();
      if (!it->is_array()) return Fail(Errorf("поле {}: ожидался список", key));
      for (const Json& e : *it) {
        T v{};
        if (e.is_object())
          if (auto st = FromJson(e, v); !st) return st;
        out.push_back(std::move(v));
      }
      return Ok();
    };
  };
}

// The decoder of records that hold a flexible string, keeping number literals.
Decoder meDecoder(Me& out) {
  return [&out](std::string_view body) -> Status {
    auto me = ParseMe(body);
    if (!me) return Fail(me.error());
    out = std::move(*me);
    return Ok();
  };
}

// Sends `req` and reads a successful reply into a fresh T with the decoder that
// `decoderFor` makes for it (FromJson of the reply object by default).
template <class T, class MakeDecoder>
Result<T> fetch(Client& c, const Context& ctx, const Request& req, MakeDecoder decoderFor) {
  T out{};
  if (auto r = c.Do(ctx, req, decoderFor(out)); !r) return Fail(r.error());
  return out;
}

template <class T>
Result<T> fetch(Client& c, const Context& ctx, const Request& req) {
  return fetch<T>(c, ctx, req, [](T& out) { return Into(out); });
}

// The decoder of a reply that carries tokens: a token given must be one that can be
// sent as a bearer token, else the reply is not the API's and nothing of it is used.
// (Whether the tokens the caller needs are there at all is the caller's question.)
template <class T>
auto withTokens(T& out) -> Decoder {
  return [&out](std::string_view body) -> Status {
    if (auto st = Into(out)(body); !st) return st;
    for (const std::string* t : {&out.AccessToken, &out.RefreshToken})
      if (!t->empty() && !ValidToken(*t)) {
        out = T{};
        return Fail(Wrapf(ErrNotAPIContent, "{}: токен с недопустимыми символами", ErrNotAPIContent));
      }
    return Ok();
  };
}

Status status(const Result<std::string>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// The current minute in UTC as year-month-day, "T", hours:minutes.
std::string utcMinute(Time t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<minutes>(t - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count());
}

Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const std::string& s : v) a.push_back(s);
  return a;
}

Json device(const std::string& platform, const std::string& installationID) {
  Json d = Json::object();
  d["platform"] = platform;
  d["installationId"] = installationID;
  return d;
}

// ---- route idempotency ----

// Nonces of route requests waiting for a definite answer, process-wide: a repeat of
// the same request keeps its key for 90 s.
struct RouteNonces {
  std::mutex mu;
  struct Entry {
    std::string nonce;
    Time validUntil;
  };
  std::unordered_map<std::string, Entry> byKey;
};

RouteNonces& routeNonces() {
  static RouteNonces n;
  return n;
}

std::string routeNonceKey(const std::string& deviceID, const RoutePreference* p) {
  if (!p) return deviceID + "|auto";
  std::string excluded;
  for (const std::string& id : p->ExcludeNodeIDs) {
    if (!excluded.empty()) excluded += ',';
    excluded += id;
  }
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", deviceID, p->Mode, p->CountryCode, p->NodeID, p->Protocol,
                     p->AvoidNodeID, p->Retry, excluded);
}

// 16 random bytes as 32 lower-case hexadecimal characters; the time in base 36 when
// the random source fails.
std::string routeNonce() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return base36Now();
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string pendingRouteNonce(const std::string& key, Time now) {
  RouteNonces& n = routeNonces();
  std::lock_guard lk(n.mu);
  auto it = n.byKey.find(key);
  if (it != n.byKey.end() && now < it->second.validUntil) return it->second.nonce;
  std::string nonce = routeNonce();
  n.byKey[key] = RouteNonces::Entry{nonce, now + std::chrono::seconds(90)};
  return nonce;
}

void forgetRouteNonce(const std::string& key) {
  RouteNonces& n = routeNonces();
  std::lock_guard lk(n.mu);
  n.byKey.erase(key);
}

std::string routeIdempotency(const std::string& deviceID, const RoutePreference* p, const std::string& nonce) {
  if (!p) return NewIdempotencyKey({"route", deviceID, "auto", "", "", "", "", nonce});
  std::string mode = p->Mode;
  if (mode.empty()) mode = p->CountryCode.empty() ? "auto" : "country";
  std::string retry = p->Retry > 0 ? std::to_string(p->Retry) : "";
  return NewIdempotencyKey({"route", deviceID, mode, p->CountryCode, p->Protocol, p->AvoidNodeID, retry, nonce});
}

Json telemetryBody(const std::string& deviceID, const std::vector<TelemetrySample>& samples) {
  Json body = Json::object();
  body["deviceId"] = deviceID;
  Json list = Json::array();
  for (size_t i = 0; i < samples.size() && i < 100; ++i) list.push_back(ToJson(samples[i]));
  body["samples"] = std::move(list);
  return body;
}

void putHeader(std::map<std::string, std::string>& h, const char* name, const std::string& value) {
  if (!value.empty()) h[name] = value;
}

}  // namespace

namespace {

// Every byte but letters, digits and those of `keep` as %XX.
std::string percentEncode(std::string_view s, std::string_view keep) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || keep.find(c) != keep.npos)
      out += c;
    else
      out += fmt::format("%{:02X}", u);
  }
  return out;
}

// An id as one path segment below `prefix`. Ids come from the server: a "/" would add
// segments and a "." or ".." segment would be removed before sending (turning
// "DELETE /v1/devices/../me" into "DELETE /v1/me"). Every byte that could mean anything
// in a path, dots included, is encoded; an id that is nothing but dots (or nothing)
// names no single item even encoded, since a server may decode before it normalises.
Result<std::string> itemPath(std::string_view prefix, std::string_view id, std::string_view suffix = "") {
  if (id.empty() || id == "." || id == "..") return Fail(ErrBadPathID);
  return std::string(prefix) + PathEscape(id) + std::string(suffix);
}

}  // namespace

const Error ErrBadPathID = Error::New("идентификатор не годится для пути запроса");

std::string PathEscape(std::string_view s) { return percentEncode(s, "-_~"); }

std::string QueryEscape(std::string_view s) { return percentEncode(s, "-._~"); }

bool RefreshOperationMayBePending(const Error& err) {
  const APIError* a = AsAPIError(err);
  if (!a) return true;
  return a->Status == 408 || a->Status == 429 || a->Status >= 500;
}

// The body of RegisterDevice; Account and Nonce only feed the idempotency key.
constexpr auto JsonFields(For<RegisterDeviceInput>) {
  return std::tuple{Key("platform", &RegisterDeviceInput::Platform),
                    Key("installationId", &RegisterDeviceInput::InstallationID),
                    Key("publicKey", &RegisterDeviceInput::PublicKey),
                    Key("name", &RegisterDeviceInput::Name),
                    Key("appVersion", &RegisterDeviceInput::AppVersion),
                    Key("osVersion", &RegisterDeviceInput::OSVersion)};
}

std::string registerDeviceKey(const RegisterDeviceInput& in) {
  std::vector<std::string> parts{"register-device", in.Account, in.InstallationID, in.PublicKey};
  if (!in.Nonce.empty()) parts.push_back(in.Nonce);
  return NewIdempotencyKey(parts);
}

// ---- sign-in ----

Result<EmailChallenge> Client::AuthEmailStart(const Context& ctx, const std::string& email) {
  return fetch<EmailChallenge>(
      *this, ctx,
      Request{.method = "POST",
              .path = "/v1/auth/email/start",
              .body = Json{{"email", email}, {"purpose", "sign_in"}},
              .idempotency = NewIdempotencyKey({"email-start", email, utcMinute(o_.clock->Now())}),
              .retry = true});
}

Result<Session> Client::AuthEmailVerify(const Context& ctx, const std::string& challengeID, const std::string& email,
                                        const std::string& code, const std::string& platform,
                                        const std::string& installationID) {
  Json body = Json::object();
  body["challengeId"] = challengeID;
  body["email"] = email;
  body["code"] = code;
  body["device"] = device(platform, installationID);
  return fetch<Session>(
      *this, ctx, Request{.method = "POST", .path = "/v1/auth/email/verify", .body = std::move(body), .retry = true},
      withTokens<Session>);
}

Result<TelegramLogin> Client::AuthTelegramStart(const Context& ctx, const std::string& platform,
                                                const std::string& installationID) {
  Json body = Json::object();
  body["device"] = device(platform, installationID);
  return fetch<TelegramLogin>(*this, ctx,
                              Request{.method = "POST", .path = "/v1/auth/telegram/start", .body = std::move(body)});
}

Result<TelegramPoll> Client::AuthTelegramPoll(const Context& ctx, const std::string& loginID,
                                              const std::string& pollSecret) {
  return fetch<TelegramPoll>(*this, ctx,
                             Request{.method = "POST",
                                     .path = "/v1/auth/telegram/poll",
                                     .body = Json{{"loginId", loginID}, {"pollSecret", pollSecret}}},
                             withTokens<TelegramPoll>);
}

Result<TokenPair> Client::AuthRefresh(const Context& ctx, const std::string& refreshToken,
                                      const RefreshProof* proof) {
  Json body = Json::object();
  body["refreshToken"] = refreshToken;
  if (proof && !proof->InstallationSecret.empty()) {
    body["installationSecret"] = proof->InstallationSecret;
    if (!proof->OperationID.empty()) body["operationId"] = proof->OperationID;
  }
  return fetch<TokenPair>(*this, ctx, Request{.method = "POST", .path = "/v1/auth/refresh", .body = std::move(body)},
                          withTokens<TokenPair>);
}

Status Client::AuthLogout(const Context& ctx) {
  return status(Do(ctx, Request{.method = "POST", .path = "/v1/auth/logout", .auth = true}));
}

// ---- account ----

Result<Me> Client::GetMe(const Context& ctx) {
  return fetch<Me>(*this, ctx, Request{.method = "GET", .path = "/v1/me", .auth = true}, meDecoder);
}

Status Client::DeleteMe(const Context& ctx) {
  return status(Do(ctx, Request{.method = "DELETE", .path = "/v1/me", .auth = true}));
}

Result<DeviceList> Client::ListDevices(const Context& ctx) {
  return fetch<DeviceList>(*this, ctx, Request{.method = "GET", .path = "/v1/devices", .auth = true});
}

Result<Device> Client::RegisterDevice(const Context& ctx, const RegisterDeviceInput& in) {
  return fetch<Device>(*this, ctx,
                       Request{.method = "POST",
                               .path = "/v1/devices",
                               .body = WriteFields(in),
                               .auth = true,
                               .idempotency = registerDeviceKey(in)});
}

Status Client::RevokeDevice(const Context& ctx, const std::string& deviceID) {
  auto path = itemPath("/v1/devices/", deviceID);
  if (!path) return Fail(path.error());
  return status(Do(ctx, Request{.method = "DELETE", .path = *path, .auth = true}));
}

Result<std::vector<Plan>> Client::ListPlans(const Context& ctx, const std::string& storefront) {
  Request req{.method = "GET", .path = "/v1/plans"};
  if (!storefront.empty()) req.query["storefront"] = storefront;
  return fetch<std::vector<Plan>>(*this, ctx, req, listMember<Plan>("plans"));
}

Result<Subscription> Client::GetSubscription(const Context& ctx) {
  return fetch<Subscription>(*this, ctx, Request{.method = "GET", .path = "/v1/subscription", .auth = true});
}

// ---- balance and top-ups ----

Result<Balance> Client::GetBalance(const Context& ctx, const std::string& deviceID) {
  Request req{.method = "GET", .path = "/v1/balance", .auth = true};
  if (!deviceID.empty()) req.query["deviceId"] = deviceID;
  return fetch<Balance>(*this, ctx, req);
}

Result<std::string> Client::BalanceRaw(const Context& ctx, const std::string& deviceID) {
  Request req{.method = "GET", .path = "/v1/balance", .auth = true, .jsonReply = true};
  if (!deviceID.empty()) req.query["deviceId"] = deviceID;
  return Do(ctx, req);
}

Result<TopUpCheckout> Client::CreateYooKassaTopUp(const Context& ctx, const std::string& deviceID,
                                                  const std::string& packageCode) {
  return CreateYooKassaTopUpVia(ctx, deviceID, packageCode, "");
}

Result<TopUpCheckout> Client::CreateYooKassaTopUpVia(const Context& ctx, const std::string& deviceID,
                                                     const std::string& packageCode, const std::string& method) {
  Json body = Json::object();
  body["deviceId"] = deviceID;
  body["packageCode"] = packageCode;
  body["returnTo"] = "web";
  if (!method.empty()) body["method"] = method;
  return fetch<TopUpCheckout>(*this, ctx,
                              Request{.method = "POST",
                                      .path = "/v1/balance/topups/yookassa",
                                      .body = std::move(body),
                                      .auth = true,
                                      .idempotency = NewIdempotencyKey(
                                          {"topup-yookassa", deviceID, packageCode + method, RandomID("nonce_")})});
}

Result<TopUpCheckout> Client::CreateYooKassaTopUpAmount(const Context& ctx, const std::string& deviceID,
                                                        std::int64_t amountMinor) {
  Json body = Json::object();
  body["deviceId"] = deviceID;
  body["amountMinor"] = amountMinor;
  body["returnTo"] = "web";
  return fetch<TopUpCheckout>(
      *this, ctx,
      Request{.method = "POST",
              .path = "/v1/balance/topups/yookassa",
              .body = std::move(body),
              .auth = true,
              .idempotency =
                  NewIdempotencyKey({"topup-yookassa", deviceID, std::to_string(amountMinor), RandomID("nonce_")})});
}

Result<TopUpStatus> Client::GetTopUpStatus(const Context& ctx, const std::string& topUpID) {
  auto path = itemPath("/v1/balance/topups/", topUpID);
  if (!path) return Fail(path.error());
  return fetch<TopUpStatus>(*this, ctx, Request{.method = "GET", .path = *path, .auth = true});
}

Result<AppleTopUp> Client::SubmitAppleTopUp(const Context& ctx, const std::string& deviceID,
                                            const std::string& signedTransaction) {
  return fetch<AppleTopUp>(*this, ctx,
                           Request{.method = "POST",
                                   .path = "/v1/balance/topups/apple",
                                   .body = Json{{"deviceId", deviceID}, {"signedTransaction", signedTransaction}},
                                   .auth = true});
}

// ---- connection ----

Result<std::string> Client::GetRouteRaw(const Context& ctx, const std::string& deviceID, const RoutePreference* pref,
                                        const NetworkHint* hint) {
  Json body = Json::object();
  body["deviceId"] = deviceID;
  if (pref) {
    body["preference"] = ToJson(*pref);
    if (!pref->ExcludeNodeIDs.empty()) body["excludeNodeIds"] = strings(pref->ExcludeNodeIDs);
  }
  if (hint) body["networkHint"] = ToJson(*hint);
  if (auto transports = RouteTransports(); !transports.empty()) body["transports"] = strings(transports);

  const std::string nonceKey = routeNonceKey(deviceID, pref);
  const std::string nonce = pendingRouteNonce(nonceKey, o_.clock->Now());
  Request req{.method = "POST",
              .path = "/v1/vpn/route",
              .body = std::move(body),
              .auth = true,
              .idempotency = routeIdempotency(deviceID, pref, nonce),
              .jsonReply = true};
  if (pref && !pref->TriedHeader.empty()) req.header["X-Ruvo-Tried"] = pref->TriedHeader;
  auto r = Do(ctx, req);
  // A definite answer (success or an API error) ends the request: the next one is new.
  // Anything else may not have reached the server, so a repeat keeps the key.
  const APIError* a = r ? nullptr : AsAPIError(r.error());
  if (r || (a && !a->Code.empty())) forgetRouteNonce(nonceKey);
  return r;
}

Status Client::PostTelemetry(const Context& ctx, const std::string& deviceID,
                             const std::vector<TelemetrySample>& samples) {
  return PostTelemetryConnect(ctx, deviceID, samples, "", "", "");
}

Status Client::PostTelemetryPath(const Context& ctx, const std::string& deviceID,
                                 const std::vector<TelemetrySample>& samples, const std::string& path) {
  return PostTelemetryConnect(ctx, deviceID, samples, path, "", "");
}

Status Client::PostTelemetryUp(const Context& ctx, const std::string& deviceID,
                               const std::vector<TelemetrySample>& samples, const std::string& path,
                               const std::string& tried) {
  return PostTelemetryConnect(ctx, deviceID, samples, path, tried, "");
}

Status Client::PostTelemetryConnect(const Context& ctx, const std::string& deviceID,
                                    const std::vector<TelemetrySample>& samples, const std::string& path,
                                    const std::string& tried, const std::string& connect) {
  if (samples.empty()) return Ok();
  Request req{.method = "POST", .path = "/v1/vpn/telemetry", .body = telemetryBody(deviceID, samples), .auth = true};
  putHeader(req.header, "X-Ruvo-Path", path);
  putHeader(req.header, "X-Ruvo-Tried", tried);
  putHeader(req.header, "X-Ruvo-Connect", connect);
  return status(Do(ctx, req));
}

Status Client::PostDisconnect(const Context& ctx, const std::string& deviceID, const std::string& assignmentID,
                              const std::string& reason, const std::string& fail) {
  return PostDisconnectTried(ctx, deviceID, assignmentID, reason, fail, "");
}

Status Client::PostDisconnectTried(const Context& ctx, const std::string& deviceID, const std::string& assignmentID,
                                   const std::string& reason, const std::string& fail, const std::string& tried) {
  Request req{.method = "POST",
              .path = "/v1/vpn/disconnect",
              .body = Json{{"deviceId", deviceID}, {"assignmentId", assignmentID}, {"reason", reason}},
              .auth = true};
  putHeader(req.header, "X-Ruvo-Fail", fail);
  putHeader(req.header, "X-Ruvo-Tried", tried);
  return status(Do(ctx, req));
}

Status Client::PostAttempts(const Context& ctx, const std::string& deviceID,
                            const std::vector<AttemptCircle>& circles) {
  if (circles.empty()) return Ok();
  Json list = Json::array();
  for (const AttemptCircle& c : circles) list.push_back(ToJson(c));
  Json body = Json::object();
  body["deviceId"] = deviceID;
  body["circles"] = std::move(list);
  return status(Do(ctx, Request{.method = "POST", .path = "/v1/vpn/attempts", .body = std::move(body), .auth = true}));
}

Status Client::Health(const Context& ctx) { return status(Do(ctx, Request{.method = "GET", .path = "/health"})); }

Result<std::vector<Location>> Client::ListLocations(const Context& ctx) {
  return fetch<std::vector<Location>>(*this, ctx,
                                      Request{.method = "GET", .path = "/v1/locations", .auth = true, .retry = true},
                                      listMember<Location>("locations"));
}

Result<NetworkProfile> Client::GetNetworkProfile(const Context& ctx) {
  return fetch<NetworkProfile>(*this, ctx, Request{.method = "GET", .path = "/v1/vpn/network", .auth = true});
}

// ---- support ----

Status Client::SendSupport(const Context& ctx, const std::string& subject, const std::string& message,
                           const std::string& deviceID, const std::string& platform, const std::string& appVersion,
                           const std::string& key) {
  Json body = Json::object();
  body["subject"] = subject;
  body["message"] = message;
  body["platform"] = platform;
  body["appVersion"] = appVersion;
  if (!deviceID.empty()) body["deviceId"] = deviceID;
  return status(Do(ctx, Request{.method = "POST",
                                .path = "/v1/support/messages",
                                .body = std::move(body),
                                .auth = true,
                                .idempotency = key,
                                .retry = true}));
}

Status Client::SendSupportPlatform(const Context& ctx, const std::string& subject, const std::string& message,
                                   const std::string& deviceID, const std::string& platform,
                                   const std::string& legacyPlatform, const std::string& appVersion,
                                   const std::string& key) {
  Status st = SendSupport(ctx, subject, message, deviceID, platform, appVersion, key);
  if (st) return st;
  const APIError* a = AsAPIError(st.error());
  if (a && a->Status == 400 && a->Code == "VALIDATION_FAILED" && !legacyPlatform.empty() &&
      legacyPlatform != platform)
    return SendSupport(ctx, subject, message, deviceID, legacyPlatform, appVersion, key + "-legacy");
  return st;
}

// ---- configuration and split tunnelling ----

Result<std::string> Client::AppConfigRaw(const Context& ctx, const std::string& platform) {
  return Do(ctx,
            Request{.method = "GET", .path = "/v1/app/config", .query = {{"platform", platform}}, .jsonReply = true});
}

Result<std::string> Client::SplitTunnelCatalogRaw(const Context& ctx) {
  return Do(ctx, Request{.method = "GET", .path = "/v1/split-tunnel/catalog", .auth = true, .jsonReply = true});
}

Result<std::string> Client::SplitTunnelSelectionRaw(const Context& ctx) {
  return Do(ctx, Request{.method = "GET", .path = "/v1/account/split-tunnel", .auth = true, .jsonReply = true});
}

Result<std::string> Client::SaveSplitTunnelRaw(const Context& ctx, const std::vector<std::string>& removedRecommended,
                                               const std::vector<Json>& added) {
  Json body = Json::object();
  body["removedRecommended"] = strings(removedRecommended);
  Json list = Json::array();
  for (const Json& e : added) list.push_back(e);
  body["added"] = std::move(list);
  return Do(ctx, Request{.method = "PUT",
                         .path = "/v1/account/split-tunnel",
                         .body = std::move(body),
                         .auth = true,
                         .idempotency = RandomID("split_"),
                         .jsonReply = true});
}

// ---- messages and push tokens ----

namespace {

// The messages answer is read strictly: what the poller hands to the window and to
// notifications must have the shape the service defines, so a member of the wrong type
// fails the whole answer instead of turning into an empty value.
Status checkMessagesShape(const Json& j) {
  auto bad = [](const std::string& where, std::string_view want) {
    return Fail(Errorf("сообщения: поле {}: ожидалось {}", where, want));
  };
  auto present = [](const Json& o, const char* k) -> const Json* {
    auto it = o.find(k);
    return it == o.end() || it->is_null() ? nullptr : &*it;
  };
  if (!j.is_object()) return bad("ответ", "объект");
  if (const Json* p = present(j, "pollAfterSec"); p && !p->is_number_integer()) return bad("pollAfterSec", "целое");
  const Json* items = present(j, "items");
  if (!items) return Ok();
  if (!items->is_array()) return bad("items", "список");
  for (size_t i = 0; i < items->size(); ++i) {
    const Json& m = (*items)[i];
    const std::string at = fmt::format("items[{}]", i);
    if (!m.is_object()) return bad(at, "объект");
    for (const char* k : {"id", "title", "body", "display", "expiresAt"})
      if (const Json* v = present(m, k); v && !v->is_string()) return bad(at + "." + k, "строка");
    for (const char* k : {"maxShows", "shown", "minIntervalSec"})
      if (const Json* v = present(m, k); v && !v->is_number_integer()) return bad(at + "." + k, "целое");
    const Json* buttons = present(m, "buttons");
    if (!buttons) continue;
    if (!buttons->is_array()) return bad(at + ".buttons", "список");
    for (size_t b = 0; b < buttons->size(); ++b) {
      const Json& btn = (*buttons)[b];
      const std::string bat = fmt::format("{}.buttons[{}]", at, b);
      if (!btn.is_object()) return bad(bat, "объект");
      for (const char* k : {"kind", "label", "url"})
        if (const Json* v = present(btn, k); v && !v->is_string()) return bad(bat + "." + k, "строка");
    }
  }
  return Ok();
}

}  // namespace

Result<AppMessages> Client::GetAppMessages(const Context& ctx, const std::string& deviceID) {
  return fetch<AppMessages>(
      *this, ctx,
      Request{.method = "GET", .path = "/v1/app/messages", .auth = true, .query = {{"deviceId", deviceID}}},
      [](AppMessages& out) -> Decoder {
        return [&out](std::string_view body) -> Status {
          auto j = ParseJson(body);
          if (!j) return Fail(j.error());
          if (Status st = checkMessagesShape(*j); !st) return st;
          return FromJson(*j, out);
        };
      });
}

Status Client::PostAppMessageEvent(const Context& ctx, const std::string& messageID, const AppMessageEvent& ev) {
  auto path = itemPath("/v1/app/messages/", messageID, "/events");
  if (!path) return Fail(path.error());
  return status(Do(ctx, Request{.method = "POST", .path = *path, .body = ToJson(ev), .auth = true}));
}

Status Client::PutPushToken(const Context& ctx, const std::string& deviceID, const PushToken& token) {
  auto path = itemPath("/v1/devices/", deviceID, "/push-token");
  if (!path) return Fail(path.error());
  return status(Do(ctx, Request{.method = "PUT", .path = *path, .body = ToJson(token), .auth = true}));
}

Status Client::DeletePushToken(const Context& ctx, const std::string& deviceID, const std::string& provider) {
  auto path = itemPath("/v1/devices/", deviceID, "/push-token");
  if (!path) return Fail(path.error());
  return status(Do(ctx, Request{.method = "DELETE", .path = *path, .auth = true, .query = {{"provider", provider}}}));
}

// ---- diagnostic uploads ----

Status Client::PostDiagLog(const Context& ctx, const DiagUpload& up, const std::string& name,
                           const std::string& gzipBytes) {
  return status(Do(ctx, Request{.method = "POST",
                                .path = "/diag/log",
                                .query = {{"u", up.U}, {"sid", up.SID}, {"e", up.E}, {"s", up.S},
                                          {"d", ToLowerASCII(name)}},
                                .header = {{"Content-Encoding", "gzip"}},
                                .rawBody = gzipBytes,
                                .acceptForeign = true}));
}

Status Client::PostDiagAuto(const Context& ctx, const DiagUpload& up, const std::string& name,
                            const std::string& gzipBytes, const DiagParams& p) {
  Request req{.method = "POST",
              .path = "/diag/log",
              .query = {{"u", up.U},
                        {"sid", up.SID},
                        {"e", up.E},
                        {"s", up.S},
                        {"d", ToLowerASCII(name)},
                        {"k", p.Kind},
                        {"wf", std::to_string(UnixSeconds(p.From))},
                        {"wt", std::to_string(UnixSeconds(p.To))}},
              .header = {{"Content-Encoding", "gzip"}, {"X-Ruvo-Upload-Id", p.UploadID}},
              .rawBody = gzipBytes,
              .acceptForeign = true};
  if (!p.Fail.empty()) req.query["f"] = p.Fail;
  return status(Do(ctx, req));
}

}  // namespace ruvo::apiclient
