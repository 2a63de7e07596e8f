// The TLS 1.3 client against OpenSSL servers: s_server on a loopback port for each cipher
// suite and a HelloRetryRequest, whole and one byte at a time; an OpenSSL server on
// memory BIOs for key updates, tampered records, a downgrade and certificate refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "peers.h"
#include "proxytls/client.h"
#include "proxytls/wire.h"
#include "support/tempdir.h"
#include "support/test_ca.h"

namespace ruvo::proxytls {
namespace {

using testpeers::MemoryServer;

class TlsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    std::string why;
    auto c = testing::MakeTestCertificates(dir_->path(), {"127.0.0.1"}, {"tls.ruvo.test"}, &why);
    ASSERT_TRUE(c) << why;
    certs_ = new testing::TestCertificates(*c);
    // A second, unrelated CA for the unknown-issuer case.
    const std::string other = dir_->path() + "/other";
    std::filesystem::create_directory(other);
    auto o = testing::MakeTestCertificates(other, {"127.0.0.1"}, {"tls.ruvo.test"}, &why);
    ASSERT_TRUE(o) << why;
    otherCa_ = new std::string(o->caFile);
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete otherCa_;
    delete dir_;
  }

  static ClientOptions Options(std::string name = "tls.ruvo.test") {
    ClientOptions o;
    o.serverName = std::move(name);
    o.caFile = certs_->caFile;
    o.alpn = {"http/1.1"};  // s_server and the memory server speak no HTTP/2
    return o;
  }

  static std::unique_ptr<Client> Start(ClientOptions o) {
    auto c = Client::Start(std::move(o));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  static testing::TempDir* dir_;
  static testing::TestCertificates* certs_;
  static std::string* otherCa_;
};
testing::TempDir* TlsClientTest::dir_ = nullptr;
testing::TestCertificates* TlsClientTest::certs_ = nullptr;
std::string* TlsClientTest::otherCa_ = nullptr;

const TlsAlert* AlertOf(const Error& e) { return As<TlsAlert>(e); }

// Each suite through s_server, records whole and fed one byte at a time, plus the
// HelloRetryRequest that a server without X25519 forces (the client's first ClientHello
// carries only an X25519 share).
TEST_F(TlsClientTest, InteropWithSServer) {
  struct Case {
    const char* suite;
    uint16_t id;
    std::vector<std::string> extra;
    bool retry;
  };
  const Case cases[] = {
      {"TLS_AES_128_GCM_SHA256", 0x1301, {}, false},
      {"TLS_AES_256_GCM_SHA384", 0x1302, {}, false},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, {}, false},
      {"TLS_AES_256_GCM_SHA384", 0x1302, {"-groups", "P-256"}, true},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, {"-groups", "P-384"}, true},
  };
  for (const Case& k : cases) {
    std::vector<std::string> extra = {"-ciphersuites", k.suite};
    extra.insert(extra.end(), k.extra.begin(), k.extra.end());
    std::string why;
    auto server = testpeers::StartSServer(certs_->certFile, certs_->keyFile, extra, &why);
    ASSERT_TRUE(server) << why;
    for (size_t chunk : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(fmt::format("{} {} chunk {}", k.suite, k.retry ? "retry" : "", chunk));
      const int fd = testpeers::ConnectLoopback(server->port);
      ASSERT_GE(fd, 0);
      auto c = Start(Options());
      ASSERT_TRUE(c);
      auto st = testpeers::Drive(*c, fd, [&] { return c->Established(); }, chunk);
      ASSERT_TRUE(st) << st.error().Message();
      ASSERT_TRUE(c->Established());
      EXPECT_EQ(c->CipherSuite(), k.id);
      EXPECT_EQ(c->RetriedHello(), k.retry);
      const std::string line = "ruvo over tls 1.3\n";
      ASSERT_TRUE(c->Send(ByteView(reinterpret_cast<const uint8_t*>(line.data()), line.size())));
      std::string got;
      st = testpeers::Drive(*c, fd, [&] {
        const Bytes r = c->TakeReceived();
        got.append(r.begin(), r.end());
        return got.find('\n') != std::string::npos;
      }, chunk);
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(got, "3.1 slt revo ovur\n");
      c->Close();
      (void)testpeers::Drive(*c, fd, [] { return true; });
      ::close(fd);
    }
  }
}

