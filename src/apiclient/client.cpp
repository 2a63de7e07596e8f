#include "apiclient/client.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <random>

#include "apiclient/idempotency.h"
#include "apiclient/progress.h"
#include "core/build_info.h"
#include "core/socket_mark.h"
#include "core/text.h"
#include "deploy/deploy.h"
#include "logging/redact.h"

namespace ruvo::apiclient {

const Error ErrDialFailed = Error::New("соединение не установлено");
const Error ErrNotAPIContent = Error::New("ответ не похож на ответ API");

bool ValidToken(std::string_view token) {
  size_t end = token.size();
  while (end > 0 && token[end - 1] == '=') --end;
  if (end == 0) return false;
  for (char c : token.substr(0, end)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

namespace {

constexpr std::string_view kRoutePath = "/v1/vpn/route";
constexpr std::string_view kRedacted = "[redacted]";

// What the transport knew about a failure, kept inside the error for the door notes.
struct TransportFailure {
  bool broke = false;  // the connection was broken (reset, refused, TLS failure, cut short)
};

std::int64_t unixNanos(Time t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

bool isRouteRequest(const Request& req) { return req.method == "POST" && req.path == kRoutePath; }

// Whether the failure is a broken connection rather than a silent one. An end of file
// on a connection taken from the pool only means the server closed it while idle.
bool brokeConnection(const HttpExchange& x) {
  if (x.osErrno == ECONNREFUSED || x.osErrno == ECONNRESET || x.osErrno == EPIPE) return true;
  switch (x.code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
      return true;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return !x.reused;
    default:
      return false;
  }
}

// The caller gave up: its context is done, or its deadline has passed (curl's own
// timer may reach that deadline a moment before the context's timer does).
bool callerGaveUp(const Context& caller) {
  if (caller.IsDone()) return true;
  auto d = caller.Deadline();
  return d && SystemClockRef().Now() >= *d;
}

// The error of a failed exchange, by what the caller and the transport saw. When the
// attempt's limit was the caller's deadline, the transport's time-out is the caller's
// giving up, even when its timer fired a moment before that deadline by our clock.
Error exchangeError(const HttpExchange& x, const Context& caller, const Context& attemptCtx, bool callerBound) {
  if (caller.IsDone()) return caller.Err().value_or(ErrCanceled);
  if (callerGaveUp(caller) || (callerBound && x.code == CURLE_OPERATION_TIMEDOUT)) return ErrDeadlineExceeded;
  TransportFailure tf{.broke = brokeConnection(x)};
  const bool timedOut = x.code == CURLE_OPERATION_TIMEDOUT;
  if (x.aborted) return attemptCtx.Err().value_or(ErrCanceled);  // cancelled by a reset
  std::string detail = x.detail.empty() ? std::string("превышено время попытки") : x.detail;
  if (timedOut) {
    std::string text = fmt::format("{}: {}", ErrNetTimeout.Message(), detail);
    if (!x.connected) return WrapValue(Join({ErrNetTimeout, ErrDialFailed}), std::move(text), tf);
    return WrapValue(ErrNetTimeout, std::move(text), tf);
  }
  if (x.dialError)
    return WrapValue(Join({ErrDialFailed, *x.dialError}),
                     fmt::format("{}: {}", ErrDialFailed.Message(), x.dialError->Message()), tf);
  if (x.code == CURLE_COULDNT_CONNECT || x.code == CURLE_COULDNT_RESOLVE_HOST)
    return WrapValue(ErrDialFailed, fmt::format("{}: {}", ErrDialFailed.Message(), detail), tf);
  return Error::WithValue(detail, tf);
}

bool doorBroke(const Error& err) {
  const TransportFailure* tf = As<TransportFailure>(err);
  return tf && tf->broke;
}

// Headers in the order given; a later one with the same name replaces an earlier one.
class HeaderList {
 public:
  void Set(const std::string& name, std::string value) {
    for (auto& [n, v] : list_)
      if (ToLowerASCII(n) == ToLowerASCII(name)) {
        v = std::move(value);
        return;
      }
    list_.emplace_back(name, std::move(value));
  }
  std::vector<std::pair<std::string, std::string>> Take() { return std::move(list_); }

 private:
  std::vector<std::pair<std::string, std::string>> list_;
};

const char* statusToCode(int status) {
  switch (status) {
    case 401: return "UNAUTHORIZED";
    case 402: return "ENTITLEMENT_INACTIVE";
    case 403: return "FORBIDDEN";
    case 404: return "NOT_FOUND";
    case 409: return "CONFLICT";
    case 429: return "RATE_LIMITED";
    case 503: return "SERVICE_UNAVAILABLE";
    default: return status < 500 ? "VALIDATION_FAILED" : "INTERNAL_ERROR";
  }
}

// Whether a body member's name marks its value as secret: tokens, secrets, passwords,
// codes, e-mail addresses, challenges and signed transactions.
bool secretMember(std::string_view key) {
  std::string k;
  for (char c : key)
    if (c != '-' && c != '_' && c != '.') k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view frag : {"token", "secret", "password", "code", "email", "challenge", "transaction"})
    if (k.find(frag) != std::string::npos) return true;
  return false;
}

// The secret values a request carries: the bearer token and the string members of its
// body with secret names, at any depth (walked without recursion).
std::vector<std::string> requestSecrets(const Request& req, const std::string& token) {
  std::vector<std::string> out;
  if (!token.empty()) out.push_back(token);
  for (const auto& [k, v] : req.query)
    if (secretMember(k) && !v.empty()) out.push_back(v);
  if (!req.body) return out;
  std::vector<const Json*> todo{&*req.body};
  while (!todo.empty()) {
    const Json* j = todo.back();
    todo.pop_back();
    if (j->is_array()) {
      for (const Json& e : *j) todo.push_back(&e);
    } else if (j->is_object()) {
      for (auto it = j->begin(); it != j->end(); ++it) {
        if (it->is_string() && secretMember(it.key())) {
          const std::string& v = it->get_ref<const std::string&>();
          if (v.size() >= 4) out.push_back(v);
        } else if (it->is_structured()) {
          todo.push_back(&*it);
        }
      }
    }
  }
  return out;
}

// The secrets a text from the server must not repeat: those of the request and those
// the token source holds.
std::vector<std::string> knownSecrets(const Request& req, const std::string& token, const TokenSource* tokens) {
  std::vector<std::string> out = requestSecrets(req, token);
  if (const auto* holder = dynamic_cast<const SecretHolder*>(tokens))
    for (std::string& s : holder->HeldSecrets())
      if (s.size() >= 4) out.push_back(std::move(s));
  return out;
}

// Every occurrence of each secret replaced by "[redacted]", ignoring ASCII case (an
// e-mail address may come back with another case).
std::string scrubSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    const std::string needle = ToLowerASCII(secret);
    std::string lower = ToLowerASCII(out);
    size_t pos = 0;
    while ((pos = lower.find(needle, pos)) != std::string::npos) {
      out.replace(pos, needle.size(), kRedacted);
      lower.replace(pos, needle.size(), kRedacted);
      pos += kRedacted.size();
    }
  }
  return out;
}

bool asciiAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A retry hint in whole seconds as a duration, held to kMaxRetryAfter.
Duration retryHint(std::int64_t seconds) {
  constexpr std::int64_t maxSeconds = std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryAfter).count();
  return seconds >= maxSeconds ? kMaxRetryAfter : Duration(std::chrono::seconds(seconds));
}

bool oneLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

bool isRedirect(int status) { return status >= 300 && status < 400; }

// Whether a successful reply can be the API's JSON: empty (nothing to decode), or JSON,
// including JSON that is merely too deep (the decoder refuses that one as malformed).
bool looksLikeJSON(std::string_view body) {
  if (TrimSpace(body).empty()) return true;
  auto j = ParseJson(body);
  return j || Is(j.error(), ErrJsonTooDeep);
}

double defaultRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

Error MakeForeignReplyError(int status) {
  return Error::WithValue(fmt::format("сервер недоступен в этой сети: HTTP {} не от API", status),
                          ForeignReplyError{.Status = status});
}

const ForeignReplyError* AsForeignReply(const Error& err) { return As<ForeignReplyError>(err); }

bool IsTransportFailure(const Error& err) { return As<TransportFailure>(err) != nullptr; }

std::string AppUserAgent() {
  return fmt::format("RuvoVPN-Desktop/{} ({}; build {})", build::kAppVersion, build::kPlatform, build::kBuildNumber);
}

Option WithTokens(TokenSource* t) {
  return [t](Options& o) { o.tokens = t; };
}
Option WithUserAgent(std::string ua) {
  return [ua = std::move(ua)](Options& o) { o.userAgent = ua; };
}
Option WithDistribution(std::string d) {
  return [d = std::move(d)](Options& o) { o.distribution = d; };
}
Option WithLogger(std::optional<Logger> l) {
  return [l = std::move(l)](Options& o) {
    if (l) o.log = *l;
  };
}
Option WithConsent(std::function<std::string()> f) {
  return [f = std::move(f)](Options& o) { o.consent = f; };
}
Option WithLink(std::function<std::string()> f) {
  return [f = std::move(f)](Options& o) { o.link = f; };
}
Option WithDoors(std::shared_ptr<Doors> d) {
  return [d = std::move(d)](Options& o) { o.doors = d; };
}
Option WithCAFile(std::string path) {
  return [path = std::move(path)](Options& o) { o.caFile = path; };
}
Option WithClock(Clock& c) {
  return [&c](Options& o) { o.clock = &c; };
}
Option WithSleep(std::function<Status(const Context&, Duration)> f) {
  return [f = std::move(f)](Options& o) { o.sleep = f; };
}
Option WithRandom(std::function<double()> f) {
  return [f = std::move(f)](Options& o) { o.rnd = f; };
}
Option WithRedactor(std::function<std::string(std::string_view)> f) {
  return [f = std::move(f)](Options& o) { o.redact = f; };
}
Option WithRequestTimeouts(Duration route, Duration other) {
  return [route, other](Options& o) {
    o.routeTimeout = route;
    o.requestTimeout = other;
  };
}
Option WithConnectLimits(Duration tcp, Duration tls) {
  return [tcp, tls](Options& o) {
    o.connectTimeout = tcp;
    o.tlsTimeout = tls;
  };
}
Option WithSocketPrep(SocketPrep prep) {
  return [prep = std::move(prep)](Options& o) { o.socketPrep = prep; };
}
Option WithSocketMark(std::uint32_t mark) { return WithSocketPrep(MarkSockets(mark)); }

std::string RedactSecrets(std::string_view text) {
  std::string in = logging::RedactString(text);
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    if (!std::isdigit(static_cast<unsigned char>(in[i]))) {
      out += in[i++];
      continue;
    }
    size_t j = i;
    while (j < in.size() && std::isdigit(static_cast<unsigned char>(in[j]))) ++j;
    const bool alone = (i == 0 || !asciiAlnum(in[i - 1])) && (j == in.size() || !asciiAlnum(in[j]));
    if (j - i == 6 && alone)
      out += kRedacted;
    else
      out.append(in, i, j - i);
    i = j;
  }
  return out;
}

