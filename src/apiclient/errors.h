// The API's error record and its classification, and the shared not-signed-in error.
//
// An APIError travels inside an Error as its payload, so it survives wrapping:
//
//   Error e = MakeError(APIError{.Status = 503, .Code = "SERVICE_UNAVAILABLE"});
//   Error w = Wrap(e, "POST /v1/vpn/route");
//   AsAPIError(w)->Status;            // 503
//   IsAPICode(w, "SERVICE_UNAVAILABLE");  // identity by code, through the wrapping
//   IsRetryable(w);                   // true
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace ruvo::apiclient {

// "сессии нет: требуется вход": there is no signed-in session. One shared value,
// returned by the sign-in manager and matched by identity everywhere else.
extern const Error ErrNoSession;

// "сеть: время ожидания истекло": a network operation ran out of time inside the
// transport (not the caller's own deadline). Transports wrap their time-outs in it so
// that callers can tell a slow server from an unreachable one.
extern const Error ErrNetTimeout;

struct APIError {
  int Status = 0;             // HTTP status
  std::string Code;           // upper snake case, e.g. "NODE_UNAVAILABLE"
  std::string Message;
  std::string RequestID;
  Duration RetryAfter{};      // server's retry hint; zero when none
  std::map<std::string, Json> Details;

  // "%s (%d, requestId=%s): %s" with a request id, else "%s (%d): %s".
  std::string Text() const;
};

// An Error whose text is the record's text and whose payload is the record.
Error MakeError(APIError e);

// The first APIError down the chain, or nullptr.
const APIError* AsAPIError(const Error& err);
inline const APIError* AsAPIError(const std::optional<Error>& err) { return err ? AsAPIError(*err) : nullptr; }

// Identity of API errors is their code: true when the chain holds an APIError with it.
bool IsAPICode(const Error& err, std::string_view code);

// UNAUTHORIZED, TOKEN_EXPIRED, TOKEN_INVALID, TOKEN_REUSE_DETECTED, or status 401.
bool IsAuthFailure(const Error& err);
// NODE_UNAVAILABLE with details.countryDown == true.
bool IsCountryDown(const Error& err);
// An APIError that is not country-down and: RATE_LIMITED, INTERNAL_ERROR,
// NODE_UNAVAILABLE or SERVICE_UNAVAILABLE; never REGION_UNAVAILABLE; other codes by
// status 429 or 500 and above. False for every other error.
bool IsRetryable(const Error& err);
// ENTITLEMENT_INACTIVE, ENTITLEMENT_SUSPENDED, or status 402.
bool NeedsPayment(const Error& err);

}  // namespace ruvo::apiclient
