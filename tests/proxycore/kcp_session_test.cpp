// mKCP without sockets: the segment reader, the masks, and two sessions talking over a
// simulated link that loses, duplicates and reorders datagrams, on a simulated clock.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "proxycore/kcp.h"
#include "proxycore/kcp_segment.h"
#include "proxycore/salamander.h"

namespace ruvo::proxycore::kcp {
namespace {

std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Keys from Python's hashlib.blake2b(password + salt, digest_size=32).
TEST(Salamander, KeyIsBlake2b256OfPasswordAndSalt) {
  struct {
    const char* password;
    std::vector<std::uint8_t> salt;
    const char* key;
  } cases[] = {
      {"pw", {0, 1, 2, 3, 4, 5, 6, 7}, "fe6fa2fe3eae1a9d4acf8b5587fa4e80ffe5b0410f276bcd538a3732d6790af5"},
      {"correct horse", std::vector<std::uint8_t>(8, 0xff), "70201d2814cebf346e7fe5413134741aaa1258168163fb908a66b8ab3cb8ebda"},
  };
  for (const auto& c : cases) {
    std::uint8_t key[32];
    SalamanderKey(c.password, std::span<const std::uint8_t, 8>(c.salt.data(), 8), key);
    EXPECT_EQ(std::vector<std::uint8_t>(key, key + 32), hex(c.key)) << c.password;
  }
}

TEST(Salamander, MasksWithAFreshSaltAndUnmasksWithTheSamePasswordOnly) {
  auto m = NewSalamander("pw");
  std::vector<std::uint8_t> payload(100);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> a, b, back;
  m->Wrap(payload, a);
  m->Wrap(payload, b);
  ASSERT_EQ(a.size(), payload.size() + 8);
  EXPECT_NE(a, b);  // another salt, another key stream
  // Byte i of the payload is XORed with byte i % 32 of the salt's key.
  std::uint8_t key[32];
  SalamanderKey("pw", std::span<const std::uint8_t, 8>(a.data(), 8), key);
  for (std::size_t i = 0; i < payload.size(); ++i) ASSERT_EQ(a[8 + i], payload[i] ^ key[i % 32]) << i;
  ASSERT_TRUE(m->Unwrap(a, back));
  EXPECT_EQ(back, payload);
  ASSERT_TRUE(NewSalamander("other")->Unwrap(a, back));
  EXPECT_NE(back, payload);
  EXPECT_FALSE(m->Unwrap(std::span(a).first(8), back));  // a salt and nothing else
}

TEST(LegacyMask, RoundTripsAndRefusesAnyChangedByte) {
  auto m = NewLegacyKcpMask();
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 1182u}) {
    std::vector<std::uint8_t> p(n), w, back;
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 1);
    m->Wrap(p, w);
    ASSERT_EQ(w.size(), n + 6);
    ASSERT_TRUE(m->Unwrap(w, back)) << n;
    EXPECT_EQ(back, p);
    for (std::size_t i = 0; i < w.size(); ++i) {
      auto bad = w;
      bad[i] ^= 0x10;
      EXPECT_FALSE(m->Unwrap(bad, back)) << "size " << n << " byte " << i;
    }
  }
  // v2ray's sealing of the empty payload: the checksum of "\0\0", then the XOR.
  std::vector<std::uint8_t> w;
  m->Wrap({}, w);
  EXPECT_EQ(w, hex("117697cd1176"));
}

