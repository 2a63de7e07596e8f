// The one HTTPS client through which the application talks to the service's JSON API.
//
//   Client api("https://api.example", {WithTokens(&manager), WithUserAgent(AppUserAgent()),
//                                      WithDistribution("site"), WithConsent(consentFn)});
//   Me me;
//   auto body = api.Do(ctx, Request{.method = "GET", .path = "/v1/me", .auth = true}, Into(me));
//
// Every operation fills a Request and calls Do, which adds the per-attempt time limit,
// the headers, bearer-token handling with one refresh-and-repeat after an
// authentication failure, the soft retries, the recognition of replies that do not
// come from the API ("foreign" replies, typically from a blocking middlebox), the notes
// to the API doors, the server clock estimate and the decoding of API error replies.
//
// Transport failures are wrapped so that their kind stays testable by identity: a
// time-out inside the transport wraps ErrNetTimeout, a connection that could not be
// made wraps ErrDialFailed (a connection time-out wraps both), and a request given up
// by its caller wraps the caller's context error.
//
// Replies are not trusted: a reply that cannot be the API's (an error status without an
// API error body, any redirect, a page that is not JSON where JSON is expected) is a
// ForeignReplyError and the door rotation hears of it; JSON nested deeper than
// kJsonMaxDepth is refused; a Retry-After hint is held to kMaxRetryAfter. Error texts
// never repeat what the request carried in secret (its bearer token and the secret
// members of its body, such as refresh tokens, installation secrets, e-mail addresses
// and sign-in codes), and the text taken from an error reply also goes through the
// redactor (by default the process log redaction plus six-digit codes).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/door_port.h"
#include "apiclient/errors.h"
#include "apiclient/records.h"
#include "apiclient/servertime.h"
#include "apiclient/transport.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "core/log.h"

namespace ruvo::apiclient {

// "соединение не установлено": no connection could be made to the server (refused,
// unreachable, unresolvable, or not made in time).
extern const Error ErrDialFailed;

// The reply did not come from the API: an error status without an API error body.
struct ForeignReplyError {
  int Status = 0;
};
// "сервер недоступен в этой сети: HTTP %d не от API", carrying the record.
Error MakeForeignReplyError(int status);
const ForeignReplyError* AsForeignReply(const Error& err);

// Whether the request failed in the transport, before a whole reply arrived: no
// connection, a time-out of the transport, a connection reset, or an end of stream
// (nothing or only part of a reply). A request its caller gave up on (cancelled or past
// its deadline) is not one: match ErrCanceled and ErrDeadlineExceeded for those.
bool IsTransportFailure(const Error& err);

// "ответ не похож на ответ API": a decoder that finds in a reply what the API never
// sends (a token that cannot be a bearer token, say) returns an error wrapping this, and
// the reply counts as foreign: a ForeignReplyError that the door rotation hears of.
extern const Error ErrNotAPIContent;

// Whether `token` can be sent as a bearer token: not empty, and only the characters of
// RFC 6750's b64token (letters, digits, "-", ".", "_", "~", "+", "/", then "=" only at
// the end). Anything else (CR or LF above all) could change the request it goes into.
bool ValidToken(std::string_view token);

// Source of bearer tokens (the sign-in manager).
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<std::string> AccessToken(const Context& ctx) = 0;
  virtual Status Refresh(const Context& ctx) = 0;
};
// Optional: renew knowing which token the server rejected.
class RejectedRefresher {
 public:
  virtual ~RejectedRefresher() = default;
  virtual Status RefreshRejected(const Context& ctx, const std::string& rejectedToken) = 0;
};
// Optional: drop the session the server no longer accepts.
class SessionRejecter {
 public:
  virtual ~SessionRejecter() = default;
  virtual void RejectSession(const std::string& reason) = 0;
};
// Optional: the secrets the source holds (tokens, the installation secret). A server
// knows what it issued and may echo it into any error reply, whatever the request
// carried: these are kept out of every error text as well.
class SecretHolder {
 public:
  virtual ~SecretHolder() = default;
  virtual std::vector<std::string> HeldSecrets() const = 0;
};

// One request, filled by an operation and passed by value to Do.
struct Request {
  std::string method;
  std::string path;                 // below the base, beginning with "/"
  std::optional<Json> body;         // sent as JSON when present
  bool auth = false;                // bearer token and authentication-failure handling
  std::string idempotency;          // Idempotency-Key, when not empty
  std::map<std::string, std::string> query;
  bool retry = false;               // soft retries allowed
  std::map<std::string, std::string> header;  // extra request headers
  std::optional<std::string> rawBody;  // sent as it is instead of `body`
  bool acceptForeign = false;       // error replies without an API error body are not foreign
  bool jsonReply = false;           // a successful reply must be JSON (implied by a decoder)
};