Status sleepCtx(const Context& ctx, Duration d) { return SystemClockRef().Sleep(ctx, d); }

Client::Client(std::string baseURL, std::vector<Option> opts) : baseURL_(TrimBase(baseURL)) {
  for (const Option& opt : opts)
    if (opt) opt(o_);
  defaultBase_ = TrimBase(deploy::Current().apiBase);
  defaultHost_ = URLHost(defaultBase_);
  if (!o_.doors) o_.doors = std::make_shared<SingleDoor>(baseURL_);
  if (!o_.clock) o_.clock = &SystemClockRef();
  if (!o_.sleep) o_.sleep = sleepCtx;
  if (!o_.rnd) o_.rnd = defaultRandom;
  if (!o_.redact) o_.redact = RedactSecrets;
  if (!o_.caFile.empty()) http_.SetCAFile(o_.caFile);
  if (o_.socketPrep) http_.SetSocketPrep(o_.socketPrep);
  if (auto* d = dynamic_cast<DoorDialer*>(o_.doors.get())) http_.SetDialer(d);
}

Client::~Client() = default;

// ---- do, doOnce, attempt ----

Result<std::string> Client::Do(const Context& ctx, const Request& req, const Decoder& out) {
  auto r = doOnce(ctx, req, out);
  // A foreign reply below 500 usually moved the door rotation on: repeat it at once.
  if (!r) {
    const ForeignReplyError* f = AsForeignReply(r.error());
    if (f && f->Status < 500 && !ctx.IsDone()) r = doOnce(ctx, req, out);
  }
  // A foreign 5xx to a request that is not safe to repeat must not be sent again.
  auto foreign5xxNoRetry = [&](const Error& e) {
    const ForeignReplyError* f = AsForeignReply(e);
    return f && f->Status >= 500 && req.method != "GET" && req.idempotency.empty();
  };
  if (!r && req.retry && !foreign5xxNoRetry(r.error()) && !AsAPIError(r.error())) {
    for (int i = 1; i <= 2; ++i) {
      if (ctx.IsDone()) break;
      if (!o_.sleep(ctx, softRetryDelay(i))) break;
      r = doOnce(ctx, req, out);
      if (r || AsAPIError(r.error()) || foreign5xxNoRetry(r.error())) return r;
    }
  }
  return r;
}

