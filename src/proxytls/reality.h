// REALITY client authentication. The client hides a sealed note in its ClientHello's
// session id; only the server holding the REALITY private key can open it:
//
//   auth key   = HKDF-SHA256(ikm = X25519(key-share private key, server REALITY public key),
//                            salt = ClientHello.random[0:20], info = "REALITY"), 32 bytes
//   plaintext  = version (3 bytes) || 0 || unix time (uint32, big-endian) || short id (8 bytes)
//   session id = AEAD(auth key).Seal(nonce = ClientHello.random[20:32], plaintext,
//                                    additional data = the ClientHello with a zero session id)
//
// AES-256-GCM seals it when the ClientHello prefers AES-GCM suites, ChaCha20-Poly1305
// otherwise. The server answers with a temporary ed25519 certificate whose signature
// field is HMAC-SHA512(auth key, the certificate's public key); any other certificate
// means the connection reached the real site behind the server name.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "proxytls/crypto.h"

struct x509_st;

namespace ruvo::proxytls {

struct RealityOptions {
  Bytes publicKey;  // the server's X25519 REALITY public key, 32 bytes
  Bytes shortId;    // 0 to 8 bytes
  std::array<uint8_t, 3> version{25, 10, 15};
  uint32_t unixTime = 0;  // 0: the current time
};

// The base64url public key and hexadecimal short id of a configuration.
Result<Bytes> ParseRealityPublicKey(std::string_view text);
Result<Bytes> ParseShortId(std::string_view hex);

// The auth key from the client's X25519 key-share private key and the ClientHello random.
Result<Bytes> RealityAuthKey(const Pkey& x25519Private, ByteView serverPublicKey, ByteView random);

// Whether a ClientHello offering these cipher suites (in order) prefers AES-GCM.
bool PrefersAesGcm(const std::vector<uint16_t>& cipherSuites);

// Seals the session id of `hello` (a ClientHello message whose 32-byte session id is
// still zero) in place.
void SealRealitySessionId(Bytes& hello, ByteView authKey, const RealityOptions& opts, bool aesGcm);

// True when `leaf` is the server's temporary certificate for this auth key.
bool IsRealityCertificate(x509_st* leaf, ByteView authKey);

}  // namespace ruvo::proxytls