TEST_F(TlsClientTest, KeyUpdatesBothWays) {
  MemoryServer s(certs_->certFile, certs_->keyFile);
  auto c = Start(Options());
  ASSERT_TRUE(testpeers::Pump(*c, s));
  ASSERT_TRUE(c->Established());
  ASSERT_TRUE(s.HandshakeDone());

  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  auto bytes = [](std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };

  // The server moves its keys and asks the client to follow.
  ASSERT_EQ(SSL_key_update(s.Ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
  s.Write("after the server's update");
  ASSERT_TRUE(testpeers::Pump(*c, s));
  EXPECT_EQ(text(c->TakeReceived()), "after the server's update");
  ASSERT_TRUE(c->Send(bytes("client under new keys")));
  ASSERT_TRUE(testpeers::Pump(*c, s));
  EXPECT_EQ(std::exchange(s.Received(), {}), "client under new keys");

  // Now the client moves first and asks the server to follow: the server's next record
  // comes under its third key.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(c->UpdateKeys(true));
    ASSERT_TRUE(c->Send(bytes("ping")));
    ASSERT_TRUE(testpeers::Pump(*c, s));
    EXPECT_EQ(std::exchange(s.Received(), {}), "ping");
    s.Write("pong");
    ASSERT_TRUE(testpeers::Pump(*c, s));
    EXPECT_EQ(text(c->TakeReceived()), "pong");
  }
}

// Data larger than a record goes out in full-size fragments and comes back from the
// server's full-size records.
TEST_F(TlsClientTest, DataLargerThanARecord) {
  MemoryServer s(certs_->certFile, certs_->keyFile);
  auto c = Start(Options());
  ASSERT_TRUE(testpeers::Pump(*c, s));
  std::string big(3 * 16384 + 123, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(c->Send(ByteView(reinterpret_cast<const uint8_t*>(big.data()), big.size())));
  const Bytes wire = c->TakeOutput();
  // Four records: three of 2^14 bytes of data (+ type + tag) and the rest.
  EXPECT_EQ(wire.size(), 3 * (5 + 16384 + 17) + (5 + 123 + 17));
  s.Feed(wire);
  s.Step();
  EXPECT_EQ(s.Received(), big);
  s.Write(big);
  ASSERT_TRUE(testpeers::Pump(*c, s));
  const Bytes got = c->TakeReceived();
  EXPECT_EQ(std::string(got.begin(), got.end()), big);
}

// Leaving TLS mid-stream: reading stops after a data record and hands back what follows
// it on the wire untouched; writing stops on request.
TEST_F(TlsClientTest, DetachesForRawCopy) {
  MemoryServer s(certs_->certFile, certs_->keyFile);
  auto c = Start(Options());
  ASSERT_TRUE(testpeers::Pump(*c, s));
  s.Write("switch now");
  s.Write("still tls");
  Bytes wire = s.TakeOutput();
  const std::string raw = "raw bytes after the switch";
  wire.insert(wire.end(), raw.begin(), raw.end());
  c->PauseAfterData(true);
  ASSERT_TRUE(c->Feed(wire));
  Bytes got = c->TakeReceived();
  EXPECT_EQ(std::string(got.begin(), got.end()), "switch now");
  // The caller decides the next record is still TLS, then switches.
  ASSERT_TRUE(c->Feed({}));
  got = c->TakeReceived();
  EXPECT_EQ(std::string(got.begin(), got.end()), "still tls");
  const Bytes rest = c->DetachRead();
  EXPECT_EQ(std::string(rest.begin(), rest.end()), raw);
  EXPECT_TRUE(c->Feed(Bytes{1, 2, 3}));
  EXPECT_TRUE(c->TakeReceived().empty());
  ASSERT_TRUE(c->Send(Bytes{'x'}));
  c->DetachWrite();
  auto st = c->Send(Bytes{'y'});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDetached));
}

// Rewrites the server's first encrypted flight: decrypts it with the server's handshake
// secret from the key log, lets `edit` change one message, and seals it again.
std::function<Bytes(Bytes)> EditFlight(MemoryServer& s, uint8_t messageType) {
  auto seq = std::make_shared<uint64_t>(0);
  auto done = std::make_shared<bool>(false);
  return [&s, messageType, seq, done](Bytes in) {
    if (*done) return in;
    const Bytes secret = s.ServerHandshakeSecret();
    if (secret.empty()) return in;
    const Aead key(Aead::Kind::Aes128Gcm, ExpandLabel(Sha256(), secret, "key", {}, 16),
                   ExpandLabel(Sha256(), secret, "iv", {}, 12));
    Bytes out;
    size_t off = 0;
    while (off + 5 <= in.size()) {
      const size_t len = static_cast<size_t>(in[off + 3]) << 8 | in[off + 4];
      const ByteView header(in.data() + off, 5), body(in.data() + off + 5, len);
      Bytes rec(header.begin(), header.end());
      if (in[off] == kApplicationData && !*done) {
        auto plain = key.Open(*seq, header, body);
        if (plain) {
          // Walk the handshake messages of this record.
          for (size_t m = 0; m + 4 <= plain->size() - 1;) {
            const size_t mlen = static_cast<size_t>((*plain)[m + 1]) << 16 | (*plain)[m + 2] << 8 | (*plain)[m + 3];
            if ((*plain)[m] == messageType) {
              (*plain)[m + 4 + mlen - 1] ^= 0x01;
              *done = true;
            }
            m += 4 + mlen;
          }
          const Bytes sealed = key.Seal(*seq, header, *plain);
          rec.insert(rec.end(), sealed.begin(), sealed.end());
        } else {
          rec.insert(rec.end(), body.begin(), body.end());
        }
        ++*seq;
      } else {
        rec.insert(rec.end(), body.begin(), body.end());
      }
      out.insert(out.end(), rec.begin(), rec.end());
      off += 5 + len;
    }
    return out;
  };
}

