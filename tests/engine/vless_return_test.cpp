// Return to VLESS: the return check polled second by second on a manual clock (tests
// run on the spot, so a result is read at the next poll), the growing pauses, the busy
// user, sleeps of the machine, the cases without a check, and one whole fallback and
// return through the engine's own session watch.
#include <gtest/gtest.h>

#include "engine/vless_return.h"
#include "harness.h"

namespace ruvo::engine {
namespace {

using namespace testing;

const std::string kA1 = "203.0.113.1", kA2 = "203.0.113.2", kB1 = "203.0.113.3";

class ReturnDialer : public ScriptedDialer, public ReturnProber {
 public:
  explicit ReturnDialer(Clock& clock) : clock_(clock) {}
  Status ProbeReturn(const Context&, const manifest::RouteEndpoint& ep, DevicePtr dev) override {
    int n;
    {
      std::lock_guard lk(mu);
      probes.push_back(clock_.Now());
      targets.push_back(endpointHost(ep));
      devices.push_back(dev);
      n = static_cast<int>(probes.size());
    }
    if (result && !result(n)) return ruvo::Fail(Error::New("VLESS не прошёл"));
    return Ok();
  }
  std::mutex mu;
  std::vector<Time> probes;
  std::vector<std::string> targets;
  std::vector<DevicePtr> devices;
  std::function<bool(int)> result;  // by call number (from 1); absent: every test passes

 private:
  Clock& clock_;
};

struct VlessRun {
  Harness h;
  std::shared_ptr<ReturnDialer> dialer = std::make_shared<ReturnDialer>(h.clock);
  std::vector<manifest::RouteEndpoint> eps{VlessEp("A", kA1), AwgEp("A", kA2)};
  std::unique_ptr<CycleVlessReturn> cv;
  DevicePtr dev;
  Time t0;