TEST(Segments, ReadsWhatItWritesAndRefusesMalformedDatagrams) {
  Segment d;
  d.conv = 0x1234;
  d.cmd = Command::Data;
  d.option = kOptionClose;
  d.timestamp = 7;
  d.number = 0xfffffffe;
  d.sendingNext = 3;
  const std::uint8_t body[] = {'a', 'b', 'c'};
  d.payload = body;
  Segment a;
  a.conv = 0x1234;
  a.cmd = Command::Ack;
  a.receivingWindow = 100;
  a.receivingNext = 90;
  a.timestamp = 5;
  a.acks = {91, 93, 95};
  Segment p;
  p.conv = 0x1234;
  p.cmd = Command::Terminate;
  p.sendingNext = 1;
  p.receivingNext = 2;
  p.peerRto = 300;
  std::vector<std::uint8_t> wire;
  for (const auto* s : {&d, &a, &p}) AppendSegment(*s, wire);
  ASSERT_EQ(wire.size(), EncodedSize(d) + EncodedSize(a) + EncodedSize(p));
  // The fixed fields where v2ray has them.
  EXPECT_EQ(std::vector<std::uint8_t>(wire.begin(), wire.begin() + 18),
            hex("12340101" "00000007" "fffffffe" "00000003" "0003"));

  auto got = ParseDatagram(wire);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].number, 0xfffffffeu);
  EXPECT_EQ(std::vector<std::uint8_t>((*got)[0].payload.begin(), (*got)[0].payload.end()), std::vector<std::uint8_t>(body, body + 3));
  EXPECT_EQ((*got)[0].option, kOptionClose);
  EXPECT_EQ((*got)[1].acks, a.acks);
  EXPECT_EQ((*got)[1].receivingWindow, 100u);
  EXPECT_EQ((*got)[2].cmd, Command::Terminate);
  EXPECT_EQ((*got)[2].peerRto, 300u);

  auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n)); };
  auto with = [&](std::size_t i, std::uint8_t v) {
    auto w = wire;
    w[i] = v;
    return w;
  };
  struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } bad[] = {
      {"empty", {}},
      {"three bytes", cut(3)},
      {"data header cut", cut(17)},
      {"payload cut", cut(20)},
      {"ack numbers cut", cut(EncodedSize(d) + EncodedSize(a) - 1)},
      {"terminate cut", cut(wire.size() - 1)},
      {"unknown command", with(2, 4)},
      {"another conversation", with(EncodedSize(d), 0x99)},
      {"trailing byte", [&] { auto w = wire; w.push_back(0); return w; }()},
      {"payload longer than the datagram", with(16, 0xff)},
  };
  for (const auto& b : bad) {
    auto r = ParseDatagram(b.bytes);
    EXPECT_FALSE(r) << b.what;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrKcp)) << b.what;
    }
  }
}

// Two sessions over a link that loses `loss` of the datagrams, duplicates some and delays
// each by 1–40 ms (so they arrive out of order); both flush every tti.
struct Net {
  struct Gram {
    std::uint32_t at;
    std::vector<std::uint8_t> bytes;
  };
  KcpSettings cfg;
  Session a, b;
  std::deque<Gram> toA, toB;
  std::mt19937 rng{42};
  double loss;
  std::uint32_t now = 0;
  std::vector<std::uint8_t> gotA, gotB;
  bool readA = true, readB = true;
  std::size_t datagrams = 0, largest = 0;

  Net(KcpSettings c, double l) : cfg(c), a(7, c, static_cast<std::size_t>(c.mtu)), b(7, c, static_cast<std::size_t>(c.mtu)), loss(l) {}

  void put(std::deque<Gram>& q, std::span<const std::uint8_t> d) {
    ++datagrams;
    largest = std::max(largest, d.size());
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng) < loss) return;
    const int copies = u(rng) < 0.02 ? 2 : 1;
    for (int i = 0; i < copies; ++i)
      q.push_back({now + 1 + static_cast<std::uint32_t>(rng() % 40), std::vector<std::uint8_t>(d.begin(), d.end())});
  }
  void deliver(std::deque<Gram>& q, Session& s) {
    for (auto it = q.begin(); it != q.end();) {
      if (it->at > now) {
        ++it;
        continue;
      }
      auto segs = ParseDatagram(it->bytes);
      ASSERT_TRUE(segs) << segs.error().Message();
      s.Input(*segs, now);
      it = q.erase(it);
    }
  }
  void read() {
    if (readA) a.Receive([&](std::span<const std::uint8_t> d) { gotA.insert(gotA.end(), d.begin(), d.end()); return true; });
    if (readB) b.Receive([&](std::span<const std::uint8_t> d) { gotB.insert(gotB.end(), d.begin(), d.end()); return true; });
  }
  // Runs until `done` or the simulated limit passes; false on the limit.
  template <class F>
  bool run(F done, std::uint32_t limitMs = 600000) {
    for (; now < limitMs; ++now) {
      deliver(toA, a);
      deliver(toB, b);
      read();
      if (done()) return true;
      // Every tti, and a millisecond after a flush that stopped at a burst's end.
      const bool tick = now % static_cast<std::uint32_t>(cfg.tti) == 0;
      if (tick || a.Backlogged()) a.Flush(now, [&](std::span<const std::uint8_t> d) { put(toB, d); });
      if (tick || b.Backlogged()) b.Flush(now, [&](std::span<const std::uint8_t> d) { put(toA, d); });
    }
    return false;
  }
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 r(seed);
  for (auto& c : v) c = static_cast<std::uint8_t>(r());
  return v;
}

