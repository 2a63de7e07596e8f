#include "proxytls/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

namespace ruvo::proxytls {

void Wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

bool SecretEqual(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) std::abort();
  return out;
}

const EVP_MD* Sha256() { return EVP_sha256(); }
const EVP_MD* Sha384() { return EVP_sha384(); }
const EVP_MD* Sha512() { return EVP_sha512(); }
size_t HashSize(const EVP_MD* md) { return static_cast<size_t>(EVP_MD_get_size(md)); }

Bytes Digest(const EVP_MD* md, ByteView data) {
  Bytes out(HashSize(md));
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) std::abort();
  return out;
}

Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data) {
  Bytes out(HashSize(md));
  unsigned int len = 0;
  static const uint8_t kEmpty = 0;
  if (!HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.data(), &len))
    std::abort();
  return out;
}

namespace {

// One HKDF step through EVP_KDF in extract-only or expand-only mode.
Bytes Hkdf(int mode, const EVP_MD* md, ByteView key, ByteView saltOrInfo, size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (!ctx) std::abort();
  static uint8_t zero = 0;
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, key.empty() ? &zero : const_cast<uint8_t*>(key.data()), key.size());
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, saltOrInfo.empty() ? &zero : const_cast<uint8_t*>(saltOrInfo.data()), saltOrInfo.size());
  } else {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, saltOrInfo.empty() ? &zero : const_cast<uint8_t*>(saltOrInfo.data()), saltOrInfo.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(len);
  if (EVP_KDF_derive(ctx, out.data(), out.size(), params) != 1) std::abort();
  EVP_KDF_CTX_free(ctx);
  return out;
}

}  // namespace

Bytes HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm) {
  // An absent salt is a string of HashLen zeros; an all-zero IKM of HashLen the same.
  Bytes zeros(HashSize(md), 0);
  return Hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, md, ikm.empty() ? ByteView(zeros) : ikm,
              salt.empty() ? ByteView(zeros) : salt, HashSize(md));
}

Bytes HkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, size_t len) {
  return Hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, md, prk, info, len);
}

Bytes ExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context, size_t len) {
  Bytes info;
  info.push_back(static_cast<uint8_t>(len >> 8));
  info.push_back(static_cast<uint8_t>(len));
  const std::string_view prefix = "tls13 ";
  info.push_back(static_cast<uint8_t>(prefix.size() + label.size()));
  info.insert(info.end(), prefix.begin(), prefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return HkdfExpand(md, secret, info, len);
}

size_t Aead::KeySize(Kind k) { return k == Kind::Aes128Gcm ? 16 : 32; }

Aead::Aead(Kind kind, Bytes key, Bytes iv) : kind_(kind), key_(std::move(key)), iv_(std::move(iv)) {}
Aead::~Aead() {
  Wipe(key_);
  Wipe(iv_);
}
Aead::Aead(Aead&& o) noexcept : kind_(o.kind_), key_(std::move(o.key_)), iv_(std::move(o.iv_)) {}
Aead& Aead::operator=(Aead&& o) noexcept {
  if (this != &o) {
    Wipe(key_);
    Wipe(iv_);
    kind_ = o.kind_;
    key_ = std::move(o.key_);
    iv_ = std::move(o.iv_);
  }
  return *this;
}

Bytes Aead::Nonce(uint64_t seq) const {
  Bytes n = iv_;
  for (int i = 0; i < 8; ++i) n[n.size() - 1 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
  return n;
}

namespace {

const EVP_CIPHER* CipherOf(Aead::Kind k) {
  switch (k) {
    case Aead::Kind::Aes128Gcm: return EVP_aes_128_gcm();
    case Aead::Kind::Aes256Gcm: return EVP_aes_256_gcm();
    case Aead::Kind::ChaCha20Poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

Bytes Aead::Seal(uint64_t seq, ByteView aad, ByteView plaintext) const { return SealNonce(Nonce(seq), aad, plaintext); }

std::optional<Bytes> Aead::Open(uint64_t seq, ByteView aad, ByteView sealed) const {
  return OpenNonce(Nonce(seq), aad, sealed);
}

Bytes Aead::SealNonce(ByteView nonce, ByteView aad, ByteView plaintext) const {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kTagSize);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), CipherOf(kind_), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1)
    std::abort();
  return out;
}

std::optional<Bytes> Aead::OpenNonce(ByteView nonce, ByteView aad, ByteView sealed) const {
  if (sealed.size() < kTagSize) return std::nullopt;
  const size_t n = sealed.size() - kTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(n);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), CipherOf(kind_), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce.data()) != 1)
    std::abort();
  if ((!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(sealed.data() + n)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    Wipe(out);
    return std::nullopt;
  }
  return out;
}

void PkeyFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

namespace {

// The NIST curves this client offers shares on, by TLS group.
const char* CurveOf(uint16_t group) {
  switch (group) {
    case 0x0017: return "P-256";
    case 0x0018: return "P-384";
    case 0x0019: return "P-521";
    default: return nullptr;
  }
}

}  // namespace

bool KeyShareSupported(uint16_t group) { return group == kGroupX25519 || CurveOf(group) != nullptr; }