  explicit VlessRun(bool withProber = true) {
    if (withProber) h.ports.Dialer = dialer;
  }
  void Start() {
    Engine& e = h.Start();
    t0 = h.clock.Now();
    cv = e.stages().Vless->forCycle();
    dev = *h.opener->Open(Background(), tunnel::Config{.NameHint = "ruvo0"});
  }
  std::function<bool(Time)> Prepare(int index, bool serviceMode = false, SessionPtr s = nullptr) {
    return cv->prepare(Background(), VlessReturnInput{
                                         .endpoints = &eps, .index = index, .device = dev, .serviceMode = serviceMode,
                                         .session = s});
  }
  const VlessPlan& Plan() { return static_cast<CycleVless&>(*cv).plan(); }
  Duration Elapsed() { return h.clock.Now() - t0; }
  // Polls once a second until `until`; the elapsed time at which a return was due.
  std::optional<Duration> Poll(const std::function<bool(Time)>& check, Duration until) {
    while (Elapsed() < until) {
      h.clock.Advance(1s);
      if (check(h.clock.Now())) return Elapsed();
    }
    return std::nullopt;
  }
  std::vector<Duration> Probes() {
    std::lock_guard lk(dialer->mu);
    std::vector<Duration> out;
    for (Time t : dialer->probes) out.push_back(t - t0);
    return out;
  }
};

TEST(VlessReturn, TwoGoodTestsInARowMoveBack) {
  struct Case {
    std::string name;
    std::vector<bool> results;
    std::vector<Duration> probes;
    Duration due;
  };
  for (const Case& c : std::vector<Case>{
           {"two good tests 60 s apart", {true, true}, {600s, 661s}, 662s},
           {"a failed test waits a whole pause", {false, true, true}, {600s, 1201s, 1262s}, 1263s},
           {"a failure after a good test starts over", {true, false, true, true}, {600s, 661s, 1262s, 1323s}, 1324s},
       }) {
    SCOPED_TRACE(c.name);
    VlessRun r;
    r.dialer->result = [&](int n) { return c.results[static_cast<size_t>(n - 1)]; };
    r.Start();
    auto check = r.Prepare(1);
    ASSERT_TRUE(check);
    EXPECT_EQ(r.Poll(check, 2h), c.due);
    EXPECT_EQ(r.Probes(), c.probes);
    std::lock_guard lk(r.dialer->mu);
    EXPECT_EQ(r.dialer->targets.front(), kA1);
    EXPECT_EQ(r.dialer->devices.front(), r.dev);
  }
}

TEST(VlessReturn, PausesGrowWhenReturnsDoNotLast) {
  VlessRun r;
  r.Start();
  r.Prepare(1);
  EXPECT_EQ(*r.Plan().nextAt - r.h.clock.Now(), 10min);
  // Each return fails (or is lost) within 30 min and the cycle falls back again.
  for (Duration want : {20min, 40min, 60min, 60min}) {
    r.cv->noteReturned(r.h.clock.Now());
    EXPECT_FALSE(r.Plan().nextAt);
    r.h.clock.Advance(5min);
    r.Prepare(1);
    EXPECT_EQ(*r.Plan().nextAt - r.h.clock.Now(), want);
  }
  // 30 min on VLESS reset the pauses.
  r.cv->noteReturned(r.h.clock.Now());
  auto onVless = r.Prepare(0);
  ASSERT_TRUE(onVless);
  EXPECT_FALSE(r.Poll(onVless, r.Elapsed() + 29min));
  EXPECT_EQ(r.Plan().step, 3);
  EXPECT_FALSE(r.Poll(onVless, r.Elapsed() + 1min));
  EXPECT_EQ(r.Plan().step, 0);
  r.Prepare(1);
  EXPECT_EQ(*r.Plan().nextAt - r.h.clock.Now(), 10min);
  EXPECT_TRUE(r.Probes().empty());
}

TEST(VlessReturn, ABusyUserPutsTheMoveOff) {
  VlessRun r;
  r.Start();
  // 100 kB/s down until 800 s, then nothing.
  auto s = std::make_shared<LiveSession>(r.h.clock, [&](Time t) {
    const auto secs = std::min<std::int64_t>((t - r.t0) / 1s, 800);
    return tunnel::Stats{.BytesDown = 100000 * secs};
  });
  auto check = r.Prepare(1, false, s);
  EXPECT_EQ(r.Poll(check, 2h), 845s);
  EXPECT_EQ(r.Probes(), (std::vector<Duration>{600s, 661s, 722s, 783s, 844s}));
}

TEST(VlessReturn, AFirstTestAfterASleepWaits10Seconds) {
  VlessRun r;
  r.Start();
  auto check = r.Prepare(1);
  EXPECT_FALSE(r.Poll(check, 590s));
  r.h.Suspend(30min);
  EXPECT_EQ(r.Poll(check, 3h), 30min + 663s);
  EXPECT_EQ(r.Probes(), (std::vector<Duration>{30min + 601s, 30min + 662s}));
}

TEST(VlessReturn, NoReturnCheck) {
  struct Case {
    std::string name;
    bool prober, serviceMode;
    std::vector<manifest::RouteEndpoint> eps;
    int index;
  };
  for (const Case& c : std::vector<Case>{
           {"service mode", true, true, {VlessEp("A", kA1), AwgEp("A", kA2)}, 1},
           {"a dialer that cannot test returns", false, false, {VlessEp("A", kA1), AwgEp("A", kA2)}, 1},
           {"no VLESS before the current endpoint", true, false, {AwgEp("A", kA1), VlessEp("A", kA2)}, 0},
           {"the later VLESS does not count", true, false, {AwgEp("A", kA1), AwgEp("B", kB1, 66), VlessEp("A", kA2)},
            1},
       }) {
    SCOPED_TRACE(c.name);
    VlessRun r(c.prober);
    r.eps = c.eps;
    r.Start();
    EXPECT_FALSE(r.Prepare(c.index, c.serviceMode));
  }
  // On VLESS itself the check never asks to return.
  VlessRun r;
  r.Start();
  auto check = r.Prepare(0);
  ASSERT_TRUE(check);
  EXPECT_FALSE(r.Poll(check, 2h));
  EXPECT_TRUE(r.Probes().empty());
}

// The whole way through the engine: VLESS is refused, AmneziaWG carries the session,
// and ten minutes later two good tests bring the cycle back to VLESS.
TEST(VlessReturn, FallbackThenReturnThroughTheEngine) {
  Harness h;
  auto dialer = std::make_shared<ReturnDialer>(h.clock);
  h.ports.Dialer = dialer;
  h.stages.Watch = nullptr;
  const Time t0 = h.clock.Now();
  h.route->Push({MakeEnv({VlessEp("A", kA1), AwgEp("A", kA2)}, t0, 3h)});
  dialer->Script(kA1, {{DialStep::Refuse}, {DialStep::Up}});
  h.onSleep = [&](Duration) {
    if (dialer->Dials().size() >= 3) h.eng->RequestStop();
  };
  Engine& e = h.Start();
  e.Connect(std::nullopt);
  ASSERT_TRUE(h.WaitLoop());
  EXPECT_EQ(dialer->Dials(), (std::vector<std::string>{kA1, kA2, kA1}));
  EXPECT_EQ(h.Count("failover", "возврат на VLESS"), 1);
  EXPECT_EQ(h.Logged("VLESS снова проходит — возврат с запасного способа").size(), 1u);
  std::lock_guard lk(dialer->mu);
  ASSERT_EQ(dialer->probes.size(), 2u);
  EXPECT_EQ(dialer->probes[0] - t0, 10min);
  EXPECT_EQ(dialer->probes[1] - dialer->probes[0], 61s);
}

}  // namespace
}  // namespace ruvo::engine
