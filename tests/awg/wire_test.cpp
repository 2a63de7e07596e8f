// Message classification with and without the obfuscation, the signature-packet tag
// language, and the anti-replay window.
#include <gtest/gtest.h>

#include <optional>

#include "awg/ipacket.h"
#include "awg/replay.h"
#include "awg/wire.h"

namespace ruvo::awg {
namespace {

std::vector<std::uint8_t> Datagram(size_t pad, size_t size, std::uint32_t type) {
  std::vector<std::uint8_t> d(pad + size, 0xAA);
  StoreLE32(d.data() + pad, type);
  return d;
}

TEST(AwgWire, ClassifyPlainAndObfuscated) {
  Obfuscation plain;
  Obfuscation awg;
  awg.s1 = 40;
  awg.s2 = 17;
  awg.h = {0x0A0B0C0D, 0x11223344, 0x55667788, 0x99AABBCC};

  struct Case {
    const char* name;
    const Obfuscation* o;
    std::vector<std::uint8_t> d;
    std::optional<MsgType> want;
    size_t offset = 0;
  };
  const std::vector<Case> cases = {
      {"plain initiation", &plain, Datagram(0, 148, 1), MsgType::Initiation},
      {"plain response", &plain, Datagram(0, 92, 2), MsgType::Response},
      {"plain cookie", &plain, Datagram(0, 64, 3), MsgType::CookieReply},
      {"plain transport", &plain, Datagram(0, 32, 4), MsgType::Transport},
      {"plain keepalive-sized transport", &plain, Datagram(0, 1500, 4), MsgType::Transport},
      {"transport too short", &plain, Datagram(0, 31, 4), std::nullopt},
      {"initiation of wrong size", &plain, Datagram(0, 149, 1), std::nullopt},
      {"unknown type", &plain, Datagram(0, 148, 5), std::nullopt},
      {"type with reserved bytes set", &plain, Datagram(0, 148, 0x0101), std::nullopt},
      {"tiny", &plain, {1, 0}, std::nullopt},
      {"obfuscated initiation", &awg, Datagram(40, 148, 0x0A0B0C0D), MsgType::Initiation, 40},
      {"obfuscated response", &awg, Datagram(17, 92, 0x11223344), MsgType::Response, 17},
      {"obfuscated cookie", &awg, Datagram(0, 64, 0x55667788), MsgType::CookieReply},
      {"obfuscated transport", &awg, Datagram(0, 80, 0x99AABBCC), MsgType::Transport},
      {"plain type under obfuscation", &awg, Datagram(0, 32, 4), std::nullopt},
      {"unpadded initiation under obfuscation", &awg, Datagram(0, 148, 0x0A0B0C0D), std::nullopt},
      {"junk", &awg, std::vector<std::uint8_t>(77, 0x42), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Classify(*c.o, c.d);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->type, *c.want) << c.name;
    EXPECT_EQ(got->msg.data(), c.d.data() + c.offset) << c.name;
  }
}

TEST(AwgWire, ObfuscationValidation) {
  // Only what cannot be sent or told apart is refused: the peers have no other limits.
  struct Case {
    const char* name;
    Obfuscation o;
    bool ok;
  };
  auto with = [](auto set) {
    Obfuscation o;
    set(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"all zero", {}, true},
      {"distinct types", with([](Obfuscation& o) { o.h = {5, 6, 7, 8}; }), true},
      {"equal types", with([](Obfuscation& o) { o.h = {5, 5, 7, 8}; }), false},
      {"h1 = the plain response type", with([](Obfuscation& o) { o.h = {2, 0, 0, 0}; }), false},
      // The type value tells the two apart, as the peers do.
      {"s1+148 == s2+92", with([](Obfuscation& o) { o.s1 = 10; o.s2 = 66; }), true},
      {"many junk packets", with([](Obfuscation& o) { o.jc = 1000; o.jmin = 10; o.jmax = 20; }), true},
      {"jumbo junk", with([](Obfuscation& o) { o.jc = 2; o.jmin = 3000; o.jmax = 65507; }), true},
      {"junk past a datagram", with([](Obfuscation& o) { o.jc = 2; o.jmax = 65508; }), false},
      {"junk sizes reversed", with([](Obfuscation& o) { o.jc = 3; o.jmin = 50; o.jmax = 40; }), false},
      {"junk sizes reversed, no junk", with([](Obfuscation& o) { o.jmin = 50; o.jmax = 40; }), true},
      {"large paddings", with([](Obfuscation& o) { o.s1 = 65507 - 148; o.s2 = 65507 - 92; }), true},
      {"initiation past a datagram", with([](Obfuscation& o) { o.s1 = 65507 - 147; }), false},
      {"response past a datagram", with([](Obfuscation& o) { o.s2 = 65507 - 91; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(c.o.Validate()), c.ok) << c.name;
}

TEST(AwgWire, PaddedSize) {
  EXPECT_EQ(PaddedSize(0, 1420), 0u);
  EXPECT_EQ(PaddedSize(1, 1420), 16u);
  EXPECT_EQ(PaddedSize(16, 1420), 16u);
  EXPECT_EQ(PaddedSize(1419, 1420), 1420u);  // not padded past the MTU
  EXPECT_EQ(PaddedSize(1500, 1420), 1500u);
}

TEST(AwgIPacket, GeneratesEachTag) {
  auto t = IPacketTemplate::Parse("<b 0xC0ff02> <r 4><rc 5>\n<rd 3><t><dz 2><d><ds>");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Size(), 3u + 4 + 5 + 3 + 4 + 2);
  auto p = t->Generate(0x0A0B0C0D);
  ASSERT_EQ(p.size(), t->Size());
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.begin() + 3), (std::vector<std::uint8_t>{0xC0, 0xFF, 0x02}));
  for (int i = 7; i < 12; ++i) EXPECT_TRUE(std::isalpha(p[i])) << i;
  for (int i = 12; i < 15; ++i) EXPECT_TRUE(std::isdigit(p[i])) << i;
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 15, p.end()), (std::vector<std::uint8_t>{10, 11, 12, 13, 0, 0}));
}

