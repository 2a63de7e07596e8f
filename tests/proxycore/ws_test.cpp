// WebSocket framing: early-data parameters dropped from the path, the upgrade reply
// checked, and the server's frames read strictly in any split.
#include <gtest/gtest.h>

#include "proxycore/ws.h"

namespace ruvo::proxycore::ws {
namespace {

TEST(WebSocket, StripsEarlyDataFromThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/ws?ed=2048&x=1", "/ws?x=1"}, {"/ws?ed=2048", "/ws"},   {"/ws", "/ws"},
      {"/ws?x=1&ed&&y=2", "/ws?x=1&y=2"}, {"/ws?edx=1", "/ws?edx=1"}, {"/ws?", "/ws"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(StripEarlyData(in), want) << in;
}

TEST(WebSocket, UpgradeReply) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  EXPECT_EQ(AcceptFor(key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // the RFC's own example
  const std::string good =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n\x82\x01z";
  for (std::size_t cut = 0; cut <= good.size(); ++cut) {
    UpgradeReader r(key);
    std::vector<std::uint8_t> rest;
    const auto* p = reinterpret_cast<const std::uint8_t*>(good.data());
    ASSERT_TRUE(r.Feed({p, cut}, rest));
    ASSERT_TRUE(r.Feed({p + cut, good.size() - cut}, rest));
    ASSERT_TRUE(r.Done());
    EXPECT_EQ(rest, (std::vector<std::uint8_t>{0x82, 0x01, 'z'})) << cut;
  }
  const std::pair<std::string, const char*> bad[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n", "сервер отказал в обновлении: \"HTTP/1.1 404 Not Found\""},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n",
       "неверный Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 OK\r\nConnection: Upgrade\r\n\r\n", "без Upgrade"},
      {"HTTP/1.1 101 OK\r\n" + std::string(9000, 'a'), "длиннее 8 КиБ"},
  };
  for (const auto& [reply, says] : bad) {
    UpgradeReader r(key);
    std::vector<std::uint8_t> rest;
    auto st = r.Feed({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}, rest);
    ASSERT_FALSE(st) << says;
    EXPECT_TRUE(Is(st.error(), ErrWebSocket));
    EXPECT_NE(st.error().Message().find(says), std::string::npos) << st.error().Message();
  }
}

std::vector<std::uint8_t> b(std::initializer_list<int> v) {
  std::vector<std::uint8_t> o;
  for (int x : v) o.push_back(static_cast<std::uint8_t>(x));
  return o;
}

TEST(WebSocket, ReadsServerFramesInAnySplit) {
  // Text "ab" in two fragments with a ping between them, a 200-byte binary frame with a
  // 16-bit length, a pong, then a close.
  std::vector<std::uint8_t> wire = b({0x01, 0x01, 'a', 0x89, 0x02, 'p', 'q', 0x80, 0x01, 'b', 0x82, 126, 0, 200});
  for (int i = 0; i < 200; ++i) wire.push_back(static_cast<std::uint8_t>(i));
  for (int x : {0x8a, 0x00, 0x88, 0x02, 0x03, 0xe8}) wire.push_back(static_cast<std::uint8_t>(x));
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    FrameReader r;
    FrameReader::Events ev;
    ASSERT_TRUE(r.Feed(std::span(wire).first(cut), ev));
    ASSERT_TRUE(r.Feed(std::span(wire).subspan(cut), ev));
    ASSERT_EQ(ev.data.size(), 202u) << cut;
    EXPECT_EQ(ev.data[0], 'a');
    EXPECT_EQ(ev.data[1], 'b');
    EXPECT_EQ(ev.data[201], 199);
    ASSERT_EQ(ev.pings.size(), 1u);
    EXPECT_EQ(ev.pings[0], b({'p', 'q'}));
    EXPECT_TRUE(ev.closed);
  }
}

TEST(WebSocket, RefusesFramesTheProtocolForbids) {
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {b({0x82, 0x81, 1, 2, 3, 4, 'x'}), "кадр сервера с маской"},
      {b({0xc2, 0x00}), "зарезервированными битами"},
      {b({0x89, 126, 0, 126}), "управляющий кадр"},
      {b({0x09, 0x00}), "управляющий кадр"},
      {b({0x80, 0x00}), "продолжение без начала"},
      {b({0x02, 0x00, 0x82, 0x00}), "новое сообщение внутри"},
      {b({0x82, 126, 0, 5}), "не кратчайшим"},
      {b({0x82, 127, 0, 0, 0, 0, 0, 0, 0xff, 0xff}), "не кратчайшим"},
      {b({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}), "вне диапазона"},
      {b({0x83, 0x00}), "неизвестный кадр данных 3"},
      {b({0x8b, 0x00}), "неизвестный управляющий кадр 11"},
  };
  for (const auto& [wire, says] : cases) {
    FrameReader r;
    FrameReader::Events ev;
    auto st = r.Feed(wire, ev);
    ASSERT_FALSE(st) << says;
    EXPECT_TRUE(Is(st.error(), ErrWebSocket));
    EXPECT_NE(st.error().Message().find(says), std::string::npos) << st.error().Message();
  }
}

TEST(WebSocket, ClientFramesAreMasked) {
  const std::uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
  std::vector<std::uint8_t> payload(70000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  for (std::size_t n : {0u, 5u, 125u, 126u, 65535u, 65536u, 70000u}) {
    auto f = EncodeFrame(2, std::span(payload).first(n), mask);
    const std::size_t head = n < 126 ? 2 : n <= 0xffff ? 4 : 10;
    ASSERT_EQ(f.size(), head + 4 + n);
    EXPECT_EQ(f[0], 0x82);
    EXPECT_EQ(f[1] & 0x80, 0x80);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(f[head + 4 + i] ^ mask[i & 3], payload[i]) << n << " " << i;
  }
}

}  // namespace
}  // namespace ruvo::proxycore::ws