Duration Client::softRetryDelay(int i) {
  double seconds = (0.8 + 0.4 * o_.rnd()) * std::ldexp(1.0, i - 1);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

Result<std::string> Client::doOnce(const Context& ctx, const Request& req, const Decoder& out) {
  std::string used;
  auto r = attempt(ctx, req, out, &used);
  if (r || !IsAuthFailure(r.error()) || !req.auth || !o_.tokens) return r;
  auto* rejecter = dynamic_cast<SessionRejecter*>(o_.tokens);
  if (IsAPICode(r.error(), "TOKEN_REUSE_DETECTED")) {
    if (rejecter) rejecter->RejectSession("цепочка сессии отозвана сервером");
    return r;
  }
  Status renewed = Ok();
  if (auto* rr = dynamic_cast<RejectedRefresher*>(o_.tokens))
    renewed = rr->RefreshRejected(ctx, used);
  else
    renewed = refreshOnce(ctx);
  if (!renewed) return Fail(Wrapf(renewed.error(), "обновление сессии: {}", renewed.error()));
  std::string usedAgain;
  auto r2 = attempt(ctx, req, out, &usedAgain);
  if (!r2 && IsAuthFailure(r2.error()) && !IsAPICode(r2.error(), "TOKEN_REUSE_DETECTED") && rejecter)
    rejecter->RejectSession(fmt::format("{} {}: 401 и после обмена токена", req.method, req.path));
  return r2;
}

Status Client::refreshOnce(const Context& ctx) {
  std::lock_guard lk(refreshMu_);
  Time now = o_.clock->Now();
  if (lastRefresh_ && now - *lastRefresh_ < std::chrono::seconds(5)) return Ok();
  if (auto st = o_.tokens->Refresh(ctx); !st) return st;
  lastRefresh_ = o_.clock->Now();
  return Ok();
}

Duration Client::requestTimeoutFor(const Request& req) const {
  return isRouteRequest(req) ? o_.routeTimeout : o_.requestTimeout;
}

Result<std::string> Client::attempt(const Context& ctx, const Request& req, const Decoder& out,
                                    std::string* usedToken) {
  // The attempt's time limit: the request's own, or the caller's nearer deadline. The
  // transport holds the exchange to it with its own timer, so the attempt's context
  // only needs to be cancellable (by the caller or by a reset).
  Time deadline = SystemClockRef().Now() + requestTimeoutFor(req);
  bool callerBound = false;  // the caller's deadline, not the request's own limit
  if (auto d = ctx.Deadline(); d && *d < deadline) {
    deadline = *d;
    callerBound = true;
  }
  auto [actx, cancel] = WithCancel(ctx);
  std::uint64_t flight = trackFlight(cancel);
  struct Leave {
    Client* c;
    std::uint64_t id;
    CancelFunc cancel;
    ~Leave() {
      cancel();
      c->untrackFlight(id);
    }
  } leave{this, flight, cancel};

  HttpRequest hr;
  hr.method = req.method;
  if (req.rawBody) {
    hr.body = *req.rawBody;
  } else if (req.body) {
    try {
      hr.body = req.body->dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& ex) {
      Error cause = Error::New(ex.what());
      return Fail(Wrapf(cause, "сериализация запроса: {}", cause));
    }
  }

  const std::string door = o_.doors->CurrentDoor();
  hr.url = o_.doors->DoorURL(baseURL_, door, req.path);
  if (!req.query.empty()) {
    char sep = '?';
    for (const auto& [k, v] : req.query) {
      hr.url += sep;
      hr.url += QueryEscape(k) + "=" + QueryEscape(v);
      sep = '&';
    }
  }
  const std::string host = URLHost(hr.url);

  HeaderList h;
  h.Set("Accept", "application/json");
  if (isRouteRequest(req)) {
    h.Set("X-Ruvo-Client-Capabilities", "route-retry-503");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SystemClockRef().Now()).count();
    h.Set("X-Ruvo-Wait-Ms", std::to_string(std::max<long long>(0, left)));
  }
  h.Set("User-Agent", o_.userAgent);
  for (const auto& [k, v] : req.header) h.Set(k, v);
  if (!o_.distribution.empty()) h.Set("X-Ruvo-Distribution", o_.distribution);
  if (o_.consent)
    if (std::string c = o_.consent(); !c.empty()) h.Set("X-Ruvo-Data-Consent", c);
  if (o_.link)
    if (std::string l = o_.link(); l == "wifi" || l == "other" || l == "cellular") h.Set("X-Ruvo-Link", l);
  if (hr.body) h.Set("Content-Type", "application/json");
  if (!req.idempotency.empty()) h.Set("Idempotency-Key", sanitizeIdempotency(req.idempotency));
  if (req.auth && o_.tokens) {
    auto tok = o_.tokens->AccessToken(ctx);
    if (!tok) return Fail(tok.error());
    if (usedToken) *usedToken = *tok;
    h.Set("Authorization", "Bearer " + *tok);
  }
  hr.headers = h.Take();
  // A line break in a header would start a header (or a request) of its own.
  for (const auto& [name, value] : hr.headers)
    if (!oneLine(name) || !oneLine(value))
      return Fail(Errorf("{} {}: заголовок с переводом строки не отправлен", req.method, req.path));
  hr.timeout = deadline - SystemClockRef().Now();
  hr.connectTimeout = o_.connectTimeout;
  hr.tlsTimeout = o_.tlsTimeout;

  const Time sent = o_.clock->Now();
  const auto sentMono = std::chrono::steady_clock::now();
  HttpExchange x = http_.Perform(actx, hr);

  if (x.socketError) {
    // Our own socket could not be prepared: the door is not to blame.
    Error e = *x.socketError;
    return Fail(Wrapf(e, "{} {}: {}", req.method, req.path, e));
  }
  if (x.status == 0) {
    Error e = x.failed ? exchangeError(x, ctx, actx, callerBound) : Error::New("нет ответа");
    noteDoorSilence(ctx, host, usedDoor(door, x.remote), e, x.reused);
    noteSilence(e);
    return Fail(Wrapf(e, "{} {}: {}", req.method, req.path, e));
  }

  silentSince_.store(0);
  const Time received = o_.clock->Now();
  auto date = x.headers.find("date");
  clock_.Note(date == x.headers.end() ? std::string_view() : std::string_view(date->second), sent, received);
  if (x.failed) {
    // The reply started but its body did not arrive whole.
    Error e = exchangeError(x, ctx, actx, callerBound);
    noteDoorSilence(ctx, host, usedDoor(door, x.remote), e, x.reused);
    return Fail(e);
  }

  // Not the API's answer: an error status without an API error body, a redirect (the
  // API never redirects; a captive portal does), or a page that is not JSON where JSON
  // is expected.
  const bool wantJSON = out || req.jsonReply;
  const bool foreign = (!req.acceptForeign && isForeignReply(x.status, x.body)) || isRedirect(x.status) ||
                       (x.status < 300 && wantJSON && !looksLikeJSON(x.body));
  // `why` is the decoder's finding when the content gave the reply away.
  auto foreignReply = [&](std::optional<Error> why) {
    if (!req.acceptForeign && ourHost(host)) noteForeignReply(usedDoor(door, x.remote));
    Error f = MakeForeignReplyError(x.status);
    if (why) f = WrapValue(*why, fmt::format("{}: {}", f.Message(), why->Message()), ForeignReplyError{x.status});
    return Fail(Wrapf(f, "{} {}: {}", req.method, req.path, f));
  };
  if (foreign) return foreignReply(std::nullopt);
  if (ourHost(host)) o_.doors->NoteAnswer(door);
  if (isRouteRequest(req)) NoteAnswer(ctx);
  // Whatever the server writes reaches a text (an error, a log line) only through this:
  // the secrets of the request and those the token source holds (the server issued
  // them and may echo them into anything) are taken out, then the redactor runs.
  std::optional<std::vector<std::string>> secrets;
  auto scrub = [&](std::string_view t) {
    if (!secrets) secrets = knownSecrets(req, usedToken ? *usedToken : std::string(), o_.tokens);
    return o_.redact(scrubSecrets(t, *secrets));
  };
  if (o_.log.Enabled(Level::Debug)) {
    auto requestId = x.headers.find("x-request-id");
    long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sentMono).count();
    o_.log.Debug("api", {{"method", req.method},
                         {"path", req.path},
                         {"status", x.status},
                         {"ms", ms},
                         {"requestId", requestId == x.headers.end() ? std::string() : scrub(requestId->second)}});
  }

  if (x.status > 399) {
    // Every part of the error text that the server wrote goes through the same scrubbing.
    auto ra = x.headers.find("retry-after");
    APIError a = parseAPIError(x.status, x.body, ra == x.headers.end() ? "" : ra->second, scrub);
    a.Code = scrub(a.Code);
    a.RequestID = scrub(a.RequestID);
    return Fail(MakeError(std::move(a)));
  }
  if (!x.body.empty()) {
    if (out) {
      if (auto st = out(x.body); !st) {
        if (Is(st.error(), ErrNotAPIContent)) return foreignReply(st.error());
        return Fail(Wrapf(st.error(), "разбор ответа {}: {}", req.path, st.error()));
      }
    } else if (req.jsonReply) {
      if (auto j = ParseJson(x.body); !j) return Fail(Wrapf(j.error(), "разбор ответа {}: {}", req.path, j.error()));
    }
  }
  return std::move(x.body);
}

