#include "logging/redact.h"

#include <gtest/gtest.h>

namespace ruvo::logging {
namespace {

TEST(IsSecretKey, NormalisesAndMatchesFragments) {
  struct Case {
    const char* key;
    bool secret;
  } cases[] = {
      {"refresh_token", true}, {"countryCode", true},   {"X-Api-Key", true},
      {"Authorization", true}, {"private.key", true},   {"short_id", true},
      {"PreShared-Key", true}, {"deviceUUID", true},    {"otp", true},
      {"sessionKey", true},    {"keychain", true},      {"passwd", true},
      {"err", false},          {"iface", false},        {"reason", false},
      {"endpointIndex", false}, {"host", false},        {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSecretKey(c.key), c.secret) << c.key;
}

TEST(RedactString, Table) {
  const std::string tok40 = "aB3dEfGh1JkLmN0pQrStUvWxYz0123456789AbCd";  // 40 mixed
  const std::string hex40(40, 'a');                                        // one case, no digits
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Authorization: Bearer eyJhbGciOi.abc-def_ghi~x+y/z==", "Authorization: Bearer [redacted]"},
      {"header bearer   abc123", "header Bearer [redacted]"},
      {"вход ivan.petrov+vpn@mail.example.ru готов", "вход i***@mail.example.ru готов"},
      {"a@b.co", "a***@b.co"},
      {"device 123E4567-e89b-12d3-a456-426614174000 ok", "device [redacted] ok"},
      {"key " + tok40 + " end", "key [redacted] end"},
      {"key " + tok40 + "==", "key [redacted]=="},  // "=" before a non-word keeps no boundary
      {"key=" + tok40 + "==x", "key=[redacted]x"},
      {"hex " + hex40, "hex " + hex40},
      {"short aB3dEfGh1JkLmN0pQrStUvWxYz01 stays", "short aB3dEfGh1JkLmN0pQrStUvWxYz01 stays"},
      {"UPPER" + std::string(35, 'X') + "1", "UPPER" + std::string(35, 'X') + "1"},
      {"соединение установлено за 120 мс", "соединение установлено за 120 мс"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactString(c.in), c.want) << c.in;
}

TEST(RedactDestinations, Table) {
  const std::string h = std::string(kHidden);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"at 12:30:45 all good", "at 12:30:45 all good"},
      {"peer 2001:db8:85a3:0:0:8a2e:370:7334 down", "peer " + h + " down"},
      {"peer [2001:db8::1]:443 down", "peer " + h + " down"},
      {"dial 203.0.113.7:8443 failed", "dial " + h + " failed"},
      {"dial 10.0.0.1, retry", "dial " + h + ", retry"},
      {"GET https://api.example.com/v1/route?x=1; next", "GET " + h + "; next"},
      {"door edge.ruvo.app:443 slow", "door " + h + " slow"},
      {"resolve CDN.Example.NET", "resolve " + h},
      {"file report.txt stays", "file report.txt stays"},
      {"version 2.0.11 stays", "version 2.0.11 stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactDestinations(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ruvo::logging
