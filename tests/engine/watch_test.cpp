// The session watch run on its own against the engine's ports, with a manual clock that
// the watch's one-second tick moves: broken paths, silence and node probes, stale
// handshakes, sleeps of the machine, network changes, route expiry and the quality rule.
#include <gtest/gtest.h>

#include "engine/watch.h"
#include "harness.h"

namespace ruvo::engine {
namespace {

using namespace testing;

const std::string kA1 = "203.0.113.1", kB1 = "203.0.113.3", kC1 = "203.0.113.4", kD1 = "203.0.113.5";

// Counters growing at a steady rate from `from`.
std::function<tunnel::Stats(Time)> Rate(Time from, std::int64_t upPerSec, std::int64_t downPerSec,
                                        Time handshake = Time{}) {
  return [=](Time t) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t - from).count();
    return tunnel::Stats{.BytesUp = upPerSec * s, .BytesDown = downPerSec * s, .LastHandshake = handshake};
  };
}

// One cycle's watch run directly on the test's thread.
struct WatchRun {
  Harness h;
  Time t0;
  std::shared_ptr<LiveSession> session;
  WatchRequest req;
  std::unique_ptr<CycleWatch> cw;
  Duration stopAt = 300s;                  // the session ends by itself then (a tick never runs)
  std::function<void(Duration)> onTick;    // told the elapsed time before each tick

  WatchRun() { h.stages.Watch = nullptr; }

  Engine& Start(std::shared_ptr<LiveSession> s = nullptr) {
    Engine& e = h.Start();
    t0 = h.clock.Now();
    session = s ? s : std::make_shared<LiveSession>(h.clock, Rate(t0, 0, 0));
    req.session = session;
    req.env = MakeEnv({AwgEp("A", kA1)}, t0, 3h);
    cw = e.stages().Watch->forCycle();
    return e;
  }
  Duration Elapsed() { return h.clock.Now() - t0; }
  WatchOutcome Run() {
    h.onSleep = [this](Duration d) {
      if (onTick) onTick(Elapsed());
      if (Elapsed() + d >= stopAt) session->End(std::nullopt);
    };
    req.session = session;
    return cw->watch(Background(), req);
  }
  std::vector<Duration> LoggedAt(std::string_view msg) {
    std::vector<Duration> out;
    for (const auto& r : h.Logged(msg)) out.push_back(r.time - t0);
    return out;
  }
};

std::string Attr(const Record& r, std::string_view key) {
  for (const auto& a : r.attrs)
    if (a.key == key) return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  return "";
}

TEST(SessionWatch, BrokenPath) {
  struct Case {
    std::string name;
    int kind;  // 0 no capability, 1 AmneziaWG path, 2 VLESS path with its own probe
    std::function<bool(Duration)> broken;
    WatchKind want;
    Duration at;
    size_t osLogs;
  };
  const Error broken = Error::New("путь оборван");
  for (const Case& c : std::vector<Case>{
           {"VLESS switches at once", 2, [](Duration) { return true; }, WatchKind::MethodSilent, 1s, 1},
           {"AmneziaWG only after 6 s", 1, [](Duration) { return true; }, WatchKind::Rebuild, 7s, 1},
           {"a healthy report starts the count again", 1, [](Duration d) { return d < 3s || d >= 4s; },
            WatchKind::Rebuild, 10s, 2},
           {"a session that does not report its path", 0, [](Duration) { return true; }, WatchKind::Ended, 300s, 0},
       }) {
    SCOPED_TRACE(c.name);
    WatchRun w;
    Engine& e = w.Start();
    (void)e;
    auto report = [&](Time t) -> std::optional<Error> {
      if (c.broken(t - w.t0)) return broken;
      return std::nullopt;
    };
    if (c.kind == 1) w.session = std::make_shared<PathSession>(w.h.clock, Rate(w.t0, 0, 5000), report);
    if (c.kind == 2) w.session = std::make_shared<ProbedPathSession>(w.h.clock, Rate(w.t0, 0, 5000), report);
    const WatchOutcome out = w.Run();
    EXPECT_EQ(out.kind, c.want);
    EXPECT_EQ(w.Elapsed(), c.at);
    if (c.kind) {
      EXPECT_TRUE(Is(out.err, broken));
    }
    if (c.kind == 2) {
      EXPECT_EQ(out.fallback, WatchKind::Rebuild);
    }
    size_t osLogs = 0;
    for (const auto& r : w.h.Logged("состояние туннеля ОС"))
      if (Attr(r, "event") == "path_broken") osLogs++;
    EXPECT_EQ(osLogs, c.osLogs);
  }
}

