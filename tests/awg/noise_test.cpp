// The handshake of both roles against a transcript derived independently
// (tests/fixtures/awg/gen_vectors.py), then the failure paths that matter.
#include <gtest/gtest.h>

#include "awg/noise.h"
#include "vectors.h"

namespace ruvo::awg {
namespace {

using namespace testvec;

struct Transcript : ::testing::Test {
  Identity initiator = Identity::FromPrivate(HexKey(S("handshake", "initiator_static")));
  Identity responder = Identity::FromPrivate(HexKey(S("handshake", "responder_static")));
  Key psk = HexKey(S("handshake", "psk"));
  PeerKeys iPeer = PeerKeys::Make(initiator, responder.pub, psk);  // the initiator's view of the responder
  PeerKeys rPeer = PeerKeys::Make(responder, initiator.pub, psk);
  Obfuscation plain;
  MonoTime now = MonoTime(std::chrono::hours(1));
  std::uint32_t idxI = V("handshake", "initiator_index").get<std::uint32_t>();
  std::uint32_t idxR = V("handshake", "responder_index").get<std::uint32_t>();

  std::array<std::uint8_t, kInitiationSize> MakeInitiation(HandshakeState& hs, CookieGenerator& gen) {
    Tai64n ts{};
    EXPECT_TRUE(HexDecode(S("handshake", "timestamp"), ts));
    auto m = CreateInitiation(initiator, iPeer, hs, HexKey(S("handshake", "initiator_ephemeral")), ts, idxI);
    EXPECT_TRUE(m.has_value());
    std::array<std::uint8_t, kInitiationSize> out{};
    if (m) WriteInitiation(plain, *m, out.data());
    gen.AddMacs(out, kInitiationMac1, now);
    return out;
  }
  const PeerKeys* Lookup(const Key& k) { return k == initiator.pub ? &rPeer : nullptr; }
};

TEST_F(Transcript, BothRolesReproduceTheVectors) {
  HandshakeState hsI, hsR;
  CookieGenerator genI, genR;
  genI.Init(iPeer);
  genR.Init(rPeer);
  CookieChecker checkR, checkI;
  checkR.Init(responder);
  checkI.Init(initiator);

  const auto init = MakeInitiation(hsI, genI);
  EXPECT_EQ(ToHex(init), S("handshake", "initiation"));
  EXPECT_TRUE(checkR.CheckMac1(init, kInitiationMac1));

  auto consumed = ConsumeInitiation(responder, *ParseInitiation(init), [&](const Key& k) { return Lookup(k); });
  ASSERT_TRUE(consumed);
  EXPECT_EQ(consumed->remoteStatic, initiator.pub);
  EXPECT_EQ(ToHex(consumed->timestamp), S("handshake", "timestamp"));
  hsR = consumed->hs;
  auto resp = CreateResponse(rPeer, hsR, HexKey(S("handshake", "responder_ephemeral")), idxR);
  ASSERT_TRUE(resp);
  std::array<std::uint8_t, kResponseSize> respBytes{};
  WriteResponse(plain, *resp, respBytes.data());
  genR.AddMacs(respBytes, kResponseMac1, now);
  EXPECT_EQ(ToHex(respBytes), S("handshake", "response"));
  EXPECT_TRUE(checkI.CheckMac1(respBytes, kResponseMac1));

  ASSERT_TRUE(ConsumeResponse(initiator, iPeer, hsI, *ParseResponse(respBytes)));
  auto sI = DeriveSession(hsI);
  auto sR = DeriveSession(hsR);
  ASSERT_TRUE(sI && sR);
  EXPECT_EQ(ToHex(sI->send), S("handshake", "initiator_send"));
  EXPECT_EQ(ToHex(sI->recv), S("handshake", "initiator_recv"));
  EXPECT_EQ(sI->send, sR->recv);
  EXPECT_EQ(sI->recv, sR->send);
  EXPECT_TRUE(sI->initiator);
  EXPECT_FALSE(sR->initiator);
  EXPECT_EQ(sI->localIndex, idxI);
  EXPECT_EQ(sI->remoteIndex, idxR);
  EXPECT_EQ(sR->remoteIndex, idxI);
  // The handshake state is wiped once the session is derived.
  EXPECT_EQ(hsI.stage, HandshakeStage::Zeroed);
  EXPECT_TRUE(IsZero(hsI.chainKey));

  // First transport message of the initiator.
  auto packet = Hex(S("handshake", "packet"));
  std::vector<std::uint8_t> msg(kTransportHeaderSize + 32 + kTagSize, 0);
  WriteTransportHeader(plain, sI->remoteIndex, 0, msg.data());
  std::copy(packet.begin(), packet.end(), msg.begin() + kTransportHeaderSize);
  AeadCipher c;
  ASSERT_TRUE(c.Seal(sI->send, 0, std::span(msg.data() + kTransportHeaderSize, 32), {}, msg.data() + kTransportHeaderSize));
  EXPECT_EQ(ToHex(msg), S("handshake", "transport"));
}

TEST_F(Transcript, CookieReplyAndMac2) {
  HandshakeState hsI;
  CookieGenerator genI;
  genI.Init(iPeer);
  CookieChecker checkR;
  checkR.Init(responder);
  const auto init = MakeInitiation(hsI, genI);

  Key secret = HexKey(S("handshake", "cookie_secret"));
  std::array<std::uint8_t, kXNonceSize> nonce{};
  ASSERT_TRUE(HexDecode(S("handshake", "cookie_nonce"), nonce));
  const auto source = Hex(S("handshake", "cookie_source"));
  CookieReply reply = checkR.MakeReplyWith(init, kInitiationMac1, idxI, source, secret, nonce);
  std::array<std::uint8_t, kCookieReplySize> replyBytes{};
  WriteCookieReply(plain, reply, replyBytes.data());
  EXPECT_EQ(ToHex(replyBytes), S("handshake", "cookie_reply"));

  ASSERT_TRUE(genI.ConsumeReply(*ParseCookieReply(replyBytes), now));
  EXPECT_TRUE(genI.HasCookie(now));
  // A second reply to the same message is refused (one cookie per message sent).
  EXPECT_FALSE(genI.ConsumeReply(*ParseCookieReply(replyBytes), now));
  HandshakeState hs2;
  EXPECT_EQ(ToHex(MakeInitiation(hs2, genI)), S("handshake", "initiation_with_mac2"));
  // The cookie expires after two minutes: mac2 goes back to zeros.
  now += kCookieRefreshTime;
  EXPECT_FALSE(genI.HasCookie(now));
  HandshakeState hs3;
  EXPECT_EQ(ToHex(MakeInitiation(hs3, genI)), S("handshake", "initiation"));
}

TEST_F(Transcript, UnderLoadRoundTripWithRandomSecret) {
  HandshakeState hs;
  CookieGenerator genI;
  genI.Init(iPeer);
  CookieChecker checkR;
  checkR.Init(responder);
  const std::vector<std::uint8_t> src = {10, 0, 0, 2, 0x12, 0x34};
  auto first = MakeInitiation(hs, genI);
  EXPECT_FALSE(checkR.CheckMac2(first, kInitiationMac1, src, now));  // no cookie yet
  auto reply = checkR.MakeReply(first, kInitiationMac1, idxI, src, now);
  ASSERT_TRUE(genI.ConsumeReply(reply, now));
  auto second = MakeInitiation(hs, genI);
  EXPECT_TRUE(checkR.CheckMac1(second, kInitiationMac1));
  EXPECT_TRUE(checkR.CheckMac2(second, kInitiationMac1, src, now));
  const std::vector<std::uint8_t> other = {10, 0, 0, 3, 0x12, 0x34};
  EXPECT_FALSE(checkR.CheckMac2(second, kInitiationMac1, other, now));  // cookie bound to the address
  EXPECT_FALSE(checkR.CheckMac2(second, kInitiationMac1, src, now + kCookieRefreshTime));  // secret rotated
  // A reply made for another message does not decrypt.
  CookieGenerator genOther;
  genOther.Init(iPeer);
  HandshakeState hs4;
  MakeInitiation(hs4, genOther);
  auto tampered = reply;
  tampered.encCookie[0] ^= 1;
  EXPECT_FALSE(genOther.ConsumeReply(tampered, now));
}

TEST_F(Transcript, RefusesWhatItMust) {
  HandshakeState hsI;
  CookieGenerator genI;
  genI.Init(iPeer);
  auto init = MakeInitiation(hsI, genI);
  CookieChecker checkR;
  checkR.Init(responder);

  // mac1 over another key (a message meant for someone else) or bytes changed.
  auto bad = init;
  bad[20] ^= 1;
  EXPECT_FALSE(checkR.CheckMac1(bad, kInitiationMac1));
  // Unknown initiator.
  EXPECT_FALSE(ConsumeInitiation(responder, *ParseInitiation(init), [](const Key&) { return nullptr; }));
  // Encrypted static key tampered with.
  auto m = *ParseInitiation(init);
  m.encStatic[0] ^= 1;
  EXPECT_FALSE(ConsumeInitiation(responder, m, [&](const Key& k) { return Lookup(k); }));
  // Another preshared key on the responder's side: the initiation passes, the response
  // does not.
  PeerKeys wrongPsk = PeerKeys::Make(responder, initiator.pub, HexKey(std::string(64, '1')));
  auto c = ConsumeInitiation(responder, *ParseInitiation(init), [&](const Key&) { return &wrongPsk; });
  ASSERT_TRUE(c);
  auto resp = CreateResponse(wrongPsk, c->hs, GeneratePrivateKey(), 9);
  ASSERT_TRUE(resp);
  HandshakeState before = hsI;
  EXPECT_FALSE(ConsumeResponse(initiator, iPeer, hsI, *resp));
  EXPECT_EQ(hsI.stage, HandshakeStage::InitiationCreated);  // state kept for the right answer
  EXPECT_EQ(hsI.chainKey, before.chainKey);
  // A response naming another index is not ours.
  resp->receiver ^= 1;
  EXPECT_FALSE(ConsumeResponse(initiator, iPeer, hsI, *resp));
  // No session from an unfinished handshake.
  EXPECT_FALSE(DeriveSession(hsI));
}

TEST(AwgTai64n, OrderAndLayout) {
  auto a = MakeTai64n(1700000000, 5);
  auto b = MakeTai64n(1700000000, 6);
  auto c = MakeTai64n(1700000001, 0);
  EXPECT_TRUE(Tai64nAfter(b, a));
  EXPECT_TRUE(Tai64nAfter(c, b));
  EXPECT_FALSE(Tai64nAfter(a, a));
  EXPECT_EQ(HexEncode(a), "400000006553f10000000005");
}

}  // namespace
}  // namespace ruvo::awg