// ---- door notes, silence and resets ----

bool Client::ourHost(std::string_view host) {
  return (!defaultHost_.empty() && host == defaultHost_) || o_.doors->IsDomainDoor(host);
}

std::string Client::usedDoor(const std::string& door, const std::string& remote) {
  std::string host;
  if (!remote.empty()) {
    if (remote.front() == '[') {
      size_t close = remote.find(']');
      if (close != std::string::npos) host = remote.substr(1, close - 1);
    } else if (size_t colon = remote.rfind(':'); colon != std::string::npos) {
      host = remote.substr(0, colon);
    }
  }
  if (host.empty() || host == door) return door;
  for (const auto& list : {o_.doors->IPDoors(), o_.doors->TunnelDoors()})
    for (const std::string& d : list)
      if (d == host) return host;
  return door;
}

void Client::noteSilence(const Error& err) {
  if (!Is(err, ErrNetTimeout) && !Is(err, ErrDeadlineExceeded)) return;
  std::int64_t zero = 0;
  silentSince_.compare_exchange_strong(zero, unixNanos(o_.clock->Now()));
}

void Client::noteDoorSilence(const Context& ctx, std::string_view host, const std::string& door, const Error& err,
                             bool) {
  // A request the caller gave up on says nothing about the door.
  if (callerGaveUp(ctx) || Is(err, ErrDeadlineExceeded) || !ourHost(host)) return;
  bool changed = doorBroke(err) ? o_.doors->NoteBreak(door) : o_.doors->NoteSilence(door);
  if (changed) afterDoorSwitch("вход к API молчит — следующий запрос через другой");
}

