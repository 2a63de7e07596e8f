#include <gtest/gtest.h>

#include "netguard/netclass.h"

namespace ruvo::netguard {
namespace {

constexpr unsigned kUp = 0x1, kLoopback = 0x8, kRunning = 0x40;
constexpr int kIfOperUp = 6, kIfOperDown = 2, kIfOperUnknown = 0;

Link L(int index, std::string name, int type = 1, std::string kind = "", unsigned flags = kUp | kRunning,
       int oper = kIfOperUp) {
  return Link{.Index = index, .Name = std::move(name), .Flags = flags, .Type = type, .Kind = std::move(kind),
              .OperState = oper};
}

Route Default(int index, int metric, int table = kMainTable) {
  return Route{.Dst = *ParsePrefix("0.0.0.0/0"), .Gateway = *ParseAddr("192.168.1.1"), .OutIndex = index,
               .Metric = metric, .Table = table, .Type = 1};
}

TEST(NetClass, Candidates) {
  Link wifi = L(3, "wlp2s0");
  wifi.Wireless = true;
  Link modem = L(4, "wwan0", 0xFFFE, "", kUp | kRunning, kIfOperUnknown);  // raw-IP modem: no hardware type
  modem.Cellular = true;
  SystemNetwork sys{
      .Links = {L(1, "lo", 772, "", kUp | kRunning | kLoopback, kIfOperUnknown), L(2, "enp0s31f6"), wifi, modem,
                L(5, "ruvo0", 0xFFFE, "tun", kUp | kRunning, kIfOperUnknown), L(6, "wg0", 0xFFFE, "wireguard"),
                L(7, "vpn", 1, "tap"), L(8, "eth1", 1, "", kUp, kIfOperDown),  // no carrier
                L(9, "dummy0", 1, "dummy", kUp | kRunning, kIfOperUnknown), L(10, "gre1", 778),
                L(11, "docker0", 1, "bridge", kUp | kRunning, kIfOperUnknown), L(12, "eth2", 1, "", kRunning)},
      .Routes = {Default(3, 600), Default(3, 20), Default(2, 100), Default(5, 0), Default(11, 5, 100),
                 Route{.Dst = *ParsePrefix("::/0"), .OutIndex = 4, .Table = kMainTable, .Type = 1},
                 Route{.Dst = *ParsePrefix("0.0.0.0/0"), .OutIndex = 11, .Table = kMainTable, .Type = 7}}};
  std::vector<Candidate> got = Candidates(sys);
  std::vector<Candidate> want = {
      {.Name = "enp0s31f6", .Class = "other", .Gateway = true, .Metric = 100},
      {.Name = "wlp2s0", .Class = "wifi", .Gateway = true, .Metric = 20},
      {.Name = "wwan0", .Class = "cellular"},
      {.Name = "docker0", .Class = "other"},  // its default routes are in another table or not unicast
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].Name, want[i].Name);
    EXPECT_EQ(got[i].Class, want[i].Class) << want[i].Name;
    EXPECT_EQ(got[i].Gateway, want[i].Gateway) << want[i].Name;
    EXPECT_EQ(got[i].Metric, want[i].Metric) << want[i].Name;
  }
  EXPECT_EQ(Choose(got), "wifi");
}

TEST(NetClass, Choose) {
  using C = Candidate;
  struct Case {
    const char* what;
    std::vector<Candidate> cs;
    const char* prefer;
    const char* want;
  } cases[] = {
      {"lowest metric among gateways", {C{"eth0", "other", true, 100}, C{"wlan0", "wifi", true, 50}}, "", "wifi"},
      {"first of equal metrics", {C{"wwan0", "cellular", true, 50}, C{"wlan0", "wifi", true, 50}}, "", "cellular"},
      {"a gateway wins over a lower metric without one",
       {C{"wlan0", "wifi", false, 0}, C{"eth0", "other", true, 900}}, "", "other"},
      {"no gateway: the shared class", {C{"wlan0", "wifi"}, C{"wlan1", "wifi"}}, "", "wifi"},
      {"no gateway and classes differ", {C{"wlan0", "wifi"}, C{"eth0", "other"}}, "", ""},
      {"no candidates", {}, "", ""},
      {"a named candidate wins", {C{"eth0", "other", true, 1}, C{"wwan0", "cellular"}}, "wwan0", "cellular"},
      {"an unknown name changes nothing", {C{"eth0", "other", true, 1}, C{"wwan0", "cellular"}}, "wlan9", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(Choose(c.cs, c.prefer), c.want) << c.what;
}

TEST(NetClass, CachedForTenSecondsFailuresIncluded) {
  ManualClock clock;
  int reads = 0;
  bool fail = false;
  Link wifi = L(3, "wlan0");
  wifi.Wireless = true;
  NetClassCache cache(
      [&]() -> Result<SystemNetwork> {
        reads++;
        if (fail) return Fail(Error::New("netlink недоступен"));
        return SystemNetwork{.Links = {wifi}};
      },
      clock);

  EXPECT_EQ(cache.Current(), "wifi");
  clock.Advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(cache.Current(), "wifi");
  EXPECT_EQ(reads, 1) << "two calls within 10 s read the system once";

  fail = true;
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(cache.Current(), "");
  EXPECT_EQ(reads, 2);
  fail = false;
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(cache.Current(), "") << "a failed read is kept like any other value";
  EXPECT_EQ(reads, 2);
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(cache.Current(), "wifi");
  EXPECT_EQ(reads, 3);
}

}  // namespace
}  // namespace ruvo::netguard