TEST(Session, CarriesBothWaysIntactOverALossyReorderingLink) {
  struct Case {
    double loss;
    bool congestion;
  } cases[] = {{0.0, false}, {0.05, false}, {0.2, true}, {0.2, false}};
  for (const auto& c : cases) {
    KcpSettings cfg{.mtu = 1200, .tti = 20, .uplinkCapacity = 5, .downlinkCapacity = 20, .congestion = c.congestion};
    Net net(cfg, c.loss);
    const auto up = pattern(600 * 1024, 1), down = pattern(900 * 1024, 2);
    // Written in pieces of every size, as a flow would.
    for (std::size_t off = 0, step = 1; off < up.size(); off += step, step = step * 3 % 7001 + 1)
      net.a.Send(std::span(up).subspan(off, std::min(step, up.size() - off)));
    net.b.Send(down);
    ASSERT_TRUE(net.run([&] { return net.gotB.size() >= up.size() && net.gotA.size() >= down.size(); }))
        << "loss " << c.loss << ": " << net.gotB.size() << " of " << up.size() << " up, " << net.gotA.size() << " of "
        << down.size() << " down";
    EXPECT_EQ(net.gotB, up) << "loss " << c.loss;
    EXPECT_EQ(net.gotA, down) << "loss " << c.loss;
    EXPECT_LE(net.largest, 1200u);
    if (c.loss > 0) {
      EXPECT_GT(net.a.Retransmissions() + net.b.Retransmissions(), 0u);
    }
    // Everything acknowledged: nothing left to send or to repeat once the pings pass.
    net.run([&] { return net.a.Buffered() == 0 && net.b.Buffered() == 0; });
    EXPECT_EQ(net.a.Buffered(), 0u);
    EXPECT_EQ(net.b.Buffered(), 0u);
  }
}

// A reader that stops fills the window; the sender waits, and carries on when reading
// resumes even though no acknowledgement is outstanding then.
TEST(Session, AStalledReaderHoldsTheSenderAndReleasesIt) {
  KcpSettings cfg{.mtu = 1200, .tti = 20, .uplinkCapacity = 5, .downlinkCapacity = 1, .congestion = false};
  Net net(cfg, 0.0);
  const auto data = pattern(2 << 20, 3);
  net.a.Send(data);
  net.readB = false;
  net.run([] { return false; }, 5000);
  EXPECT_TRUE(net.gotB.empty());
  EXPECT_GT(net.a.Buffered(), data.size() - 100 * 1200);  // at most the receiving window is out
  net.readB = true;
  const std::uint32_t resumed = net.now;
  ASSERT_TRUE(net.run([&] { return net.gotB.size() >= data.size(); }, resumed + 600000)) << net.gotB.size();
  EXPECT_EQ(net.gotB, data);
}

TEST(Session, PeerTerminateEndsTheStreamCleanlyOnlyWhenNothingIsMissing) {
  KcpSettings cfg{.mtu = 1200, .tti = 20, .uplinkCapacity = 5, .downlinkCapacity = 20, .congestion = false};
  {
    Net net(cfg, 0.1);
    const auto data = pattern(100 * 1024, 4);
    net.b.Send(data);
    ASSERT_TRUE(net.run([&] { return net.b.Buffered() == 0; }));
    net.b.EmitTerminate([&](std::span<const std::uint8_t> d) { net.toA.push_back({net.now, {d.begin(), d.end()}}); });
    ASSERT_TRUE(net.run([&] { return net.a.PeerTerminated(); }));
    EXPECT_TRUE(net.a.Finished());
    EXPECT_FALSE(net.a.Truncated());
    EXPECT_EQ(net.gotA, data);
  }
  {
    // The peer gives up while its first segment is still lost: what follows it can never
    // be read, and that is not a clean end.
    Net net(cfg, 0.0);
    net.b.Send(pattern(5000, 5));
    std::vector<std::vector<std::uint8_t>> grams;
    net.b.Flush(0, [&](std::span<const std::uint8_t> d) { grams.emplace_back(d.begin(), d.end()); });
    ASSERT_GE(grams.size(), 2u);
    for (std::size_t i = 1; i < grams.size(); ++i) net.toA.push_back({1, grams[i]});
    net.b.EmitTerminate([&](std::span<const std::uint8_t> d) { net.toA.push_back({2, {d.begin(), d.end()}}); });
    ASSERT_TRUE(net.run([&] { return net.a.PeerTerminated(); }, 1000));
    EXPECT_TRUE(net.gotA.empty());
    EXPECT_FALSE(net.a.Finished());
    EXPECT_TRUE(net.a.Truncated());
  }
}

}  // namespace
}  // namespace ruvo::proxycore::kcp