TEST(SessionWatch, SilenceAndNodeProbes) {
  struct Case {
    std::string name;
    std::int64_t up, down;  // bytes per second
    bool probeAddr;
    bool nodeAnswers;
    WatchKind want;
    Duration at;
    std::vector<Duration> probes;
  };
  for (const Case& c : std::vector<Case>{
           {"idle, the node answers: nothing changes", 0, 0, true, true, WatchKind::Ended, 300s,
            {60s, 120s, 180s, 240s}},
           {"incoming data: no probe", 0, 2000, true, true, WatchKind::Ended, 300s, {}},
           {"no probe address: no probe", 0, 0, false, true, WatchKind::Ended, 300s, {}},
           {"the node stops answering", 0, 0, true, false, WatchKind::MethodSilent, 60s, {60s}},
           // The user sends: silence counts after 10 s; the second episode in which the
           // node answers its small probe but nothing comes back switches the method.
           {"sending without answers: second episode switches", 200, 0, true, true, WatchKind::MethodSilent, 20s,
            {10s, 20s}},
       }) {
    SCOPED_TRACE(c.name);
    WatchRun w;
    std::vector<Duration> probes;
    std::vector<std::string> addrs;
    w.h.ports.Probe = [&](const Context&, const std::string& addr) -> Status {
      probes.push_back(w.Elapsed());
      addrs.push_back(addr);
      if (!c.nodeAnswers) return ruvo::Fail(Error::New("i/o timeout"));
      return Ok();
    };
    w.Start();
    w.session = std::make_shared<LiveSession>(w.h.clock, Rate(w.t0, c.up, c.down));
    if (c.probeAddr) w.req.probeAddr = Addr::V4(10, 64, 0, 1);
    const WatchOutcome out = w.Run();
    EXPECT_EQ(out.kind, c.want);
    EXPECT_EQ(w.Elapsed(), c.at);
    EXPECT_EQ(probes, c.probes);
    if (!addrs.empty()) {
      EXPECT_EQ(addrs.front(), "10.64.0.1");
    }
    if (c.name == "idle, the node answers: nothing changes") {
      EXPECT_EQ(w.LoggedAt("входящих нет, но узел ответил на пробу — способ не меняем"), c.probes);
    }
    if (!c.nodeAnswers) {
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err->Message(), "узел перестал отвечать: i/o timeout");
    }
    if (c.up > 0) {
      EXPECT_TRUE(Is(out.err, ErrSmallProbeOnly));
      const auto rec = w.h.Logged("узел отвечает на маленькую пробу, но данные не идут — другой способ");
      ASSERT_EQ(rec.size(), 1u);
      EXPECT_EQ(Attr(rec[0], "вверх"), "2000");
      EXPECT_EQ(Attr(rec[0], "вниз"), "0");
      EXPECT_EQ(Attr(rec[0], "эпизодов"), "2");
      EXPECT_TRUE(w.h.Logged("входящих нет, но узел ответил на пробу — способ не меняем").empty());
    }
  }
}

TEST(SessionWatch, StaleHandshake) {
  struct Case {
    std::string name;
    std::function<Time(Time now, Time t0)> handshake;
    WatchKind want;
    Duration at;
  };
  for (const Case& c : std::vector<Case>{
           {"older than 190 s", [](Time, Time t0) { return t0 - 100s; }, WatchKind::Ended, 91s},
           {"renewed every two minutes", [](Time now, Time t0) { return now - (now - t0) % 120s; }, WatchKind::Ended,
            300s},
           {"unknown", [](Time, Time) { return Time{}; }, WatchKind::Ended, 300s},
       }) {
    SCOPED_TRACE(c.name);
    WatchRun w;
    w.Start();
    const Time t0 = w.t0;
    w.session = std::make_shared<LiveSession>(w.h.clock, [&, t0](Time t) {
      return tunnel::Stats{.BytesDown = 5000 * ((t - t0) / 1s), .LastHandshake = c.handshake(t, t0)};
    });
    const WatchOutcome out = w.Run();
    EXPECT_EQ(out.kind, c.want);
    EXPECT_EQ(w.Elapsed(), c.at);
    EXPECT_EQ(Is(out.err, ErrHandshakeStale), c.at != 300s);
  }
}

