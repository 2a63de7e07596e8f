#include "awg/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace ruvo::awg {
namespace {

// Algorithms are fetched once per process; fetched objects are shared and thread-safe.
struct Algos {
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* b2mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  bool sodium = sodium_init() >= 0;
};

const Algos& A() {
  static const Algos a;
  if (!a.blake2s || !a.b2mac || !a.hmac || !a.chacha || !a.sodium) std::abort();  // a broken crypto library
  return a;
}

void Nonce12(std::uint64_t counter, unsigned char iv[12]) {
  std::memset(iv, 0, 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
}

}  // namespace

void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

bool Equal(const void* a, const void* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

bool IsZero(std::span<const std::uint8_t> b) {
  std::uint8_t acc = 0;
  for (auto c : b) acc |= c;
  return acc == 0;
}

void RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();  // no entropy: nothing is safe
}

std::uint32_t RandomU32() {
  std::uint32_t v;
  RandomBytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return v;
}

std::uint32_t RandomRange(std::uint32_t lo, std::uint32_t hi) {
  if (hi <= lo) return lo;
  const std::uint64_t span = std::uint64_t(hi) - lo + 1;
  const std::uint64_t limit = (std::uint64_t(1) << 32) - ((std::uint64_t(1) << 32) % span);
  for (;;) {
    const std::uint64_t v = RandomU32();
    if (v < limit) return lo + static_cast<std::uint32_t>(v % span);
  }
}

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(ctx_, A().blake2s, nullptr) != 1) std::abort();
}
Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }
Hasher& Hasher::Update(std::span<const std::uint8_t> d) {
  EVP_DigestUpdate(ctx_, d.data(), d.size());
  return *this;
}
Hasher& Hasher::Update(std::string_view d) {
  EVP_DigestUpdate(ctx_, d.data(), d.size());
  return *this;
}
HashValue Hasher::Final() {
  HashValue h{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, h.data(), &n);
  return h;
}

HashValue Hash(std::span<const std::uint8_t> data) { return Hasher().Update(data).Final(); }
HashValue Hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return Hasher().Update(a).Update(b).Final();
}

namespace {
template <size_t N>
std::array<std::uint8_t, N> RunMac(EVP_MAC* mac, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                                   const OSSL_PARAM* params) {
  std::array<std::uint8_t, N> out{};
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
  size_t n = 0;
  if (!c || EVP_MAC_init(c, key.data(), key.size(), params) != 1 || EVP_MAC_update(c, data.data(), data.size()) != 1 ||
      EVP_MAC_final(c, out.data(), &n, out.size()) != 1 || n != N)
    std::abort();
  EVP_MAC_CTX_free(c);
  return out;
}
}  // namespace

Mac Mac16(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  size_t size = kMacSize;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  return RunMac<kMacSize>(A().b2mac, key, data, params);
}

HashValue Hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  return RunMac<kHashSize>(A().hmac, key, data, params);
}

namespace {
void KdfN(Key* outs[], int n, const Key& key, std::span<const std::uint8_t> input) {
  HashValue t0 = Hmac(key, input);
  std::array<std::uint8_t, kHashSize + 1> buf{};
  size_t len = 0;
  for (int i = 0; i < n; ++i) {
    buf[len] = static_cast<std::uint8_t>(i + 1);
    HashValue ti = Hmac(t0, std::span(buf.data(), len + 1));
    std::memcpy(outs[i]->data(), ti.data(), kKeySize);
    std::memcpy(buf.data(), ti.data(), kHashSize);
    len = kHashSize;
    Wipe(ti);
  }
  Wipe(t0);
  Wipe(buf);
}
}  // namespace

void Kdf1(Key& t1, const Key& key, std::span<const std::uint8_t> input) {
  Key* o[] = {&t1};
  KdfN(o, 1, key, input);
}
void Kdf2(Key& t1, Key& t2, const Key& key, std::span<const std::uint8_t> input) {
  Key* o[] = {&t1, &t2};
  KdfN(o, 2, key, input);
}
void Kdf3(Key& t1, Key& t2, Key& t3, const Key& key, std::span<const std::uint8_t> input) {
  Key* o[] = {&t1, &t2, &t3};
  KdfN(o, 3, key, input);
}

