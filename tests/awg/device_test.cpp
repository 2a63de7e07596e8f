// The protocol device without an operating system: two devices joined by an in-memory
// network (each direction a queue drained by its own thread, which may drop what it
// carries), and the configuration protocol's text form.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "awg/device.h"
#include "support/wait.h"

namespace ruvo::awg {
namespace {

using namespace std::chrono_literals;

Key KeyOf(std::uint8_t seed) {
  Key k{};
  k.fill(seed);
  return k;
}

// An IPv4/UDP packet from src to dst with `n` bytes of payload.
std::vector<std::uint8_t> IpPacket(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst, size_t n) {
  std::vector<std::uint8_t> p(28 + n, 0xAB);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  return p;
}

// One direction of the in-memory network: datagrams sent by one device are opened by the
// other on this link's thread (one receiving thread per device, as the device expects).
class Link {
 public:
  std::function<bool(std::span<const std::uint8_t>)> drop;  // set before traffic
  Device* to = nullptr;
  Endpoint from;

  Link() : th_([this] { run(); }) {}
  ~Link() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  void Push(std::span<const std::uint8_t> d) {
    std::lock_guard lk(mu_);
    q_.emplace_back(d.begin(), d.end());
    sent_.emplace_back(d.begin(), d.end());
    cv_.notify_all();
  }
  // Plain packets the receiving device handed to its tunnel.
  std::vector<std::vector<std::uint8_t>> Delivered() {
    std::lock_guard lk(mu_);
    return delivered_;
  }
  bool WaitDelivered(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return delivered_.size() >= n; });
  }
  // Datagrams sent on this link (carried or not yet) that `match` picks.
  int Count(const std::function<bool(std::span<const std::uint8_t>)>& match) {
    std::lock_guard lk(mu_);
    return countLocked(match);
  }
  // Waits until `n` datagrams sent on this link match.
  bool WaitSent(const std::function<bool(std::span<const std::uint8_t>)>& match, int n,
                std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return countLocked(match) >= n; });
  }

 private:
  int countLocked(const std::function<bool(std::span<const std::uint8_t>)>& match) {
    int n = 0;
    for (auto& d : sent_) n += match(d) ? 1 : 0;
    return n;
  }
  void run() {
    RxContext ctx;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      if (stop_) return;
      auto d = std::move(q_.front());
      q_.pop_front();
      if (drop && drop(d)) continue;
      lk.unlock();
      RxPacket r{d.data(), d.size(), from};
      to->OpenBatch(ctx, std::span(&r, 1));
      lk.lock();
      if (r.plainLen) delivered_.emplace_back(r.plain, r.plain + r.plainLen);
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> q_;
  std::vector<std::vector<std::uint8_t>> sent_, delivered_;
  bool stop_ = false;
  std::thread th_;
};

class LinkIo : public Io {
 public:
  explicit LinkIo(Link& l, std::uint16_t port) : l_(l), port_(port) {}
  Status Send(const Endpoint&, std::span<const std::span<const std::uint8_t>> ds) override {
    for (auto d : ds) l_.Push(d);
    return Ok();
  }
  Result<std::uint16_t> Bind(std::uint16_t port, std::uint32_t) override { return port ? port : port_; }

 private:
  Link& l_;
  std::uint16_t port_;
};

// Devices A (10.0.0.1:1000, tunnel 10.9.0.1) and B (10.0.0.2:2000, tunnel 10.9.0.2).
struct Pair {
  Link ab, ba;  // declared first: destroyed after the devices
  LinkIo ioA{ab, 1000}, ioB{ba, 2000};
  std::unique_ptr<Device> a, b;
  Key ka = KeyOf(1), kb = KeyOf(2);

