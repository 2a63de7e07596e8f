// Deployment values: the trust anchors and service endpoints this build is tied to.
//
// Exactly one definition is compiled into the binary, chosen when the build is
// configured (CMake cache variable RUVO_DEPLOYMENT: "development" or "production").
// Trust anchors are never read from a file or the environment at run time.
//
//   const deploy::Definition& d = deploy::Current();
//   for (const deploy::RootKey& r : d.rootKeys) ...
#pragma once

#include <span>
#include <string_view>

namespace ruvo::deploy {

// A built-in route-signing key. Instants are RFC 3339 text, empty when absent.
struct RouteKey {
  std::string_view keyId;      // "k" followed by eight digits
  std::string_view publicKey;  // Ed25519, 43 characters of unpadded base64url
  std::string_view label;      // "development" or "production"
  std::string_view expiresAt;
  std::string_view revokedAt;
};

// A root key that signs the signing keyset.
struct RootKey {
  std::string_view kid;  // four letters, hyphen, four digits, hyphen, one letter
  std::string_view pub;  // Ed25519, 43 characters of unpadded base64url
};

// A built-in working key of one purpose (doors, domains, config, update), used when
// the keyset does not know the purpose or the key.
struct SigningKey {
  std::string_view kid;
  std::string_view pub;  // Ed25519, 43 characters of unpadded base64url
  bool revoker = false;  // doors keys: may sign a revocation of another doors key
  bool online = false;   // domains keys: held on an online signer
};

// A DNS-over-HTTPS resolver with its service addresses pinned.
struct DoHResolver {
  std::string_view host;
  std::string_view path;
  std::span<const std::string_view> ips;
  std::string_view accept;  // the Accept header it is asked with
  bool wire = false;        // RFC 8484 wire format; else its JSON interface
};

// A remote-configuration project (Firebase Remote Config); empty project id: none.
struct RemoteConfigProject {
  std::string_view projectId;  // project number
  std::string_view appId;
  std::string_view apiKey;
  std::span<const std::string_view> params;  // parameter names holding signed blobs
};

struct Definition {
  std::string_view name;  // "development" or "production"

  // Trust anchors.
  std::span<const RouteKey> routeKeys;
  std::span<const RootKey> rootKeys;
  std::string_view minKeysetVersion;  // decimal text; anything else means no minimum
  std::span<const SigningKey> doorsKeys;
  std::span<const SigningKey> domainsKeys;
  std::span<const SigningKey> configKeys;  // none: config keys come only from the keyset
  std::span<const SigningKey> updateKeys;

  // Service endpoints.
  std::string_view apiBase;  // default API origin
  std::span<const std::string_view> alternateDomains;
  std::string_view edgeName;
  std::string_view edgeSuffix;  // app-domain suffix that marks edge names
  std::span<const std::string_view> ipDoors;
  std::string_view tunnelDoor;
  std::span<const std::string_view> testers;  // tester e-mail addresses
  std::string_view announcementChannel;       // quoted in user-facing texts
  std::string_view connectivityCheckHost;     // target of the proxy-core probes
  std::string_view ipEcho;  // HTTPS endpoint answering the caller's public address as text

  // Out-of-band sources of signed blobs, used when the API cannot be reached.
  std::span<const std::string_view> oobKeyRecordNames;     // TXT names, one per product domain
  std::span<const std::string_view> oobConfigRecordNames;  // likewise
  std::span<const DoHResolver> dohResolvers;
  RemoteConfigProject remoteConfig;
  std::string_view remoteConfigBase;  // the remote-config service's REST base
};

// The definition this binary was built with.
const Definition& Current();

}  // namespace ruvo::deploy
