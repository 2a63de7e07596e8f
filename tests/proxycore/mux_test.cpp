// Mux.Cool frames: New frames byte for byte, the server's frames read in any split
// (including Keep frames that name a UDP datagram's source), and malformed frames refused.
#include <gtest/gtest.h>

#include "proxycore/mux.h"

namespace ruvo::proxycore::mux {
namespace {

std::vector<std::uint8_t> b(std::initializer_list<int> v) {
  std::vector<std::uint8_t> o;
  for (int x : v) o.push_back(static_cast<std::uint8_t>(x));
  return o;
}

TEST(MuxCool, EncodesFrames) {
  Frame n;
  n.session = 0x0102;
  n.status = SessionStatus::New;
  n.network = Network::Udp;
  n.host = "10.0.0.1";
  n.port = 53;
  n.data = b({'q'});
  EXPECT_EQ(*EncodeFrame(n), b({0, 12, 1, 2, 1, 1, 2, 0, 53, 1, 10, 0, 0, 1, 0, 1, 'q'}));
  n.network = Network::Tcp;
  n.host = "a.b";
  n.data.clear();
  EXPECT_EQ(*EncodeFrame(n), b({0, 12, 1, 2, 1, 0, 1, 0, 53, 2, 3, 'a', '.', 'b'}));
  Frame e;
  e.session = 7;
  e.status = SessionStatus::End;
  EXPECT_EQ(*EncodeFrame(e), b({0, 4, 0, 7, 3, 0}));
  e.data.assign(70000, 0);
  EXPECT_FALSE(EncodeFrame(e));
}

TEST(MuxCool, ReadsServerFramesInAnySplit) {
  // Keep with data on session 1; Keep on session 2 naming the UDP source 192.0.2.9:5353
  // with a datagram; KeepAlive; End with the error bit on session 1.
  const auto wire = b({0, 4, 0, 1, 2, 1, 0, 3, 'a', 'b', 'c',
                       0, 12, 0, 2, 2, 1, 2, 0x14, 0xe9, 1, 192, 0, 2, 9, 0, 1, 'd',
                       0, 4, 0, 0, 4, 0,
                       0, 4, 0, 1, 3, 2});
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    FrameReader r;
    std::vector<Frame> out;
    ASSERT_TRUE(r.Feed(std::span(wire).first(cut), out));
    ASSERT_TRUE(r.Feed(std::span(wire).subspan(cut), out));
    ASSERT_EQ(out.size(), 4u) << cut;
    EXPECT_EQ(out[0].data, b({'a', 'b', 'c'}));
    EXPECT_EQ(out[1].session, 2);
    EXPECT_EQ(out[1].network, Network::Udp);
    EXPECT_EQ(out[1].host, "192.0.2.9");
    EXPECT_EQ(out[1].port, 5353);
    EXPECT_EQ(out[1].data, b({'d'}));
    EXPECT_EQ(out[2].status, SessionStatus::KeepAlive);
    EXPECT_EQ(out[3].status, SessionStatus::End);
    EXPECT_EQ(out[3].option, kOptionError);
  }
}

// A frame whose lengths hold but whose metadata is bad is refused on its own (its session
// fails, the next frame is read); a frame without status and option, or with an unknown
// status, leaves nothing to frame the stream by.
TEST(MuxCool, RefusesMalformedFrames) {
  std::vector<std::uint8_t> big = b({0x02, 0x01, 0, 5, 2, 1});  // 513 bytes of metadata, data follows
  big.resize(2 + 513, 0);
  big.insert(big.end(), {0, 2, 'z', 'z'});
  const std::pair<std::vector<std::uint8_t>, const char*> perSession[] = {
      {big, "длиннее 512 байт"},
      {b({0, 6, 0, 5, 2, 0, 1, 0}), "усечённый адрес"},
      {b({0, 9, 0, 5, 2, 0, 2, 0, 80, 4, 1}), "неизвестный тип адреса 4"},
      {b({0, 9, 0, 5, 2, 0, 7, 0, 80, 1, 1}), "неизвестная сеть 7"},
      {b({0, 10, 0, 5, 2, 1, 2, 0, 80, 2, 5, 'a', 0, 1, 'q'}), "усечённый адрес"},
  };
  const auto next = b({0, 4, 0, 6, 2, 1, 0, 2, 'o', 'k'});
  for (const auto& [bad, says] : perSession) {
    auto wire = bad;
    wire.insert(wire.end(), next.begin(), next.end());
    FrameReader r;
    std::vector<Frame> out;
    ASSERT_TRUE(r.Feed(wire, out)) << says;
    ASSERT_EQ(out.size(), 2u) << says;
    EXPECT_EQ(out[0].session, 5) << says;
    ASSERT_TRUE(out[0].refused) << says;
    EXPECT_TRUE(Is(*out[0].refused, ErrMux));
    EXPECT_NE(out[0].refused->Message().find(says), std::string::npos) << out[0].refused->Message();
    EXPECT_TRUE(out[0].data.empty()) << says;
    EXPECT_FALSE(out[1].refused) << says;
    EXPECT_EQ(out[1].data, b({'o', 'k'})) << says;
    EXPECT_EQ(r.Pending(), 0u);
  }
  const std::pair<std::vector<std::uint8_t>, const char*> fatal[] = {
      {b({0, 3, 0, 1, 2}), "короче 4 байт"},
      {b({0, 4, 0, 1, 9, 0}), "неизвестное состояние сессии 9"},
  };
  for (const auto& [wire, says] : fatal) {
    FrameReader r;
    std::vector<Frame> out;
    // A good frame before the bad one is still delivered.
    auto all = next;
    all.insert(all.end(), wire.begin(), wire.end());
    auto st = r.Feed(all, out);
    ASSERT_FALSE(st) << says;
    EXPECT_TRUE(Is(st.error(), ErrMux));
    EXPECT_NE(st.error().Message().find(says), std::string::npos) << st.error().Message();
    EXPECT_EQ(out.size(), 1u) << says;
  }
  FrameReader cut;
  std::vector<Frame> out;
  ASSERT_TRUE(cut.Feed(std::span(next).first(5), out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(cut.Pending(), 5u);
}

}  // namespace
}  // namespace ruvo::proxycore::mux