TEST(SessionWatch, NoDecisionForTenSecondsAfterASleep) {
  enum Variant { StaleHandshake, SilenceProbe, DataProbe };
  for (bool suspend : {true, false}) {  // else: one tick that came 25 s late
    for (Variant v : {StaleHandshake, SilenceProbe, DataProbe}) {
      SCOPED_TRACE(fmt::format("suspend {} variant {}", suspend, static_cast<int>(v)));
      const Duration sleepAt = v == DataProbe ? 40s : 5s;
      const Duration wake = sleepAt + (suspend ? 1h + 1s : 25s);  // when the watch notices
      WatchRun w;
      std::vector<Duration> probes, dataProbes;
      w.h.ports.Probe = [&](const Context&, const std::string&) -> Status {
        probes.push_back(w.Elapsed());
        return Ok();
      };
      w.h.ports.DataProbe = [&](const Context&, const std::string&) -> Status {
        dataProbes.push_back(w.Elapsed());
        return Ok();
      };
      w.Start();
      const Time t0 = w.t0;
      w.session = std::make_shared<LiveSession>(w.h.clock, [=](Time t) {
        return tunnel::Stats{.BytesUp = v == DataProbe ? 100 * ((t - t0) / 1s) : 0,
                             .BytesDown = v == DataProbe ? 5000 * ((t - t0) / 1s) : 0,
                             .LastHandshake = v == StaleHandshake ? t0 - 180s : Time{}};
      });
      if (v == SilenceProbe) w.req.probeAddr = Addr::V4(10, 64, 0, 1);
      if (v == DataProbe)
        w.req.quality = QualityInputs{.dataProbeURL = "http://10.64.0.1/probe", .host = kA1, .protocol = "amneziawg"};
      w.stopAt = wake + 70s;
      bool slept = false;
      w.onTick = [&](Duration el) {
        if (el != sleepAt || slept) return;
        slept = true;
        if (suspend)
          w.h.Suspend(1h);
        else
          w.h.clock.Advance(24s);
      };
      const WatchOutcome out = w.Run();
      EXPECT_EQ(w.LoggedAt("компьютер проснулся — решения сторожа через 10 с"), std::vector<Duration>{wake});
      switch (v) {
        case StaleHandshake:  // stale since the wake-up, decided once the hold is over
          EXPECT_TRUE(Is(out.err, ErrHandshakeStale));
          EXPECT_EQ(w.Elapsed(), wake + 10s);
          break;
        case SilenceProbe:  // the silence clock started again at the wake-up
          EXPECT_EQ(probes, std::vector<Duration>{wake + 60s});
          EXPECT_EQ(out.kind, WatchKind::Ended);
          break;
        case DataProbe:  // so did the quality rule: 30 s of session before a probe
          EXPECT_EQ(dataProbes, (std::vector<Duration>{30s, wake + 30s}));
          EXPECT_EQ(out.kind, WatchKind::Ended);
          break;
      }
    }
  }
}

TEST(SessionWatch, NetworkChangeAndVlessReturn) {
  {
    SCOPED_TRACE("network change");
    WatchRun w;
    Engine& e = w.Start();
    w.req.fingerprint = e.PhysicalFingerprint();
    ASSERT_EQ(w.req.fingerprint, "eth0=192.168.1.5/24");
    w.onTick = [&](Duration el) {
      if (el != 5s) return;
      std::lock_guard lk(w.h.netMu);
      w.h.lan[0].Addrs = {*ParsePrefix("10.1.2.3/16")};
    };
    const WatchOutcome out = w.Run();
    EXPECT_EQ(out.kind, WatchKind::Rebuild);
    EXPECT_TRUE(out.reset);
    EXPECT_TRUE(Is(out.err, ErrNetworkChanged));
    EXPECT_EQ(w.Elapsed(), 6s);
  }
  {
    SCOPED_TRACE("return to VLESS due");
    WatchRun w;
    w.Start();
    w.req.vlessReturnDue = [&](Time t) { return t - w.t0 >= 42s; };
    EXPECT_EQ(w.Run().kind, WatchKind::ReturnToVless);
    EXPECT_EQ(w.Elapsed(), 42s);
  }
}

