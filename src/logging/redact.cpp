#include "logging/redact.h"

#include <array>

#include "logging/regex_util.h"

namespace ruvo::logging {

namespace {

using detail::ReplaceAll;
using detail::ReplaceAllFunc;

// The fragments, already in the normalised form (no "_", lower case).
constexpr std::array<std::string_view, 27> kSecretFragments = {
    "password",  "passwd",        "secret",       "token",         "accesstoken", "refreshtoken",
    "authorization", "cookie",    "apikey",       "apikey",        "privatekey",  "privatekey",
    "presharedkey", "presharedkey", "publickey",  "publickey",     "serverpublickey", "uuid",
    "shortid",   "shortid",       "otp",          "code",          "challenge",   "credentials",
    "keychain",  "signature",     "sessionkey",
};

// The patterns, compiled once on first use.
struct Patterns {
  RE2 bearer{R"((?i)bearer\s+[A-Za-z0-9._~+/-]+=*)"};
  RE2 email{R"(\b([A-Za-z0-9._%+-])[A-Za-z0-9._%+-]*@([A-Za-z0-9.-]+\.[A-Za-z]{2,})\b)"};
  RE2 uuid{R"((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)"};
  RE2 longToken{R"(\b[A-Za-z0-9+/_-]{32,}={0,2}\b)"};
  RE2 url{R"((?i)\b[a-z][a-z0-9+.-]*://[^\s|,;)]+)"};
  RE2 ipv6{R"((?i)\[?\b(?:[0-9a-f]{0,4}:){2,7}[0-9a-f]{0,4}\b\]?(?::\d{1,5})?)"};
  RE2 ipv4{R"(\b\d{1,3}(?:\.\d{1,3}){3}(?::\d{1,5})?\b)"};
  RE2 host{
      R"((?i)\b(?:[a-z0-9-]+\.)+(?:gg|com|net|org|ru|su|io|app|dev|cloud|host|me|nl|de|fi|kz|tr|am|ge|uk|us|local)\b(?::\d{1,5})?)"};
};

const Patterns& re() {
  static const Patterns p;
  return p;
}

bool mixedToken(std::string_view s) {
  bool upper = false, lower = false, digit = false;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') upper = true;
    else if (c >= 'a' && c <= 'z') lower = true;
    else if (c >= '0' && c <= '9') digit = true;
  }
  return upper && lower && digit;
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  std::string norm;
  norm.reserve(key.size());
  for (char c : key) {
    if (c == '-' || c == '_' || c == '.') continue;
    norm.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (auto frag : kSecretFragments)
    if (norm.find(frag) != std::string::npos) return true;
  return false;
}

std::string RedactString(std::string_view text) {
  if (text.empty()) return {};
  std::string s = ReplaceAll(re().bearer, text, "Bearer [redacted]");
  RE2::GlobalReplace(&s, re().email, R"(\1***@\2)");
  s = ReplaceAll(re().uuid, s, kRedacted);
  s = ReplaceAllFunc(re().longToken, s, [](std::string_view m) {
    return mixedToken(m) ? std::string(kRedacted) : std::string(m);
  });
  return s;
}

std::string RedactDestinations(std::string_view text) {
  std::string s = ReplaceAll(re().url, text, kHidden);
  s = ReplaceAllFunc(re().ipv6, s, [](std::string_view m) {
    size_t colons = 0;
    for (char c : m) colons += c == ':';
    bool v6 = m.find("::") != std::string_view::npos || colons >= 5;
    return v6 ? std::string(kHidden) : std::string(m);
  });
  s = ReplaceAll(re().ipv4, s, kHidden);
  s = ReplaceAll(re().host, s, kHidden);
  return s;
}

}  // namespace ruvo::logging
