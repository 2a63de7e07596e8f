// Message classification with and without the obfuscation, the signature-packet tag
// language, and the anti-replay window.
#include <gtest/gtest.h>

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
  Obfuscation o;
  EXPECT_TRUE(o.Validate());
  o.h = {5, 6, 7, 8};
  EXPECT_TRUE(o.Validate());
  o.h = {5, 5, 7, 8};
  EXPECT_FALSE(o.Validate());
  o.h = {2, 0, 0, 0};  // h1=2 collides with the plain response type
  EXPECT_FALSE(o.Validate());
  o.h = {};
  o.s1 = 10;
  o.s2 = 66;  // 10+148 == 66+92
  EXPECT_FALSE(o.Validate());
  o.s2 = 0;
  o.jc = 3;
  o.jmin = 50;
  o.jmax = 40;
  EXPECT_FALSE(o.Validate());
  o.jmax = 60;
  EXPECT_TRUE(o.Validate());
}

TEST(AwgWire, PaddedSize) {
  EXPECT_EQ(PaddedSize(0, 1420), 0u);
  EXPECT_EQ(PaddedSize(1, 1420), 16u);
  EXPECT_EQ(PaddedSize(16, 1420), 16u);
  EXPECT_EQ(PaddedSize(1419, 1420), 1420u);  // not padded past the MTU
  EXPECT_EQ(PaddedSize(1500, 1420), 1500u);
}

TEST(AwgIPacket, ParsesTheTagLanguage) {
  auto t = IPacketTemplate::Parse("<b 0xC0ff02> <r 4><rc 5>\n<rd 3><t><c>");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Size(), 3u + 4 + 5 + 3 + 4 + 4);
  auto p = t->Generate(0x01020304, 0x0A0B0C0D);
  ASSERT_EQ(p.size(), t->Size());
  EXPECT_EQ(p[0], 0xC0);
  EXPECT_EQ(p[1], 0xFF);
  EXPECT_EQ(p[2], 0x02);
  for (int i = 7; i < 12; ++i) EXPECT_TRUE(std::isalpha(p[i])) << i;
  for (int i = 12; i < 15; ++i) EXPECT_TRUE(std::isdigit(p[i])) << i;
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 15, p.begin() + 19), (std::vector<std::uint8_t>{10, 11, 12, 13}));
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 19, p.end()), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(AwgIPacket, RefusesMalformedText) {
  for (const char* bad : {"", "   ", "b 0x00", "<b 0x0>", "<b 00>", "<b 0x>", "<b 0xzz>", "<r>", "<r 0>", "<r 1001>",
                          "<r -1>", "<r 5 6>", "<x 1>", "<t 1>", "<c 2>", "<b 0x00", "<b 0x00>junk",
                          "<r 1000><r 1000><r 1000><r 1000><r 1000>"}) {
    EXPECT_FALSE(IPacketTemplate::Parse(bad)) << bad;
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