// The lines the AmneziaWG peers accept, with the packet size they make, and the ones they
// refuse.
TEST(AwgIPacket, AcceptsWhatThePeersAccept) {
  struct Case {
    std::string text;
    std::optional<size_t> size;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"<r 0>", 0},
      {"<r 2000>", 2000},
      {"<r 65507>", 65507},
      {"<r 65508>", std::nullopt},  // no datagram holds it
      {"<r 60000><r 6000>", std::nullopt},
      {"<r +7>", 7},
      {"<r -0>", 0},
      {"<r -1>", std::nullopt},
      {"<r>", std::nullopt},
      {"<r x>", std::nullopt},
      {"<r 5 6>", 5},  // fields after the value are ignored
      {"<rc 0><rd 0>", 0},
      {"<dz 3>", 3},
      {"<dz>", std::nullopt},
      {"<d><ds>", 0},
      {"<t>", 4},
      {"<t 1>", 4},  // the value of <t> is ignored
      {"<b 0xc0ff>", 2},
      {"<b c0ff>", 2},  // the 0x is optional
      {"<b 0XC0FF>", std::nullopt},
      {"<b 0x>", std::nullopt},
      {"<b>", std::nullopt},
      {"<b 0x0>", std::nullopt},
      {"<b 0xzz>", std::nullopt},
      {"<c>", std::nullopt},
      {"<c 2>", std::nullopt},
      {"<x 1>", std::nullopt},
      {"<>", std::nullopt},
      {"< \t>", std::nullopt},
      {"<b 0x00", std::nullopt},
      {"<r 1>>", 1},
      {"junk<b 0x01>more junk<r 1>tail", 2},  // text outside tags is ignored
      {"no tags at all", 0},
      {"<\xc2\xa0r\xc2\xa0" "3\xc2\xa0>", 3},  // non-breaking spaces separate fields too
      {"\t<b 0x01>\r\n", 1},
  };
  for (const auto& c : cases) {
    auto t = IPacketTemplate::Parse(c.text);
    ASSERT_EQ(bool(t), c.size.has_value()) << c.text << (t ? "" : " -> " + t.error().Message());
    if (t) {
      EXPECT_EQ(t->Size(), *c.size) << c.text;
      EXPECT_EQ(t->Generate(0).size(), *c.size) << c.text;
    }
  }
}

TEST(AwgReplay, Window) {
  ReplayFilter f;
  const std::uint64_t lim = 1u << 20;
  EXPECT_TRUE(f.Validate(0, lim));
  EXPECT_FALSE(f.Validate(0, lim));  // replay
  EXPECT_TRUE(f.Validate(2, lim));
  EXPECT_TRUE(f.Validate(1, lim));  // late but new
  EXPECT_FALSE(f.Validate(1, lim));
  EXPECT_TRUE(f.Validate(ReplayFilter::kWindowSize + 2, lim));
  EXPECT_TRUE(f.Validate(3, lim));   // exactly at the window's edge
  EXPECT_FALSE(f.Validate(2, lim));  // recorded
  EXPECT_TRUE(f.Validate(ReplayFilter::kWindowSize + 100, lim));
  EXPECT_FALSE(f.Validate(50, lim));  // fell out of the window
  EXPECT_FALSE(f.Validate(lim, lim));  // at the limit
  // A big jump clears the ring: old bits must not make new counters look replayed.
  EXPECT_TRUE(f.Validate(100000, lim));
  for (std::uint64_t c = 100001; c < 100000 + 3 * ReplayFilter::kBlockBits; ++c) ASSERT_TRUE(f.Validate(c, lim)) << c;
  f.Reset();
  EXPECT_TRUE(f.Validate(5, lim));
}

}  // namespace
}  // namespace ruvo::awg
