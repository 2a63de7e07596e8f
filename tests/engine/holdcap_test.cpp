// The kill switch while the engine cannot reconnect: the hold cap that reopens the
// internet, its restart when a session is lost, what stops it, retries of a failed
// engagement and the tunnel-up watch. Scenarios on the fake tunnel with a manual clock
// that the retry pauses move.
#include <gtest/gtest.h>

#include "engine/holdcap.h"
#include "harness.h"

namespace ruvo::engine {
namespace {

using namespace testing;

const std::string kA1 = "203.0.113.1";
const std::string kCapLine = "kill switch: потолок — закрытая сеть снята, интернет без VPN, повторы в фоне";

bool IsConnected(const Snapshot& s) { return s.State == StateConnected; }

// A route of one AmneziaWG endpoint that refuses every dial; the kill switch holds and
// the retry schedule repeats 15 s.
void FailingWithKillSwitch(Harness& h, Engine& e, Duration cap) {
  e.SetKillSwitch(true);
  e.SetKillSwitchHoldCap(cap);
  e.SetAutoRetryDelays({15s});
  (void)h;
}

TEST(KillSwitchHold, CapReopensTheInternetAndTheNextConnectionClosesItAgain) {
  struct Case {
    Duration cap, effective;
    std::string logged;
  };
  for (const Case& c : std::vector<Case>{{60s, 60s, "1m0s"}, {0s, 60s, "1m0s"}, {90s, 90s, "1m30s"}}) {
    SCOPED_TRACE(c.logged);
    Harness h;
    const Time t0 = h.clock.Now();
    h.route->Push({MakeEnv({AwgEp("A", kA1)}, t0)});
    h.dialer->Script(kA1, {{DialStep::Refuse}});
    bool atCap = false, internetAtCap = true;
    int engagedAtCap = 0, releasedAtCap = 0;
    // The first dial after the cap records the state and comes up.
    h.dialer->onDial = [&](const std::string& host) {
      if (atCap || h.Logged(kCapLine).empty()) return;
      atCap = true;
      internetAtCap = h.eng->Snapshot().InternetClosed;
      engagedAtCap = h.guard->engaged.load();
      releasedAtCap = h.guard->released.load();
      h.dialer->Script(host, {{DialStep::Up}});
    };
    Engine& e = h.Start();
    FailingWithKillSwitch(h, e, c.cap);
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitUntil(IsConnected));

    const auto cap = h.Logged(kCapLine);
    ASSERT_EQ(cap.size(), 1u);
    EXPECT_GE(cap[0].time - t0, c.effective);
    EXPECT_LT(cap[0].time - t0, c.effective + 20s);
    ASSERT_EQ(cap[0].attrs.size(), 1u);
    EXPECT_EQ(cap[0].attrs[0].value.get<std::string>(), c.logged);
    EXPECT_TRUE(atCap);
    EXPECT_FALSE(internetAtCap);
    EXPECT_EQ(releasedAtCap, 1);
    EXPECT_GE(h.Count("error"), 2);  // retries went on after the cap
    // Connecting engages the guard again; that publish may follow "connected".
    ASSERT_TRUE(h.WaitUntil([](const Snapshot& s) { return s.InternetClosed; }));
    // Device openings after the cap left the guard alone; connecting engaged it again.
    EXPECT_EQ(h.guard->engaged.load(), engagedAtCap + 1);
    EXPECT_TRUE(e.Snapshot().InternetClosed);
    EXPECT_FALSE(e.Snapshot().GuardFailed);
  }
}

TEST(KillSwitchHold, ALostSessionStartsANewHold) {
  Harness h;
  h.route->Push({MakeEnv({AwgEp("A", kA1)}, h.clock.Now())});
  h.dialer->Script(kA1, {{DialStep::Up}, {DialStep::Refuse}});
  h.onSleep = [&](Duration) {
    if (!h.Logged(kCapLine).empty()) h.eng->RequestStop();
  };
  Engine& e = h.Start();
  FailingWithKillSwitch(h, e, 60s);
  e.Connect(std::nullopt);
  ASSERT_TRUE(h.WaitUntil(IsConnected));
  h.clock.Advance(5min);  // no cap while connected
  EXPECT_TRUE(h.Logged(kCapLine).empty());
  EXPECT_TRUE(e.Snapshot().InternetClosed);

  const Time lost = h.clock.Now();
  h.dialer->LastSession()->End(Error::New("сессия оборвалась"));
  ASSERT_TRUE(h.WaitLoop());
  const auto cap = h.Logged(kCapLine);
  ASSERT_EQ(cap.size(), 1u);
  EXPECT_GE(cap[0].time - lost, 60s);
  EXPECT_LT(cap[0].time - lost, 80s);
}

TEST(KillSwitchHold, CapDoesNotFire) {
  struct Case {
    std::string name;
    bool killSwitch, killSwitchOnly, userStop;
  };
  for (const Case& c : std::vector<Case>{
           {"a user stop during the hold", true, false, true},
           {"a kill-switch-only guard (the service caps itself)", true, true, false},
           {"the kill switch is off", false, false, false},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.killSwitchOnly) {
      h.guard = std::make_shared<KillSwitchOnlyGuard>();
      h.ports.Guard = h.guard;
    }
    const Time t0 = h.clock.Now();
    h.route->Push({MakeEnv({AwgEp("A", kA1)}, t0)});
    h.dialer->Script(kA1, {{DialStep::Refuse}});
    bool stopped = false;
    h.onSleep = [&](Duration) {
      const Duration at = c.userStop ? 30s : 150s;
      if (!stopped && h.clock.Now() - t0 >= at) {
        stopped = true;
        h.eng->RequestStop();
      }
    };
    Engine& e = h.Start();
    FailingWithKillSwitch(h, e, 60s);
    e.SetKillSwitch(c.killSwitch);
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitLoop());
    h.clock.Advance(10min);
    EXPECT_TRUE(h.Logged(kCapLine).empty());
    EXPECT_FALSE(e.Snapshot().InternetClosed);
    if (c.userStop) {
      EXPECT_EQ(h.guard->released.load(), 1);  // by the retry loop's exit
      EXPECT_EQ(e.Snapshot().State, StateIdle);
    }
  }
}

