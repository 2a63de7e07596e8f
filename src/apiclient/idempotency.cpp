#include "apiclient/idempotency.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdint>

#include "core/base64.h"

namespace ruvo::apiclient {
namespace {

template <class Range>
std::string keyOf(const Range& parts) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const unsigned char zero = 0;
  bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  for (const auto& p : parts) {
    std::string_view s(p);
    ok = ok && EVP_DigestUpdate(md, s.data(), s.size()) == 1 && EVP_DigestUpdate(md, &zero, 1) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(md, digest, &len) == 1;
  EVP_MD_CTX_free(md);
  // SHA-256 cannot fail short of memory exhaustion; an empty digest still yields a
  // well-formed (if constant) key rather than a crash.
  if (!ok) len = 0;
  std::string enc = Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), len), false);
  return "idem_" + enc.substr(0, 32);
}

}  // namespace

std::string NewIdempotencyKey(std::initializer_list<std::string_view> parts) { return keyOf(parts); }
std::string NewIdempotencyKey(const std::vector<std::string>& parts) { return keyOf(parts); }

std::string base36Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::uint64_t v = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v);
  return out;
}

std::string RandomID(std::string_view prefix) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return std::string(prefix) + base36Now();
  return std::string(prefix) + Base64URLEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b), false);
}

std::string sanitizeIdempotency(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (out.size() == 128) break;
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x21 && u <= 0x7E) out += c;
  }
  return out.empty() ? NewIdempotencyKey({"fallback"}) : out;
}

}  // namespace ruvo::apiclient
