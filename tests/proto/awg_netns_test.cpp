// The AmneziaWG dialer for real: the Linux tunnel device in a network namespace, our
// device over its TUN, Debian's wireguard-go as the node in a second namespace.
#include <gtest/gtest.h>

#include "awg_linux/pair.h"
#include "core/clock.h"
#include "core/json.h"
#include "proto/awg.h"
#include "support/wait.h"
#include "tunnel_linux/device.h"

namespace ruvo::proto {
namespace {

using namespace awg::linuxdev::testbed;
using namespace std::chrono_literals;

// The dialer's log records, with waits on them.
class WatchedLog : public MemoryHandler {
 public:
  void Handle(const Record& r) override {
    MemoryHandler::Handle(r);
    lines.Add(std::string(LevelName(r.level)) + " " + r.msg);
  }
  ruvo::testing::Lines lines;
};

class AwgDialNetns : public NetnsSuite {
 protected:
  void SetUp() override {
    NetnsSuite::SetUp();
    if (HasFatalFailure()) return;
    opener_ = std::make_shared<tunnel::linuxdev::LinuxOpener>();
    tunnel::Config cfg;
    cfg.NameHint = "ruvo0";
    cfg.Addresses = {*ParsePrefix("10.99.0.1/24")};
    cfg.MTU = 1420;
    auto opened = InNetnsOrAbort(pair_->a, [&] { return opener_->Open(Background(), cfg); });
    ASSERT_TRUE(opened) << opened.error().Message();
    dev_ = *opened;
    dialer_.PrivateKey = [this]() -> Result<std::string> {
      return std::string(reinterpret_cast<const char*>(ours_.priv.data()), 32);
    };
    dialer_.Log = Logger(logs_);
  }
  void TearDown() override {
    if (dev_) (void)dev_->Close();
  }
  manifest::RouteEndpoint Endpoint(int port, const std::string& host = "10.77.0.2") {
    Json c = {{"kind", "awg"},
              {"host", host},
              {"port", port},
              {"serverPublicKey", theirs_.PubB64()},
              {"address", "10.99.0.1/24"},
              {"dns", Json::array()},
              {"mtu", 1420},
              {"persistentKeepalive", 0},
              {"obfuscation", {{"jc", 0}, {"jmin", 0}, {"jmax", 0}, {"s1", 0}, {"s2", 0}, {"h1", 0}, {"h2", 0}, {"h3", 0}, {"h4", 0}}}};
    manifest::RouteEndpoint ep;
    ep.nodeId = "n1";
    ep.protocol = "amneziawg";
    ep.rawCreds = c.dump();
    return ep;
  }
  // Dials from a thread inside namespace a (the socket is made there).
  Result<engine::SessionPtr> Dial(const Context& ctx, const manifest::RouteEndpoint& ep) {
    return InNetnsOrAbort(pair_->a, [&] { return dialer_.Dial(ctx, ep, dev_); });
  }

  KeyPair ours_, theirs_;
  std::shared_ptr<tunnel::linuxdev::LinuxOpener> opener_;
  engine::DevicePtr dev_;
  std::shared_ptr<WatchedLog> logs_ = std::make_shared<WatchedLog>();
  AwgDialer dialer_;
};

TEST_F(AwgDialNetns, SessionAgainstWireguardGo) {
  auto go = ListeningWgGo(theirs_, ours_);

  auto s = Dial(Background(), Endpoint(51820));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(logs_->Has("рукопожатие: собираем канал"));
  EXPECT_TRUE(logs_->Has("рукопожатие: ждём ответ узла"));
  EXPECT_EQ(Ping(pair_->a, "10.99.0.2", 3), 3);
  EXPECT_TRUE(TcpTransfer(pair_->a, pair_->b, "10.99.0.2", 5021, 2 << 20));
  auto st = (*s)->Stats();
  ASSERT_TRUE(st);
  EXPECT_GT(st->BytesUp, 2 << 20);
  EXPECT_GT(st->BytesDown, 0);
  EXPECT_NE(st->LastHandshake, Time{});
  EXPECT_NE(st->Since, Time{});
  auto* pa = dynamic_cast<engine::PathAware*>(s->get());
  ASSERT_NE(pa, nullptr);
  EXPECT_FALSE(pa->PathBroken());

  // The path breaks: the route to the node goes, sends fail with the system's phrase. The
  // session notes it before the device's error line reaches the log, so it is read again
  // on every record.
  RunCmd({"ip", "-n", pair_->a, "route", "del", "10.77.0.0/24"});
  Ping(pair_->a, "10.99.0.2", 2, 100ms);
  ASSERT_TRUE(logs_->lines.WaitChecked([&] { return pa->PathBroken().has_value(); }, 5s));
  ASSERT_TRUE(pa->PathBroken());
  EXPECT_EQ(pa->PathBroken()->Message(), "путь к узлу потерян: network is unreachable");
  // It heals: traffic comes back and the next statistics read clears the note.
  RunCmd({"ip", "-n", pair_->a, "route", "add", "10.77.0.0/24", "dev", "veth-a"});
  EXPECT_GE(Ping(pair_->a, "10.99.0.2", 3), 2);
  ASSERT_TRUE((*s)->Stats());
  EXPECT_FALSE(pa->PathBroken());

  // Close: once, quickly the second time; Stats then reports the closed device.
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE((*s)->Done().IsClosed());
  EXPECT_FALSE((*s)->Err());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE((*s)->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  auto after = (*s)->Stats();
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), tunnel::ErrClosed));
}