// Decodes a successful reply body (called only for a non-empty body).
using Decoder = std::function<Status(std::string_view body)>;

// A decoder that reads the body as a JSON object into `out` with FromJson.
template <class T>
Decoder Into(T& out) {
  return [&out](std::string_view body) -> Status {
    auto j = ParseJson(body);
    if (!j) return Fail(j.error());
    if (!j->is_object()) return Fail(Error::New("ожидался объект JSON"));
    return FromJson(*j, out);
  };
}

// The user agent of this build: "RuvoVPN-Desktop/<version> (<platform>; build <number>)".
std::string AppUserAgent();

// Construction options, applied in order.
struct Options {
  TokenSource* tokens = nullptr;  // not owned; must outlive the client
  std::string userAgent = "RuvoVPN-Desktop/0.1";
  std::string distribution;
  std::function<std::string()> consent;
  std::function<std::string()> link;
  Logger log = DefaultLogger();
  std::shared_ptr<Doors> doors;   // default: SingleDoor over the base address
  std::string caFile;             // trust these certificates instead of the system's
  Clock* clock = &SystemClockRef();  // instants of the clock estimate, silence and resets
  std::function<Status(const Context&, Duration)> sleep;  // pause between soft retries
  std::function<double()> rnd;    // jitter in [0, 1)
  // Scrubber for text taken from error replies; by default RedactSecrets.
  std::function<std::string(std::string_view)> redact;
  Duration routeTimeout = std::chrono::seconds(35);
  Duration requestTimeout = std::chrono::seconds(20);
  Duration connectTimeout = std::chrono::seconds(5);  // TCP connection of a new socket
  Duration tlsTimeout = std::chrono::seconds(10);     // TLS handshake after it
  SocketPrep socketPrep;          // applied to every socket before it connects
};
using Option = std::function<void(Options&)>;

Option WithTokens(TokenSource* t);
Option WithUserAgent(std::string ua);
Option WithDistribution(std::string d);
Option WithLogger(std::optional<Logger> l);
Option WithConsent(std::function<std::string()> f);
Option WithLink(std::function<std::string()> f);
Option WithDoors(std::shared_ptr<Doors> d);
Option WithCAFile(std::string path);
Option WithClock(Clock& c);
Option WithSleep(std::function<Status(const Context&, Duration)> f);
Option WithRandom(std::function<double()> f);
Option WithRedactor(std::function<std::string(std::string_view)> f);
// Per-attempt limits: the route request's and every other request's.
Option WithRequestTimeouts(Duration route, Duration other);
// Limits of a new connection's TCP handshake and of its TLS handshake (5 s and 10 s).
Option WithConnectLimits(Duration tcp, Duration tls);
// Every socket of the client goes through `prep` before it connects.
Option WithSocketPrep(SocketPrep prep);
// Every socket of the client carries SO_MARK `mark` (MarkSockets, core/socket_mark.h), so
// that a firewall guard that passes only the program's marked traffic lets the API
// through. Setting a mark needs CAP_NET_ADMIN; without it every request fails with
// "метка сокета: …".
Option WithSocketMark(std::uint32_t mark);

// The default redactor of error texts: the process log redaction (bearer tokens, e-mail
// addresses, UUIDs, long tokens) and standalone runs of exactly six digits (sign-in codes).
std::string RedactSecrets(std::string_view text);

// The largest Retry-After hint kept; larger ones are held to it, so that adding the
// hint to an instant cannot overflow.
inline constexpr Duration kMaxRetryAfter = std::chrono::hours(24 * 365 * 100);

// Waits `d` or until the context ends (then returns its error).
Status sleepCtx(const Context& ctx, Duration d);