void Client::noteForeignReply(const std::string& door) {
  if (o_.doors->NoteForeignFailure(door)) afterDoorSwitch("вход к API ответил не нашим API — следующий запрос через другой");
}

void Client::afterDoorSwitch(std::string_view reason) {
  o_.log.Info(reason);
  if (baseURL_ == defaultBase_) o_.doors->ProbeAsync();
  if (allowPathReset(o_.clock->Now())) reset("door", false);
}

bool Client::allowPathReset(Time now) {
  std::int64_t last = lastPathReset_.load();
  std::int64_t n = unixNanos(now);
  if (last != 0 && n - last < std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(15)).count())
    return false;
  return lastPathReset_.compare_exchange_strong(last, n);
}

void Client::reset(std::string_view reason, bool cancel) {
  std::uint64_t g = ++gen_;
  int cancelled = cancel ? cancelFlights() : 0;
  http_.CloseIdle();
  o_.log.Info("сброс HTTP-пути", {{"reason", std::string(reason)}, {"generation", g}, {"cancelled", cancelled}});
}

void Client::Reset(std::string_view reason) { reset(reason, true); }
void Client::RefreshPath(std::string_view reason) { reset(reason, false); }

std::uint64_t Client::trackFlight(CancelFunc cancel) {
  std::lock_guard lk(flightMu_);
  std::uint64_t id = ++flightID_;
  flights_.emplace(id, std::move(cancel));
  return id;
}

