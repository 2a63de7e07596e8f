#include "proxytls/reality.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>

#include "core/base64.h"
#include "proxytls/hello.h"
#include "proxytls/wire.h"

namespace ruvo::proxytls {

Result<Bytes> ParseRealityPublicKey(std::string_view text) {
  auto raw = Base64URLDecode(text);
  if (!raw || raw->size() != 32) return Fail(Error::New("reality: publicKey is not a 32-byte base64url key"));
  return Bytes(raw->begin(), raw->end());
}

Result<Bytes> ParseShortId(std::string_view hex) {
  if (hex.size() > 16 || hex.size() % 2 != 0) return Fail(Error::New("reality: shortId is not up to 8 hex bytes"));
  Bytes out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error::New("reality: shortId is not hexadecimal"));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

Result<Bytes> RealityAuthKey(const Pkey& x25519Private, ByteView serverPublicKey, ByteView random) {
  auto shared = X25519(x25519Private, serverPublicKey);
  if (!shared) return Fail(Wrap(shared.error(), "reality"));
  Bytes prk = HkdfExtract(Sha256(), random.first(20), *shared);
  static const uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
  Bytes key = HkdfExpand(Sha256(), prk, kInfo, 32);
  Wipe(prk);
  Wipe(*shared);
  return key;
}

bool PrefersAesGcm(const std::vector<uint16_t>& cipherSuites) {
  for (uint16_t s : cipherSuites) {
    switch (s) {
      case 0x1301: case 0x1302: case 0xc02b: case 0xc02c: case 0xc02f: case 0xc030: case 0x009c: case 0x009d:
        return true;
      case 0x1303: case 0xcca8: case 0xcca9:
        return false;
      default:
        break;
    }
  }
  return true;
}

void SealRealitySessionId(Bytes& hello, ByteView authKey, const RealityOptions& opts, bool aesGcm) {
  Bytes plain(16, 0);
  plain[0] = opts.version[0];
  plain[1] = opts.version[1];
  plain[2] = opts.version[2];
  const uint32_t t = opts.unixTime ? opts.unixTime : static_cast<uint32_t>(std::time(nullptr));
  for (int i = 0; i < 4; ++i) plain[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(t >> (24 - 8 * i));
  for (size_t i = 0; i < opts.shortId.size() && i < 8; ++i) plain[8 + i] = opts.shortId[i];
  const ByteView random = ByteView(hello).subspan(6, 32);
  Aead aead(aesGcm ? Aead::Kind::Aes256Gcm : Aead::Kind::ChaCha20Poly1305, Bytes(authKey.begin(), authKey.end()),
            {});
  const Bytes sealed = aead.SealNonce(random.subspan(20, 12), hello, plain);
  std::copy(sealed.begin(), sealed.end(), hello.begin() + kHelloSessionIdOffset);
}

bool IsRealityCertificate(X509* leaf, ByteView authKey) {
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_ED25519) return false;
  uint8_t raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(pub, raw, &len) != 1 || len != 32) return false;
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, leaf);
  if (!sig) return false;
  const Bytes mac = Hmac(Sha512(), authKey, ByteView(raw, 32));
  return SecretEqual(mac, ByteView(ASN1_STRING_get0_data(sig), static_cast<size_t>(ASN1_STRING_length(sig))));
}

}  // namespace ruvo::proxytls
