#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/task.h"
#include "tunnel/fake.h"

namespace ruvo::tunnel {
namespace {

Prefix P(const char* s) { return *ParsePrefix(s); }

Config Cfg(const char* addr = "10.64.3.7/32") { return Config{.NameHint = "ruvo0", .Addresses = {P(addr)}, .MTU = 1280}; }

std::shared_ptr<FakeDevice> AsFake(const Result<std::shared_ptr<Device>>& dev) {
  return dev ? std::dynamic_pointer_cast<FakeDevice>(*dev) : nullptr;
}

TEST(FakeOpener, NumbersDevicesAndTracksLiveOnes) {
  ManualClock clock;
  FakeOpener opener(900, clock);
  EXPECT_EQ(opener.Kind(), "fake");

  auto first = AsFake(opener.Open(Background(), Cfg("10.64.3.7/32")));
  clock.Advance(5s);
  auto second = AsFake(opener.Open(Background(), Cfg("10.64.9.1/32")));
  ASSERT_TRUE(first && second);

  EXPECT_EQ(first->Identity(), (TunnelIdentity{.InterfaceIndex = 901, .InterfaceName = "fake901",
                                               .Addresses = {P("10.64.3.7/32")}, .PlatformHandle = "fake-handle-901"}));
  EXPECT_EQ(second->Identity().InterfaceIndex, 902);
  EXPECT_EQ(first->Config(), Cfg("10.64.3.7/32"));
  EXPECT_EQ(opener.LastConfig(), Cfg("10.64.9.1/32"));
  EXPECT_EQ(opener.LiveCount(), 2);

  const Iface eth{.Index = 2, .Name = "eth0", .Up = true};
  auto ifaces = opener.Interfaces({eth});
  ASSERT_EQ(ifaces.size(), 3u);
  EXPECT_EQ(ifaces[0], eth);
  EXPECT_EQ(ifaces[1], (Iface{.Index = 901, .Name = "fake901", .Addrs = {P("10.64.3.7/32")}, .PointToPoint = true,
                              .Loopback = false, .Up = true}));

  first->Transfer(100, 2000);
  first->Transfer(5, 7);
  auto stats = first->Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (Stats{.BytesUp = 105, .BytesDown = 2007, .Since = clock.Now() - 5s, .LastHandshake = Time{}}));

  ASSERT_TRUE(first->Close());
  EXPECT_EQ(opener.LiveCount(), 1);
  EXPECT_EQ(opener.Interfaces().size(), 1u);
  EXPECT_TRUE(opener.DeviceAt(901) && opener.DeviceAt(901)->Closed()) << "closed devices stay known";
  auto closedStats = first->Stats();
  ASSERT_FALSE(closedStats);
  EXPECT_TRUE(Is(closedStats.error(), ErrClosed));
  EXPECT_TRUE(first->Close()) << "a second Close does nothing";
  EXPECT_EQ(opener.LiveCount(), 1);
}

TEST(FakeOpener, FailuresDoNotMoveTheIndex) {
  ManualClock clock;
  FakeOpener opener(900, clock);

  auto bad = opener.Open(Background(), Config{.MTU = 1280});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "tunnel: не задан адрес туннеля");

  const Error refused = Wrap(ErrNeedPrivileges, "создание адаптера");
  opener.SetFailOpen(refused);
  auto failed = opener.Open(Background(), Cfg());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(refused));

  // The delay is cut short by the context's deadline.
  opener.SetFailOpen(std::nullopt);
  opener.SetOpenDelay(1s);
  auto [ctx, cancel] = WithTimeout(Background(), 10ms, clock);
  std::optional<Result<std::shared_ptr<Device>>> got;
  Task t = Go([&, ctx = ctx] { got = opener.Open(ctx, Cfg()); });
  clock.Advance(10ms);
  ASSERT_TRUE(t.Done().WaitFor(10s));
  t.Join();
  cancel();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(Is(got->error(), ErrDeadlineExceeded));
  EXPECT_EQ(opener.LiveCount(), 0);

  // A delay that runs out opens the device afterwards, still as number 901.
  clock.SetAutoAdvance(true);
  const Time before = clock.Now();
  auto dev = AsFake(opener.Open(Background(), Cfg()));
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->Identity().InterfaceIndex, 901);
  EXPECT_EQ(dev->Stats()->Since, before + 1s);
}

TEST(FakeDevice, SetupWarningsAndCloseError) {
  FakeOpener opener(900);
  auto plain = AsFake(opener.Open(Background(), Cfg()));
  opener.SetSetupWarning("DNS не задан");
  auto warned = AsFake(opener.Open(Background(), Cfg()));
  ASSERT_TRUE(plain && warned);
  EXPECT_TRUE(plain->SetupWarnings().empty());
  EXPECT_EQ(warned->SetupWarnings(), std::vector<std::string>{"DNS не задан"});
  EXPECT_TRUE(warned->ApplyRoutes());

  const Error boom = Error::New("сбой закрытия");
  warned->SetCloseErr(boom);
  auto st = warned->Close();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(boom));
  EXPECT_TRUE(warned->Close());
  EXPECT_EQ(opener.LiveCount(), 1);
}

TEST(FakeDevice, OutlivesItsOpener) {
  std::shared_ptr<FakeDevice> dev;
  {
    FakeOpener opener(900);
    dev = AsFake(opener.Open(Background(), Cfg()));
  }
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->Close());
}

// The engine uses one device from its cycle, its watch and its stop at once.
TEST(FakeTunnel, ConcurrentUse) {
  FakeOpener opener(900);
  auto dev = AsFake(opener.Open(Background(), Cfg()));
  ASSERT_TRUE(dev);
  const Error closeErr = Error::New("сбой закрытия");
  dev->SetCloseErr(closeErr);

  constexpr int kThreads = 4, kRounds = 500;
  std::atomic<int> closeErrors{0};
  std::atomic<bool> start{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!start.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        dev->Transfer(1, 2);
        (void)dev->Stats();
        (void)opener.Interfaces();
        (void)opener.LiveCount();
      }
      auto other = opener.Open(Background(), Cfg());
      ASSERT_TRUE(other);
      if (!dev->Close()) closeErrors.fetch_add(1);
      ASSERT_TRUE((*other)->Close());
    });
  }
  start.store(true);
  for (auto& t : threads) t.join();

  EXPECT_EQ(closeErrors.load(), 1) << "only the first Close reports";
  EXPECT_EQ(opener.LiveCount(), 0);
  EXPECT_EQ(opener.DeviceAt(901 + kThreads)->Identity().InterfaceIndex, 901 + kThreads) << "indexes are not reused";
  EXPECT_FALSE(dev->Stats());
}

}  // namespace
}  // namespace ruvo::tunnel