TEST(SessionWatch, StatisticsArePublishedOrSkipped) {
  WatchRun w;
  w.Start();
  w.session = std::make_shared<LiveSession>(w.h.clock, Rate(w.t0, 10, 20, w.t0 - 1h));
  std::vector<tunnel::Stats> seen;
  w.req.onStats = [&](const tunnel::Stats& st) { seen.push_back(st); };
  w.stopAt = 5s;
  // An unreadable counter skips every check of the tick (here the stale handshake).
  w.session->failStats = true;
  EXPECT_EQ(w.Run().kind, WatchKind::Ended);
  EXPECT_TRUE(seen.empty());

  auto w2 = std::make_unique<WatchRun>();
  w2->Start();
  w2->session = std::make_shared<LiveSession>(w2->h.clock, Rate(w2->t0, 10, 20));
  w2->req.onStats = [&](const tunnel::Stats& st) { seen.push_back(st); };
  w2->stopAt = 4s;
  w2->Run();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].BytesUp, 30);
  EXPECT_EQ(seen[2].BytesDown, 60);
}

TEST(SessionWatch, RouteExpiry) {
  enum Answer { Same, Later, Fails };
  struct Case {
    std::string name;
    Duration ttl;
    Answer answer;
    bool byHost;
    bool statsFail;
    WatchKind want;
    Duration at;
    bool withEnv;
    std::vector<Duration> requests;
  };
  for (const Case& c : std::vector<Case>{
           {"renewal returns the same lease: wait, then refresh 30 s before expiry", 8min, Same, false, false,
            WatchKind::RefreshRoute, 451s, false, {1s}},
           {"renewal returns a later lease", 8min, Later, false, false, WatchKind::RefreshRoute, 2s, true, {1s}},
           {"renewal fails: again after 60 s", 8min, Fails, false, false, WatchKind::RefreshRoute, 451s, false,
            {1s, 62s, 123s, 184s, 245s, 306s, 367s, 428s}},
           {"the privileged host renews", 60s, Same, true, false, WatchKind::Ended, 600s, false, {}},
           {"unreadable counters do not stop the expiry check", 20s, Same, false, true, WatchKind::RefreshRoute, 1s,
            false, {}},
       }) {
    SCOPED_TRACE(c.name);
    WatchRun w;
    std::vector<Duration> requests;
    w.h.route->onRequest = [&](const Context&, int) { requests.push_back(w.Elapsed()); };
    Engine& e = w.Start();
    e.SetManifestExpiryByHost(c.byHost);
    w.req.env = MakeEnv({AwgEp("A", kA1)}, w.t0, c.ttl);
    auto later = MakeEnv({AwgEp("A", kA1)}, w.t0, 1h, "asg-2");
    if (c.answer == Same) w.h.route->Push({w.req.env});
    if (c.answer == Later) w.h.route->Push({later});
    if (c.answer == Fails) w.h.route->Push({nullptr, APIErr(503, "NODE_UNAVAILABLE")});
    w.session->failStats = c.statsFail;
    w.stopAt = 600s;
    const WatchOutcome out = w.Run();
    EXPECT_EQ(out.kind, c.want);
    EXPECT_EQ(w.Elapsed(), c.at);
    EXPECT_EQ(out.env != nullptr, c.withEnv);
    if (c.withEnv) {
      EXPECT_EQ(out.env, later);
    }
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(w.h.Logged("раннее обновление вернуло ту же аренду — ждём срока").size(),
              c.answer == Same && !c.requests.empty() ? 1u : 0u);
    EXPECT_EQ(w.h.Logged("раннее обновление маршрута не вышло — туннель работает, повтор позже").size(),
              c.answer == Fails ? c.requests.size() : 0u);
  }
}