Result<KeyShare> GenerateKeyShare(uint16_t group) {
  KeyShare share;
  share.group = group;
  if (group == kGroupX25519) {
    share.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!share.key) return Fail(Error::New("tls: X25519 key generation failed"));
    share.publicKey.resize(32);
    size_t len = 32;
    if (EVP_PKEY_get_raw_public_key(share.key.get(), share.publicKey.data(), &len) != 1 || len != 32)
      return Fail(Error::New("tls: X25519 public key unavailable"));
    return share;
  }
  if (const char* curve = CurveOf(group)) {
    share.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    if (!share.key) return Fail(Errorf("tls: {} key generation failed", curve));
    unsigned char* pub = nullptr;
    const size_t len = EVP_PKEY_get1_encoded_public_key(share.key.get(), &pub);
    if (len == 0 || !pub) return Fail(Errorf("tls: {} public key unavailable", curve));
    share.publicKey.assign(pub, pub + len);
    OPENSSL_free(pub);
    return share;
  }
  return Fail(Errorf("tls: no key share for group {:#06x}", group));
}

namespace {

Result<Bytes> Derive(EVP_PKEY* mine, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr);
  size_t len = 0;
  Bytes out;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer_ex(ctx, peer, 1) == 1 &&
            EVP_PKEY_derive(ctx, nullptr, &len) == 1;
  if (ok) {
    out.resize(len);
    ok = EVP_PKEY_derive(ctx, out.data(), &len) == 1;
    out.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Fail(Error::New("tls: key exchange failed"));
  // X25519 with a small-order point gives all zeros (RFC 7748 section 6.1).
  bool zero = true;
  for (uint8_t b : out) zero = zero && b == 0;
  if (zero) return Fail(Error::New("tls: key exchange gave a zero secret"));
  return out;
}

}  // namespace

Result<Bytes> X25519(const Pkey& mine, ByteView peerPublic) {
  if (peerPublic.size() != 32) return Fail(Error::New("tls: X25519 share is not 32 bytes"));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
  if (!peer) return Fail(Error::New("tls: bad X25519 share"));
  return Derive(mine.get(), peer.get());
}

Result<Bytes> SharedSecret(const KeyShare& mine, ByteView peerPublic) {
  if (mine.group == kGroupX25519) return X25519(mine.key, peerPublic);
  if (CurveOf(mine.group)) {
    // Only the uncompressed point of the same size as ours is valid in TLS 1.3.
    if (peerPublic.size() != mine.publicKey.size() || peerPublic[0] != 4)
      return Fail(Error::New("tls: bad elliptic-curve share"));
    Pkey peer(EVP_PKEY_new());
    if (!peer || EVP_PKEY_copy_parameters(peer.get(), mine.key.get()) != 1 ||
        EVP_PKEY_set1_encoded_public_key(peer.get(), peerPublic.data(), peerPublic.size()) != 1)
      return Fail(Error::New("tls: bad elliptic-curve share"));
    return Derive(mine.key.get(), peer.get());
  }
  return Fail(Error::New("tls: unknown key share group"));
}

namespace {

struct Scheme {
  uint16_t id;
  int keyType;  // EVP_PKEY_RSA (PSS padding), EVP_PKEY_EC or EVP_PKEY_ED25519
  const EVP_MD* (*md)();
  const char* curve;  // for ECDSA, the group the key must be on
};

const Scheme* FindScheme(uint16_t id) {
  static const Scheme kSchemes[] = {
      {0x0804, EVP_PKEY_RSA, EVP_sha256, nullptr},      {0x0805, EVP_PKEY_RSA, EVP_sha384, nullptr},
      {0x0806, EVP_PKEY_RSA, EVP_sha512, nullptr},      {0x0403, EVP_PKEY_EC, EVP_sha256, "prime256v1"},
      {0x0503, EVP_PKEY_EC, EVP_sha384, "secp384r1"},   {0x0603, EVP_PKEY_EC, EVP_sha512, "secp521r1"},
      {0x0807, EVP_PKEY_ED25519, nullptr, nullptr},
  };
  for (const Scheme& s : kSchemes)
    if (s.id == id) return &s;
  return nullptr;
}

}  // namespace

bool SignatureSchemeSupported(uint16_t scheme) { return FindScheme(scheme) != nullptr; }

Status VerifySignature(uint16_t scheme, EVP_PKEY* key, ByteView content, ByteView signature) {
  const Scheme* s = FindScheme(scheme);
  if (!s) return Fail(Errorf("tls: signature scheme {:#06x} not supported", scheme));
  if (EVP_PKEY_get_base_id(key) != s->keyType)
    return Fail(Errorf("tls: certificate key does not match signature scheme {:#06x}", scheme));
  if (s->curve) {
    char name[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1 ||
        std::string_view(name) != s->curve)
      return Fail(Errorf("tls: certificate curve does not match signature scheme {:#06x}", scheme));
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, s->md ? s->md() : nullptr, nullptr, key) == 1;
  if (ok && s->keyType == EVP_PKEY_RSA) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, s->md()) == 1;
  }
  ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), content.data(), content.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return Fail(Error::New("tls: bad CertificateVerify signature"));
  return Ok();
}

}  // namespace ruvo::proxytls
