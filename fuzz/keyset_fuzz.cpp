// libFuzzer target: the signing keyset reader. The input is tried as a blob as it is,
// as a payload on its own, and as the payload of a blob signed with a root key made
// for this run, so that the fuzzer reaches payload parsing and the rollback rules.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/clock.h"
#include "core/timefmt.h"
#include "keyset/keyset.h"

using namespace ruvo;
using namespace ruvo::keyset;

namespace {

struct Signer {
  EVP_PKEY* key = nullptr;
  std::string pub;

  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) std::abort();
    EVP_PKEY_CTX_free(ctx);
    unsigned char raw[32];
    size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != 32) std::abort();
    pub = Base64URLEncode(std::string(reinterpret_cast<char*>(raw), len));
  }

  std::string Sign(std::string_view msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (!ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
      std::abort();
    EVP_MD_CTX_free(ctx);
    return Base64URLEncode(std::string(reinterpret_cast<char*>(sig), len));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const Signer signer;
  static const std::vector<RootKey> roots = {{"fuzz-2026-a", signer.pub}};
  static ManualClock clock(*ParseRFC3339("2026-06-01T12:00:00Z"));

  std::string_view in(reinterpret_cast<const char*>(data), size);
  Time now = clock.Now();

  (void)VerifyBlob(in, std::nullopt, now, false, roots);
  if (auto ks = ParsePayload(in)) {
    if (ks->keys.size() > kMaxKeys || ks->v < 1 || ks->v > kMaxVersion) std::abort();
    for (const Key& k : ks->keys)
      if (!k.PublicKey() || !(k.notAfter > k.notBefore)) std::abort();
    (void)ResolveIn(*ks, "route", "route-1", now);
  }

  std::string blob = "{\"payload\":\"" + Base64URLEncode(in) + "\",\"sig\":\"" + signer.Sign(in) +
                     "\",\"kid\":\"fuzz-2026-a\"}";
  Holder holder(roots, 2, clock);  // fresh each run, so every input is judged alone
  std::string verdict = holder.Note(blob);
  if (verdict == "accept" && holder.CurrentBlob() != blob) std::abort();
  (void)holder.Describe();
  (void)holder.Resolve("doors", "doors-1", now);
  return 0;
}