  explicit Pair(DeviceOptions oa = {}, DeviceOptions ob = {}, const std::string& extra = "") {
    a = std::make_unique<Device>(ioA, oa);
    b = std::make_unique<Device>(ioB, ob);
    ab.to = b.get();
    ab.from = *ParseEndpoint("10.0.0.1:1000");
    ba.to = a.get();
    ba.from = *ParseEndpoint("10.0.0.2:2000");
    const Key pa = X25519Public(ka), pb = X25519Public(kb);
    EXPECT_TRUE(a->IpcSet("private_key=" + HexEncode(ka) + "\n" + extra + "public_key=" + HexEncode(pb) +
                          "\nendpoint=10.0.0.2:2000\nallowed_ip=10.9.0.2/32\n"));
    EXPECT_TRUE(b->IpcSet("private_key=" + HexEncode(kb) + "\n" + extra + "public_key=" + HexEncode(pa) +
                          "\nallowed_ip=10.9.0.1/32\n"));
  }
  ~Pair() {
    a->Close();
    b->Close();
  }
  // Seals one packet on `from` and hands the result to the link.
  static void Send(Device& from, Link& link, const std::vector<std::uint8_t>& pkt) {
    TxContext ctx;
    std::vector<std::uint8_t> buf(kTransportHeaderSize + pkt.size() + 64);
    std::copy(pkt.begin(), pkt.end(), buf.begin() + kTransportHeaderSize);
    TxPacket t{buf.data(), pkt.size()};
    from.SealBatch(ctx, std::span(&t, 1));
    if (t.size) link.Push(std::span(buf.data(), t.size));
  }
  static std::string Get(Device& d, const std::string& key) {
    const std::string text = d.IpcGet();
    const size_t p = text.find(key + "=");
    if (p == std::string::npos) return "";
    return text.substr(p + key.size() + 1, text.find('\n', p) - p - key.size() - 1);
  }
};

bool IsType(std::span<const std::uint8_t> d, std::uint32_t t) { return d.size() >= 4 && LoadLE32(d.data()) == t; }

TEST(AwgDevice, FirstPacketWaitsForTheHandshakeThenBothWaysFlow) {
  // Each side reports its completed handshake once, with the handshake's time already
  // readable: A when B's response arrives, B when A's first packet confirms it.
  testing::Lines reports;
  Device* devA = nullptr;
  Device* devB = nullptr;
  DeviceOptions oa, ob;
  oa.onHandshake = [&] { reports.Add("A " + Pair::Get(*devA, "last_handshake_time_sec")); };
  ob.onHandshake = [&] { reports.Add("B " + Pair::Get(*devB, "last_handshake_time_sec")); };
  Pair p(oa, ob);
  devA = p.a.get();
  devB = p.b.get();
  ASSERT_TRUE(p.a->Up());
  ASSERT_TRUE(p.b->Up());
  const auto ping = IpPacket({10, 9, 0, 1}, {10, 9, 0, 2}, 100);
  Pair::Send(*p.a, p.ab, ping);  // no session yet: kept, handshake started
  ASSERT_TRUE(p.ab.WaitDelivered(1));
  EXPECT_EQ(p.ab.Delivered()[0], ping);
  const auto pong = IpPacket({10, 9, 0, 2}, {10, 9, 0, 1}, 1000);
  Pair::Send(*p.b, p.ba, pong);
  ASSERT_TRUE(p.ba.WaitDelivered(1));
  EXPECT_EQ(p.ba.Delivered()[0], pong);
  EXPECT_NE(Pair::Get(*p.a, "last_handshake_time_sec"), "0");
  EXPECT_NE(Pair::Get(*p.b, "last_handshake_time_sec"), "0");
  EXPECT_EQ(Pair::Get(*p.b, "endpoint"), "10.0.0.1:1000");  // learned from the initiation
  ASSERT_TRUE(reports.WaitFor("A ") && reports.WaitFor("B "));
  for (const std::string side : {"A ", "B "}) {
    EXPECT_EQ(reports.Count(side), 1u) << side;
    EXPECT_EQ(reports.Count(side + "0"), 0u) << side;
  }

  // Cryptokey routing: B may not send from an address outside its allowed IPs, and A
  // sends nothing to an address no peer owns.
  Pair::Send(*p.b, p.ba, IpPacket({10, 9, 0, 7}, {10, 9, 0, 1}, 10));
  Pair::Send(*p.b, p.ba, pong);
  ASSERT_TRUE(p.ba.WaitDelivered(2));
  EXPECT_EQ(p.ba.Delivered().size(), 2u);
  EXPECT_EQ(p.ba.Delivered()[1], pong);
  TxContext ctx;
  auto stray = IpPacket({10, 9, 0, 1}, {192, 0, 2, 1}, 10);
  std::vector<std::uint8_t> buf(200);
  std::copy(stray.begin(), stray.end(), buf.begin() + kTransportHeaderSize);
  TxPacket t{buf.data(), stray.size()};
  p.a->SealBatch(ctx, std::span(&t, 1));
  EXPECT_EQ(t.size, 0u);
}

