// The API client's own traffic through an engaged kill switch: the real NftFirewall
// guard in a network namespace that the test builds, the hostile server's well-behaved
// mode as the API on the other side.
//
//   G up0  203.0.113.1/24  <->  P up0p  203.0.113.3/24   (HTTPS server on 203.0.113.3)
//   G rtun0 (veth to P rtunp)  stands in for the tunnel interface, without addresses
//
// 203.0.113.0/24 is neither a local network nor the tunnel: with the guard engaged in G,
// only sockets that carry the program's mark reach the server. No packet leaves the two
// namespaces, which are deleted at the end.
//
// Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN) and nf_tables; without them the test fails
// with the reason.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include "apiclient/client.h"
#include "apiclient/hostile_fixture.h"
#include "killswitch_linux/nft_firewall.h"
#include "killswitch/permits.h"
#include "support/command.h"
#include "support/tempdir.h"

namespace ruvo::apiclient {
namespace {

using ruvo::testing::InNetnsOrAbort;
using ruvo::testing::RunCmd;
using testing::HostileServer;

class MarkNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ = "ruvo-api-g-" + std::to_string(getpid());
    p_ = "ruvo-api-p-" + std::to_string(getpid());
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", g_},
        {"ip", "netns", "add", p_},
        {"ip", "-n", g_, "link", "set", "lo", "up"},
        {"ip", "-n", p_, "link", "set", "lo", "up"},
        {"ip", "-n", g_, "link", "add", "up0", "type", "veth", "peer", "name", "up0p", "netns", p_},
        {"ip", "-n", g_, "link", "add", "rtun0", "type", "veth", "peer", "name", "rtunp", "netns", p_},
        {"ip", "-n", g_, "addr", "add", "203.0.113.1/24", "dev", "up0"},
        {"ip", "-n", p_, "addr", "add", "203.0.113.3/24", "dev", "up0p"},
        {"ip", "-n", g_, "link", "set", "up0", "up"},
        {"ip", "-n", g_, "link", "set", "rtun0", "up"},
        {"ip", "-n", p_, "link", "set", "up0p", "up"},
    };
    for (const auto& step : steps) {
      auto o = RunCmd(step);
      ASSERT_EQ(o.code, 0) << "cannot build the test namespaces (root with CAP_NET_ADMIN needed): " << step[3]
                           << " -> " << o.text;
    }
  }
  void TearDown() override {
    server_.reset();
    RunCmd({"ip", "netns", "del", g_});
    RunCmd({"ip", "netns", "del", p_});
  }

  // One request from inside G, on a thread of its own there.
  Status HealthFromG(std::optional<std::uint32_t> mark) {
    return InNetnsOrAbort(g_, [&] {
      std::vector<Option> opts = {WithCAFile(server_->CAFile()), WithUserAgent("hostile/ok"),
                                  WithConnectLimits(std::chrono::milliseconds(500), std::chrono::seconds(5))};
      if (mark) opts.push_back(WithSocketMark(*mark));
      Client api(server_->Base(), std::move(opts));
      return api.Health(Background());
    });
  }

  std::string g_, p_;
  std::unique_ptr<HostileServer> server_;
  ruvo::testing::TempDir dir_;
};

TEST_F(MarkNetns, OnlyMarkedClientReachesTheAPIWhileTheGuardIsEngaged) {
  server_ = std::make_unique<HostileServer>(std::vector<std::string>{"ip", "netns", "exec", p_}, "203.0.113.3",
                                            std::vector<std::string>{"203.0.113.3"});
  ASSERT_EQ(server_->Problem(), "");

  // The link's carrier comes up a moment after it is set up: wait until the server
  // answers, without a guard and without a mark.
  Status open = HealthFromG(std::nullopt);
  for (int i = 0; i < 20 && !open; ++i) open = HealthFromG(std::nullopt);
  ASSERT_TRUE(open) << open.error().Message();

  auto guard = InNetnsOrAbort(g_, [&] { return killswitch::NewServiceGuard(dir_ / "guard.json"); });
  guard->SetMode(/*killSwitch=*/false, /*allowLan=*/false);
  const int tun = InNetnsOrAbort(g_, [] { return static_cast<int>(if_nametoindex("rtun0")); });
  ASSERT_TRUE(InNetnsOrAbort(g_, [&] { return guard->Engage(tun, {}); }));

  const struct {
    const char* what;
    std::optional<std::uint32_t> mark;
    bool reaches;
  } cases[] = {
      {"marked with the guard's mark", killswitch::kSocketMark | 1, true},
      {"without a mark", std::nullopt, false},
      {"with a foreign mark", 0x1234u, false},
  };
  for (const auto& c : cases) {
    Status st = HealthFromG(c.mark);
    EXPECT_EQ(st.has_value(), c.reaches) << c.what << ": " << (st ? "ok" : st.error().Message());
    if (!st) {
      // Dropped by the guard: the connection could not be made.
      EXPECT_TRUE(Is(st.error(), ErrDialFailed)) << c.what << ": " << st.error().Message();
    }
  }

  ASSERT_TRUE(InNetnsOrAbort(g_, [&] { return guard->Release(); }));
  EXPECT_TRUE(HealthFromG(std::nullopt)) << "released";
}

}  // namespace
}  // namespace ruvo::apiclient