TEST_F(TlsClientTest, RefusesTamperedFinishedAndSignature) {
  struct Case {
    uint8_t message;
    uint8_t alert;
    bool certificateError;
  };
  for (const Case& k : {Case{kFinished, kDecryptError, false}, Case{kCertificateVerify, kDecryptError, true}}) {
    SCOPED_TRACE(int(k.message));
    MemoryServer s(certs_->certFile, certs_->keyFile, "TLS_AES_128_GCM_SHA256");
    auto c = Start(Options());
    auto st = testpeers::Pump(*c, s, EditFlight(s, k.message));
    ASSERT_FALSE(st);
    EXPECT_FALSE(c->Established());
    ASSERT_TRUE(AlertOf(st.error()));
    EXPECT_EQ(AlertOf(st.error())->description, k.alert);
    EXPECT_FALSE(AlertOf(st.error())->fromPeer);
    EXPECT_EQ(Is(st.error(), ErrCertificate), k.certificateError) << st.error().Message();
    EXPECT_FALSE(c->Send(ByteView()));
  }
}

TEST_F(TlsClientTest, RefusesCertificatesNotForTheName) {
  struct Case {
    std::string name, ca;
    uint8_t alert;
  };
  const Case cases[] = {
      {"other.ruvo.test", certs_->caFile, kBadCertificate},
      {"127.0.0.2", certs_->caFile, kBadCertificate},
      {"tls.ruvo.test", *otherCa_, kUnknownCa},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MemoryServer s(certs_->certFile, certs_->keyFile);
    ClientOptions o = Options(k.name);
    o.caFile = k.ca;
    auto c = Start(o);
    auto st = testpeers::Pump(*c, s);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrCertificate)) << st.error().Message();
    ASSERT_TRUE(AlertOf(st.error()));
    EXPECT_EQ(AlertOf(st.error())->description, k.alert);
    // The server heard why.
    EXPECT_FALSE(s.HandshakeDone());
  }
  // The IP address the certificate names is accepted.
  MemoryServer s(certs_->certFile, certs_->keyFile);
  auto c = Start(Options("127.0.0.1"));
  ASSERT_TRUE(testpeers::Pump(*c, s));
  EXPECT_TRUE(c->Established());
}

// A man in the middle removes TLS 1.3 from the ClientHello; the server, which could have
// spoken TLS 1.3, says so in its random and the client stops.
TEST_F(TlsClientTest, RefusesADowngrade) {
  MemoryServer s(certs_->certFile, certs_->keyFile, "", "", /*allowTls12=*/true);
  auto c = Start(Options());
  Bytes hello = c->TakeOutput();
  bool stripped = false;
  for (size_t i = 5; i + 6 < hello.size(); ++i) {
    // supported_versions: 00 2b, length, list length, then the versions; 0x0304 becomes GREASE.
    if (hello[i] == 0x00 && hello[i + 1] == 0x2b && hello[i + 2] == 0 && hello[i + 3] == hello[i + 4] + 1) {
      for (size_t j = i + 5; j + 1 < i + 5 + hello[i + 4]; j += 2)
        if (hello[j] == 0x03 && hello[j + 1] == 0x04) hello[j] = hello[j + 1] = 0x7a, stripped = true;
      break;
    }
  }
  ASSERT_TRUE(stripped);
  s.Feed(hello);
  s.Step();
  auto st = c->Feed(s.TakeOutput());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDowngrade)) << st.error().Message();
  EXPECT_EQ(AlertOf(st.error())->description, kIllegalParameter);

  // A TLS 1.2 server that could not do better is refused for its version, not as a downgrade.
  MemoryServer old(certs_->certFile, certs_->keyFile, "", "", true);
  SSL_set_max_proto_version(old.Ssl(), TLS1_2_VERSION);
  auto c2 = Start(Options());
  st = testpeers::Pump(*c2, old);
  ASSERT_FALSE(st);
  EXPECT_FALSE(Is(st.error(), ErrDowngrade));
  EXPECT_EQ(AlertOf(st.error())->description, kProtocolVersion);
}

