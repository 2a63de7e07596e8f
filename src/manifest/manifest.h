// Route manifests: the service's signed answer to "where should this device connect".
//
// The API hands out an Envelope: the manifest as raw JSON (kept byte for byte) plus an
// Ed25519 signature over the manifest's canonical JSON form. This header holds the
// records, the canonical form, the signature and claim checks, the refresh rule, the
// policy defaults and the split-tunnel exclusion prefixes. Nothing here does I/O.
//
//   auto env = Verify(body, deviceId, now);          // Result<Envelope>
//   if (!env && Is(env.error(), ErrExpired)) ...;     // kinds match through wrapping
//   env->manifest.ToLocalClock(offset);
//   for (const RouteEndpoint& ep : env->manifest.EndpointsByPriority()) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/netip.h"
#include "keyset/keyset.h"

namespace ruvo::manifest {

// The seven failure kinds. Every error returned here is, or wraps, one of them; the
// text of each is its code.
extern const Error ErrSignatureInvalid;    // "signature_invalid"
extern const Error ErrExpired;             // "expired"
extern const Error ErrNotYetValid;         // "not_yet_valid"
extern const Error ErrDeviceMismatch;      // "device_mismatch"
extern const Error ErrUnknownKey;          // "unknown_key"
extern const Error ErrUnsupportedAlgorithm;  // "unsupported_algorithm"
extern const Error ErrMalformedManifest;   // "malformed_manifest"

// Context key under which the connect path carries the QUIC-blocking flag (a bool).
// The engine sets it; the proxy-core configuration reads it.
extern const ContextKey quicBlockedKey;

// Tolerance for clock skew on both sides of the validity window.
inline constexpr Duration kClaimSkew = std::chrono::seconds(60);

struct Signature {
  std::string alg;    // "alg": must be exactly "Ed25519"
  std::string keyId;  // "keyId": resolved under the purpose "route"
  std::string value;  // "value": 64-byte signature, base64url (padding optional)
};

struct AwgObfuscation {
  std::int64_t jc = 0, jmin = 0, jmax = 0, s1 = 0, s2 = 0;
  std::int64_t h1 = 0, h2 = 0, h3 = 0, h4 = 0;
  std::string i1, i2, i3, i4, i5;  // each omitted when empty
};

struct AwgCredentials {
  std::string kind;
  std::string host;
  std::int64_t port = 0;
  std::string serverPublicKey;
  std::string presharedKey;
  std::string address;  // the client's tunnel address, with or without a prefix length
  std::vector<std::string> dns;
  std::int64_t mtu = 0;  // 0 or below: the engine chooses
  std::int64_t persistentKeepalive = 0;
  AwgObfuscation obfuscation;
  std::string probeUrl;  // "probeUrl", omitted when empty

  // address as a prefix; a bare address gives /32 or /128; the invalid prefix otherwise.
  Prefix AddressPrefix() const;
};

struct VlessMux {
  std::optional<bool> enabled;
  std::optional<std::int64_t> concurrency;
};

struct VlessTransport {
  std::string type;
  std::string serverName;  // omitted when empty
};

struct VlessCredentials {
  std::string kind;
  std::string host;
  std::int64_t port = 0;
  std::string uuid;
  std::string publicKey;
  std::string shortId;
  std::string serverName;
  std::string fingerprint;
  std::optional<std::string> flow;  // absent or null is not the empty string
  VlessMux mux;
  std::string spiderX;
  std::vector<std::string> dns;
  std::vector<VlessTransport> transports;  // in the order to try
};

struct RouteEndpoint {
  std::string nodeId;
  std::string tunnelNetwork;  // CIDR, omitted when empty
  std::string countryCode;
  std::string city;           // omitted when empty
  std::string protocol;       // "amneziawg" or "vless-reality"
  std::string rawCreds;       // "credentials": the raw JSON value, byte for byte

  // Decode rawCreds; the decoder's error is returned as is.
  Result<AwgCredentials> Awg() const;
  Result<VlessCredentials> Vless() const;
  // tunnelNetwork as a prefix; the invalid prefix when empty or unparsable.
  Prefix TunnelPrefix() const;
};

struct SplitTunnelPolicy {
  std::string mode;
  std::vector<std::string> domainGroups;
  std::int64_t version = 0;
  std::vector<std::string> excludeV4;  // IPv4 CIDR strings routed outside the tunnel
  std::int64_t count = 0;              // number of prefixes the service says the list holds

