#include "manifest/manifest.h"

#include <algorithm>

namespace ruvo::manifest {

const Error ErrSignatureInvalid = Error::New("signature_invalid");
const Error ErrExpired = Error::New("expired");
const Error ErrNotYetValid = Error::New("not_yet_valid");
const Error ErrDeviceMismatch = Error::New("device_mismatch");
const Error ErrUnknownKey = Error::New("unknown_key");
const Error ErrUnsupportedAlgorithm = Error::New("unsupported_algorithm");
const Error ErrMalformedManifest = Error::New("malformed_manifest");

const ContextKey quicBlockedKey{"quic-blocked"};

bool ConnectionPolicy::QuicBlocked() const { return blockQuic.value_or(true); }
bool ConnectionPolicy::LanAccessAllowed() const { return allowLanAccess.value_or(true); }

int ConnectionPolicy::MaxAttempts() const {
  if (reconnect.maxAttempts && *reconnect.maxAttempts > 0)
    return static_cast<int>(std::min<std::int64_t>(*reconnect.maxAttempts, 1'000'000'000));
  return 5;
}

Duration ConnectionPolicy::Backoff() const {
  if (reconnect.backoffMs && *reconnect.backoffMs > 0) {
    // Clamp so that the conversion to nanoseconds cannot overflow.
    std::int64_t ms = std::min<std::int64_t>(*reconnect.backoffMs, std::int64_t{1} << 40);
    return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(500);
}

void RouteManifest::ToLocalClock(Duration offset) {
  issuedAt -= offset;
  expiresAt -= offset;
}

Duration RouteManifest::TimeLeft(Time now) const { return expiresAt - now; }

bool RouteManifest::NeedsRefresh(Time now) const {
  Duration lifetime = expiresAt - issuedAt;
  if (lifetime <= Duration::zero()) return true;
  return expiresAt - now < lifetime / 3;
}

std::vector<RouteEndpoint> RouteManifest::EndpointsByPriority() const {
  std::vector<RouteEndpoint> out;
  out.reserve(alternatives.size() + 1);
  out.push_back(primary);
  out.insert(out.end(), alternatives.begin(), alternatives.end());
  return out;
}

Prefix RouteEndpoint::TunnelPrefix() const {
  if (tunnelNetwork.empty()) return Prefix();
  auto p = ParsePrefix(tunnelNetwork);
  return p ? *p : Prefix();
}

Prefix AwgCredentials::AddressPrefix() const {
  if (auto p = ParsePrefix(address)) return *p;
  if (auto a = ParseAddr(address)) return Prefix(*a, a->BitLen());
  return Prefix();
}

}  // namespace ruvo::manifest
