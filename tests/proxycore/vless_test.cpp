// VLESS framing: request headers byte for byte, the response header read in any split,
// and UDP length framing.
#include <gtest/gtest.h>

#include "proxycore/vless.h"

namespace ruvo::proxycore::vless {
namespace {

const std::uint8_t kId[16] = {0x6f, 0x3c, 0x1e, 0x2a, 0x9b, 0x7d, 0x4c, 0x1e,
                              0x8a, 0x2f, 0x0d, 0x9e, 0x8b, 0x7c, 0x6a, 0x51};

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Vless, RequestHeaders) {
  const std::vector<std::uint8_t> id(kId, kId + 16);
  struct Case {
    std::string flow;
    Command cmd;
    std::string host;
    std::uint16_t port;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"", Command::Tcp, "192.0.2.1", 443, cat({{0}, id, {0, 1, 0x01, 0xbb, 1, 192, 0, 2, 1}})},
      {"", Command::Udp, "[2001:db8::1]", 53,
       cat({{0}, id, {0, 2, 0, 53, 3, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}})},
      {"", Command::Tcp, "example.org", 80, cat({{0}, id, {0, 1, 0, 80, 2, 11}, {'e', 'x', 'a', 'm', 'p', 'l', 'e', '.',
                                                                                 'o', 'r', 'g'}})},
      {"xtls-rprx-vision", Command::Tcp, "10.0.0.1", 1,
       cat({{0}, id, {18, 0x0a, 16}, {'x', 't', 'l', 's', '-', 'r', 'p', 'r', 'x', '-', 'v', 'i', 's', 'i', 'o', 'n'},
            {1, 0, 1, 1, 10, 0, 0, 1}})},
      {"", Command::Mux, "v1.mux.cool", 0, cat({{0}, id, {0, 3}})},
  };
  for (const auto& c : cases) {
    auto h = EncodeRequest(kId, c.flow, c.cmd, c.host, c.port);
    ASSERT_TRUE(h) << c.host;
    EXPECT_EQ(*h, c.want) << c.host;
  }
  EXPECT_FALSE(EncodeRequest(kId, "", Command::Tcp, std::string(256, 'a'), 1));
  EXPECT_FALSE(EncodeRequest(kId, "", Command::Tcp, "", 1));
}

TEST(Vless, ResponseHeaderInAnySplit) {
  // Version 0, two addon bytes, then payload "hi".
  const std::vector<std::uint8_t> reply = {0, 2, 0xaa, 0xbb, 'h', 'i'};
  for (std::size_t cut = 0; cut <= reply.size(); ++cut) {
    ResponseParser p;
    std::vector<std::uint8_t> payload;
    ASSERT_TRUE(p.Feed(std::span(reply).first(cut), payload));
    ASSERT_TRUE(p.Feed(std::span(reply).subspan(cut), payload));
    EXPECT_TRUE(p.Done());
    EXPECT_EQ(payload, (std::vector<std::uint8_t>{'h', 'i'})) << cut;
  }
  ResponseParser partial;
  std::vector<std::uint8_t> none;
  ASSERT_TRUE(partial.Feed(std::vector<std::uint8_t>{0, 3, 1}, none));
  EXPECT_FALSE(partial.Done());

  ResponseParser bad;
  auto st = bad.Feed(std::vector<std::uint8_t>{1, 0}, none);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrBadResponse));
  EXPECT_EQ(st.error().Message(), "ответ VLESS: неизвестная версия 1");
}

TEST(Vless, UdpFramesAcrossReads) {
  const std::vector<std::uint8_t> wire = {0, 3, 'a', 'b', 'c', 0, 0, 0, 1, 'z', 0, 4, 'x'};
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    UdpDeframer d;
    std::vector<std::vector<std::uint8_t>> out;
    d.Feed(std::span(wire).first(cut), out);
    d.Feed(std::span(wire).subspan(cut), out);
    ASSERT_EQ(out.size(), 3u) << cut;
    EXPECT_EQ(out[0], (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    EXPECT_TRUE(out[1].empty());
    EXPECT_EQ(out[2], (std::vector<std::uint8_t>{'z'}));
    EXPECT_EQ(d.Held(), 3u);  // the fourth frame is still incomplete
  }
}

}  // namespace
}  // namespace ruvo::proxycore::vless
