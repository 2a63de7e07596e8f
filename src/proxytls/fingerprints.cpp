// Browser ClientHello shapes. Each list is in the browser's own order; kGreaseSlot
// stands where the browser puts a GREASE value.
//
// Post-quantum hybrid groups (X25519MLKEM768) that current Chrome and Firefox offer are
// left out: this client cannot compute them, and offering a share it cannot finish would
// fail against every server that prefers them.
#include <array>

#include "proxytls/hello.h"
#include "proxytls/wire.h"

namespace ruvo::proxytls {

namespace {

constexpr uint16_t G = kGreaseSlot;

// Safari on iOS and macOS share one network stack and one ClientHello.
HelloProfile Apple(std::string name) {
  HelloProfile p;
  p.name = std::move(name);
  p.cipherSuites = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
                    0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  p.extensions = {G,
                  kExtServerName,
                  kExtExtendedMasterSecret,
                  kExtRenegotiationInfo,
                  kExtSupportedGroups,
                  kExtEcPointFormats,
                  kExtAlpn,
                  kExtStatusRequest,
                  kExtSignatureAlgorithms,
                  kExtSct,
                  kExtKeyShare,
                  kExtPskKeyExchangeModes,
                  kExtSupportedVersions,
                  kExtCompressCertificate,
                  G,
                  kExtPadding};
  p.groups = {G, 0x001d, 0x0017, 0x0018, 0x0019};
  p.keyShares = {G, 0x001d};
  p.signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  p.versions = {G, 0x0304, 0x0303, 0x0302, 0x0301};
  p.alpn = {"h2", "http/1.1"};
  p.certCompression = {0x0001};  // zlib
  p.padTo512 = true;
  return p;
}

HelloProfile Chrome(std::string name) {
  HelloProfile p;
  p.name = std::move(name);
  p.cipherSuites = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                    0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  p.extensions = {G,
                  kExtServerName,
                  kExtExtendedMasterSecret,
                  kExtRenegotiationInfo,
                  kExtSupportedGroups,
                  kExtEcPointFormats,
                  kExtSessionTicket,
                  kExtAlpn,
                  kExtStatusRequest,
                  kExtSignatureAlgorithms,
                  kExtSct,
                  kExtKeyShare,
                  kExtPskKeyExchangeModes,
                  kExtSupportedVersions,
                  kExtCompressCertificate,
                  kExtApplicationSettings,
                  kExtEncryptedClientHello,
                  G,
                  kExtPadding};
  p.shuffleExtensions = true;
  p.groups = {G, 0x001d, 0x0017, 0x0018};
  p.keyShares = {G, 0x001d};
  p.signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  p.versions = {G, 0x0304, 0x0303};
  p.alpn = {"h2", "http/1.1"};
  p.certCompression = {0x0002};  // brotli
  p.padTo512 = true;
  p.echGreasePayload = 144;
  return p;
}

HelloProfile Firefox() {
  HelloProfile p;
  p.name = "firefox";
  p.cipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                    0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  p.extensions = {kExtServerName,
                  kExtExtendedMasterSecret,
                  kExtRenegotiationInfo,
                  kExtSupportedGroups,
                  kExtEcPointFormats,
                  kExtSessionTicket,
                  kExtAlpn,
                  kExtStatusRequest,
                  kExtDelegatedCredentials,
                  kExtKeyShare,
                  kExtSupportedVersions,
                  kExtSignatureAlgorithms,
                  kExtPskKeyExchangeModes,
                  kExtRecordSizeLimit,
                  kExtEncryptedClientHello};
  p.groups = {0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101};
  p.keyShares = {0x001d, 0x0017};
  p.signatureAlgorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  p.versions = {0x0304, 0x0303};
  p.alpn = {"h2", "http/1.1"};
  p.delegatedCredentials = {0x0403, 0x0503, 0x0603, 0x0203};
  p.recordSizeLimit = 0x4001;
  p.echGreasePayload = 239;
  return p;
}

}  // namespace

const HelloProfile* FindProfile(std::string_view name) {
  static const std::array<HelloProfile, 5> kProfiles = {Apple("ios"), Apple("safari"), Chrome("chrome"),
                                                         Chrome("edge"), Firefox()};
  if (name.empty()) name = "ios";
  for (const HelloProfile& p : kProfiles)
    if (p.name == name) return &p;
  return nullptr;
}

std::vector<std::string_view> ProfileNames() { return {"ios", "safari", "chrome", "edge", "firefox"}; }

}  // namespace ruvo::proxytls
