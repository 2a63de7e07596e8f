// TLS 1.3 wire formats: a bounds-checked reader and a writer of the protocol's
// length-prefixed vectors, and the parsers of the messages a server sends. Parsers check
// framing and field sizes only; what the values mean is the handshake's business.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "proxytls/crypto.h"

namespace ruvo::proxytls {

// Content types, handshake types and alert descriptions used here.
enum ContentType : uint8_t { kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23 };
enum HandshakeType : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  kMessageHash = 254,
};
enum AlertDescription : uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kCertificateExpired = 45,
  kCertificateUnknown = 46,
  kIllegalParameter = 47,
  kUnknownCa = 48,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInternalError = 80,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
  kNoApplicationProtocol = 120,
};

// Extension numbers.
enum ExtensionType : uint16_t {
  kExtServerName = 0,
  kExtStatusRequest = 5,
  kExtSupportedGroups = 10,
  kExtEcPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtAlpn = 16,
  kExtSct = 18,
  kExtPadding = 21,
  kExtExtendedMasterSecret = 23,
  kExtCompressCertificate = 27,
  kExtRecordSizeLimit = 28,
  kExtDelegatedCredentials = 34,
  kExtSessionTicket = 35,
  kExtPreSharedKey = 41,
  kExtEarlyData = 42,
  kExtSupportedVersions = 43,
  kExtCookie = 44,
  kExtPskKeyExchangeModes = 45,
  kExtSignatureAlgorithmsCert = 50,
  kExtKeyShare = 51,
  kExtApplicationSettings = 17513,
  kExtApplicationSettingsNew = 17613,
  kExtTrustAnchors = 0xca34,
  kExtEncryptedClientHello = 65037,
  kExtRenegotiationInfo = 65281,
};

inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr size_t kMaxPlaintext = 1 << 14;
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;

// True for the reserved GREASE values 0x?a?a (RFC 8701).
constexpr bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

class Reader {
 public:
  explicit Reader(ByteView d) : d_(d) {}
  bool U8(uint8_t& v);
  bool U16(uint16_t& v);
  bool U24(uint32_t& v);
  bool Take(size_t n, ByteView& out);
  bool Vec8(ByteView& out);
  bool Vec16(ByteView& out);
  bool Vec24(ByteView& out);
  bool Empty() const { return pos_ == d_.size(); }
  size_t Left() const { return d_.size() - pos_; }

 private:
  ByteView d_;
  size_t pos_ = 0;
};

class Writer {
 public:
  void U8(uint8_t v) { b_.push_back(v); }
  void U16(uint16_t v);
  void U24(uint32_t v);
  void Put(ByteView v) { b_.insert(b_.end(), v.begin(), v.end()); }
  // Opens a vector with an n-byte length (1, 2 or 3) that Close fills in.
  size_t Open(int lengthBytes);
  void Close(size_t mark);
  Bytes& Data() { return b_; }

 private:
  Bytes b_;
  std::vector<int> widths_;
};

struct Extension {
  uint16_t type = 0;
  ByteView body;
};
// The extension list of a message; errors on bad framing or a repeated type.
Result<std::vector<Extension>> ParseExtensions(ByteView block);

struct ServerHello {
  uint16_t legacyVersion = 0;
  ByteView random;  // 32 bytes
  ByteView sessionId;
  uint16_t cipherSuite = 0;
  uint8_t compression = 0;
  std::vector<Extension> extensions;
  bool retryRequest = false;  // the HelloRetryRequest random
  // Parsed from the extensions when present.
  std::optional<uint16_t> supportedVersion;
  std::optional<uint16_t> keyShareGroup;  // the HelloRetryRequest's selected group, or the share's group
  ByteView keyShare;
  std::optional<ByteView> cookie;
};
Result<ServerHello> ParseServerHello(ByteView body);

struct EncryptedExtensions {
  std::vector<Extension> extensions;
  std::string alpn;  // empty when the server chose none
};
Result<EncryptedExtensions> ParseEncryptedExtensions(ByteView body);

struct CertificateMessage {
  ByteView context;
  std::vector<ByteView> certificates;  // DER, leaf first
};
Result<CertificateMessage> ParseCertificate(ByteView body);

struct CertificateVerifyMessage {
  uint16_t scheme = 0;
  ByteView signature;
};
Result<CertificateVerifyMessage> ParseCertificateVerify(ByteView body);

struct CertificateRequestMessage {
  ByteView context;
};
Result<CertificateRequestMessage> ParseCertificateRequest(ByteView body);

// The 1-byte request_update of a KeyUpdate: 0 or 1.
Result<bool> ParseKeyUpdate(ByteView body);

// The HelloRetryRequest's fixed ServerHello.random.
extern const uint8_t kRetryRequestRandom[32];

}  // namespace ruvo::proxytls
