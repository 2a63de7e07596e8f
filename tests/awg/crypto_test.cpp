// Primitives against public vectors (BLAKE2s, X25519 of RFC 7748) and against values
// derived by an independent implementation (tests/fixtures/awg/gen_vectors.py).
#include <gtest/gtest.h>

#include "awg/crypto.h"
#include "vectors.h"

namespace ruvo::awg {
namespace {

using namespace testvec;

TEST(AwgCrypto, Blake2sPublicVectors) {
  EXPECT_EQ(ToHex(Hash(Bytes(""))), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  EXPECT_EQ(ToHex(Hash(Bytes("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Incremental and split input agree.
  EXPECT_EQ(ToHex(Hash(Bytes("a"), Bytes("bc"))), ToHex(Hash(Bytes("abc"))));
}

TEST(AwgCrypto, MacHmacKdfMatchIndependentDerivation) {
  EXPECT_EQ(ToHex(Mac16(Hex(S("mac16", "key")), Hex(S("mac16", "data")))), S("mac16", "out"));
  EXPECT_EQ(ToHex(Hmac(Hex(S("hmac", "key")), Hex(S("hmac", "data")))), S("hmac", "out"));
  Key t1, t2, t3;
  Kdf3(t1, t2, t3, HexKey(S("kdf", "key")), Hex(S("kdf", "data")));
  EXPECT_EQ(ToHex(t1), S("kdf", "t1"));
  EXPECT_EQ(ToHex(t2), S("kdf", "t2"));
  EXPECT_EQ(ToHex(t3), S("kdf", "t3"));
  // The shorter forms are prefixes of the same chain.
  Key u1, u2;
  Kdf2(u1, u2, HexKey(S("kdf", "key")), Hex(S("kdf", "data")));
  EXPECT_EQ(u1, t1);
  EXPECT_EQ(u2, t2);
}

TEST(AwgCrypto, X25519Rfc7748) {
  const Key alice = HexKey("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = HexKey("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(ToHex(X25519Public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(X25519Public(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key s1, s2;
  ASSERT_TRUE(X25519(s1, alice, X25519Public(bob)));
  ASSERT_TRUE(X25519(s2, bob, X25519Public(alice)));
  EXPECT_EQ(ToHex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(s1, s2);
  // A low-order public key (all zeros) gives an all-zero secret, which is refused.
  Key zero{};
  EXPECT_FALSE(X25519(s1, alice, zero));
  EXPECT_TRUE(IsZero(s1));
}

TEST(AwgCrypto, AeadRoundTripAndTamper) {
  AeadCipher c;
  const Key k = HexKey("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::vector<std::uint8_t> buf = Bytes("a transport payload of some length");
  const auto plain = buf;
  buf.resize(buf.size() + kTagSize);
  ASSERT_TRUE(c.Seal(k, 7, std::span(buf.data(), plain.size()), Bytes("ad"), buf.data()));  // in place
  std::vector<std::uint8_t> out(plain.size());
  ASSERT_TRUE(c.Open(k, 7, buf, Bytes("ad"), out.data()));
  EXPECT_EQ(out, plain);
  EXPECT_FALSE(c.Open(k, 8, buf, Bytes("ad"), out.data()));  // other counter
  EXPECT_FALSE(c.Open(k, 7, buf, Bytes("AD"), out.data()));  // other associated data
  buf[3] ^= 1;
  EXPECT_FALSE(c.Open(k, 7, buf, Bytes("ad"), out.data()));
  // The cipher context survives failures and re-keying.
  buf[3] ^= 1;
  EXPECT_TRUE(c.Open(k, 7, buf, Bytes("ad"), out.data()));
  // An empty message is just the tag.
  std::uint8_t tag[kTagSize];
  ASSERT_TRUE(c.Seal(k, 0, {}, {}, tag));
  EXPECT_TRUE(c.Open(k, 0, tag, {}, out.data()));
  EXPECT_FALSE(c.Open(k, 0, std::span(tag, 15), {}, out.data()));
}

TEST(AwgCrypto, XaeadMatchesIndependentDerivation) {
  std::array<std::uint8_t, kXNonceSize> nonce{};
  ASSERT_TRUE(HexDecode(S("xaead", "nonce"), nonce));
  const auto plain = Hex(S("xaead", "plain"));
  std::vector<std::uint8_t> out(plain.size() + kTagSize);
  ASSERT_TRUE(XSeal(HexKey(S("xaead", "key")), nonce, plain, Hex(S("xaead", "aad")), out.data()));
  EXPECT_EQ(ToHex(out), S("xaead", "out"));
  std::vector<std::uint8_t> back(plain.size());
  ASSERT_TRUE(XOpen(HexKey(S("xaead", "key")), nonce, out, Hex(S("xaead", "aad")), back.data()));
  EXPECT_EQ(back, plain);
  out[0] ^= 1;
  EXPECT_FALSE(XOpen(HexKey(S("xaead", "key")), nonce, out, Hex(S("xaead", "aad")), back.data()));
}

TEST(AwgCrypto, HexAndRandomRange) {
  std::array<std::uint8_t, 2> b{};
  EXPECT_TRUE(HexDecode("aB0f", b));
  EXPECT_EQ(HexEncode(b), "ab0f");
  EXPECT_FALSE(HexDecode("ab0", b));
  EXPECT_FALSE(HexDecode("zz00", b));
  bool seenLo = false, seenHi = false;
  for (int i = 0; i < 2000; ++i) {
    const auto v = RandomRange(3, 6);
    ASSERT_GE(v, 3u);
    ASSERT_LE(v, 6u);
    seenLo |= v == 3;
    seenHi |= v == 6;
  }
  EXPECT_TRUE(seenLo && seenHi);
  EXPECT_EQ(RandomRange(9, 9), 9u);
}

}  // namespace
}  // namespace ruvo::awg
