// libFuzzer target: the update document. The input is judged as a document as it is, and
// as the payload of a document signed with a key made for this run, so that the fuzzer
// reaches payload reading and the version order; halves of the input are compared as
// versions both ways.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/timefmt.h"
#include "update/document.h"

using namespace ruvo;
using namespace ruvo::update;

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
  static const Trust trust{.resolve = nullptr, .builtin = {{"fuzz-upd-1", signer.pub}}};
  static const Time now = *ParseRFC3339("2026-06-01T12:00:00Z");

  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)Evaluate(in, trust, now);

  // The payload's bytes are the value without the JSON blanks around it.
  std::string_view value = in;
  while (!value.empty() && std::string_view(" \t\r\n").find(value.front()) != std::string_view::npos)
    value.remove_prefix(1);
  while (!value.empty() && std::string_view(" \t\r\n").find(value.back()) != std::string_view::npos)
    value.remove_suffix(1);
  const std::string doc = "{\"payload\":" + std::string(value) +
                          ",\"signature\":{\"alg\":\"ed25519\",\"keyId\":\"fuzz-upd-1\",\"value\":\"" +
                          signer.Sign(value) + "\"}}";
  const UpdateInfo info = Evaluate(doc, trust, now, "linux-amd64", "2.0.11");
  // A payload that reads verifies: its signature was made over exactly these bytes.
  if (ReadPayload(value) && !info.error.empty()) std::abort();
  if (info.available != (info.error.empty() && Newer(info.version, "2.0.11"))) std::abort();

  const std::string_view a = in.substr(0, size / 2), b = in.substr(size / 2);
  if (Newer(a, b) && Newer(b, a)) std::abort();
  if (Newer(a, a)) std::abort();
  return 0;
}