void Client::untrackFlight(std::uint64_t id) {
  std::lock_guard lk(flightMu_);
  flights_.erase(id);
}

int Client::cancelFlights() {
  std::map<std::uint64_t, CancelFunc> all;
  {
    std::lock_guard lk(flightMu_);
    all.swap(flights_);
  }
  for (auto& [id, cancel] : all) cancel();
  return static_cast<int>(all.size());
}

Time Client::APISilentSince() const {
  std::int64_t ns = silentSince_.load();
  if (ns == 0) return Time{};
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns)));
}

std::pair<Duration, bool> Client::ClockOffset() const { return clock_.Offset(); }

Time Client::ServerNow() const { return clock_.Now(o_.clock->Now()); }

void Client::SetRouteTransports(std::vector<std::string> transports) {
  auto copy = std::make_shared<const std::vector<std::string>>(std::move(transports));
  std::lock_guard lk(transportsMu_);
  routeTransports_ = std::move(copy);
}

std::vector<std::string> Client::RouteTransports() const {
  std::lock_guard lk(transportsMu_);
  return routeTransports_ ? *routeTransports_ : std::vector<std::string>{};
}

// ---- replies ----

bool isForeignReply(int status, std::string_view body) {
  if (status < 400 || status == 429) return false;
  auto j = ParseJson(body);
  if (!j || !j->is_object()) return true;
  auto e = j->find("error");
  if (e == j->end() || !e->is_object()) return true;
  auto code = e->find("code");
  return code == e->end() || !code->is_string() || code->get_ref<const std::string&>().empty();
}