TEST(SessionWatch, QualityVerdicts) {
  struct Case {
    std::string name;
    std::int64_t up;  // bytes per second sent by the user
    Duration took;    // how long the probe takes
    std::optional<Error> err;
    int targets;
    WatchKind want;
    Duration at;
    std::vector<Duration> probes;
    std::string text;  // of the slow lines
  };
  const Error cut = WrapMsg(Join({ErrNoProbe, ErrProbeCut}), "на узле нет пробы данных: проба данных: тело оборвано");
  for (const Case& c : std::vector<Case>{
           {"fast: nothing changes", 100, 1s, std::nullopt, 2, WatchKind::Ended, 300s, {30s, 90s, 150s, 210s, 270s}, ""},
           {"two slow in a row switch", 100, 3500ms, std::nullopt, 2, WatchKind::MethodSlow, 94s, {30s, 90500ms},
            "3.5s"},
           {"a cut body is slow", 100, 0s, cut, 2, WatchKind::MethodSlow, 90s, {30s, 90s}, "срок 5s вышел"},
           {"silence is slow", 100, 5s, Wrapf(ErrProbeSilent, "{}: timeout", ErrProbeSilent), 2,
            WatchKind::MethodSlow, 95s, {30s, 90s}, "срок 5s вышел"},
           {"no probe on the node: no verdict", 100, 0s, ErrNoProbe, 2, WatchKind::Ended, 300s,
            {30s, 90s, 150s, 210s, 270s}, ""},
           {"slow with nowhere to go", 100, 4s, std::nullopt, 0, WatchKind::Ended, 300s, {30s, 90s, 150s, 210s, 270s},
            "4s"},
           {"the user sends nothing: no probe", 0, 4s, std::nullopt, 2, WatchKind::Ended, 300s, {}, ""},
       }) {
    SCOPED_TRACE(c.name);
    WatchRun w;
    std::vector<Duration> probes;
    w.h.ports.DataProbe = [&](const Context&, const std::string& url) -> Status {
      EXPECT_EQ(url, "http://10.64.0.1/probe");
      probes.push_back(w.Elapsed());
      w.h.clock.Advance(c.took);
      if (c.err) return ruvo::Fail(*c.err);
      return Ok();
    };
    w.Start();
    w.session = std::make_shared<LiveSession>(w.h.clock, Rate(w.t0, c.up, 5000));
    w.req.quality = QualityInputs{.dataProbeURL = "http://10.64.0.1/probe",
                                  .slowTargets = c.targets,
                                  .host = kA1,
                                  .protocol = "amneziawg",
                                  .hasSlowTarget = [&] { return c.targets > 0; }};
    const WatchOutcome out = w.Run();
    EXPECT_EQ(out.kind, c.want);
    EXPECT_EQ(w.Elapsed(), c.at);
    EXPECT_EQ(probes, c.probes);
    const auto& rule = static_cast<CycleWatcher&>(*w.cw).rule();
    if (c.text.empty()) {
      EXPECT_TRUE(rule.tried.empty());
      continue;
    }
    const std::string line = "способ медленный: 16 КБ — " + c.text;
    const auto first = w.h.Logged(line);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(Attr(first[0], "подряд"), "1");
    EXPECT_EQ(Attr(first[0], "из"), "2");
    ASSERT_EQ(rule.tried.size(), 1u);
    EXPECT_EQ(rule.tried[0], (RouteTried{kA1, "amneziawg", "slow", c.err ? 5000 : c.took / 1ms}));
    if (c.want == WatchKind::MethodSlow) {
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err->Message(), "медленно: 16 КБ — " + c.text);
      const auto sw = w.h.Logged(line + " — другой способ");
      ASSERT_EQ(sw.size(), 1u);
      EXPECT_EQ(sw[0].level, Level::Warn);
      EXPECT_EQ(rule.slowSwitches, 1);
    } else {
      EXPECT_EQ(w.h.Logged(line + "; переходить некуда (один способ или все медленные)").size(), 2u);
      EXPECT_EQ(rule.slowSwitches, 0);
    }
  }
}

