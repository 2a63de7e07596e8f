// Test fixture: route answers signed with the development route key k20260115, whose
// seed lies in tests/fixtures/trust/dev_keys.json. Signing goes through OpenSSL here;
// the client verifies with its own code.
#pragma once

#include <fmt/format.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/clock.h"
#include "core/timefmt.h"
#include "manifest/manifest.h"

namespace ruvo::app::testing {

inline constexpr std::string_view kRouteSeed = "QihUIVd7Kqb85RN2hrZEiZLHMH6ZW1MuAtCLBjyRsNM";

inline std::string SignEd25519(std::string_view msg) {
  auto seed = Base64URLDecode(kRouteSeed);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed->data()), seed->size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return std::string(reinterpret_cast<char*>(sig), len);
}

struct RouteSpec {
  Time now{};
  Duration left = std::chrono::hours(3);
  std::string node = "node-a";
  std::string country = "NL";
  std::string kid = "k20260115";
  std::string assignment = "2f1c9a3e-5b7d-4e3a-9a51-3c8e2d7b0f64";
  std::string device = "dev-1";
};

// A signed route answer: one AmneziaWG endpoint, issued a minute before `now`.
inline std::string SignedRoute(const RouteSpec& r) {
  using namespace std::chrono_literals;
  const std::string manifest = fmt::format(
      R"({{"assignmentId":"{}","deviceId":"{}","issuedAt":"{}","expiresAt":"{}",)"
      R"("primary":{{"nodeId":"{}","countryCode":"{}","protocol":"amneziawg","credentials":{{"kind":"amneziawg",)"
      R"("host":"10.9.0.1","port":51820,"serverPublicKey":"AqpgF3WTiqMihs2Um03VnyHg1GO25slI5KyU0X3WL7c=",)"
      R"("address":"10.64.0.2/32","dns":["10.64.0.1"]}}}},"alternatives":[],"policy":{{}}}})",
      r.assignment, r.device, FormatRFC3339UTC(r.now - 1min), FormatRFC3339UTC(r.now + r.left), r.node, r.country);
  auto canon = manifest::Canonicalize(manifest);
  return fmt::format(R"({{"manifest":{},"signature":{{"alg":"Ed25519","keyId":"{}","value":"{}"}}}})", manifest,
                     r.kid, Base64URLEncode(SignEd25519(*canon)));
}

}  // namespace ruvo::app::testing
