// The self-test and endurance runs against a scripted service and host on a manual
// clock: what they print, what they return, what they leave behind, and the pauses they
// keep.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/timefmt.h"
#include "shell/selftest.h"

namespace ruvo::shell {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDirect = "198.51.100.1";

// Test fixture: a service whose connection comes up `delay` after Connect (or after
// ReapplyRoute), in the state scripted for the preferred country.
struct FakeService : TestTarget {
  explicit FakeService(ManualClock& c) : clock(c) {}
  ManualClock& clock;
  bool loggedIn = true;
  std::string preferred = "LV";
  Duration delay = 2s;
  std::map<std::string, engine::State> outcome;  // by country; default "connected"
  std::optional<Time> upAt;
  std::vector<std::string> calls;

  Result<std::string> selection = std::string(R"({"removedRecommended":["old"],"added":[{"domain":"a.example"}]})");
  Result<std::string> catalog = std::string(
      R"({"services":[{"key":"tv","recommended":false,"domains":["tv.example"]},)"
      R"({"key":"old","recommended":true,"domains":["old.example"]},)"
      R"({"key":"bank","recommended":true,"domains":["*.nohost.example","*.bank.example"]}]})");
  std::vector<std::optional<Error>> saveErrors;  // per save call, in order; missing: success
  struct Save {
    Time at;
    std::vector<std::string> removed;
    std::vector<Json> added;
  };
  std::vector<Save> saves;

  bool LoggedIn() override { return loggedIn; }
  std::string PreferredCountry() override { return preferred; }
  ruvo::Status SetPreferredCountry(const std::string& code) override {
    preferred = code;
    calls.push_back("country:" + code);
    return Ok();
  }
  void Connect() override {
    upAt = clock.Now() + delay;
    calls.push_back("connect");
  }
  void Disconnect() override {
    upAt.reset();
    calls.push_back("disconnect");
  }
  void ReapplyRoute() override {
    upAt = clock.Now() + delay;
    calls.push_back("reapply");
  }
  bool Up() { return upAt && clock.Now() >= *upAt; }
  engine::Snapshot Status() override {
    engine::Snapshot s;
    if (!upAt) return s;
    if (!Up()) {
      s.State = engine::StateConnecting;
      return s;
    }
    auto it = outcome.find(preferred);
    s.State = it == outcome.end() ? engine::StateConnected : it->second;
    if (s.State != engine::StateConnected) {
      s.Message = "узел не ответил";
      return s;
    }
    s.ConnectedAt = *upAt;
    s.Country = preferred;
    s.InterfaceName = "ruvo0";
    s.BytesUp = 100;
    s.BytesDown = 2000;
    return s;
  }
  Result<std::string> SplitTunnelSelection(const Context& ctx) override {
    EXPECT_TRUE(ctx.Deadline().has_value());
    return selection;
  }
  Result<std::string> SplitTunnelCatalog(const Context&) override { return catalog; }
  Result<std::string> SaveSplitTunnel(const Context& ctx, const std::vector<std::string>& removed,
                                      const std::vector<Json>& added) override {
    EXPECT_TRUE(ctx.Deadline().has_value());
    saves.push_back({clock.Now(), removed, added});
    const size_t i = saves.size() - 1;
    if (i < saveErrors.size() && saveErrors[i]) return Fail(*saveErrors[i]);
    return std::string("{}");
  }
};

// Test fixture: the public address is the direct one without a tunnel and the country's
// exit with one; the probe's route goes through the tunnel while its service is removed
// from the bypass list by the last save.
struct FakeHost : TestHost {
  FakeHost(ManualClock& c, FakeService& s) : clk(c), svc(s) {}
  ManualClock& clk;
  FakeService& svc;
  std::map<std::string, std::string> exitByCountry;  // default "203.0.113.<n>"
  int addressFailures = 0;                           // the next fetches that fail
  std::vector<Time> fetches;
  bool toolsMissing = false;