// Each pair of slow verdicts moves to another method until every method was tried once
// more than there are targets; then a fresh route is asked for, at most once per 10 min.
TEST(SessionWatch, SlowMethodsSwitchThenAskForAFreshRoute) {
  Harness h;
  h.stages.Watch = nullptr;
  const Time t0 = h.clock.Now();
  h.route->Push({MakeEnv({AwgEp("A", kA1), AwgEp("B", kB1, 66), AwgEp("C", kC1, 67)}, t0, 3h)});
  h.route->Push({nullptr, APIErr(503, "NODE_UNAVAILABLE")});
  h.route->Push({MakeEnv({AwgEp("D", kD1, 68)}, t0, 3h, "asg-2")});
  std::vector<Time> freshAt;
  h.route->onRequest = [&](const Context&, int n) {
    if (n > 1) freshAt.push_back(h.clock.Now());
  };
  h.dialer->makeSession = [&](const std::string&) {
    return std::make_shared<LiveSession>(h.clock, Rate(h.clock.Now(), 100, 5000));
  };
  h.ports.DataProbe = [&](const Context&, const std::string&) -> Status {
    h.clock.Advance(4s);
    return Ok();
  };
  h.onSleep = [&](Duration) {
    if (h.dialer->Dials().size() >= 5) h.eng->RequestStop();
  };
  Engine& e = h.Start();
  e.Connect(std::nullopt);
  ASSERT_TRUE(h.WaitLoop());

  EXPECT_EQ(h.dialer->Dials(), (std::vector<std::string>{kA1, kB1, kC1, kA1, kD1}));
  EXPECT_EQ(h.Count("failover", "медленно — другой способ"), 3);
  EXPECT_EQ(h.Logged("способ медленный: другой способ").size(), 3u);
  const auto prefs = h.route->Prefs();
  ASSERT_EQ(prefs.size(), 3u);
  EXPECT_EQ(prefs[1].Retry, 100);
  EXPECT_EQ(prefs[1].Mode, "auto");
  std::vector<std::string> hosts;
  for (const auto& t : prefs[1].Tried) hosts.push_back(t.Host);
  EXPECT_EQ(hosts, (std::vector<std::string>{kB1, kC1, kA1}));
  // The slow verdicts after the failed request were kept for the next one.
  ASSERT_FALSE(prefs[2].Tried.empty());
  EXPECT_EQ(prefs[2].Tried.back().Host, kA1);
  ASSERT_EQ(freshAt.size(), 2u);
  EXPECT_GE(freshAt[1] - freshAt[0], 600s);
  EXPECT_EQ(h.Logged("новый маршрут по медленности не вышел — остаёмся на текущем").size(), 1u);
  EXPECT_GE(h.Logged("способ медленный: 16 КБ — 4s; переходить некуда (один способ или все медленные)").size(), 1u);
  EXPECT_EQ(h.Logged("все способы медленные — новый маршрут").size(), 1u);
  EXPECT_EQ(e.Snapshot().Reconnects, 3);
}

// With the engine's own watch the traffic counters reach the snapshot every second.
TEST(SessionWatch, CountersReachTheSnapshot) {
  Harness h;
  h.stages.Watch = nullptr;
  h.route->Push({MakeEnv({AwgEp("A", kA1)}, h.clock.Now())});
  h.dialer->makeSession = [&](const std::string&) {
    return std::make_shared<LiveSession>(h.clock, Rate(h.clock.Now(), 100, 5000));
  };
  std::atomic<bool> stopped{false};
  h.onSleep = [&](Duration) {
    const Snapshot s = h.eng->Snapshot();
    if (s.BytesDown >= 50000 && !stopped.exchange(true)) {
      EXPECT_EQ(s.BytesUp * 50, s.BytesDown);
      h.eng->RequestStop();
    }
  };
  Engine& e = h.Start();
  e.Connect(std::nullopt);
  ASSERT_TRUE(h.WaitLoop());
  EXPECT_TRUE(stopped.load());
}

}  // namespace
}  // namespace ruvo::engine
