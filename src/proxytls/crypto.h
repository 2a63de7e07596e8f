// The TLS 1.3 primitives, every one from OpenSSL 3: transcript hashes, HKDF (EVP_KDF)
// with the HKDF-Expand-Label of the key schedule, the record AEADs, the ephemeral key
// shares (X25519, secp256r1) and CertificateVerify signature checks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

struct evp_md_st;
struct evp_pkey_st;
struct evp_cipher_st;

namespace ruvo::proxytls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Wipes and frees; for secrets held in Bytes.
void Wipe(Bytes& b);

// Constant-time equality of two byte strings (false when the lengths differ).
bool SecretEqual(ByteView a, ByteView b);

Bytes RandomBytes(size_t n);

const evp_md_st* Sha256();
const evp_md_st* Sha384();
const evp_md_st* Sha512();
size_t HashSize(const evp_md_st* md);
Bytes Digest(const evp_md_st* md, ByteView data);
Bytes Hmac(const evp_md_st* md, ByteView key, ByteView data);
Bytes HkdfExtract(const evp_md_st* md, ByteView salt, ByteView ikm);
Bytes HkdfExpand(const evp_md_st* md, ByteView prk, ByteView info, size_t len);
// HKDF-Expand-Label(secret, "tls13 " + label, context, len).
Bytes ExpandLabel(const evp_md_st* md, ByteView secret, std::string_view label, ByteView context, size_t len);

// A record protection key: AES-128-GCM, AES-256-GCM or ChaCha20-Poly1305 with the
// 12-byte static IV that each record's sequence number is mixed into.
class Aead {
 public:
  enum class Kind { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
  static constexpr size_t kTagSize = 16;
  static size_t KeySize(Kind k);

  Aead() = default;
  Aead(Kind kind, Bytes key, Bytes iv);
  ~Aead();
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;

  // ciphertext || tag.
  Bytes Seal(uint64_t seq, ByteView aad, ByteView plaintext) const;
  // Empty on a failed tag check.
  std::optional<Bytes> Open(uint64_t seq, ByteView aad, ByteView sealed) const;
  // With an explicit 12-byte nonce (no sequence mixing).
  Bytes SealNonce(ByteView nonce, ByteView aad, ByteView plaintext) const;
  std::optional<Bytes> OpenNonce(ByteView nonce, ByteView aad, ByteView sealed) const;
  bool Valid() const { return !key_.empty(); }

 private:
  Bytes Nonce(uint64_t seq) const;
  Kind kind_ = Kind::Aes128Gcm;
  Bytes key_;
  Bytes iv_;
};

struct PkeyFree {
  void operator()(evp_pkey_st* p) const;
};
using Pkey = std::unique_ptr<evp_pkey_st, PkeyFree>;

// Named groups this client can compute a share for.
inline constexpr uint16_t kGroupX25519 = 0x001d;
inline constexpr uint16_t kGroupSecp256r1 = 0x0017;

// True for X25519, secp256r1, secp384r1 and secp521r1.
bool KeyShareSupported(uint16_t group);

// An ephemeral key-share private key with its public encoding.
struct KeyShare {
  uint16_t group = 0;
  Pkey key;
  Bytes publicKey;  // 32 bytes for X25519, the uncompressed point for a NIST curve
};
Result<KeyShare> GenerateKeyShare(uint16_t group);
// The shared secret with the peer's public encoding; errors on a malformed or
// degenerate peer key.
Result<Bytes> SharedSecret(const KeyShare& mine, ByteView peerPublic);
// X25519 between a raw private key holder and a raw 32-byte peer key.
Result<Bytes> X25519(const Pkey& mine, ByteView peerPublic);

// True when this client can verify a CertificateVerify made with `scheme`.
bool SignatureSchemeSupported(uint16_t scheme);
// Verifies `signature` over `content` with `key` under a TLS 1.3 signature scheme
// (rsa_pss_rsae_*, ecdsa_secp256r1_sha256, ecdsa_secp384r1_sha384, ed25519); the key's
// type must match the scheme.
Status VerifySignature(uint16_t scheme, evp_pkey_st* key, ByteView content, ByteView signature);

}  // namespace ruvo::proxytls
