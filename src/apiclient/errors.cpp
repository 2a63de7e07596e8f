#include "apiclient/errors.h"

#include <fmt/format.h>

namespace ruvo::apiclient {

const Error ErrNoSession = Error::New("сессии нет: требуется вход");
const Error ErrNetTimeout = Error::New("сеть: время ожидания истекло");

std::string APIError::Text() const {
  if (!RequestID.empty()) return fmt::format("{} ({}, requestId={}): {}", Code, Status, RequestID, Message);
  return fmt::format("{} ({}): {}", Code, Status, Message);
}

Error MakeError(APIError e) {
  std::string text = e.Text();
  return Error::WithValue(std::move(text), std::move(e));
}

const APIError* AsAPIError(const Error& err) { return As<APIError>(err); }

bool IsAPICode(const Error& err, std::string_view code) {
  const APIError* a = AsAPIError(err);
  return a && a->Code == code;
}

bool IsAuthFailure(const Error& err) {
  const APIError* a = AsAPIError(err);
  if (!a) return false;
  return a->Code == "UNAUTHORIZED" || a->Code == "TOKEN_EXPIRED" || a->Code == "TOKEN_INVALID" ||
         a->Code == "TOKEN_REUSE_DETECTED" || a->Status == 401;
}

bool IsCountryDown(const Error& err) {
  const APIError* a = AsAPIError(err);
  if (!a || a->Code != "NODE_UNAVAILABLE") return false;
  auto it = a->Details.find("countryDown");
  return it != a->Details.end() && it->second.is_boolean() && it->second.get<bool>();
}

bool IsRetryable(const Error& err) {
  const APIError* a = AsAPIError(err);
  if (!a || IsCountryDown(err)) return false;
  if (a->Code == "RATE_LIMITED" || a->Code == "INTERNAL_ERROR" || a->Code == "NODE_UNAVAILABLE" ||
      a->Code == "SERVICE_UNAVAILABLE")
    return true;
  if (a->Code == "REGION_UNAVAILABLE") return false;
  return a->Status == 429 || a->Status >= 500;
}

bool NeedsPayment(const Error& err) {
  const APIError* a = AsAPIError(err);
  if (!a) return false;
  return a->Code == "ENTITLEMENT_INACTIVE" || a->Code == "ENTITLEMENT_SUSPENDED" || a->Status == 402;
}

}  // namespace ruvo::apiclient