TEST_F(AwgDialNetns, TheDevicesReportEndsTheWait) {
  // The wait's tick runs on a clock that never moves, so only the device's report of the
  // completed handshake can end the wait. The node comes up once the dial waits: the
  // first read finds no handshake, and the device's next try (every 200 ms here) reaches
  // the node.
  ManualClock still;
  dialer_.TickClock = &still;
  dialer_.HandshakeTimeout = 10s;
  dialer_.DeviceOptions.timing.rekeyTimeout = 200ms;
  std::unique_ptr<WgGoPeer> go;
  std::thread node([&] {
    EXPECT_TRUE(logs_->lines.WaitFor("рукопожатие: ждём ответ узла"));
    go = ListeningWgGo(theirs_, ours_);
  });
  auto s = Dial(Background(), Endpoint(51820));
  node.join();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(still.PendingTimers(), 0u);  // the tick was armed, never fired, and stopped
  EXPECT_EQ(Ping(pair_->a, "10.99.0.2", 2), 2);
  EXPECT_TRUE((*s)->Close());
}

TEST_F(AwgDialNetns, NoAnswerTimesOutAndCloses) {
  dialer_.HandshakeTimeout = 1s;
  auto s = Dial(Background(), Endpoint(51899));  // nobody listens there
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "узел не ответил за 1s");
  EXPECT_TRUE(logs_->Has("рукопожатие: узел не ответил, закрываем канал", Level::Warn));
  // A cancelled context wins over the time-out: cancelled once the dial waits for the
  // node's answer.
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  std::thread canceller([&, c = cancel] {
    EXPECT_TRUE(logs_->lines.WaitFor("рукопожатие: ждём ответ узла", 2));
    c();
  });
  dialer_.HandshakeTimeout = 5s;
  auto s2 = Dial(ctx, Endpoint(51899));
  canceller.join();
  ASSERT_FALSE(s2);
  EXPECT_TRUE(Is(s2.error(), ErrCanceled)) << s2.error().Message();
}

TEST_F(AwgDialNetns, RefusedBeforeAnyDevice) {
  auto v6 = Dial(Background(), Endpoint(51820, "2001:db8::1"));
  ASSERT_FALSE(v6);
  EXPECT_TRUE(Is(v6.error(), ErrIPv6Only));
  EXPECT_FALSE(logs_->Has("рукопожатие: собираем канал"));
  dialer_.PrivateKey = []() -> Result<std::string> { return std::string(31, 'k'); };
  auto badKey = Dial(Background(), Endpoint(51820));
  ASSERT_FALSE(badKey);
  EXPECT_TRUE(Is(badKey.error(), ErrBadPrivateKey));
  manifest::RouteEndpoint broken = Endpoint(51820);
  broken.rawCreds = "{\"port\": \"x\"}";
  auto badCreds = Dial(Background(), broken);
  ASSERT_FALSE(badCreds);
  EXPECT_EQ(badCreds.error().Message().rfind("credentials AmneziaWG: ", 0), 0u) << badCreds.error().Message();
}

}  // namespace
}  // namespace ruvo::proto