APIError parseAPIError(int status, std::string_view body, std::string_view retryAfterHeader,
                       const std::function<std::string(std::string_view)>& redact) {
  APIError a{.Status = status};
  const Json* e = nullptr;
  auto j = ParseJson(body);
  if (j && j->is_object())
    if (auto it = j->find("error"); it != j->end() && it->is_object()) e = &*it;
  std::string code;
  if (e) GetString(*e, "code", code);
  if (!code.empty()) {
    a.Code = code;
    std::string msg;
    GetString(*e, "message", msg);
    a.Message = redact ? redact(msg) : msg;
    GetString(*e, "requestId", a.RequestID);
    std::int64_t ra = 0;
    if (GetInt(*e, "retryAfter", ra) && ra > 0) a.RetryAfter = retryHint(ra);
    if (auto d = e->find("details"); d != e->end() && d->is_object())
      for (auto it = d->begin(); it != d->end(); ++it) a.Details[it.key()] = it.value();
  } else {
    a.Code = statusToCode(status);
    std::string msg = redact ? redact(TrimSpace(body)) : TrimSpace(body);
    if (msg.size() > 300) msg = TruncateUTF8(msg, 300) + "…";
    a.Message = std::move(msg);
  }
  if (a.RetryAfter == Duration::zero() && !retryAfterHeader.empty()) {
    std::int64_t secs = 0;
    auto [p, ec] = std::from_chars(retryAfterHeader.data(), retryAfterHeader.data() + retryAfterHeader.size(), secs);
    if (ec == std::errc() && p == retryAfterHeader.data() + retryAfterHeader.size() && secs > 0)
      a.RetryAfter = retryHint(secs);
    // A value beyond 64 bits is still a hint to wait very long.
    if (ec == std::errc::result_out_of_range && p == retryAfterHeader.data() + retryAfterHeader.size() &&
        retryAfterHeader.front() != '-')
      a.RetryAfter = kMaxRetryAfter;
  }
  return a;
}

}  // namespace ruvo::apiclient
