// The REALITY client against a REALITY server written apart from it (reality_server.py,
// Python with python3-cryptography): the right key and short id give a proxied session;
// a wrong one reaches the site behind the server name, where the client asks for the
// spider path like a browser and sends no proxy data; a temporary certificate with a
// wrong HMAC or a site certificate that does not verify is refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>

#include "peers.h"
#include "proxytls/client.h"
#include "proxytls/reality.h"
#include "proxytls/wire.h"
#include "support/command.h"
#include "support/tempdir.h"
#include "support/test_ca.h"

namespace ruvo::proxytls {
namespace {

constexpr char kSite[] = "www.reality.test";

std::string Hex(ByteView b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

struct ServerKey {
  std::string privateHex;
  Bytes publicKey;
};
ServerKey MakeKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  uint8_t priv[32], pub[32];
  size_t n = 32, m = 32;
  EVP_PKEY_get_raw_private_key(k, priv, &n);
  EVP_PKEY_get_raw_public_key(k, pub, &m);
  EVP_PKEY_free(k);
  return {Hex(ByteView(priv, 32)), Bytes(pub, pub + 32)};
}

class RealityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    std::string why;
    auto c = testing::MakeTestCertificates(dir_->path(), {"127.0.0.1"}, {kSite}, &why);
    ASSERT_TRUE(c) << why;
    certs_ = new testing::TestCertificates(*c);
    const std::string other = dir_->path() + "/other";
    std::filesystem::create_directory(other);
    auto o = testing::MakeTestCertificates(other, {"127.0.0.1"}, {kSite}, &why);
    ASSERT_TRUE(o) << why;
    otherCa_ = new std::string(o->caFile);
    key_ = new ServerKey(MakeKey());
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete otherCa_;
    delete key_;
    delete dir_;
  }

  struct Server {
    std::unique_ptr<testing::Process> process;
    int port = 0;
  };
  static Server StartServer(bool badHmac = false) {
    Server s;
    std::vector<std::string> args = {"/usr/bin/python3", RUVO_REALITY_SERVER, key_->privateHex, "0123abcd", kSite,
                                     certs_->certFile, certs_->keyFile};
    if (badHmac) args.emplace_back("--bad-hmac");
    s.process = std::make_unique<testing::Process>(args);
    const auto line = s.process->ReadLine();
    EXPECT_TRUE(line && line->rfind("ready ", 0) == 0) << (line ? *line : "no line");
    if (line && line->size() > 6) s.port = std::stoi(line->substr(6));
    return s;
  }

  static ClientOptions Options(Bytes publicKey, std::string shortId) {
    ClientOptions o;
    o.serverName = kSite;
    o.caFile = certs_->caFile;
    o.spiderPath = "/news?from=spider";
    RealityOptions r;
    r.publicKey = std::move(publicKey);
    r.shortId = *ParseShortId(shortId);
    o.reality = r;
    return o;
  }

  static testing::TempDir* dir_;
  static testing::TestCertificates* certs_;
  static std::string* otherCa_;
  static ServerKey* key_;
};
testing::TempDir* RealityTest::dir_ = nullptr;
testing::TestCertificates* RealityTest::certs_ = nullptr;
std::string* RealityTest::otherCa_ = nullptr;
ServerKey* RealityTest::key_ = nullptr;

