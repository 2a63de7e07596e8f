#include "proxytls/client.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

#include "proxytls/spider.h"
#include "proxytls/wire.h"

namespace ruvo::proxytls {

namespace {

enum class Phase { WaitServerHello, WaitEncryptedExtensions, WaitCertificate, WaitCertificateVerify, WaitFinished,
                   Connected };

// The largest handshake message accepted (certificate chains are the big ones).
constexpr size_t kMaxHandshakeMessage = 1 << 17;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct Suite {
  uint16_t id;
  Aead::Kind kind;
  const EVP_MD* (*md)();
};
const Suite* FindSuite(uint16_t id) {
  static const Suite kSuites[] = {{0x1301, Aead::Kind::Aes128Gcm, Sha256},
                                  {0x1302, Aead::Kind::Aes256Gcm, Sha384},
                                  {0x1303, Aead::Kind::ChaCha20Poly1305, Sha256}};
  for (const Suite& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

bool IsIpLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool Contains(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

struct Client::State {
  ClientOptions opts;
  const HelloProfile* profile = nullptr;
  HelloProfile retryProfile;  // the profile narrowed to one key share after a HelloRetryRequest
  HelloInput hello;
  std::vector<KeyShare> shares;
  Bytes firstHello;
  Bytes transcript;
  bool sawRetry = false;
  bool ccsSent = false;
  uint16_t retrySuite = 0;

  Phase phase = Phase::WaitServerHello;
  const Suite* suite = nullptr;
  const EVP_MD* md = nullptr;
  Bytes clientHs, serverHs, master, clientAp, serverAp;
  Aead readKey, writeKey;
  uint64_t readSeq = 0, writeSeq = 0;

  Bytes in, hs, out, received;
  std::vector<X509Ptr> chain;
  bool certRequested = false;
  Bytes certRequestContext;
  std::string alpn;

  Bytes authKey;
  bool realityVerified = false;
  bool fallback = false;
  std::unique_ptr<Spider> spider;
  bool peerClosed = false;
  bool closed = false;
  bool pauseAfterData = false, dataSeen = false;
  bool readDetached = false, writeDetached = false;
  std::optional<Error> failure;

  ~State() {
    Wipe(clientHs);
    Wipe(serverHs);
    Wipe(master);
    Wipe(clientAp);
    Wipe(serverAp);
    Wipe(authKey);
  }

  // ---- records out ----

  void PlainRecord(uint8_t type, ByteView body, uint16_t version = 0x0303) {
    out.push_back(type);
    out.push_back(static_cast<uint8_t>(version >> 8));
    out.push_back(static_cast<uint8_t>(version));
    out.push_back(static_cast<uint8_t>(body.size() >> 8));
    out.push_back(static_cast<uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
  }

  void SealedRecord(uint8_t innerType, ByteView content) {
    Bytes plain(content.begin(), content.end());
    plain.push_back(innerType);
    const size_t len = plain.size() + Aead::kTagSize;
    const uint8_t header[5] = {kApplicationData, 0x03, 0x03, static_cast<uint8_t>(len >> 8),
                               static_cast<uint8_t>(len)};
    const Bytes sealed = writeKey.Seal(writeSeq++, header, plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    out.insert(out.end(), header, header + 5);
    out.insert(out.end(), sealed.begin(), sealed.end());
  }

  void Record(uint8_t type, ByteView content) {
    if (writeKey.Valid())
      SealedRecord(type, content);
    else
      PlainRecord(type, content);
  }

  // Fails the session: the alert goes out (protected when keys exist) and the error sticks.
  std::unexpected<Error> Abort(uint8_t alert, const Error& kind, std::string message) {
    const uint8_t body[2] = {2, alert};
    Record(kAlert, body);
    failure = WrapAs(kind, Error::WithValue(std::move(message), TlsAlert{alert, false}));
    return std::unexpected<Error>(*failure);
  }
  std::unexpected<Error> Abort(uint8_t alert, std::string message) {
    return Abort(alert, ErrHandshake, std::move(message));
  }

  // ---- key schedule ----

  Bytes TranscriptHash() const { return Digest(md, transcript); }

  Aead TrafficKey(const Bytes& secret) const {
    return Aead(suite->kind, ExpandLabel(md, secret, "key", {}, Aead::KeySize(suite->kind)),
                ExpandLabel(md, secret, "iv", {}, 12));
  }

  Bytes FinishedMac(const Bytes& baseSecret) const {
    Bytes key = ExpandLabel(md, baseSecret, "finished", {}, HashSize(md));
    Bytes mac = Hmac(md, key, TranscriptHash());
    Wipe(key);
    return mac;
  }

  void AddTranscript(ByteView msg) { transcript.insert(transcript.end(), msg.begin(), msg.end()); }

  // ---- records in ----

  Status OnRecord(uint8_t type, ByteView header, ByteView body) {
    if (peerClosed) return Ok();  // data after close_notify is ignored
    if (type == kChangeCipherSpec) {
      // Middlebox compatibility: one byte 0x01, only while the handshake runs.
      if (phase == Phase::Connected)
        return Abort(kUnexpectedMessage, "tls: change_cipher_spec after the handshake");
      if (body.size() != 1 || body[0] != 1) return Abort(kUnexpectedMessage, "tls: malformed change_cipher_spec");
      return Ok();
    }
    if (!readKey.Valid()) {
      if (body.empty()) return Abort(kUnexpectedMessage, "tls: empty record");
      if (body.size() > kMaxPlaintext) return Abort(kRecordOverflow, "tls: record too long");
      if (type == kAlert) return OnAlert(body);
      if (type == kHandshake) return OnHandshakeBytes(body);
      return Abort(kUnexpectedMessage, fmt::format("tls: unexpected record type {} before encryption", type));
    }
    if (type != kApplicationData) return Abort(kUnexpectedMessage, fmt::format("tls: unprotected record type {}", type));
    auto plain = readKey.Open(readSeq, header, body);
    if (!plain) return Abort(kBadRecordMac, "tls: record authentication failed");
    ++readSeq;
    // TLSInnerPlaintext: content, type and padding together at most 2^14 + 1 bytes.
    if (plain->size() > kMaxPlaintext + 1) return Abort(kRecordOverflow, "tls: record plaintext too long");
    size_t end = plain->size();
    while (end > 0 && (*plain)[end - 1] == 0) --end;
    if (end == 0) return Abort(kUnexpectedMessage, "tls: record without content type");
    const uint8_t inner = (*plain)[end - 1];
    const ByteView content = ByteView(*plain).first(end - 1);
    Status st = Ok();
    if (inner == kHandshake) {
      st = content.empty() ? Abort(kUnexpectedMessage, "tls: empty handshake record") : OnHandshakeBytes(content);
    } else if (inner == kAlert) {
      st = OnAlert(content);
    } else if (inner == kApplicationData) {
      if (phase != Phase::Connected || !hs.empty())
        st = Abort(kUnexpectedMessage, "tls: application data during the handshake");
      else if (spider)
        st = OnSpiderData(content);
      else {
        received.insert(received.end(), content.begin(), content.end());
        dataSeen = true;
      }
    } else {
      st = Abort(kUnexpectedMessage, fmt::format("tls: unexpected inner content type {}", inner));
    }
    OPENSSL_cleanse(plain->data(), plain->size());
    return st;
  }

  Status OnAlert(ByteView body) {
    if (body.size() != 2) return Abort(kDecodeError, "tls: malformed alert");
    const uint8_t desc = body[1];
    if (desc == kCloseNotify) {
      if (phase != Phase::Connected) {
        failure = WrapAs(ErrPeerAlert, Error::WithValue("tls: the server closed during the handshake",
                                                       TlsAlert{desc, true}));
        return std::unexpected<Error>(*failure);
      }
      peerClosed = true;
      return Ok();
    }
    if (desc == 90) return Ok();  // user_canceled: a close_notify follows
    failure = WrapAs(ErrPeerAlert, Error::WithValue(fmt::format("tls: the server sent alert {}", desc),
                                                   TlsAlert{desc, true}));
    return std::unexpected<Error>(*failure);
  }

  Status OnHandshakeBytes(ByteView data) {
    hs.insert(hs.end(), data.begin(), data.end());
    while (hs.size() >= 4) {
      const size_t len = static_cast<size_t>(hs[1]) << 16 | static_cast<size_t>(hs[2]) << 8 | hs[3];
      if (len > kMaxHandshakeMessage) return Abort(kDecodeError, "tls: handshake message too long");
      if (hs.size() < 4 + len) break;
      Bytes msg(hs.begin(), hs.begin() + static_cast<std::ptrdiff_t>(4 + len));
      hs.erase(hs.begin(), hs.begin() + static_cast<std::ptrdiff_t>(4 + len));
      auto st = OnMessage(msg[0], ByteView(msg).subspan(4), msg);
      if (!st) return st;
      if (keyChanged && !hs.empty())
        return Abort(kUnexpectedMessage, "tls: handshake message spans a key change");
      keyChanged = false;
      if (failure) return std::unexpected<Error>(*failure);
    }
    return Ok();
  }
  bool keyChanged = false;

  Status OnMessage(uint8_t type, ByteView body, ByteView full) {
    switch (phase) {
      case Phase::WaitServerHello:
        if (type != kServerHello) return Abort(kUnexpectedMessage, fmt::format("tls: expected ServerHello, got {}", type));
        return OnServerHello(body, full);
      case Phase::WaitEncryptedExtensions:
        if (type != kEncryptedExtensions)
          return Abort(kUnexpectedMessage, fmt::format("tls: expected EncryptedExtensions, got {}", type));
        return OnEncryptedExtensions(body, full);
      case Phase::WaitCertificate:
        if (type == kCertificateRequest && !certRequested) return OnCertificateRequest(body, full);
        if (type == kCompressedCertificate)
          return Abort(kUnexpectedMessage, ErrCertificate, "tls: the server compressed its certificate, which this client cannot read");
        if (type != kCertificate) return Abort(kUnexpectedMessage, fmt::format("tls: expected Certificate, got {}", type));
        return OnCertificate(body, full);
      case Phase::WaitCertificateVerify:
        if (type != kCertificateVerify)
          return Abort(kUnexpectedMessage, fmt::format("tls: expected CertificateVerify, got {}", type));
        return OnCertificateVerify(body, full);
      case Phase::WaitFinished:
        if (type != kFinished) return Abort(kUnexpectedMessage, fmt::format("tls: expected Finished, got {}", type));
        return OnFinished(body, full);
      case Phase::Connected:
        if (type == kNewSessionTicket) return Ok();
        if (type == kKeyUpdate) return OnKeyUpdate(body);
        return Abort(kUnexpectedMessage, fmt::format("tls: unexpected handshake message {} after the handshake", type));
    }
    return Ok();
  }

  Status OnServerHello(ByteView body, ByteView full) {
    auto sh = ParseServerHello(body);
    if (!sh) return Abort(kDecodeError, sh.error().Message());
    if (!sh->supportedVersion) {
      static const uint8_t kSentinel[7] = {'D', 'O', 'W', 'N', 'G', 'R', 'D'};
      const ByteView tail = sh->random.subspan(24);
      if (std::memcmp(tail.data(), kSentinel, 7) == 0 && (tail[7] == 0 || tail[7] == 1))
        return Abort(kIllegalParameter, ErrDowngrade, "tls: the server signals a downgrade to an older TLS version");
      return Abort(kProtocolVersion, fmt::format("tls: the server chose version {:#06x}, not TLS 1.3", sh->legacyVersion));
    }
    if (*sh->supportedVersion != 0x0304 || sh->legacyVersion != 0x0303)
      return Abort(kIllegalParameter, "tls: the server chose a version that was not offered");
    if (!std::equal(sh->sessionId.begin(), sh->sessionId.end(), hello.sessionId.begin(), hello.sessionId.end()))
      return Abort(kIllegalParameter, "tls: the server did not echo the session id");
    if (sh->compression != 0) return Abort(kIllegalParameter, "tls: the server chose compression");
    const Suite* chosen = FindSuite(sh->cipherSuite);
    if (!chosen || !Contains(profile->cipherSuites, sh->cipherSuite))
      return Abort(kIllegalParameter, fmt::format("tls: the server chose cipher suite {:#06x}", sh->cipherSuite));
    for (const Extension& e : sh->extensions) {
      const bool allowed = e.type == kExtSupportedVersions || e.type == kExtKeyShare ||
                           (sh->retryRequest && e.type == kExtCookie);
      if (!allowed) return Abort(kUnsupportedExtension, fmt::format("tls: unexpected extension {} in ServerHello", e.type));
    }
    if (sh->retryRequest) return OnRetryRequest(*sh, chosen, full);

    if (sawRetry && sh->cipherSuite != retrySuite)
      return Abort(kIllegalParameter, "tls: the cipher suite changed after HelloRetryRequest");
    if (!sh->keyShareGroup) return Abort(kMissingExtension, "tls: ServerHello without a key share");
    const KeyShare* mine = nullptr;
    for (const KeyShare& k : shares)
      if (k.group == *sh->keyShareGroup) mine = &k;
    if (!mine) return Abort(kIllegalParameter, "tls: the server's key share is for a group not offered");
    auto shared = SharedSecret(*mine, sh->keyShare);
    if (!shared) return Abort(kIllegalParameter, shared.error().Message());

    suite = chosen;
    md = chosen->md();
    AddTranscript(full);
    const size_t h = HashSize(md);
    const Bytes emptyHash = Digest(md, {});
    Bytes early = HkdfExtract(md, {}, {});
    Bytes derived = ExpandLabel(md, early, "derived", emptyHash, h);
    Bytes hsSecret = HkdfExtract(md, derived, *shared);
    const Bytes th = TranscriptHash();
    clientHs = ExpandLabel(md, hsSecret, "c hs traffic", th, h);
    serverHs = ExpandLabel(md, hsSecret, "s hs traffic", th, h);
    Bytes derived2 = ExpandLabel(md, hsSecret, "derived", emptyHash, h);
    master = HkdfExtract(md, derived2, {});
    Wipe(early);
    Wipe(derived);
    Wipe(hsSecret);
    Wipe(derived2);
    Wipe(*shared);
    readKey = TrafficKey(serverHs);
    writeKey = TrafficKey(clientHs);
    readSeq = writeSeq = 0;
    keyChanged = true;
    phase = Phase::WaitEncryptedExtensions;
    return Ok();
  }

  Status OnRetryRequest(const ServerHello& sh, const Suite* chosen, ByteView full) {
    if (sawRetry) return Abort(kUnexpectedMessage, "tls: a second HelloRetryRequest");
    sawRetry = true;
    retrySuite = sh.cipherSuite;
    if (!sh.keyShareGroup && !sh.cookie) return Abort(kIllegalParameter, "tls: HelloRetryRequest asks for no change");
    uint16_t group = 0;
    if (sh.keyShareGroup) {
      group = *sh.keyShareGroup;
      bool have = false;
      for (const KeyShare& k : shares) have = have || k.group == group;
      if (IsGrease(group) || !Contains(profile->groups, group) || have)
        return Abort(kIllegalParameter, fmt::format("tls: HelloRetryRequest selects group {:#06x}", group));
      if (!KeyShareSupported(group))
        return Abort(kHandshakeFailure, fmt::format("tls: no key share possible for group {:#06x}", group));
    }
    // The transcript restarts with a message_hash standing for the first ClientHello.
    const EVP_MD* retryMd = chosen->md();
    const Bytes h1 = Digest(retryMd, transcript);
    transcript = {kMessageHash, 0, 0, static_cast<uint8_t>(h1.size())};
    AddTranscript(h1);
    AddTranscript(full);

    retryProfile = *profile;
    if (group) {
      auto share = GenerateKeyShare(group);
      if (!share) return Abort(kInternalError, share.error().Message());
      shares.clear();
      shares.push_back(std::move(*share));
      retryProfile.keyShares = {group};
      hello.shares = {{group, shares.back().publicKey}};
    }
    hello.profile = &retryProfile;
    if (sh.cookie) hello.cookie.assign(sh.cookie->begin(), sh.cookie->end());
    Bytes second = BuildClientHello(hello);
    // The session id was sealed over the first ClientHello and is sent unchanged.
    std::copy(firstHello.begin() + kHelloSessionIdOffset, firstHello.begin() + kHelloSessionIdOffset + 32,
              second.begin() + kHelloSessionIdOffset);
    PlainRecord(kChangeCipherSpec, std::array<uint8_t, 1>{1});
    ccsSent = true;
    PlainRecord(kHandshake, second);
    AddTranscript(second);
    return Ok();
  }

  bool Offered(uint16_t ext) const {
    if (!Contains(profile->extensions, ext)) return false;
    return ext != kExtServerName || !IsIpLiteral(opts.serverName);
  }

  Status OnEncryptedExtensions(ByteView body, ByteView full) {
    auto ee = ParseEncryptedExtensions(body);
    if (!ee) return Abort(kDecodeError, ee.error().Message());
    for (const Extension& e : ee->extensions) {
      const bool allowed = (e.type == kExtServerName || e.type == kExtSupportedGroups || e.type == kExtAlpn ||
                            e.type == kExtRecordSizeLimit || e.type == kExtEncryptedClientHello ||
                            e.type == kExtApplicationSettings || e.type == kExtApplicationSettingsNew) &&
                           (Offered(e.type) || e.type == kExtSupportedGroups);
      if (!allowed)
        return Abort(kUnsupportedExtension, fmt::format("tls: unexpected extension {} in EncryptedExtensions", e.type));
    }
    if (!ee->alpn.empty()) {
      const auto& offered = opts.alpn.empty() ? profile->alpn : opts.alpn;
      if (std::find(offered.begin(), offered.end(), ee->alpn) == offered.end())
        return Abort(kIllegalParameter, "tls: the server chose an application protocol not offered");
      alpn = ee->alpn;
    }
    AddTranscript(full);
    phase = Phase::WaitCertificate;
    return Ok();
  }

  Status OnCertificateRequest(ByteView body, ByteView full) {
    auto cr = ParseCertificateRequest(body);
    if (!cr) return Abort(kDecodeError, cr.error().Message());
    certRequested = true;
    certRequestContext.assign(cr->context.begin(), cr->context.end());
    AddTranscript(full);
    return Ok();
  }

  Status OnCertificate(ByteView body, ByteView full) {
    auto cm = ParseCertificate(body);
    if (!cm) return Abort(kDecodeError, cm.error().Message());
    if (!cm->context.empty()) return Abort(kIllegalParameter, "tls: server Certificate with a request context");
    if (cm->certificates.empty()) return Abort(kDecodeError, ErrCertificate, "tls: the server sent no certificate");
    for (ByteView der : cm->certificates) {
      const unsigned char* p = der.data();
      X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      if (!x || p != der.data() + der.size()) {
        ERR_clear_error();
        return Abort(kBadCertificate, ErrCertificate, "tls: the server sent an unreadable certificate");
      }
      chain.push_back(std::move(x));
    }
    // The REALITY server's temporary certificate is recognised by its signature field;
    // anything else must be a valid certificate of the real site.
    realityVerified = opts.reality && IsRealityCertificate(chain[0].get(), authKey);
    if (!realityVerified) {
      if (auto st = VerifyChain(); !st) return st;
      fallback = opts.reality.has_value();
    }
    AddTranscript(full);
    phase = Phase::WaitCertificateVerify;
    return Ok();
  }

  // The chain to the trust anchors, for the server name.
  Status VerifyChain() {
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    std::string why;
    uint8_t alert = kBadCertificate;
    bool ok = store && untrusted && ctx;
    if (ok) ok = opts.caFile.empty() ? X509_STORE_set_default_paths(store) == 1
                                     : X509_STORE_load_file(store, opts.caFile.c_str()) == 1;
    if (!ok) {
      why = "tls: trust anchors unavailable";
      alert = kInternalError;
    }
    for (size_t i = 1; ok && i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].get());
    if (ok) {
      X509_STORE_CTX_init(ctx, store, chain[0].get(), untrusted);
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
      X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
      if (IsIpLiteral(opts.serverName))
        X509_VERIFY_PARAM_set1_ip_asc(param, opts.serverName.c_str());
      else
        X509_VERIFY_PARAM_set1_host(param, opts.serverName.c_str(), opts.serverName.size());
      if (X509_verify_cert(ctx) != 1) {
        const int code = X509_STORE_CTX_get_error(ctx);
        why = fmt::format("tls: server certificate: {}", X509_verify_cert_error_string(code));
        ok = false;
        if (code == X509_V_ERR_CERT_HAS_EXPIRED) alert = kCertificateExpired;
        else if (code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || code == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                 code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT)
          alert = kUnknownCa;
      }
    }
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    ERR_clear_error();
    if (!ok) return Abort(alert, ErrCertificate, why);
    return Ok();
  }

  Status OnCertificateVerify(ByteView body, ByteView full) {
    auto cv = ParseCertificateVerify(body);
    if (!cv) return Abort(kDecodeError, cv.error().Message());
    // The temporary certificate is ed25519 whatever the ClientHello offered, as REALITY
    // servers do it.
    const bool offered = Contains(profile->signatureAlgorithms, cv->scheme) || (realityVerified && cv->scheme == 0x0807);
    if (!offered || !SignatureSchemeSupported(cv->scheme))
      return Abort(kIllegalParameter, fmt::format("tls: the server signed with scheme {:#06x}", cv->scheme));
    // 64 spaces, the context string with its terminating zero, the transcript hash.
    static const char kContext[] = "TLS 1.3, server CertificateVerify";
    const Bytes th = TranscriptHash();
    Bytes content;
    content.reserve(64 + sizeof kContext + th.size());
    for (int i = 0; i < 64; ++i) content.push_back(0x20);
    for (char ch : kContext) content.push_back(static_cast<uint8_t>(ch));
    for (uint8_t b : th) content.push_back(b);
    EVP_PKEY* key = X509_get0_pubkey(chain[0].get());
    if (!key) return Abort(kBadCertificate, ErrCertificate, "tls: certificate key unreadable");
    if (auto st = VerifySignature(cv->scheme, key, content, cv->signature); !st) {
      ERR_clear_error();
      return Abort(kDecryptError, ErrCertificate, st.error().Message());
    }
    AddTranscript(full);
    phase = Phase::WaitFinished;
    return Ok();
  }

  Status OnFinished(ByteView body, ByteView full) {
    const Bytes expected = FinishedMac(serverHs);
    if (!SecretEqual(expected, body)) return Abort(kDecryptError, "tls: the server's Finished does not verify");
    AddTranscript(full);
    const Bytes th = TranscriptHash();
    const size_t h = HashSize(md);
    clientAp = ExpandLabel(md, master, "c ap traffic", th, h);
    serverAp = ExpandLabel(md, master, "s ap traffic", th, h);
    readKey = TrafficKey(serverAp);
    readSeq = 0;
    keyChanged = true;

    if (!ccsSent) {
      PlainRecord(kChangeCipherSpec, std::array<uint8_t, 1>{1});
      ccsSent = true;
    }
    if (certRequested) {
      // No client certificate: an empty list under the request's context.
      Writer w;
      w.U8(kCertificate);
      const size_t m = w.Open(3);
      const size_t c = w.Open(1);
      w.Put(certRequestContext);
      w.Close(c);
      w.U24(0);
      w.Close(m);
      SealedRecord(kHandshake, w.Data());
      AddTranscript(w.Data());
    }
    Writer fin;
    fin.U8(kFinished);
    fin.U24(static_cast<uint32_t>(h));
    fin.Put(FinishedMac(clientHs));
    SealedRecord(kHandshake, fin.Data());
    writeKey = TrafficKey(clientAp);
    writeSeq = 0;
    Wipe(clientHs);
    Wipe(serverHs);
    Wipe(master);
    phase = Phase::Connected;
    if (fallback) {
      spider = std::make_unique<Spider>(alpn, opts.serverName, opts.spiderPath, profile->name);
      const Bytes req = spider->Request();
      SendData(req);
    }
    return Ok();
  }

  Status OnKeyUpdate(ByteView body) {
    auto requested = ParseKeyUpdate(body);
    if (!requested) return Abort(kDecodeError, requested.error().Message());
    serverAp = ExpandLabel(md, serverAp, "traffic upd", {}, HashSize(md));
    readKey = TrafficKey(serverAp);
    readSeq = 0;
    keyChanged = true;
    if (*requested && !closed) SendKeyUpdate(false);
    return Ok();
  }

  void SendKeyUpdate(bool request) {
    const uint8_t msg[5] = {kKeyUpdate, 0, 0, 1, static_cast<uint8_t>(request ? 1 : 0)};
    SealedRecord(kHandshake, msg);
    clientAp = ExpandLabel(md, clientAp, "traffic upd", {}, HashSize(md));
    writeKey = TrafficKey(clientAp);
    writeSeq = 0;
  }

  void SendData(ByteView data) {
    while (!data.empty()) {
      const size_t n = std::min(data.size(), kMaxPlaintext);
      SealedRecord(kApplicationData, data.first(n));
      data = data.subspan(n);
    }
  }

  Status OnSpiderData(ByteView content) {
    const Bytes reply = spider->Feed(content);
    if (!reply.empty() && !closed) SendData(reply);
    return Ok();
  }
};

Client::Client(std::unique_ptr<State> s) : s_(std::move(s)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Start(ClientOptions opts) {
  auto s = std::make_unique<State>();
  if (opts.fingerprint == "random") {
    // One of the browsers, drawn for this connection.
    const auto names = ProfileNames();
    opts.fingerprint = std::string(names[RandomBytes(1)[0] % names.size()]);
  }
  s->profile = FindProfile(opts.fingerprint);
  if (!s->profile) return Fail(Errorf("tls: unknown fingerprint \"{}\"", opts.fingerprint));
  if (opts.serverName.empty()) return Fail(Error::New("tls: no server name"));
  if (opts.reality) {
    if (opts.reality->publicKey.size() != 32) return Fail(Error::New("reality: public key is not 32 bytes"));
    if (opts.reality->shortId.size() > 8) return Fail(Error::New("reality: short id longer than 8 bytes"));
    if (!Contains(s->profile->keyShares, kGroupX25519))
      return Fail(Error::New("reality: the fingerprint sends no X25519 key share"));
  }
  s->opts = std::move(opts);
  HelloInput& in = s->hello;
  in.profile = s->profile;
  in.serverName = s->opts.serverName;
  in.alpn = s->opts.alpn;
  in.random = RandomBytes(32);
  in.sessionId = s->opts.reality ? Bytes(32, 0) : RandomBytes(32);
  PickGrease(in);
  for (uint16_t g : s->profile->keyShares) {
    if (g == kGreaseSlot) continue;
    auto share = GenerateKeyShare(g);
    if (!share) return Fail(share.error());
    in.shares.emplace_back(g, share->publicKey);
    s->shares.push_back(std::move(*share));
  }
  Bytes hello = BuildClientHello(in);
  if (s->opts.reality) {
    const KeyShare* x = nullptr;
    for (const KeyShare& k : s->shares)
      if (k.group == kGroupX25519) x = &k;
    auto key = RealityAuthKey(x->key, s->opts.reality->publicKey, in.random);
    if (!key) return Fail(key.error());
    s->authKey = std::move(*key);
    SealRealitySessionId(hello, s->authKey, *s->opts.reality, PrefersAesGcm(s->profile->cipherSuites));
    in.sessionId.assign(hello.begin() + kHelloSessionIdOffset, hello.begin() + kHelloSessionIdOffset + 32);
  }
  s->firstHello = hello;
  s->transcript = hello;
  s->PlainRecord(kHandshake, hello, 0x0301);
  return std::unique_ptr<Client>(new Client(std::move(s)));
}

Status Client::Feed(ByteView data) {
  State& s = *s_;
  if (s.failure) return Fail(*s.failure);
  if (s.readDetached) return Ok();
  s.in.insert(s.in.end(), data.begin(), data.end());
  size_t off = 0;
  Status st = Ok();
  s.dataSeen = false;
  while (s.in.size() - off >= kRecordHeaderSize && !(s.pauseAfterData && s.dataSeen)) {
    const uint8_t* h = s.in.data() + off;
    const size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
    if (h[1] != 0x03 || len > kMaxCiphertext) {
      st = h[1] != 0x03 ? s.Abort(kDecodeError, "tls: not a TLS record") : s.Abort(kRecordOverflow, "tls: record too long");
      break;
    }
    if (s.in.size() - off < kRecordHeaderSize + len) break;
    // Views into the buffer stay valid: it is only shortened after the loop.
    st = s.OnRecord(h[0], ByteView(h, kRecordHeaderSize), ByteView(h + kRecordHeaderSize, len));
    off += kRecordHeaderSize + len;
    if (!st) break;
  }
  if (!st) {
    s.in.clear();
    return st;
  }
  s.in.erase(s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(off));
  return Ok();
}

Bytes Client::TakeOutput() { return std::exchange(s_->out, {}); }
Bytes Client::TakeReceived() { return std::exchange(s_->received, {}); }

Status Client::Send(ByteView data) {
  State& s = *s_;
  if (s.failure) return Fail(*s.failure);
  if (s.closed) return Fail(ErrClosed);
  if (s.phase != Phase::Connected) return Fail(ErrNotReady);
  if (s.fallback) return Fail(ErrFallback);
  if (s.writeDetached) return Fail(ErrDetached);
  s.SendData(data);
  return Ok();
}

Status Client::UpdateKeys(bool requestPeer) {
  State& s = *s_;
  if (s.failure) return Fail(*s.failure);
  if (s.closed) return Fail(ErrClosed);
  if (s.phase != Phase::Connected) return Fail(ErrNotReady);
  s.SendKeyUpdate(requestPeer);
  return Ok();
}

void Client::PauseAfterData(bool on) { s_->pauseAfterData = on; }

Bytes Client::DetachRead() {
  s_->readDetached = true;
  return std::exchange(s_->in, {});
}

void Client::DetachWrite() { s_->writeDetached = true; }

void Client::Close() {
  State& s = *s_;
  if (s.closed || s.failure) return;
  s.closed = true;
  const uint8_t body[2] = {1, kCloseNotify};
  s.Record(kAlert, body);
}

bool Client::Established() const {
  return s_->phase == Phase::Connected && !s_->failure && !s_->fallback;
}
bool Client::Fallback() const { return s_->fallback; }
bool Client::SpiderDone() const { return s_->spider && s_->spider->Done(); }
bool Client::PeerClosed() const { return s_->peerClosed; }
bool Client::Failed() const { return s_->failure.has_value(); }
std::string Client::Alpn() const { return s_->alpn; }
uint16_t Client::CipherSuite() const { return s_->suite ? s_->suite->id : 0; }
bool Client::RetriedHello() const { return s_->sawRetry; }
const Bytes& Client::ClientHello() const { return s_->firstHello; }

}  // namespace ruvo::proxytls
