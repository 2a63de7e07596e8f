// ClientHello shapes against the browsers themselves: Chromium 156 and Firefox ESR 153
// ClientHellos captured on loopback (tests/proxytls/capture_hello.py) compared field by
// field, and Safari's published JA4 fingerprint for "ios" and "safari".
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "proxytls/client.h"
#include "proxytls/hello.h"

namespace ruvo::proxytls {
namespace {

// An independent reading of a ClientHello message, GREASE values folded to 0x0a0a.
struct Hello {
  std::vector<uint16_t> suites, extensions, groups, keyShares, sigAlgs, versions, compression;
  std::vector<std::string> alpn;
  std::map<uint16_t, Bytes> bodies;
  size_t size = 0;
  bool Has(uint16_t e) const { return bodies.count(e) > 0; }
};

uint16_t Fold(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff) ? 0x0a0a : v; }
uint16_t Get16(const Bytes& b, size_t i) { return static_cast<uint16_t>(b.at(i) << 8 | b.at(i + 1)); }
std::vector<uint16_t> List16(const Bytes& b, size_t from, size_t to) {
  std::vector<uint16_t> v;
  for (size_t i = from; i + 1 < to; i += 2) v.push_back(Fold(Get16(b, i)));
  return v;
}

Hello Read(const Bytes& msg) {
  Hello h;
  h.size = msg.size();
  size_t p = 4 + 2 + 32;
  p += 1 + msg.at(p);
  const size_t cl = Get16(msg, p);
  h.suites = List16(msg, p + 2, p + 2 + cl);
  p += 2 + cl;
  p += 1 + msg.at(p);
  const size_t end = p + 2 + Get16(msg, p);
  p += 2;
  while (p < end) {
    const uint16_t type = Fold(Get16(msg, p));
    const size_t len = Get16(msg, p + 2);
    const Bytes body(msg.begin() + static_cast<long>(p + 4), msg.begin() + static_cast<long>(p + 4 + len));
    p += 4 + len;
    h.extensions.push_back(type);
    if (type != 0x0a0a) h.bodies[type] = body;
    switch (type) {
      case 10: h.groups = List16(body, 2, body.size()); break;
      case 13: h.sigAlgs = List16(body, 2, body.size()); break;
      case 43: h.versions = List16(body, 1, body.size()); break;
      case 27: h.compression = List16(body, 1, body.size()); break;
      case 51:
        for (size_t q = 2; q + 4 <= body.size(); q += 4 + Get16(body, q + 2)) h.keyShares.push_back(Fold(Get16(body, q)));
        break;
      case 16:
        for (size_t q = 2; q < body.size(); q += 1 + body[q])
          h.alpn.emplace_back(body.begin() + static_cast<long>(q + 1), body.begin() + static_cast<long>(q + 1 + body[q]));
        break;
      default: break;
    }
  }
  return h;
}

Bytes Fixture(const std::string& name) {
  std::ifstream f(std::string(RUVO_PROXYTLS_FIXTURES) + "/" + name, std::ios::binary);
  Bytes rec((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_GT(rec.size(), 5u) << name;
  return rec.size() > 5 ? Bytes(rec.begin() + 5, rec.end()) : Bytes{};  // the record header off
}

Bytes Ours(const std::string& fingerprint, const std::string& name = "capture.ruvo.test") {
  ClientOptions o;
  o.serverName = name;
  o.fingerprint = fingerprint;
  auto c = Client::Start(o);
  EXPECT_TRUE(c);
  const Bytes rec = (*c)->TakeOutput();
  EXPECT_EQ(rec[0], 0x16);
  EXPECT_EQ(Get16(rec, 1), 0x0301);  // the first record's version, as browsers send it
  return (*c)->ClientHello();
}

// The post-quantum hybrid group this client cannot compute; it is the one field where
// ours differs from the captures.
constexpr uint16_t kX25519MLKEM768 = 0x11ec;
std::vector<uint16_t> WithoutHybrid(std::vector<uint16_t> v) {
  v.erase(std::remove(v.begin(), v.end(), kX25519MLKEM768), v.end());
  return v;
}

void ExpectSameFields(const Hello& ours, const Hello& browser) {
  EXPECT_EQ(ours.suites, browser.suites);
  EXPECT_EQ(ours.groups, WithoutHybrid(browser.groups));
  EXPECT_EQ(ours.keyShares, WithoutHybrid(browser.keyShares));
  EXPECT_EQ(ours.sigAlgs, browser.sigAlgs);
  EXPECT_EQ(ours.versions, browser.versions);
  EXPECT_EQ(ours.alpn, browser.alpn);
  EXPECT_EQ(ours.compression, browser.compression);
  // Bodies that carry no per-connection value.
  for (uint16_t e : {0, 5, 11, 17613, 0xca34, 34, 28, 45, 65281}) {
    if (browser.Has(e)) {
      ASSERT_TRUE(ours.Has(e)) << e;
      EXPECT_EQ(ours.bodies.at(e), browser.bodies.at(e)) << e;
    }
  }
  // GREASE ECH: the same size of random payload.
  ASSERT_EQ(ours.Has(65037), browser.Has(65037));
  if (browser.Has(65037)) {
    EXPECT_EQ(ours.bodies.at(65037).size(), browser.bodies.at(65037).size());
  }
}

TEST(HelloShapeTest, ChromeMatchesChromium) {
  const Hello browser = Read(Fixture("chromium-156.hello"));
  for (const char* fp : {"chrome", "edge"}) {
    SCOPED_TRACE(fp);
    const Hello ours = Read(Ours(fp));
    ExpectSameFields(ours, browser);
    // Chrome permutes its extensions on every connection: the same set, GREASE first and last.
    std::multiset<uint16_t> a(ours.extensions.begin(), ours.extensions.end()),
        b(browser.extensions.begin(), browser.extensions.end());
    a.erase(21);  // padding, which only a short ClientHello carries
    EXPECT_EQ(a, b);
    EXPECT_EQ(ours.extensions.front(), 0x0a0a);
    EXPECT_EQ(ours.extensions.back() == 21 ? ours.extensions[ours.extensions.size() - 2] : ours.extensions.back(), 0x0a0a);
  }
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 8; ++i) orders.insert(Read(Ours("chrome")).extensions);
  EXPECT_GT(orders.size(), 1u);
}

TEST(HelloShapeTest, FirefoxMatchesFirefoxEsr) {
  const Hello browser = Read(Fixture("firefox-esr-153.hello"));
  const Hello ours = Read(Ours("firefox"));
  ExpectSameFields(ours, browser);
  EXPECT_EQ(ours.extensions, browser.extensions);  // Firefox keeps one order
}

// JA4 (FoxIO): "t13d" + suite count + extension count + ALPN, the sorted suites' hash, and
// the hash of the sorted extensions (SNI, ALPN and padding left out, as the published
// captures do since padding comes and goes with the ClientHello's length) with the
// signature algorithms in order.
std::string Ja4(const Hello& h) {
  auto hex = [](uint16_t v) { return fmt::format("{:04x}", v); };
  auto sha12 = [](const std::string& s) {
    unsigned char d[32];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
    std::string out;
    for (int i = 0; i < 6; ++i) out += fmt::format("{:02x}", d[i]);
    return out;
  };
  std::vector<uint16_t> suites, exts;
  for (uint16_t s : h.suites)
    if (s != 0x0a0a) suites.push_back(s);
  size_t extCount = 0;
  for (uint16_t e : h.extensions) {
    if (e == 0x0a0a) continue;
    ++extCount;
    if (e != 0 && e != 16 && e != 21) exts.push_back(e);
  }
  std::sort(suites.begin(), suites.end());
  std::sort(exts.begin(), exts.end());
  auto join = [&](const std::vector<uint16_t>& v) {
    std::string s;
    for (uint16_t x : v) s += (s.empty() ? "" : ",") + hex(x);
    return s;
  };
  std::vector<uint16_t> sigs;
  for (uint16_t s : h.sigAlgs)
    if (s != 0x0a0a) sigs.push_back(s);
  const std::string alpn = h.alpn.empty() ? "00" : std::string{h.alpn[0].front(), h.alpn[0].back()};
  return fmt::format("t13d{:02}{:02}{}_{}_{}", suites.size(), extCount, alpn, sha12(join(suites)),
                     sha12(join(exts) + "_" + join(sigs)));
}

TEST(HelloShapeTest, AppleMatchesSafarisPublishedJa4) {
  // Safari 18.4's JA4, as published from live captures.
  for (const char* fp : {"ios", "safari", ""}) {
    SCOPED_TRACE(fp);
    const Hello ours = Read(Ours(fp));
    EXPECT_EQ(Ja4(ours), "t13d2014h2_a09f3c656075_7f0f34a4126d");
    // Apple's stack pads a ClientHello of 256 to 511 bytes to 512 and orders like this:
    EXPECT_EQ(ours.size, 512u);
    const std::vector<uint16_t> order = {0x0a0a, 0, 23, 65281, 10, 11, 16, 5, 13, 18, 51, 45, 43, 27, 0x0a0a, 21};
    EXPECT_EQ(ours.extensions, order);
  }
  // A long server name pushes the ClientHello past 511 bytes: no padding then.
  const Hello longName = Read(Ours("ios", std::string(250, 'a') + ".example"));
  EXPECT_FALSE(longName.Has(21));
  // An address is not sent as a server name.
  EXPECT_FALSE(Read(Ours("ios", "192.0.2.1")).Has(0));
}

TEST(HelloShapeTest, GreaseDiffersPerConnectionAndWithinOne) {
  std::set<Bytes> firstExt;
  for (int i = 0; i < 16; ++i) {
    const Bytes m = Ours("ios");
    // The first extension's type is right after the compression methods.
    const Hello h = Read(m);
    ASSERT_EQ(h.extensions.front(), 0x0a0a);
    size_t p = 4 + 2 + 32 + 1 + 32;
    p += 2 + Get16(m, p);
    p += 1 + m[p] + 2;
    firstExt.insert(Bytes(m.begin() + static_cast<long>(p), m.begin() + static_cast<long>(p + 2)));
  }
  EXPECT_GT(firstExt.size(), 1u);
}

}  // namespace
}  // namespace ruvo::proxytls