  bool operator==(const SplitTunnelPolicy&) const = default;
};

// Reads the policy from one raw JSON value. Never fails: anything unreadable leaves
// the policy (or the field) empty. "prefixes" wins over the older "excludeV4".
SplitTunnelPolicy ParseSplitTunnelPolicy(std::string_view raw);
// Writes {"mode","domainGroups","version","prefixes","count"}; mode and domainGroups
// are left out when empty, prefixes is always a list.
std::string MarshalSplitTunnelPolicy(const SplitTunnelPolicy& p);

struct ReconnectPolicy {
  std::optional<std::int64_t> maxAttempts;
  std::optional<std::int64_t> backoffMs;
};

struct ConnectionPolicy {
  std::optional<std::int64_t> speedLimitMbps;
  std::optional<bool> blockQuic;
  SplitTunnelPolicy splitTunnel;
  std::optional<bool> allowLanAccess;
  ReconnectPolicy reconnect;

  bool QuicBlocked() const;       // blockQuic, true when absent
  bool LanAccessAllowed() const;  // allowLanAccess, true when absent
  int MaxAttempts() const;        // maxAttempts when above 0, else 5
  Duration Backoff() const;       // backoffMs when above 0, else 500 ms
};

struct RouteManifest {
  std::string assignmentId;
  std::string deviceId;
  Time issuedAt{};   // server clock until ToLocalClock
  Time expiresAt{};  // server clock until ToLocalClock
  RouteEndpoint primary;
  std::vector<RouteEndpoint> alternatives;
  ConnectionPolicy policy;

  // Moves issuedAt and expiresAt to the local clock; offset = server time − local time.
  void ToLocalClock(Duration offset);
  Duration TimeLeft(Time now) const;
  // True when the lifetime is not positive or less than a third of it remains.
  bool NeedsRefresh(Time now) const;
  // The primary followed by the alternatives, in order.
  std::vector<RouteEndpoint> EndpointsByPriority() const;
};

struct Envelope {
  std::string raw;  // "manifest": the raw JSON value as received
  Signature signature;
  RouteManifest manifest;  // decoded from raw by Parse; not serialised
  bool fromCache = false;  // set by the route cache; not serialised
};

// Reads an envelope and decodes its manifest. Errors wrap ErrMalformedManifest.
Result<Envelope> Parse(std::string_view data);
// Parse, then VerifyEnvelope. `now` is on the server's clock.
Result<Envelope> Verify(std::string_view data, std::string_view deviceId, Time now);
// Checks algorithm, key, signature and claims, in that order.
Status VerifyEnvelope(const Envelope& env, std::string_view deviceId, Time now);
// Claims alone: device, not-yet-valid, expired, required fields.
Status CheckClaims(const RouteManifest& m, std::string_view deviceId, Time now);

// The envelope's wire form: {"manifest":<raw as received>,"signature":{...}}.
std::string Marshal(const Envelope& env);

// Canonical bytes of the first JSON value in `raw`: no whitespace, members sorted by
// the keys' UTF-8 bytes, numbers as their literal text, the later of duplicate keys.
Result<std::string> Canonicalize(std::string_view raw);

// One built-in route key: used only when the signing keyset has no say about "route".
struct BuiltinKey {
  std::string keyId;
  std::string publicKey;  // 43 characters of unpadded base64url
  std::string label;
  std::optional<Time> expiresAt;
  std::optional<Time> revokedAt;
};

// The deployment's built-in route keys, in order.
const std::vector<BuiltinKey>& BuiltinRouteKeys();

// The 32-byte Ed25519 public key for `keyId`: from the process-wide signing keyset when
// it has an opinion about "route", else from the built-in table. Errors wrap
// ErrUnknownKey.
Result<std::string> routeKey(std::string_view keyId, Time now);

// Where route keys come from: a keyset holder and a built-in table. The plain
// functions use the process-wide keyset and BuiltinRouteKeys(); tests hand in their own.
struct TrustSources {
  const keyset::Holder* keyset = nullptr;  // nullptr: no keyset
  const std::vector<BuiltinKey>* builtins = nullptr;  // nullptr: BuiltinRouteKeys()
};
Result<std::string> routeKeyWith(std::string_view keyId, Time now, const TrustSources& trust);
Status VerifyEnvelopeWith(const Envelope& env, std::string_view deviceId, Time now, const TrustSources& trust);

// Exclusion prefixes from the policy: IPv4, length 16 or more, masked, not covering a
// protected address, not already present, at most 1000; sorted by address then length.
struct SplitTunnelResult {
  std::vector<Prefix> prefixes;
  int skipped = 0;
  std::int64_t version = 0;
};
SplitTunnelResult SplitTunnelPrefixes(const std::vector<Addr>& protectedAddrs, const std::vector<Prefix>& present,
                                      const SplitTunnelPolicy& policy);

}  // namespace ruvo::manifest
