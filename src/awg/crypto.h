// Cryptographic primitives of the WireGuard protocol, over OpenSSL 3 and libsodium:
//
//   HASH(x)     BLAKE2s-256                        Hash / Hasher
//   MAC(k, x)   keyed BLAKE2s with a 16-byte output Mac16
//   HMAC(k, x)  HMAC over BLAKE2s-256               Hmac
//   KDFn(k, x)  the whitepaper's HKDF               Kdf1 / Kdf2 / Kdf3
//   DH          X25519                              X25519Public / X25519
//   AEAD        ChaCha20-Poly1305 (IETF, 96-bit nonce = 32 zero bits + 64-bit LE counter)
//   XAEAD       XChaCha20-Poly1305 (libsodium)      XSeal / XOpen
//
// Secret buffers are std::array values the caller wipes with Wipe (OPENSSL_cleanse) when
// done; secret comparisons go through Equal (CRYPTO_memcmp). AeadCipher keeps one
// EVP_CIPHER_CTX for the per-packet path: re-keying it allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

struct evp_cipher_ctx_st;
struct evp_md_ctx_st;

namespace ruvo::awg {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kXNonceSize = 24;

using Key = std::array<std::uint8_t, kKeySize>;
using HashValue = std::array<std::uint8_t, kHashSize>;
using Mac = std::array<std::uint8_t, kMacSize>;

// Overwrites memory with zeros in a way the compiler keeps.
void Wipe(void* p, size_t n);
template <class T, size_t N>
void Wipe(std::array<T, N>& a) {
  Wipe(a.data(), sizeof(T) * N);
}
// Constant-time equality of two buffers of one size.
bool Equal(const void* a, const void* b, size_t n);
bool IsZero(std::span<const std::uint8_t> b);

// Cryptographically secure random bytes.
void RandomBytes(std::span<std::uint8_t> out);
std::uint32_t RandomU32();
// Uniform in [lo, hi] (lo <= hi).
std::uint32_t RandomRange(std::uint32_t lo, std::uint32_t hi);

// Incremental BLAKE2s-256.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  Hasher& Update(std::span<const std::uint8_t> data);
  Hasher& Update(std::string_view data);
  HashValue Final();

 private:
  evp_md_ctx_st* ctx_;
};

HashValue Hash(std::span<const std::uint8_t> data);
HashValue Hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// Keyed BLAKE2s with a 16-byte output (key of 1..32 bytes).
Mac Mac16(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// HMAC-BLAKE2s-256.
HashValue Hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// The whitepaper's HKDF: τ0 = HMAC(key, input), τi = HMAC(τ0, τ(i-1) || i).
void Kdf1(Key& t1, const Key& key, std::span<const std::uint8_t> input);
void Kdf2(Key& t1, Key& t2, const Key& key, std::span<const std::uint8_t> input);
void Kdf3(Key& t1, Key& t2, Key& t3, const Key& key, std::span<const std::uint8_t> input);

// X25519. GenerateKey clamps as RFC 7748 does (OpenSSL clamps again on use).
Key GeneratePrivateKey();
Key X25519Public(const Key& priv);
// Fails (false) when the shared secret is all zeros (a low-order point).
bool X25519(Key& shared, const Key& priv, const Key& pub);

// ChaCha20-Poly1305 with the protocol's nonce layout. One object per thread.
class AeadCipher {
 public:
  AeadCipher();
  ~AeadCipher();
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;

  // out must hold in.size() + kTagSize bytes; in and out may be the same memory.
  bool Seal(const Key& key, std::uint64_t counter, std::span<const std::uint8_t> in,
            std::span<const std::uint8_t> aad, std::uint8_t* out);
  // in holds ciphertext + tag; out receives in.size() - kTagSize bytes (may be in).
  bool Open(const Key& key, std::uint64_t counter, std::span<const std::uint8_t> in,
            std::span<const std::uint8_t> aad, std::uint8_t* out);

 private:
  evp_cipher_ctx_st* enc_;
  evp_cipher_ctx_st* dec_;
};

// One-shot forms for the handshake (a cipher context per call).
bool AeadSeal(const Key& key, std::uint64_t counter, std::span<const std::uint8_t> in,
              std::span<const std::uint8_t> aad, std::uint8_t* out);
bool AeadOpen(const Key& key, std::uint64_t counter, std::span<const std::uint8_t> in,
              std::span<const std::uint8_t> aad, std::uint8_t* out);

// XChaCha20-Poly1305 (cookie replies).
bool XSeal(const Key& key, const std::array<std::uint8_t, kXNonceSize>& nonce, std::span<const std::uint8_t> in,
           std::span<const std::uint8_t> aad, std::uint8_t* out);
bool XOpen(const Key& key, const std::array<std::uint8_t, kXNonceSize>& nonce, std::span<const std::uint8_t> in,
           std::span<const std::uint8_t> aad, std::uint8_t* out);

// Lower-case hex of the bytes, and its inverse (exactly 2*n digits, either case).
std::string HexEncode(std::span<const std::uint8_t> b);
bool HexDecode(std::string_view s, std::span<std::uint8_t> out);

}  // namespace ruvo::awg