TEST(AwgDevice, UnansweredHandshakeIsRetriedThenGivenUp) {
  ruvo::testing::Lines logA;
  DeviceOptions fast;
  fast.timing.rekeyTimeout = 60ms;
  fast.timing.rekeyAttemptTime = 300ms;  // five attempts after the first
  fast.log = [&](LogLevel, std::string_view m) { logA.Add(m); };
  Pair p(fast);
  p.ab.drop = [](std::span<const std::uint8_t>) { return true; };  // B never hears A
  ASSERT_TRUE(p.a->Up());
  Pair::Send(*p.a, p.ab, IpPacket({10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  // A gives up when the retry after the last attempt falls due, and logs it.
  ASSERT_TRUE(logA.WaitFor("бросаем"));
  const int attempts = p.ab.Count([](auto d) { return IsType(d, 1); });
  EXPECT_EQ(attempts, 1 + 300 / 60 + 1);  // the first, then retries while attempts <= 5
  // Deliberately on the real clock: five retry intervals pass, in which a retry timer
  // left armed would fire.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.ab.Count([](auto d) { return IsType(d, 1); }), attempts);  // stopped
  EXPECT_EQ(Pair::Get(*p.a, "last_handshake_time_sec"), "0");
}

TEST(AwgDevice, PassiveKeepaliveAndRekeyAfterTime) {
  ruvo::testing::Lines logA;
  DeviceOptions fast;
  fast.timing.keepaliveTimeout = 100ms;
  fast.timing.rekeyTimeout = 100ms;  // handshakes at most this often
  fast.timing.rekeyAfterTime = 400ms;
  DeviceOptions fastA = fast;
  fastA.log = [&](LogLevel, std::string_view m) { logA.Add(m); };
  Pair p(fastA, fast);
  ASSERT_TRUE(p.a->Up());
  ASSERT_TRUE(p.b->Up());
  Pair::Send(*p.a, p.ab, IpPacket({10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  ASSERT_TRUE(p.ab.WaitDelivered(1));
  // B received data and has nothing to say: it sends a keepalive (an empty transport
  // message, 32 bytes) after the keepalive timeout.
  EXPECT_TRUE(p.ba.WaitSent([](auto d) { return IsType(d, 4) && d.size() == kMinTransportSize; }, 1));

  // The session is older than the rekey time: A's next packet starts a new handshake and
  // moves to a new session; B keeps the old one as previous.
  const auto first = p.a->KeypairIndices(X25519Public(p.kb))[1];
  ASSERT_EQ(logA.Count("рукопожатие завершено"), 1u);
  // Deliberately on the real clock: the session ages past the rekey time.
  std::this_thread::sleep_for(500ms);
  Pair::Send(*p.a, p.ab, IpPacket({10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  ASSERT_TRUE(p.ab.WaitDelivered(2));
  // A logs the second handshake's completion once the new session is in place.
  ASSERT_TRUE(logA.WaitFor("рукопожатие завершено", 2));
  const auto now = p.a->KeypairIndices(X25519Public(p.kb));
  EXPECT_NE(now[1], first);
  EXPECT_EQ(now[0], first);
  Pair::Send(*p.a, p.ab, IpPacket({10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  EXPECT_TRUE(p.ab.WaitDelivered(3));
}

TEST(AwgDevice, UnderLoadTheResponderAsksForACookie) {
  DeviceOptions fast;
  fast.timing.rekeyTimeout = 100ms;
  DeviceOptions loaded;
  loaded.forceUnderLoad = true;
  Pair p(fast, loaded);
  ASSERT_TRUE(p.a->Up());
  ASSERT_TRUE(p.b->Up());
  Pair::Send(*p.a, p.ab, IpPacket({10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  ASSERT_TRUE(p.ab.WaitDelivered(1));
  EXPECT_EQ(p.ba.Count([](auto d) { return IsType(d, 3); }), 1);  // one cookie reply
  EXPECT_EQ(p.ab.Count([](auto d) { return IsType(d, 1); }), 2);  // then the initiation with mac2
}

TEST(AwgDevice, ObfuscatedPairTalks) {
  // Each burst: the signature packet, the junk, the padded initiation; the response padded
  // by S2. The second set has an initiation and a response of one padded size (told apart
  // by their type values), more and larger junk packets than a datagram of the path
  // carries, and a signature packet with text between its tags.
  struct Case {
    std::string obf;
    size_t s1, s2, sigSize;
    int jc;
    size_t jmin, jmax;
  };
  const std::vector<Case> cases = {
      {"jc=2\njmin=10\njmax=20\ns1=7\ns2=9\nh1=100\nh2=200\nh3=300\nh4=400\ni1=<b 0x01><r 3>\n", 7, 9, 4, 2, 10, 20},
      {"jc=300\njmin=1500\njmax=3000\ns1=10\ns2=66\nh1=100\nh2=200\nh3=300\nh4=400\ni1=x<b 01>y<r 0><r 3>z\n",
       10, 66, 4, 300, 1500, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.obf);
    Pair p({}, {}, c.obf);
    ASSERT_TRUE(p.a->Up());
    ASSERT_TRUE(p.b->Up());
    Pair::Send(*p.a, p.ab, IpPacket({10, 9, 0, 1}, {10, 9, 0, 2}, 10));
    ASSERT_TRUE(p.ab.WaitDelivered(1));
    EXPECT_EQ(p.ab.Count([&](auto d) { return d.size() == c.s1 + kInitiationSize && LoadLE32(d.data() + c.s1) == 100; }), 1);
    EXPECT_EQ(p.ab.Count([&](auto d) { return d.size() == c.sigSize && d[0] == 1; }), 1);
    EXPECT_EQ(p.ab.Count([&](auto d) { return d.size() >= c.jmin && d.size() <= c.jmax; }), c.jc);
    EXPECT_EQ(p.ba.Count([&](auto d) { return d.size() == c.s2 + kResponseSize && LoadLE32(d.data() + c.s2) == 200; }), 1);
    EXPECT_GE(p.ab.Count([](auto d) { return IsType(d, 400); }), 1);
    // Data comes back through the disguise too.
    Pair::Send(*p.b, p.ba, IpPacket({10, 9, 0, 2}, {10, 9, 0, 1}, 10));
    EXPECT_TRUE(p.ba.WaitDelivered(1));
  }
}

class NullIo : public Io {
 public:
  Status Send(const Endpoint&, std::span<const std::span<const std::uint8_t>>) override { return Ok(); }
  Result<std::uint16_t> Bind(std::uint16_t port, std::uint32_t) override { return port ? port : 4242; }
};

TEST(AwgIpc, SetAndGetRoundTrip) {
  NullIo io;
  Device d(io, {});
  const Key k = KeyOf(5), peer1 = X25519Public(KeyOf(6)), peer2 = X25519Public(KeyOf(7));
  ASSERT_TRUE(d.IpcSet("private_key=" + HexEncode(k) +
                       "\nlisten_port=51820\nfwmark=77\nreplace_peers=true\njc=4\njmin=10\njmax=50\ns1=3\ns2=5\n"
                       "h1=11\nh2=12\nh3=13\nh4=4294967295\ni1=<b 0xabcd><r 4>\ni3=<t>\n"
                       "public_key=" + HexEncode(peer1) + "\npreshared_key=" + HexEncode(KeyOf(9)) +
                       "\nendpoint=10.1.2.3:9\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                       "allowed_ip=0.0.0.0/0\nallowed_ip=fd00::1/64\nprotocol_version=1\n"
                       "public_key=" + HexEncode(peer2) + "\nendpoint=[fd00::2]:10\nallowed_ip=10.0.0.0/8\n"));
  const std::string want = "private_key=" + HexEncode(k) +
                           "\nlisten_port=51820\nfwmark=77\njc=4\njmin=10\njmax=50\ns1=3\ns2=5\nh1=11\nh2=12\n"
                           "h3=13\nh4=4294967295\ni1=<b 0xabcd><r 4>\ni3=<t>\n";
  const std::string got = d.IpcGet();
  EXPECT_EQ(got.substr(0, want.size()), want);
  // Peers in key order, each with its counters.
  const std::string p1 = "public_key=" + HexEncode(peer1) + "\npreshared_key=" + HexEncode(KeyOf(9)) +
                         "\nprotocol_version=1\nendpoint=10.1.2.3:9\nlast_handshake_time_sec=0\n"
                         "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\n"
                         "allowed_ip=0.0.0.0/0\nallowed_ip=fd00::/64\n";
  const std::string p2 = "public_key=" + HexEncode(peer2) + "\npreshared_key=" + std::string(64, '0') +
                         "\nprotocol_version=1\nendpoint=[fd00::2]:10\nlast_handshake_time_sec=0\n"
                         "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n"
                         "allowed_ip=10.0.0.0/8\n";
  EXPECT_NE(got.find(p1), std::string::npos) << got;
  EXPECT_NE(got.find(p2), std::string::npos) << got;

  // An allowed IP moves to the peer that names it last; remove and update_only.
  ASSERT_TRUE(d.IpcSet("public_key=" + HexEncode(peer2) + "\nallowed_ip=0.0.0.0/0\n"));
  EXPECT_EQ(d.IpcGet().find("allowed_ip=0.0.0.0/0\nallowed_ip=fd00"), std::string::npos);
  ASSERT_TRUE(d.IpcSet("public_key=" + HexEncode(peer1) + "\nremove=true\npublic_key=" +
                       HexEncode(X25519Public(KeyOf(8))) + "\nupdate_only=true\nendpoint=1.1.1.1:1\n"));
  const std::string after = d.IpcGet();
  EXPECT_EQ(after.find(HexEncode(peer1)), std::string::npos);
  EXPECT_EQ(after.find(HexEncode(X25519Public(KeyOf(8)))), std::string::npos);
  EXPECT_NE(after.find(HexEncode(peer2)), std::string::npos);
  // update_only changes a peer that exists, even one with nothing set yet.
  const Key bare = X25519Public(KeyOf(10));
  ASSERT_TRUE(d.IpcSet("public_key=" + HexEncode(bare) + "\n"));
  ASSERT_TRUE(d.IpcSet("public_key=" + HexEncode(bare) + "\nupdate_only=true\nendpoint=1.1.1.1:1\n"));
  EXPECT_NE(d.IpcGet().find("endpoint=1.1.1.1:1\n"), std::string::npos);
  // Empty signature packet and zero values clear them; replace_peers drops every peer.
  ASSERT_TRUE(d.IpcSet("i1=\ni3=\njc=0\nh4=0\nreplace_peers=true\n"));
  const std::string cleared = d.IpcGet();
  EXPECT_EQ(cleared.find("i1="), std::string::npos);
  EXPECT_EQ(cleared.find("h4="), std::string::npos);
  EXPECT_EQ(cleared.find("public_key="), std::string::npos);
}

TEST(AwgIpc, RefusesBadLines) {
  NullIo io;
  const std::string peer = "public_key=" + HexEncode(X25519Public(KeyOf(6))) + "\n";
  struct Case {
    std::string text;
    std::string mentions;
  };
  const std::vector<Case> cases = {
      {"private_key=zz\n", "private_key"},
      {"private_key=" + std::string(62, 'a') + "\n", "private_key"},
      {"listen_port=70000\n", "listen_port"},
      {"fwmark=-1\n", "fwmark"},
      {"replace_peers=yes\n", "replace_peers"},
      {"jc=x\n", "jc"},
      {"h1=4294967296\n", "h1"},
      {"h1=5\nh2=5\n", "h1 и h2"},
      {"jc=2\njmin=30\njmax=20\n", "jmin"},
      {"s1=65360\n", "s1"},
      {"jc=1\njmax=65508\n", "jmax"},
      {"i2=<q 1>\n", "i2"},
      {"nonsense=1\n", "nonsense"},
      {"no equals sign\n", "'='"},
      {"public_key=abc\n", "public_key"},
      {peer + "endpoint=10.0.0.1\n", "endpoint"},
      {peer + "endpoint=fd00::1:5\n", "endpoint"},
      {peer + "endpoint=host.example:5\n", "endpoint"},
      {peer + "endpoint=10.0.0.1:0\n", "endpoint"},
      {peer + "allowed_ip=10.0.0.0/33\n", "allowed_ip"},
      {peer + "persistent_keepalive_interval=65536\n", "persistent_keepalive_interval"},
      {peer + "protocol_version=2\n", "protocol_version"},
      {peer + "listen_port=1\n", "listen_port"},
  };
  for (const auto& c : cases) {
    Device d(io, {});
    auto st = d.IpcSet(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_NE(st.error().Message().find(c.mentions), std::string::npos) << c.text << " -> " << st.error().Message();
  }
  // A rejected obfuscation block leaves the previous one in force.
  Device d(io, {});
  ASSERT_TRUE(d.IpcSet("h1=5\n"));
  EXPECT_FALSE(d.IpcSet("h1=6\nh2=6\n"));
  EXPECT_NE(d.IpcGet().find("h1=5\n"), std::string::npos);
  // Secrets never appear in errors.
  auto st = d.IpcSet("private_key=" + std::string(63, '1') + "g\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().find("111111"), std::string::npos);
}

}  // namespace
}  // namespace ruvo::awg
