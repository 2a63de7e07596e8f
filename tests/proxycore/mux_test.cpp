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

TEST(MuxCool, RefusesMalformedFrames) {
  std::vector<std::uint8_t> big = b({0x02, 0x01});  // 513 bytes of metadata
  big.resize(2 + 513, 0);
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {b({0, 3, 0, 1, 2}), "короче 4 байт"},
      {big, "длиннее 512 байт"},
      {b({0, 4, 0, 1, 9, 0}), "неизвестное состояние сессии 9"},
      {b({0, 6, 0, 1, 1, 0, 1, 0}), "усечённый адрес"},
      {b({0, 9, 0, 1, 1, 0, 1, 0, 80, 4, 1}), "неизвестный тип адреса 4"},
      {b({0, 9, 0, 1, 1, 0, 7, 0, 80, 1, 1}), "неизвестная сеть 7"},
      {b({0, 10, 0, 1, 1, 0, 1, 0, 80, 2, 5, 'a'}), "усечённый адрес"},
  };
  for (const auto& [wire, says] : cases) {
    FrameReader r;
    std::vector<Frame> out;
    auto st = r.Feed(wire, out);
    ASSERT_FALSE(st) << says;
    EXPECT_TRUE(Is(st.error(), ErrMux));
    EXPECT_NE(st.error().Message().find(says), std::string::npos) << st.error().Message();
  }
}

}  // namespace
}  // namespace ruvo::proxycore::mux