ByteView View(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST_F(RealityTest, RightKeyAndShortIdGiveAProxiedSession) {
  Server server = StartServer();
  for (const std::string fp : {"ios", "chrome", "firefox"}) {
    SCOPED_TRACE(fp);
    const int fd = testpeers::ConnectLoopback(server.port);
    ASSERT_GE(fd, 0);
    ClientOptions o = Options(key_->publicKey, "0123abcd");
    o.fingerprint = fp;
    auto c = Client::Start(o);
    ASSERT_TRUE(c);
    auto st = testpeers::Drive(**c, fd, [&] { return (*c)->Established() || (*c)->Fallback(); });
    ASSERT_TRUE(st) << st.error().Message() << "; the server: " << server.process->ReadLine().value_or("");
    ASSERT_TRUE((*c)->Established());
    EXPECT_FALSE((*c)->Fallback());
    EXPECT_EQ(server.process->ReadLine(), "reality session");
    ASSERT_TRUE((*c)->Send(View("vless bytes")));
    std::string got;
    st = testpeers::Drive(**c, fd, [&] {
      const Bytes r = (*c)->TakeReceived();
      got.append(r.begin(), r.end());
      return got.size() >= 20;
    });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(got, "proxied: vless bytes");
    EXPECT_EQ(server.process->ReadLine(), "proxied vless bytes");
    ::close(fd);
  }
}

TEST_F(RealityTest, WrongKeyOrShortIdReachesTheSiteAndOnlySpiders) {
  Server server = StartServer();
  const Bytes otherKey = MakeKey().publicKey;
  struct Case {
    const char* what;
    Bytes key;
    std::string shortId;
    uint32_t unixTime = 0;
    std::vector<std::string> alpn = {};  // the fingerprint's (h2 first) when empty
  };
  const Case cases[] = {{"short id", key_->publicKey, "0123abce"},
                        {"public key", otherKey, "0123abcd"},
                        {"empty short id", key_->publicKey, "", 0, {"http/1.1"}},
                        {"an hour-old note", key_->publicKey, "0123abcd", static_cast<uint32_t>(::time(nullptr) - 3600)}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const int fd = testpeers::ConnectLoopback(server.port);
    ASSERT_GE(fd, 0);
    ClientOptions o = Options(k.key, k.shortId);
    o.reality->unixTime = k.unixTime;
    o.alpn = k.alpn;
    auto c = Client::Start(o);
    ASSERT_TRUE(c);
    auto st = testpeers::Drive(**c, fd, [&] { return (*c)->Established() || (*c)->Fallback(); });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_FALSE((*c)->Established());
    ASSERT_TRUE((*c)->Fallback());
    // Proxy data is refused; the site sees a browser asking for a page.
    auto sent = (*c)->Send(View("vless bytes"));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(Is(sent.error(), ErrFallback));
    EXPECT_EQ(server.process->ReadLine(),
              fmt::format("site GET /news?from=spider {}", k.alpn.empty() ? "h2" : "http/1.1"));
    // A long header value (more than one HPACK length byte) arrives whole.
    const auto ua = server.process->ReadLine().value_or("");
    EXPECT_EQ(ua.rfind("ua Mozilla/5.0 (iPhone; CPU iPhone OS", 0), 0u) << ua;
    EXPECT_EQ(ua.substr(ua.size() - 12), "Safari/604.1") << ua;
    st = testpeers::Drive(**c, fd, [&] { return (*c)->SpiderDone(); });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE((*c)->TakeReceived().empty());
    (*c)->Close();
    (void)testpeers::Drive(**c, fd, [] { return true; });
    ::close(fd);
  }
  // The site logs anything sent after the request ("site got more ..."): each case's
  // request line above came next, so nothing else was sent. A last look for the last case:
  const int fd = testpeers::ConnectLoopback(server.port);
  auto c = Client::Start(Options(otherKey, "0123abcd"));
  ASSERT_TRUE(testpeers::Drive(**c, fd, [&] { return (*c)->Fallback(); }));
  EXPECT_EQ(server.process->ReadLine(), "site GET /news?from=spider h2");
  ::close(fd);
}

TEST_F(RealityTest, RefusesForgedTemporaryCertificateAndUnverifiedSite) {
  {
    Server server = StartServer(/*badHmac=*/true);
    const int fd = testpeers::ConnectLoopback(server.port);
    auto c = Client::Start(Options(key_->publicKey, "0123abcd"));
    auto st = testpeers::Drive(**c, fd, [&] { return (*c)->Established() || (*c)->Fallback(); });
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrCertificate)) << st.error().Message();
    ::close(fd);
  }
  {
    Server server = StartServer();
    const int fd = testpeers::ConnectLoopback(server.port);
    ClientOptions o = Options(key_->publicKey, "ffff");
    o.caFile = *otherCa_;
    auto c = Client::Start(o);
    auto st = testpeers::Drive(**c, fd, [&] { return (*c)->Established() || (*c)->Fallback(); });
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrCertificate)) << st.error().Message();
    EXPECT_FALSE((*c)->Fallback());
    ::close(fd);
  }
}

TEST(RealityOptionsTest, ParsesKeysAndShortIds) {
  EXPECT_TRUE(ParseRealityPublicKey("Y2Fub25pY2FsLXRlc3Qta2V5LTMyLWJ5dGVzLWxvbmc"));
  EXPECT_FALSE(ParseRealityPublicKey("c2hvcnQ"));
  EXPECT_FALSE(ParseRealityPublicKey("not base64!"));
  EXPECT_EQ(*ParseShortId("0123abcd"), (Bytes{0x01, 0x23, 0xab, 0xcd}));
  EXPECT_EQ(*ParseShortId(""), Bytes{});
  for (const char* bad : {"0", "0123456789abcdef00", "zz"}) EXPECT_FALSE(ParseShortId(bad)) << bad;
  ClientOptions o;
  o.serverName = kSite;
  o.reality = RealityOptions{Bytes(31, 1), {}};
  EXPECT_FALSE(Client::Start(o));
}

}  // namespace
}  // namespace ruvo::proxytls