Key GeneratePrivateKey() {
  Key k;
  RandomBytes(k);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key X25519Public(const Key& priv) {
  Key pub{};
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  size_t n = pub.size();
  if (!p || EVP_PKEY_get_raw_public_key(p, pub.data(), &n) != 1) std::abort();
  EVP_PKEY_free(p);
  return pub;
}

bool X25519(Key& shared, const Key& priv, const Key& pub) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  EVP_PKEY_CTX* c = a ? EVP_PKEY_CTX_new(a, nullptr) : nullptr;
  size_t n = shared.size();
  // OpenSSL refuses an all-zero result itself; the check below keeps that true whatever
  // the library version does.
  const bool ok = a && b && c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, b) == 1 &&
                  EVP_PKEY_derive(c, shared.data(), &n) == 1 && n == shared.size();
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  if (!ok || IsZero(shared)) {
    Wipe(shared);
    return false;
  }
  return true;
}

AeadCipher::AeadCipher() : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
  if (!enc_ || !dec_ || EVP_EncryptInit_ex2(enc_, A().chacha, nullptr, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(dec_, A().chacha, nullptr, nullptr, nullptr) != 1)
    std::abort();
}

AeadCipher::~AeadCipher() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

bool AeadCipher::Seal(const Key& key, std::uint64_t counter, std::span<const std::uint8_t> in,
                      std::span<const std::uint8_t> aad, std::uint8_t* out) {
  unsigned char iv[12];
  Nonce12(counter, iv);
  int len = 0;
  if (EVP_EncryptInit_ex2(enc_, nullptr, key.data(), iv, nullptr) != 1) return false;
  if (!aad.empty() && EVP_EncryptUpdate(enc_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  int n = 0;
  if (!in.empty() && EVP_EncryptUpdate(enc_, out, &n, in.data(), static_cast<int>(in.size())) != 1) return false;
  int fin = 0;
  if (EVP_EncryptFinal_ex(enc_, out + n, &fin) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) == 1;
}

bool AeadCipher::Open(const Key& key, std::uint64_t counter, std::span<const std::uint8_t> in,
                      std::span<const std::uint8_t> aad, std::uint8_t* out) {
  if (in.size() < kTagSize) return false;
  const size_t plain = in.size() - kTagSize;
  unsigned char iv[12];
  Nonce12(counter, iv);
  unsigned char tag[kTagSize];
  std::memcpy(tag, in.data() + plain, kTagSize);
  int len = 0;
  if (EVP_DecryptInit_ex2(dec_, nullptr, key.data(), iv, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(dec_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  int n = 0;
  if (plain > 0 && EVP_DecryptUpdate(dec_, out, &n, in.data(), static_cast<int>(plain)) != 1) return false;
  int fin = 0;
  return EVP_DecryptFinal_ex(dec_, out + n, &fin) == 1;
}

bool AeadSeal(const Key& key, std::uint64_t counter, std::span<const std::uint8_t> in,
              std::span<const std::uint8_t> aad, std::uint8_t* out) {
  AeadCipher c;
  return c.Seal(key, counter, in, aad, out);
}

bool AeadOpen(const Key& key, std::uint64_t counter, std::span<const std::uint8_t> in,
              std::span<const std::uint8_t> aad, std::uint8_t* out) {
  AeadCipher c;
  return c.Open(key, counter, in, aad, out);
}

bool XSeal(const Key& key, const std::array<std::uint8_t, kXNonceSize>& nonce, std::span<const std::uint8_t> in,
           std::span<const std::uint8_t> aad, std::uint8_t* out) {
  (void)A();
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, in.data(), in.size(), aad.data(), aad.size(), nullptr,
                                                    nonce.data(), key.data()) == 0;
}

bool XOpen(const Key& key, const std::array<std::uint8_t, kXNonceSize>& nonce, std::span<const std::uint8_t> in,
           std::span<const std::uint8_t> aad, std::uint8_t* out) {
  (void)A();
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &n, nullptr, in.data(), in.size(), aad.data(), aad.size(),
                                                    nonce.data(), key.data()) == 0;
}

std::string HexEncode(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(b.size() * 2, '0');
  for (size_t i = 0; i < b.size(); ++i) {
    s[2 * i] = kDigits[b[i] >> 4];
    s[2 * i + 1] = kDigits[b[i] & 15];
  }
  return s;
}

bool HexDecode(std::string_view s, std::span<std::uint8_t> out) {
  if (s.size() != out.size() * 2) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    const int h = nib(s[2 * i]), l = nib(s[2 * i + 1]);
    if (h < 0 || l < 0) return false;
    out[i] = static_cast<std::uint8_t>(h << 4 | l);
  }
  return true;
}

}  // namespace ruvo::awg
