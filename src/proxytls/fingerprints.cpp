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
  p.signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  p.versions = {G, 0x0304, 0x0303, 0x0302, 0x0301};
  p.alpn = {"h2", "http/1.1"};
  p.certCompression = {0x0001};  // zlib
  p.padTo512 = true;
  return p;
}

// Chrome's trust_anchors extension: the identifiers of its root store's anchors, the same
// on every connection.
Bytes ChromeTrustAnchors() {
  static const char kHex[] =
      "00b80582df1302010582df1302060582df13020d0582df13020e0582df13020f0582df1302120582df13021305"
      "82df13021408839a648c9b2d010708839a648c9b2d010808839a648c9b2d010908839a648c9b2d010a08839a64"
      "8c9b2d010b08839a648c9b2d010c08839a648c9b2d010d08839a648c9b2d011208839a648c9b2d011304d67909"
      "0104d679090404d679090504d679090604d679090704d679090804d679090a04d679090b04d679090c04d67909"
      "0d04d679090f";
  Bytes out;
  for (size_t i = 0; kHex[i] && kHex[i + 1]; i += 2) {
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out.push_back(static_cast<uint8_t>(nib(kHex[i]) << 4 | nib(kHex[i + 1])));
  }
  return out;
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
                  kExtApplicationSettingsNew,
                  kExtEncryptedClientHello,
                  kExtTrustAnchors,
                  G,
                  kExtPadding};
  p.shuffleExtensions = true;
  p.groups = {G, 0x001d, 0x0017, 0x0018};
  p.keyShares = {G, 0x001d};
  // GREASE and the ML-DSA schemes lead as in Chrome; no server presents an ML-DSA
  // certificate, and one that did would be refused.
  p.signatureAlgorithms = {G,      0x0904, 0x0905, 0x0906, 0x0403, 0x0804,
                           0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  p.versions = {G, 0x0304, 0x0303};
  p.alpn = {"h2", "http/1.1"};
  p.certCompression = {0x0002};  // brotli
  p.fixedExtensions = {{kExtTrustAnchors, ChromeTrustAnchors()}};
  p.padTo512 = true;
  p.echGreasePayload = 208;
  return p;
}

HelloProfile Firefox() {
  HelloProfile p;
  p.name = "firefox";
  p.cipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
                    0xc030, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  p.extensions = {kExtServerName,
                  kExtExtendedMasterSecret,
                  kExtRenegotiationInfo,
                  kExtSupportedGroups,
                  kExtEcPointFormats,
                  kExtSessionTicket,
                  kExtAlpn,
                  kExtStatusRequest,
                  kExtDelegatedCredentials,
                  kExtSct,
                  kExtKeyShare,
                  kExtSupportedVersions,
                  kExtSignatureAlgorithms,
                  kExtPskKeyExchangeModes,
                  kExtRecordSizeLimit,
                  kExtCompressCertificate,
                  kExtEncryptedClientHello};
  p.groups = {0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101};
  p.keyShares = {0x001d, 0x0017};
  p.signatureAlgorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  p.versions = {0x0304, 0x0303};
  p.alpn = {"h2", "http/1.1"};
  p.certCompression = {0x0001, 0x0002, 0x0003};  // zlib, brotli, zstd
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
