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

// Published states that say a node stopped answering the session watch's probe.
int NodeSilences(const Harness& h) {
  int n = 0;
  for (const Published& p : h.States()) n += p.msg.starts_with("узел перестал отвечать");
  return n;
}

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

// A kill switch that lets through only traffic of the tunnel it was engaged for.
class FilterGuard : public tunnel::Guard {
 public:
  Status Engage(int ifIndex, const std::vector<tunnel::Permit>&) override {
    std::lock_guard lk(mu);
    engaged = true;
    target = ifIndex;
    return Ok();
  }
  Status Release() override {
    std::lock_guard lk(mu);
    engaged = false;
    return Ok();
  }
  // Whether packets of the tunnel device `ifIndex` get through.
  bool Passes(int ifIndex) {
    std::lock_guard lk(mu);
    return !engaged || target == ifIndex;
  }
  std::mutex mu;
  bool engaged = false;
  int target = 0;
};

// The cap reopens the internet, the retries go on over the same route, and one of them
// connects: it starts, as every round does, in "preparing" with the failure cleared,
// the kill switch closes again around the new tunnel, and the session's node keeps
// answering under the session watch.
TEST(KillSwitchHold, AReconnectAfterTheCapStartsCleanAndKeepsItsTunnelOpen) {
  Harness h;
  h.stages.Watch = nullptr;  // the engine's own session watch
  auto guard = std::make_shared<FilterGuard>();
  h.ports.Guard = guard;
  std::atomic<int> liveIndex{0};
  auto passes = [&] { return guard->Passes(liveIndex.load()); };
  h.ports.Probe = [&](const Context&, const std::string&) -> Status {
    if (passes()) return Ok();
    return ruvo::Fail(Error::New("узел не ответил за отведённое время"));
  };
  const Time t0 = h.clock.Now();
  h.route->Push({MakeEnv({AwgEp("A", kA1)}, t0, 3h)});
  h.dialer->Script(kA1, {{DialStep::Refuse}});
  // The user sends all the time; the answers arrive while the kill switch lets them.
  std::atomic<std::int64_t> down{0};
  h.dialer->makeSession = [&](const std::string&) -> SessionPtr {
    return std::make_shared<LiveSession>(h.clock, [&, from = h.clock.Now()](Time t) {
      if (passes()) down += 4096;
      return tunnel::Stats{.BytesUp = 2000 * std::chrono::duration_cast<std::chrono::seconds>(t - from).count(),
                           .BytesDown = down.load()};
    });
  };
  bool up = false;
  h.dialer->onDial = [&](const std::string& host) {
    if (up || h.Logged(kCapLine).empty()) return;
    up = true;
    h.dialer->Script(host, {{DialStep::Up}});
  };
  std::optional<Time> connectedAt;
  h.onSleep = [&](Duration) {
    const Snapshot s = h.eng->Snapshot();
    liveIndex = s.InterfaceIndex;
    if (!connectedAt && s.State == StateConnected) connectedAt = h.clock.Now();
    if (connectedAt && h.clock.Now() - *connectedAt >= 2min) h.eng->RequestStop();
  };
  Engine& e = h.Start();
  FailingWithKillSwitch(h, e, 60s);
  e.Connect(std::nullopt);
  ASSERT_TRUE(h.WaitLoop());

  ASSERT_EQ(h.Logged(kCapLine).size(), 1u);
  ASSERT_TRUE(connectedAt);
  EXPECT_TRUE(h.Logged("недопустимый переход состояния").empty());
  const std::vector<Published> states = h.States();
  int rounds = 0;
  for (size_t i = 0; i + 1 < states.size(); i++) {
    if (states[i].state != "error" || states[i + 1].state == "idle") continue;
    rounds++;
    EXPECT_EQ(states[i + 1].state, "preparing") << "after the error at " << i;
  }
  EXPECT_GE(rounds, 2) << "the retries went on over the same route";
  EXPECT_EQ(h.route->Requests(), 3u) << "the first round and its two fresh routes; the rest reused";
  // The "connecting" right before "connected" shows nothing of the failures before it.
  for (size_t i = 1; i < states.size(); i++)
    if (states[i].state == "connected") {
      EXPECT_EQ(states[i - 1].state, "connecting");
      EXPECT_EQ(states[i - 1].reason, "");
      EXPECT_EQ(states[i - 1].msg, "");
    }
  EXPECT_EQ(NodeSilences(h), 0);
  EXPECT_EQ(h.Count("connected"), 1) << "the session lasted until the stop";
}

// The node's bypass route as the system tunnel keeps it: the first device that wants it
// installs and owns it, a later one finds it there already ("covered"), and the owner's
// close removes it. Closing a device the first time can be held at a gate, as a close
// that is still taking routes and DNS down; a second close returns at once.
class BypassTunnel : public tunnel::Opener {
 public:
  class Device : public tunnel::Device {
   public:
    Device(BypassTunnel& t, std::shared_ptr<tunnel::Device> inner) : t_(t), inner_(std::move(inner)) {}
    tunnel::TunnelIdentity Identity() const override { return inner_->Identity(); }
    Result<tunnel::Stats> Stats() override { return inner_->Stats(); }
    Status Close() override {
      if (closing_.exchange(true)) return Ok();
      const int index = Identity().InterfaceIndex;
      t_.note("close " + std::to_string(index));
      if (t_.gated) t_.gate.Wait();
      {
        std::lock_guard lk(t_.mu);
        if (t_.owner == index) t_.owner = 0;
      }
      t_.note("closed " + std::to_string(index));
      return inner_->Close();
    }

   private:
    BypassTunnel& t_;
    std::shared_ptr<tunnel::Device> inner_;
    std::atomic<bool> closing_{false};
  };