class Client {
 public:
  explicit Client(std::string baseURL, std::vector<Option> opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request (with the retries described above) and returns the raw reply
  // body; on success the body has been decoded with `out` when one is given and the
  // body is not empty.
  Result<std::string> Do(const Context& ctx, const Request& req, const Decoder& out = nullptr);

  // Drops pooled connections; Reset also cancels every request in flight.
  void Reset(std::string_view reason);
  void RefreshPath(std::string_view reason);

  // The instant since which requests time out; the zero instant when the API answers.
  Time APISilentSince() const;
  std::pair<Duration, bool> ClockOffset() const;
  Time ServerNow() const;
  const std::string& BaseURL() const { return baseURL_; }
  // What another HTTP client that goes the API's way needs: the door set, the trusted
  // certificates (empty: the system's) and the socket preparation (may be empty).
  const std::shared_ptr<Doors>& DoorSet() const { return o_.doors; }
  const std::string& CAFile() const { return o_.caFile; }
  const SocketPrep& SocketPreparation() const { return o_.socketPrep; }
  const std::string& UserAgent() const { return o_.userAgent; }
  void SetRouteTransports(std::vector<std::string> transports);
  std::vector<std::string> RouteTransports() const;
  // HTTP path generation: how many resets there have been.
  std::uint64_t Generation() const { return gen_.load(); }

  // ---- Operations of the service API -----------------------------------------------
  // Each fills a Request and calls Do; errors are Do's, unchanged. Operations whose
  // name ends in Raw return the reply body as it is.

  // Sign-in.
  Result<EmailChallenge> AuthEmailStart(const Context& ctx, const std::string& email);
  Result<Session> AuthEmailVerify(const Context& ctx, const std::string& challengeID, const std::string& email,
                                  const std::string& code, const std::string& platform,
                                  const std::string& installationID);
  Result<TelegramLogin> AuthTelegramStart(const Context& ctx, const std::string& platform,
                                          const std::string& installationID);
  Result<TelegramPoll> AuthTelegramPoll(const Context& ctx, const std::string& loginID, const std::string& pollSecret);
  Result<TokenPair> AuthRefresh(const Context& ctx, const std::string& refreshToken, const RefreshProof* proof);
  Status AuthLogout(const Context& ctx);

  // Account.
  Result<Me> GetMe(const Context& ctx);
  Status DeleteMe(const Context& ctx);
  Result<DeviceList> ListDevices(const Context& ctx);
  Result<Device> RegisterDevice(const Context& ctx, const RegisterDeviceInput& in);
  Status RevokeDevice(const Context& ctx, const std::string& deviceID);
  Result<std::vector<Plan>> ListPlans(const Context& ctx, const std::string& storefront);
  Result<Subscription> GetSubscription(const Context& ctx);

  // Balance and top-ups.
  Result<Balance> GetBalance(const Context& ctx, const std::string& deviceID);
  Result<std::string> BalanceRaw(const Context& ctx, const std::string& deviceID);
  Result<TopUpCheckout> CreateYooKassaTopUp(const Context& ctx, const std::string& deviceID,
                                            const std::string& packageCode);
  Result<TopUpCheckout> CreateYooKassaTopUpVia(const Context& ctx, const std::string& deviceID,
                                               const std::string& packageCode, const std::string& method);
  Result<TopUpCheckout> CreateYooKassaTopUpAmount(const Context& ctx, const std::string& deviceID,
                                                  std::int64_t amountMinor);
  Result<TopUpStatus> GetTopUpStatus(const Context& ctx, const std::string& topUpID);
  Result<AppleTopUp> SubmitAppleTopUp(const Context& ctx, const std::string& deviceID,
                                      const std::string& signedTransaction);

  // Connection. The route request keeps one idempotency key while it is repeated
  // without a definite answer (at most 90 s), and takes a fresh one after.
  Result<std::string> GetRouteRaw(const Context& ctx, const std::string& deviceID, const RoutePreference* pref,
                                  const NetworkHint* hint);
  Status PostTelemetry(const Context& ctx, const std::string& deviceID, const std::vector<TelemetrySample>& samples);
  Status PostTelemetryPath(const Context& ctx, const std::string& deviceID,
                           const std::vector<TelemetrySample>& samples, const std::string& path);
  Status PostTelemetryUp(const Context& ctx, const std::string& deviceID, const std::vector<TelemetrySample>& samples,
                         const std::string& path, const std::string& tried);
  Status PostTelemetryConnect(const Context& ctx, const std::string& deviceID,
                              const std::vector<TelemetrySample>& samples, const std::string& path,
                              const std::string& tried, const std::string& connect);
  Status PostDisconnect(const Context& ctx, const std::string& deviceID, const std::string& assignmentID,
                        const std::string& reason, const std::string& fail);
  Status PostDisconnectTried(const Context& ctx, const std::string& deviceID, const std::string& assignmentID,
                             const std::string& reason, const std::string& fail, const std::string& tried);
  Status PostAttempts(const Context& ctx, const std::string& deviceID, const std::vector<AttemptCircle>& circles);
  Status Health(const Context& ctx);
  Result<std::vector<Location>> ListLocations(const Context& ctx);
  Result<NetworkProfile> GetNetworkProfile(const Context& ctx);

  // Support.
  Status SendSupport(const Context& ctx, const std::string& subject, const std::string& message,
                     const std::string& deviceID, const std::string& platform, const std::string& appVersion,
                     const std::string& key);
  // As SendSupport; a 400 VALIDATION_FAILED is answered once more with the legacy
  // platform name (when it is set and differs) and the key followed by "-legacy".
  Status SendSupportPlatform(const Context& ctx, const std::string& subject, const std::string& message,
                             const std::string& deviceID, const std::string& platform,
                             const std::string& legacyPlatform, const std::string& appVersion,
                             const std::string& key);

  // Configuration and split tunnelling.
  Result<std::string> AppConfigRaw(const Context& ctx, const std::string& platform);
  Result<std::string> SplitTunnelCatalogRaw(const Context& ctx);
  Result<std::string> SplitTunnelSelectionRaw(const Context& ctx);
  Result<std::string> SaveSplitTunnelRaw(const Context& ctx, const std::vector<std::string>& removedRecommended,
                                         const std::vector<Json>& added);

  // Messages and push tokens.
  Result<AppMessages> GetAppMessages(const Context& ctx, const std::string& deviceID);
  Status PostAppMessageEvent(const Context& ctx, const std::string& messageID, const AppMessageEvent& ev);
  Status PutPushToken(const Context& ctx, const std::string& deviceID, const PushToken& token);
  Status DeletePushToken(const Context& ctx, const std::string& deviceID, const std::string& provider);

  // Diagnostic uploads (gzip-compressed bodies).
  Status PostDiagLog(const Context& ctx, const DiagUpload& up, const std::string& name, const std::string& gzipBytes);
  Status PostDiagAuto(const Context& ctx, const DiagUpload& up, const std::string& name,
                      const std::string& gzipBytes, const DiagParams& p);

 private:
  Result<std::string> doOnce(const Context& ctx, const Request& req, const Decoder& out);
  Result<std::string> attempt(const Context& ctx, const Request& req, const Decoder& out, std::string* usedToken);
  Status refreshOnce(const Context& ctx);
  Duration requestTimeoutFor(const Request& req) const;
  Duration softRetryDelay(int i);

  bool ourHost(std::string_view host);
  std::string usedDoor(const std::string& door, const std::string& remote);
  void noteSilence(const Error& err);
  void noteDoorSilence(const Context& ctx, std::string_view host, const std::string& door, const Error& err,
                       bool reused);
  void noteForeignReply(const std::string& door);
  void afterDoorSwitch(std::string_view reason);
  bool allowPathReset(Time now);
  void reset(std::string_view reason, bool cancel);

  std::uint64_t trackFlight(CancelFunc cancel);
  void untrackFlight(std::uint64_t id);
  int cancelFlights();

  std::string baseURL_;
  std::string defaultBase_;
  std::string defaultHost_;
  Options o_;
  Transport http_;

  std::mutex refreshMu_;
  std::optional<Time> lastRefresh_;
  ServerClock clock_;
  std::atomic<std::uint64_t> gen_{0};
  std::mutex flightMu_;
  std::map<std::uint64_t, CancelFunc> flights_;
  std::uint64_t flightID_ = 0;
  std::atomic<std::int64_t> silentSince_{0};
  std::atomic<std::int64_t> lastPathReset_{0};
  mutable std::mutex transportsMu_;
  std::shared_ptr<const std::vector<std::string>> routeTransports_;
};

// Whether a failed token refresh may still have been performed by the server: true
// for anything that is not an API error, and for the statuses 408, 429 and 500 up.
bool RefreshOperationMayBePending(const Error& err);

// The idempotency key of a device registration: "register-device", the account, the
// installation id, the public key and, when not empty, the nonce.
std::string registerDeviceKey(const RegisterDeviceInput& in);

// "идентификатор не годится для пути запроса": an id that is empty, "." or "..", which
// no encoding makes one path segment of its own; the request is not sent.
extern const Error ErrBadPathID;

// A path segment in percent-encoded form: letters, digits, "-", "_" and "~" kept, every
// other byte (dots too, so that no segment reads as "." or "..") as %XX.
std::string PathEscape(std::string_view s);
// A query key or value in percent-encoded form: letters, digits, "-", ".", "_" and "~"
// kept, every other byte as %XX.
std::string QueryEscape(std::string_view s);

// The API error record of a reply with status above 399. `redact` scrubs the message
// (before it is cut to 300 bytes). A retry hint is held to kMaxRetryAfter.
APIError parseAPIError(int status, std::string_view body, std::string_view retryAfterHeader,
                       const std::function<std::string(std::string_view)>& redact);
// True for an error status whose body is not an API error object (429 excepted).
bool isForeignReply(int status, std::string_view body);

}  // namespace ruvo::apiclient
