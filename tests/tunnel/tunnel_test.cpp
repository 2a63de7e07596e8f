#include <gtest/gtest.h>

#include "tunnel/fake.h"
#include "tunnel/tunnel.h"

namespace ruvo::tunnel {
namespace {

// The parse result is dereferenced directly, so every literal passed here is meant to be a valid
// prefix.
Prefix P(const char* s) { return *ParsePrefix(s); }

std::vector<std::string> Texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const Prefix& p : ps) out.push_back(p.String());
  return out;
}

// Each case mixes several faults, so the table pins which check runs first: a missing address,
// then each address, then the MTU, then each exclude. Only the first fault found is reported.
TEST(Config, Validate) {
  const std::vector<Prefix> addr = {P("10.64.3.7/32")};
  struct Case {
    const char* what;
    Config cfg;
    std::string want;  // empty: valid
  } cases[] = {
      {"no address wins over every other fault",
       Config{.MTU = -1, .ExcludeRoutes = {Prefix()}}, "tunnel: не задан адрес туннеля"},
      {"invalid address before a bad MTU", Config{.Addresses = {P("10.0.0.1/32"), Prefix()}, .MTU = 10},
       "tunnel: невалидный адрес invalid Prefix"},
      {"MTU 575", Config{.Addresses = addr, .MTU = 575}, "tunnel: MTU 575 вне разумных пределов"},
      {"MTU 9001", Config{.Addresses = addr, .MTU = 9001}, "tunnel: MTU 9001 вне разумных пределов"},
      {"negative MTU before a bad exclude", Config{.Addresses = addr, .MTU = -1, .ExcludeRoutes = {Prefix()}},
       "tunnel: MTU -1 вне разумных пределов"},
      {"invalid exclude", Config{.Addresses = addr, .ExcludeRoutes = {P("1.1.1.1/32"), Prefix()}},
       "tunnel: невалидный исключаемый маршрут invalid Prefix"},
      {"MTU 0 means default", Config{.Addresses = addr, .MTU = 0}, ""},
      {"MTU 576", Config{.Addresses = addr, .MTU = 576}, ""},
      {"MTU 9000", Config{.Addresses = addr, .MTU = 9000}, ""},
      {"DNS and includes are not checked", Config{.Addresses = addr, .DNS = {Addr()}, .IncludeRoutes = {Prefix()}},
       ""},
  };
  for (const auto& c : cases) {
    Status st = c.cfg.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().Message();
    } else {
      // ASSERT returns from the whole test, so a case that wrongly passes stops the later cases;
      // it also keeps st.error() from being read on a success.
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().Message(), c.want) << c.what;
    }
  }
}

// Zero and negative values fall back to 1420, while any positive value, even 1, is returned
// unchanged; range checking belongs to Validate alone.
TEST(Config, MTUOrDefault) {
  for (auto [mtu, want] : {std::pair{0, 1420}, {-5, 1420}, {1, 1}, {1280, 1280}})
    EXPECT_EQ((Config{.MTU = mtu}).MTUOrDefault(), want) << mtu;
}

TEST(Config, EffectiveIncludes) {
  EXPECT_EQ(Texts(DefaultSplit()), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(Texts(Config{}.EffectiveIncludes()), Texts(DefaultSplit()));
  Config cfg{.IncludeRoutes = {P("10.0.0.0/8"), P("0.0.0.0/0"), P("172.16.0.0/12")}};
  EXPECT_EQ(Texts(cfg.EffectiveIncludes()),
            (std::vector<std::string>{"10.0.0.0/8", "0.0.0.0/1", "128.0.0.0/1", "172.16.0.0/12"}));
}

TEST(GuardForeign, Rules) {
  ManualClock clock;
  const Iface eth{.Index = 3, .Name = "eth0", .Addrs = {P("192.168.1.5/24")}, .Up = true};
  const Iface oldTun{.Index = 7, .Name = "ruvo0", .Addrs = {P("10.8.1.18/32")}, .PointToPoint = true, .Up = true};
  const Iface newTun{.Index = 12, .Name = "ruvo0", .Addrs = {P("10.8.1.18/32")}, .PointToPoint = true, .Up = true};
  // The baseline sees eth0 and the old ruvo0 at index 7; the identity below names index 12.
  const Baseline base = netguard::SnapshotBaselineExcept({eth, oldTun}, {}, clock);
  const TunnelIdentity id{.InterfaceIndex = 12, .InterfaceName = "ruvo0", .Addresses = {P("10.8.1.18/32")}};

  // An identity with no interface index is refused before any interface is examined.
  Status st = GuardForeign(TunnelIdentity{.InterfaceName = "ruvo0"}, base, {eth});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNotOurs));
  EXPECT_EQ(st.error().Message(), "tunnel: интерфейс не наш, операция запрещена: идентичность без индекса интерфейса");

  // The first owned interface existed before start (owned by name and address).
  st = GuardForeign(id, base, {eth, oldTun, newTun});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNotOurs));
  EXPECT_EQ(st.error().Message(), "tunnel: интерфейс не наш, операция запрещена: интерфейс ruvo0 существовал до нашего старта");

  // The walk stops at the first owned interface: here it is new, so the later one is not looked at.
  EXPECT_TRUE(GuardForeign(id, base, {eth, newTun, oldTun}));
  // With no owned interface in the list, or an empty baseline, nothing is refused.
  EXPECT_TRUE(GuardForeign(id, base, {}));
  EXPECT_TRUE(GuardForeign(id, base, {eth}));
  EXPECT_TRUE(GuardForeign(id, Baseline{}, {oldTun}));
}

TEST(Capabilities, DiscoveredOnTheObject) {
  FakeOpener opener(900);
  auto dev = opener.Open(Background(), Config{.Addresses = {P("10.64.3.7/32")}});
  ASSERT_TRUE(dev);
  EXPECT_NE(Query<RouteApplier>(*dev), nullptr);
  EXPECT_NE(Query<SetupWarner>(*dev), nullptr);
  EXPECT_EQ(Query<SystemOwned>(*dev), nullptr);
  // The device is held behind a result, so Query is shown both on the dereferenced result and on
  // the raw pointer; a capability the object lacks gives nullptr.
  EXPECT_EQ(Query<BypassReporter>(dev->get()), nullptr);
  EXPECT_EQ(Query<LeftoverSweeper>(opener), nullptr);
  EXPECT_EQ(Query<OSStater>(opener), nullptr);

  std::unique_ptr<Guard> nop = std::make_unique<NopGuard>();
  EXPECT_NE(Query<NopGuard>(*nop), nullptr);
  EXPECT_TRUE(nop->Engage(901, {P("1.1.1.1/32")}));
  EXPECT_TRUE(nop->Release());
}

}  // namespace
}  // namespace ruvo::tunnel