  explicit BypassTunnel(std::shared_ptr<tunnel::FakeOpener> inner) : inner_(std::move(inner)) {}
  std::string Kind() const override { return inner_->Kind(); }
  Result<std::shared_ptr<tunnel::Device>> Open(const Context& ctx, const tunnel::Config& cfg) override {
    auto d = inner_->Open(ctx, cfg);
    if (!d) return d;
    const int index = (*d)->Identity().InterfaceIndex;
    {
      std::lock_guard lk(mu);
      if (owner == 0) owner = index;
    }
    note("open " + std::to_string(index));
    return std::shared_ptr<tunnel::Device>(std::make_shared<Device>(*this, *d));
  }
  // The node is reachable outside the tunnel.
  bool Bypassed() {
    std::lock_guard lk(mu);
    return owner != 0;
  }
  void note(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }

  std::atomic<bool> gated{false};
  Signal gate;
  std::mutex mu;
  int owner = 0;
  std::vector<std::string> events;

 private:
  std::shared_ptr<tunnel::FakeOpener> inner_;
};

// A session that takes a moment to close, as the AmneziaWG session does with its device.
class SlowClosingSession : public LiveSession {
 public:
  using LiveSession::LiveSession;
  Status Close() override {
    std::this_thread::sleep_for(100ms);
    return LiveSession::Close();
  }
};

// After the cap the engine reconnects; then a reconnect is asked for (the privileged
// service does a stop that keeps the guard and a connect for every connect of the window).
// The stop closes the connected device in the background; the next device is opened only
// once that close is over, so the close cannot take the node's bypass route from under
// the new session, whose node then keeps answering.
TEST(KillSwitchHold, AReconnectAfterTheCapOpensItsDeviceOnlyOnceTheOldOneIsClosed) {
  Harness h;
  h.stages.Watch = nullptr;
  auto bypass = std::make_shared<BypassTunnel>(h.opener);
  h.ports.Opener = bypass;
  h.ports.Probe = [&](const Context&, const std::string&) -> Status {
    if (bypass->Bypassed()) return Ok();
    return ruvo::Fail(Error::New("узел не ответил за отведённое время"));
  };
  const Time t0 = h.clock.Now();
  h.route->Push({MakeEnv({AwgEp("A", kA1)}, t0, 3h)});
  h.dialer->Script(kA1, {{DialStep::Refuse}});
  std::atomic<std::int64_t> down{0};
  h.dialer->makeSession = [&](const std::string&) -> SessionPtr {
    return std::make_shared<SlowClosingSession>(h.clock, [&, from = h.clock.Now()](Time t) {
      if (bypass->Bypassed()) down += 4096;
      return tunnel::Stats{.BytesUp = 2000 * std::chrono::duration_cast<std::chrono::seconds>(t - from).count(),
                           .BytesDown = down.load()};
    });
  };
  bool up = false;
  h.dialer->onDial = [&](const std::string& host) {
    if (up || h.Logged(kCapLine).empty()) return;
    up = true;
    h.dialer->Script(host, {{DialStep::Up}});
  };
  std::thread reconnect, letGo;
  std::atomic<bool> asked{false}, opened{false}, stopped{false};
  std::atomic<Duration::rep> openedAt{0};
  std::atomic<int> firstDevice{0};
  std::atomic<size_t> mark{0};  // events before the reconnect request
  auto openGate = [&] {
    if (opened.exchange(true)) return;
    openedAt = h.clock.Now().time_since_epoch().count();
    bypass->gate.Close();
  };
  h.onSleep = [&](Duration) {
    const Snapshot s = h.eng->Snapshot();
    if (s.State == StateConnected && !asked.exchange(true)) {
      firstDevice = s.InterfaceIndex;
      mark = bypass->Events().size();
      bypass->gated = true;
      reconnect = std::thread([&] {
        h.eng->DisconnectKeepGuard();
        h.eng->Connect(std::nullopt);
      });
      // The old device's close ends once the new session is up, or a moment later in
      // real time when nothing comes up meanwhile.
      letGo = std::thread([&] {
        std::this_thread::sleep_for(300ms);
        openGate();
      });
    }
    if (asked && s.State == StateConnected && s.InterfaceIndex != firstDevice) openGate();
    if (opened && !stopped && h.clock.Now().time_since_epoch().count() - openedAt.load() >= Duration(3min).count()) {
      stopped = true;
      h.eng->RequestStop();
    }
  };
  Engine& e = h.Start();
  FailingWithKillSwitch(h, e, 60s);
  e.Connect(std::nullopt);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!stopped && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(stopped);
  reconnect.join();
  letGo.join();
  ASSERT_TRUE(e.WaitFor(20s));

  ASSERT_EQ(h.Logged(kCapLine).size(), 1u);
  EXPECT_EQ(h.Count("connected"), 2) << "each session lasted until it was taken down";
  // The device of the first session and the one opened after the reconnect request.
  const std::vector<std::string> ev = bypass->Events();
  const auto closed = std::find(ev.begin(), ev.end(), "closed " + std::to_string(firstDevice.load()));
  const auto open = std::find_if(ev.begin() + static_cast<std::ptrdiff_t>(mark.load()), ev.end(),
                                 [](const std::string& x) { return x.starts_with("open "); });
  ASSERT_NE(closed, ev.end());
  ASSERT_NE(open, ev.end());
  EXPECT_LT(closed, open) << "the new device was opened while the old one was still closing";
  EXPECT_EQ(NodeSilences(h), 0) << "the new session lost its bypass route";
  EXPECT_TRUE(h.Logged("недопустимый переход состояния").empty());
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