TEST_F(TlsClientTest, RecordLimits) {
  struct Case {
    Bytes bytes;
    uint8_t alert;
  };
  auto header = [](uint8_t type, size_t len) {
    Bytes b = {type, 0x03, 0x03, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    b.resize(5 + len, 0);
    return b;
  };
  const Case cases[] = {
      {header(kHandshake, kMaxPlaintext + 1), kRecordOverflow},
      {header(kApplicationData, kMaxCiphertext + 1), kRecordOverflow},
      {header(kApplicationData, 40), kUnexpectedMessage},  // protected data before any key
      {header(kHandshake, 0), kUnexpectedMessage},
      {{0x16, 0x02, 0x00, 0x00, 0x01, 0x00}, kDecodeError},
      {header(kAlert, 3), kDecodeError},
  };
  for (const Case& k : cases) {
    auto c = Start(Options());
    (void)c->TakeOutput();
    auto st = c->Feed(k.bytes);
    ASSERT_FALSE(st);
    ASSERT_TRUE(AlertOf(st.error())) << st.error().Message();
    EXPECT_EQ(AlertOf(st.error())->description, k.alert) << st.error().Message();
    // The alert goes out in the clear: no keys yet.
    const Bytes out = c->TakeOutput();
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0], kAlert);
    EXPECT_EQ(out[6], k.alert);
  }
  // The largest plaintext record that is allowed is taken.
  auto c = Start(Options());
  Bytes big = header(kHandshake, kMaxPlaintext);
  big[5] = kServerHello;  // an incomplete ServerHello of 2^14 - 4 announced bytes... of which all arrive
  big[6] = 0x00, big[7] = 0x3f, big[8] = 0xfc;
  auto st = c->Feed(big);
  ASSERT_FALSE(st);  // its content is no ServerHello, but the record was read
  EXPECT_EQ(AlertOf(st.error())->description, kDecodeError);
}

TEST_F(TlsClientTest, ServerAlertsAndClose) {
  MemoryServer s(certs_->certFile, certs_->keyFile);
  auto c = Start(Options());
  ASSERT_TRUE(testpeers::Pump(*c, s));
  s.Write("last words");
  SSL_shutdown(s.Ssl());
  ASSERT_TRUE(testpeers::Pump(*c, s));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->TakeReceived().data()), 10), "last words");
  EXPECT_TRUE(c->PeerClosed());

  // An alert during the handshake fails it with the peer's reason.
  auto c2 = Start(Options());
  (void)c2->TakeOutput();
  auto st = c2->Feed(Bytes{0x15, 0x03, 0x03, 0x00, 0x02, 0x02, kHandshakeFailure});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrPeerAlert));
  EXPECT_TRUE(AlertOf(st.error())->fromPeer);
  EXPECT_EQ(AlertOf(st.error())->description, kHandshakeFailure);
}

// Every browser shape completes a handshake with OpenSSL, HelloRetryRequest included
// (the server wants a group the first ClientHello has no share for).
TEST_F(TlsClientTest, EveryFingerprintHandshakes) {
  for (std::string_view fp : ProfileNames()) {
    for (const char* groups : {"", "P-384"}) {
      SCOPED_TRACE(fmt::format("{} {}", fp, groups));
      MemoryServer s(certs_->certFile, certs_->keyFile, "", groups);
      ClientOptions o = Options();
      o.fingerprint = std::string(fp);
      auto c = Start(o);
      auto st = testpeers::Pump(*c, s);
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(c->Established());
      EXPECT_EQ(c->RetriedHello(), *groups != 0);
      EXPECT_EQ(c->Alpn(), "http/1.1");
    }
  }
}

TEST_F(TlsClientTest, StartRefusesBadOptions) {
  ClientOptions o = Options();
  for (const char* fp : {"netscape", "randomized", "android"}) {
    o.fingerprint = fp;
    auto c = Client::Start(o);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), fmt::format("tls: unknown fingerprint \"{}\"", fp));
  }
  // "random" draws one of the known shapes.
  std::set<size_t> sizes;
  for (int i = 0; i < 24; ++i) {
    o.fingerprint = "random";
    auto c = Client::Start(o);
    ASSERT_TRUE(c);
    sizes.insert((*c)->ClientHello().size());
  }
  EXPECT_GT(sizes.size(), 1u);
  o = Options("");
  EXPECT_FALSE(Client::Start(o));
}

}  // namespace
}  // namespace ruvo::proxytls