  Result<std::string> PublicAddress(const Context&) override {
    fetches.push_back(clk.Now());
    if (addressFailures > 0) {
      --addressFailures;
      return Fail(Error::New("echo: тайм-аут"));
    }
    if (!svc.Up()) return std::string(kDirect);
    auto it = exitByCountry.find(svc.preferred);
    return it == exitByCountry.end() ? std::string("203.0.113.9") : it->second;
  }
  std::string Metrics() override { return MetricsText(shell::Metrics{}, "ruvo"); }
  std::string RouteInterface(const std::string& addr) override {
    EXPECT_EQ(addr, "192.0.2.44");
    if (toolsMissing) return "?";
    const bool removed = !svc.saves.empty() && std::count(svc.saves.back().removed.begin(),
                                                          svc.saves.back().removed.end(), "bank") > 0;
    return removed && svc.Up() ? "ruvo0" : "eth0";
  }
  bool IsTunnelInterface(std::string_view name) override { return name.starts_with("ruvo"); }
  Result<std::vector<std::string>> Resolve(const Context&, const std::string& name) override {
    if (name == "bank.example") return std::vector<std::string>{"2001:db8::1", "::ffff:192.0.2.44"};
    if (name == "old.example") return std::vector<std::string>{"192.0.2.7"};
    return Fail(Error::New("нет такого имени"));
  }
  Clock& clock() override { return clk; }
};

struct Bench {
  ManualClock clock;
  FakeService svc{clock};
  FakeHost host{clock, svc};
  std::ostringstream out, err;
  Bench() { clock.SetAutoAdvance(true); }
};

TEST(Selftest, Countries) {
  struct Case {
    const char* name;
    std::string list;
    std::map<std::string, std::string> exits;
    std::map<std::string, engine::State> outcome;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {"empty list after trimming passes at once", " , ,", {}, {}, 0,
       "selftest: выход без нашего туннеля 198.51.100.1\n"
       "selftest: все страны поднялись и трафик идёт через узел\n"},
      {"same exit as without VPN fails; codes trimmed and upper-cased", " gb,at ", {{"AT", kDirect}}, {}, 1,
       "selftest: выход без нашего туннеля 198.51.100.1\n"
       "selftest GB: счётчики up=100 down=2000\n"
       "selftest GB OK state=connected country=GB city= t=2s выход=203.0.113.9 (без VPN 198.51.100.1) msg=\n"
       "selftest AT: счётчики up=100 down=2000\n"
       "selftest AT FAIL state=connected country=AT city= t=2s выход=198.51.100.1 (без VPN 198.51.100.1) msg=\n"
       "selftest: не прошли 1 из 2\n"},
      {"a blocked country fails without an address check", "DE", {}, {{"DE", engine::StateBlocked}}, 1,
       "selftest: выход без нашего туннеля 198.51.100.1\n"
       "selftest DE FAIL state=blocked country= city= t=2s выход= (без VPN 198.51.100.1) msg=узел не ответил\n"
       "selftest: не прошли 1 из 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench r;
    r.host.exitByCountry = c.exits;
    r.svc.outcome = c.outcome;
    EXPECT_EQ(RunSelftest(r.svc, r.host, c.list, 0s, r.out, r.err), c.code);
    EXPECT_EQ(r.out.str(), c.out);
    EXPECT_EQ(r.err.str(), "");
    // The saved country is restored and the tunnel left down.
    EXPECT_EQ(r.svc.preferred, "LV");
    EXPECT_EQ(r.svc.calls.back(), "disconnect");
    EXPECT_FALSE(r.svc.upAt.has_value());
  }
}

TEST(Selftest, HoldSessionAndAddressRetries) {
  Bench r;
  r.svc.delay = 1234ms;
  r.host.addressFailures = 3;  // the address without VPN is never learnt
  EXPECT_EQ(RunSelftest(r.svc, r.host, "NL", 30s, r.out, r.err), 0);
  EXPECT_EQ(r.err.str(), "selftest: внешний адрес не получен: echo: тайм-аут\n");
  ASSERT_GE(r.host.fetches.size(), 3u);
  EXPECT_EQ(r.host.fetches[1] - r.host.fetches[0], 1s);
  EXPECT_EQ(r.host.fetches[2] - r.host.fetches[1], 1s);
  EXPECT_EQ(r.out.str(),
            "selftest: выход без нашего туннеля \n"
            "selftest NL: держим соединение 30s, iface=ruvo0\n"
            "selftest NL: счётчики up=100 down=2000\n"
            "selftest NL OK state=connected country=NL city= t=1.28s выход=203.0.113.9 (без VPN ) msg=\n"
            "selftest: все страны поднялись и трафик идёт через узел\n");

  Bench none;
  none.svc.loggedIn = false;
  EXPECT_EQ(RunSelftest(none.svc, none.host, "NL", 0s, none.out, none.err), 1);
  EXPECT_EQ(none.err.str(), "selftest: нет сессии\n");
  EXPECT_TRUE(none.svc.calls.empty());
}

TEST(Endurance, RefusalsBeforeTheRun) {
  struct Case {
    const char* name;
    bool loggedIn;
    std::string mode;
    std::optional<Error> selectionErr;
    std::string catalog;  // empty: the fixture's
    int code;
    std::string err;
    size_t restores;  // saves made: the initial selection put back
  };
  const Case cases[] = {
      {"no session", false, "bogus", std::nullopt, "", 1, "endurance: нет сессии\n", 0},
      {"unknown mode", true, "bogus", std::nullopt, "", 2, "endurance: режим list или reconnect\n", 0},
      {"selection unreadable", true, "list", Error::New("503"), "", 1, "endurance: выбор не прочитан: 503\n", 0},
      {"no recommended service with an address", true, "list", std::nullopt,
       R"({"services":[{"key":"old","recommended":true,"domains":["old.example"]},{"key":"x","recommended":true,"domains":null}]})",
       1, "endurance: нет рекомендованного сервиса с адресом для проверки\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench r;
    r.svc.loggedIn = c.loggedIn;
    if (c.selectionErr) r.svc.selection = Fail(*c.selectionErr);
    if (!c.catalog.empty()) r.svc.catalog = c.catalog;
    EXPECT_EQ(RunEndurance(r.svc, r.host, c.mode, 4, r.out, r.err), c.code);
    EXPECT_EQ(r.err.str(), c.err);
    ASSERT_EQ(r.svc.saves.size(), c.restores);
    if (c.restores) {
      EXPECT_EQ(r.svc.saves[0].removed, std::vector<std::string>{"old"});
      EXPECT_EQ(r.out.str(), "[ENDURANCE] исходный выбор возвращён\n");
    }
  }
}

TEST(Endurance, ReconnectRun) {
  Bench r;
  EXPECT_EQ(RunEndurance(r.svc, r.host, "reconnect", 10, r.out, r.err), 0);
  const std::string zeros = "app rss=0KB fd=0 thr=0 | ext pid=0 rss=0KB | ruvo=0 routes=0";
  std::string want = "[ENDURANCE] старт reconnect×10, выход без туннеля 198.51.100.1 | " + zeros + "\n";
  // Disconnect, 600 ms, connect, up 2 s later, seen on the next 100 ms poll.
  for (int j = 1; j <= 10; ++j) want += fmt::format("[ENDURANCE] reconnect {}/10 ok 2600мс\n", j);
  want += "[ENDURANCE] замер 10: " + zeros + "\n";
  want += "[ENDURANCE] конец reconnect: ok 10/10, среднее 2600мс, выход 203.0.113.9 (без туннеля 198.51.100.1) | " +
          zeros + "\n";
  want += "[ENDURANCE] исходный выбор возвращён\n";
  EXPECT_EQ(r.out.str(), want);
  EXPECT_EQ(r.err.str(), "");
}

TEST(Endurance, ListRunWithAFailedSaveAndRouteChecks) {
  Bench r;
  r.svc.saveErrors = {std::nullopt, Error::New("сервер занят")};  // step 2's save fails
  EXPECT_EQ(RunEndurance(r.svc, r.host, "list", 3, r.out, r.err), 1);
  EXPECT_EQ(r.out.str(),
            "[ENDURANCE] переключаем \"bank\", проверочный адрес 192.0.2.44\n"
            "[ENDURANCE] старт list×3, выход без туннеля 198.51.100.1 | app rss=0KB fd=0 thr=0 | ext pid=0 rss=0KB | ruvo=0 routes=0\n"
            "[ENDURANCE] list 1/3 ok 2000мс маршрут ruvo0\n"
            "[ENDURANCE] list 2/3 FAIL сохранение: сервер занят\n"
            "[ENDURANCE] list 3/3 ok 2000мс маршрут ruvo0\n"
            "[ENDURANCE] конец list: ok 2/3, среднее 2000мс, выход 203.0.113.9 (без туннеля 198.51.100.1) | app rss=0KB fd=0 thr=0 | ext pid=0 rss=0KB | ruvo=0 routes=0\n"
            "[ENDURANCE] исходный выбор возвращён\n");
  ASSERT_EQ(r.svc.saves.size(), 4u);
  // Odd steps remove the probe's service from the bypass list; the failed save is
  // followed by the 36 s pause and the next step; the end restores the initial selection
  // with its entries as they came.
  EXPECT_EQ(r.svc.saves[0].removed, (std::vector<std::string>{"old", "bank"}));
  EXPECT_EQ(r.svc.saves[1].removed, (std::vector<std::string>{"old"}));
  EXPECT_EQ(r.svc.saves[2].at - r.svc.saves[1].at, 36s);
  EXPECT_EQ(r.svc.saves[2].removed, (std::vector<std::string>{"old", "bank"}));
  EXPECT_EQ(r.svc.saves[3].removed, (std::vector<std::string>{"old"}));
  EXPECT_EQ(DumpJson(Json(r.svc.saves[3].added)), R"([{"domain":"a.example"}])");

  // Without the system's tools the route is unknown: a mismatch on a tunnel step.
  Bench blind;
  blind.host.toolsMissing = true;
  EXPECT_EQ(RunEndurance(blind.svc, blind.host, "list", 2, blind.out, blind.err), 1);
  const std::string text = blind.out.str();
  EXPECT_NE(text.find("[ENDURANCE] list 1/2 FAIL 2000мс connected  маршрут 192.0.2.44 через ? (ожидали туннель=true)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ENDURANCE] list 2/2 ok 2000мс маршрут ?\n"), std::string::npos) << text;
  EXPECT_NE(text.find("исходный выбор возвращён"), std::string::npos);
}

TEST(Endurance, PauseBetweenStepsAsGiven) {
  // A benchmark shortens the pause; the failed save of step 2 is followed by it too.
  Bench r;
  r.svc.saveErrors = {std::nullopt, Error::New("сервер занят")};
  EXPECT_EQ(RunEndurance(r.svc, r.host, "list", 3, r.out, r.err, 5s), 1);
  ASSERT_EQ(r.svc.saves.size(), 4u);
  EXPECT_EQ(r.svc.saves[1].at - r.svc.saves[0].at, 2s + 5s);  // up after 2 s, then the pause
  EXPECT_EQ(r.svc.saves[2].at - r.svc.saves[1].at, 5s);
}

}  // namespace
}  // namespace ruvo::shell
