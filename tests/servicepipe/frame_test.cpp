#include <gtest/gtest.h>

#include <algorithm>

#include "servicepipe/frame.h"
#include "servicepipe/records.h"

namespace ruvo::servicepipe {
namespace {

// A stream over a string that hands out at most `chunk` bytes per call, so partial
// reads and writes are exercised.
class MemStream : public Stream {
 public:
  explicit MemStream(std::string in = {}, std::size_t chunk = 3) : in_(std::move(in)), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Result<std::size_t> Write(std::string_view d) override {
    std::size_t n = std::min(d.size(), chunk_);
    out_.append(d.substr(0, n));
    ++writes_;
    return n;
  }
  std::string in_, out_;
  std::size_t pos_ = 0, chunk_, writes_ = 0;
};

std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(FrameTest, WriteTable) {
  struct Case {
    std::size_t size;
    bool ok;
  } cases[] = {{0, true}, {300, true}, {kMaxFramePayload, true}, {kMaxFramePayload + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    MemStream s({}, 1 << 21);
    std::string payload(c.size, 'x');
    auto st = WriteFrame(s, payload);
    if (!c.ok) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), ErrFrameTooLarge));
      EXPECT_EQ(st.error().Message(), "winsvc: кадр больше 1 МБ");
      EXPECT_TRUE(s.out_.empty());
      continue;
    }
    ASSERT_TRUE(st);
    EXPECT_EQ(s.writes_, 1u) << "header and payload go out in one write";
    EXPECT_EQ(s.out_, header(static_cast<std::uint32_t>(c.size)) + payload);
  }
  MemStream s300;
  ASSERT_TRUE(WriteFrame(s300, std::string(300, 'a')));
  EXPECT_EQ(s300.out_.substr(0, 4), std::string("\x00\x00\x01\x2c", 4));
}

TEST(FrameTest, ReadTable) {
  struct Case {
    const char* name;
    std::string wire;
    std::optional<std::string> payload;  // nullopt: an error
    std::string error;
  } cases[] = {
      {"empty frame", header(0), "", ""},
      {"text", header(6) + "status", "status", ""},
      {"two frames, first read", header(1) + "a" + header(1) + "b", "a", ""},
      {"limit", header(kMaxFramePayload) + std::string(kMaxFramePayload, 'z'), std::string(kMaxFramePayload, 'z'), ""},
      {"over limit", header(0x00100001), std::nullopt, "winsvc: кадр больше 1 МБ: 1048577 байт"},
      {"no header", "", std::nullopt, "EOF"},
      {"short header", std::string("\x00\x00", 2), std::nullopt, "кадр оборван: EOF"},
      {"short payload", header(10) + "abc", std::nullopt, "кадр оборван: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStream s(c.wire);
    auto got = ReadFrame(s);
    if (c.payload) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.payload);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_TRUE(Is(got.error(), ErrEndOfStream) || Is(got.error(), ErrFrameTooLarge));
    }
  }
}

TEST(RecordsTest, ConnectRequestRoundTripKeepsRawMembersAndOmitsEmpty) {
  ConnectRequest r;
  r.envelope = R"({ "payload": "cGF5", "signatures": [{"keyId":"k1","sig":"c2ln"}] })";
  r.deviceId = "dev-1";
  r.killSwitch = true;
  r.account = "a@b";
  r.privateKey = std::string("\x01\x02\xff", 3);
  auto text = EncodeConnectRequest(r);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            R"({"envelope":{"payload":"cGF5","signatures":[{"keyId":"k1","sig":"c2ln"}]},)"
            R"("deviceId":"dev-1","killSwitch":true,"allowLan":false,"countryPinned":false,)"
            R"("account":"a@b","privateKey":"AQL/"})");
  auto back = DecodeConnectRequest(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->privateKey, r.privateKey);
  EXPECT_EQ(back->envelope, R"({"payload":"cGF5","signatures":[{"keyId":"k1","sig":"c2ln"}]})");
  EXPECT_TRUE(back->keyset.empty());
  back->Wipe();
  EXPECT_TRUE(back->privateKey.empty());

  r.ids = {"n1|h1"};
  r.doors = {"203.0.113.5/32"};
  r.killSwitchHoldCapSec = 90;
  r.keyset = R"({"version":3})";
  auto full = EncodeConnectRequest(r);
  ASSERT_TRUE(full);
  auto j = ParseJson(*full);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"envelope", "deviceId", "ids", "killSwitch", "killSwitchHoldCapSec",
                                            "allowLan", "countryPinned", "doors", "account", "privateKey",
                                            "keyset"}));

  r.envelope = "{not json";
  EXPECT_FALSE(EncodeConnectRequest(r)) << "a broken raw member must not be spliced into the request";
  EXPECT_FALSE(DecodeConnectRequest(R"({"privateKey":"***"})"));
}

TEST(RecordsTest, RepliesAndStatus) {
  EXPECT_EQ(EncodeReply({}), R"({"accepted":false})");
  EXPECT_EQ(EncodeReply({true, 7, ""}), R"({"accepted":true,"seq":7})");
  EXPECT_EQ(EncodeReply({false, 0, "неизвестная команда"}), R"({"accepted":false,"error":"неизвестная команда"})");

  ServiceStatus s;
  s.seq = 18446744073709551615ull;
  s.live = true;
  s.account = "acc";
  s.snapshot.State = engine::StateConnected;
  auto text = EncodeServiceStatus(s);
  auto j = ParseJson(text);
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->contains("activeId"));
  EXPECT_TRUE((*j)["snapshot"].is_object());
  auto back = DecodeServiceStatus(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seq, s.seq);
  EXPECT_EQ(back->snapshot.State, engine::StateConnected);
  EXPECT_TRUE(back->live);

  Diagnose d{s, {"note one"}};
  auto dj = ParseJson(EncodeDiagnose(d));
  ASSERT_TRUE(dj);
  EXPECT_EQ((*dj)["seq"], s.seq);
  EXPECT_EQ((*dj)["notes"][0], "note one");
  EXPECT_FALSE(ParseJson(EncodeDiagnose({s, {}}))->contains("notes"));
}

}  // namespace
}  // namespace ruvo::servicepipe
