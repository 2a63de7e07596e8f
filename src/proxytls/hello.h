// The ClientHello and the browser shapes it can take. A profile is data: cipher suites,
// extensions in their order, groups, key shares, signature algorithms, ALPN, versions,
// GREASE slots and the padding rule of one browser; BuildClientHello turns a profile and
// this connection's random values into the handshake message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxytls/crypto.h"

namespace ruvo::proxytls {

// Marks a GREASE slot in a profile's lists; each connection fills it with its own value.
inline constexpr uint16_t kGreaseSlot = 0x0a0a;

struct HelloProfile {
  std::string name;
  std::vector<uint16_t> cipherSuites;
  // Extension order. A first GREASE slot has an empty body, a later one a single zero
  // byte (as BoringSSL sends them).
  std::vector<uint16_t> extensions;
  // Chrome permutes its extensions on every connection, GREASE and padding staying put.
  bool shuffleExtensions = false;
  std::vector<uint16_t> groups;
  // Groups that get a key share, in order; a GREASE slot gets a one-byte share.
  std::vector<uint16_t> keyShares;
  std::vector<uint16_t> signatureAlgorithms;
  std::vector<uint16_t> versions;
  std::vector<std::string> alpn;
  std::vector<uint16_t> certCompression;
  std::vector<uint16_t> delegatedCredentials;
  // Extensions whose body is the same on every connection, copied from the browser.
  std::vector<std::pair<uint16_t, Bytes>> fixedExtensions;
  uint16_t recordSizeLimit = 0;
  // Padding as BoringSSL and NSS do it: a message of 256 to 511 bytes is padded to 512.
  bool padTo512 = false;
  // GREASE encrypted_client_hello payload size (0: the profile sends none).
  size_t echGreasePayload = 0;
};

// The profile of a fingerprint name ("ios", "safari", "chrome", "edge", "firefox"),
// nullptr for another name. An empty name is "ios". (Client::Start also takes "random":
// one of these, drawn per connection.)
const HelloProfile* FindProfile(std::string_view name);
std::vector<std::string_view> ProfileNames();

struct HelloInput {
  const HelloProfile* profile = nullptr;
  std::string serverName;  // sent as SNI unless it is an IP address literal
  Bytes random;            // 32 bytes
  Bytes sessionId;         // 32 bytes
  // Public key shares by group, for the profile's key-share groups this client holds.
  std::vector<std::pair<uint16_t, Bytes>> shares;
  std::vector<std::string> alpn;  // replaces the profile's list when not empty
  Bytes cookie;                   // echoed from a HelloRetryRequest
  // This connection's GREASE values and extension permutation seed.
  uint16_t greaseCipher = 0x0a0a, greaseGroup = 0x0a0a, greaseVersion = 0x0a0a, greaseSigAlg = 0x0a0a;
  uint16_t greaseExt1 = 0x0a0a, greaseExt2 = 0x1a1a;
  Bytes shuffleSeed;
  Bytes echGrease;  // random config id, enc and payload of a GREASE ECH extension
};

// The ClientHello handshake message (with its 4-byte header). The session id sits at
// kHelloSessionIdOffset.
Bytes BuildClientHello(const HelloInput& in);
inline constexpr size_t kHelloSessionIdOffset = 39;

// Fresh GREASE values (distinct extension values) and shuffle seed for `in`.
void PickGrease(HelloInput& in);

}  // namespace ruvo::proxytls