TEST(KillSwitchHold, FailedEngagementIsRetriedEvery30Seconds) {
  for (bool killSwitch : {true, false}) {
    SCOPED_TRACE(killSwitch);
    Harness h;
    h.guard->failEngage = true;
    h.route->Push({MakeEnv({AwgEp("A", kA1)}, h.clock.Now())});
    Engine& e = h.Start();
    e.SetKillSwitch(killSwitch);
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitUntil(IsConnected));
    EXPECT_EQ(e.Snapshot().GuardFailed, killSwitch);
    EXPECT_EQ(h.guard->engaged.load(), 1);

    h.clock.Advance(30s);  // still refused: the retry goes on
    EXPECT_EQ(h.guard->engaged.load(), killSwitch ? 2 : 1);
    h.guard->failEngage = false;
    h.clock.Advance(29s);
    EXPECT_EQ(h.guard->engaged.load(), killSwitch ? 2 : 1);
    h.clock.Advance(1s);
    EXPECT_EQ(h.guard->engaged.load(), killSwitch ? 3 : 1);
    const auto ok = h.Logged("закрытая сеть включена со второй попытки");
    ASSERT_EQ(ok.size(), killSwitch ? 1u : 0u);
    EXPECT_EQ(e.Snapshot().InternetClosed, killSwitch);
    EXPECT_FALSE(e.Snapshot().GuardFailed);
    h.clock.Advance(2min);  // engaged: no more retries
    EXPECT_EQ(h.guard->engaged.load(), killSwitch ? 3 : 1);
  }
}

// The guard lets through only what the program sends past the tunnel: the node
// endpoint for its dialer's protocol and port, the API entry points for TCP to the API's
// ports (every protocol when those are not known), the split-tunnel ranges for all.
TEST(KillSwitchHold, PermitsAreNarrowedToWhatTheProgramSendsThere) {
  using tunnel::Permit;
  using tunnel::Transport;
  const Prefix door = *ParsePrefix("198.51.100.10/32");
  const Prefix node = *ParsePrefix(kA1 + "/32");
  auto kcp = VlessEp("B", kA1);
  kcp.rawCreds = fmt::format(R"({{"host":"{}","port":8443,"transports":[{{"type":"kcp"}},{{"type":"ws-tls"}}]}})", kA1);
  const struct {
    const char* name;
    manifest::RouteEndpoint ep;
    std::vector<int> entryPorts;
    std::vector<Permit> want;
  } cases[] = {
      {"AmneziaWG, API on 443", AwgEp("A", kA1), {443},
       {Permit(door, Transport::TCP, 443), Permit(node, Transport::UDP, 51820)}},
      {"API ports unknown", AwgEp("A", kA1), {}, {Permit(door), Permit(node, Transport::UDP, 51820)}},
      {"VLESS over tcp-reality", VlessEp("B", kA1), {8443},
       {Permit(door, Transport::TCP, 8443), Permit(node, Transport::TCP, 443)}},
      {"VLESS over KCP, then ws-tls", kcp, {443},
       {Permit(door, Transport::TCP, 443), Permit(node, Transport::UDP), Permit(node, Transport::TCP, 443)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.ports.EntryPrefixes = [door] { return std::vector<Prefix>{door}; };
    h.ports.EntryPorts = [ports = c.entryPorts] { return ports; };
    h.route->Push({MakeEnv({c.ep}, h.clock.Now())});
    Engine& e = h.Start();
    e.SetKillSwitch(true);
    e.Connect(std::nullopt);
    ASSERT_TRUE(h.WaitUntil([](const Snapshot& s) { return s.InternetClosed; }));
    EXPECT_EQ(h.guard->LastPermits(), c.want);
    e.Disconnect();
    h.WaitLoop();
  }
}

class LiveGuard : public RecordingGuard, public LiveTunnelGuard {
 public:
  bool TunnelUp() override { return up.load(); }
  std::atomic<bool> up{false};
};

TEST(KillSwitchHold, TunnelUpFollowsTheGuardWhileInError) {
  Harness h;
  auto guard = std::make_shared<LiveGuard>();
  h.guard = guard;
  h.ports.Guard = guard;
  h.route->Push({MakeEnv({AwgEp("A", kA1)}, h.clock.Now())});
  h.dialer->Script(kA1, {{DialStep::Refuse}});
  std::optional<Time> flipped, seen;
  h.onSleep = [&](Duration) {
    const Snapshot s = h.eng->Snapshot();
    if (s.State != StateError || seen) return;
    if (!flipped) {
      EXPECT_FALSE(s.TunnelUp);
      flipped = h.clock.Now();
      guard->up = true;
    } else if (s.TunnelUp) {
      seen = h.clock.Now();
      h.eng->RequestStop();
    }
  };
  Engine& e = h.Start();
  FailingWithKillSwitch(h, e, 60s);
  e.Connect(std::nullopt);
  ASSERT_TRUE(h.WaitLoop());
  ASSERT_TRUE(flipped && seen);
  EXPECT_LE(*seen - *flipped, 5s);  // one 3 s step, seen at the next pause slice
  EXPECT_GE(static_cast<const HoldCap&>(*e.stages().Hold).tunnelUpWatchers(), 1);
}

}  // namespace
}  // namespace ruvo::engine
