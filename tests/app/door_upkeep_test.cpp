#include "app/door_upkeep.h"

#include <condition_variable>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"
#include "manifest/fixtures.h"
#include "support/tempdir.h"

namespace ruvo::app {
namespace {

using ruvo::testing::At;
using ruvo::testing::ReadFixture;
using Strings = std::vector<std::string>;

const Time kNow = At("2026-06-01T12:00:00Z");

// Test fixtures for the door state: no name resolves and no door answers a probe, so
// nothing here leaves the machine.
class NoResolver : public doors::Resolver {
 public:
  Result<Strings> LookupIPv4(const Context&, std::string_view) override { return Fail(doors::ErrNameNotFound); }
};
class NoProber : public doors::Prober {
 public:
  Result<int> ProbeHTTP(const Context&, std::string_view) override { return Fail(ErrDeadlineExceeded); }
};

doors::DoorConfig doorConfig() {
  doors::DoorConfig c;
  c.apiBase = "https://api.ruvo.test";
  c.productDomain = "ruvo.test";
  c.alternates = {"alt1.example.net"};
  c.ipDoors = {"198.51.100.1", "198.51.100.2"};
  c.tunnelDoor = "192.0.2.9";
  return c;
}

struct Upkeep : ::testing::Test {
  ruvo::testing::TempDir dir;
  ManualClock clock{kNow};
  config::Settings settings = config::Load(dir.path());
  std::shared_ptr<doors::DoorState> doors =
      std::make_shared<doors::DoorState>(doorConfig(), clock, std::make_shared<NoResolver>(), std::make_shared<NoProber>());
  doorlists::Lists lists{doorlists::BuiltinDoorsKeys(), doorlists::BuiltinDomainsKeys(), nullptr, clock};
  oob::Holder oobHolder{oob::Sources{}, nullptr, clock};
  keyset::Holder keysets{keyset::BuiltinRootKeys(), std::nullopt, clock};

  // Scripted API answers (test fixture): the app configuration and the network profile.
  std::mutex mu;
  std::string appConfig = "{}";
  apiclient::NetworkProfile profile;
  int profileCalls = 0;  // guarded by mu
  std::function<void()> duringProfile;
  std::string fingerprint = "eth0";
  std::atomic<int> dnsFetches{0};

  DoorUpkeepDeps deps() {
    DoorUpkeepDeps d;
    d.settings = &settings;
    d.doors = doors;
    d.lists = &lists;
    d.oob = &oobHolder;
    d.keyset = &keysets;
    d.defaultBase = false;
    d.clock = &clock;
    d.random = [] { return 0.0; };
    d.signedIn = [] { return true; };
    d.fetchAppConfig = [this](const Context&) -> Result<std::string> {
      std::lock_guard lk(mu);
      return appConfig;
    };
    d.fetchProfile = [this](const Context&) -> Result<apiclient::NetworkProfile> {
      std::function<void()> hook;
      {
        std::lock_guard lk(mu);
        profileCalls++;
        hook = duringProfile;
      }
      if (hook) hook();
      std::lock_guard lk(mu);
      return profile;
    };
    d.fingerprint = [this] {
      std::lock_guard lk(mu);
      return fingerprint;
    };
    d.fetchDNSBlobs = [this](const Context&) {
      ++dnsFetches;
      return Strings{ReadFixture("doorlists/domains_valid_online.json")};
    };
    return d;
  }
  int calls() {
    std::lock_guard lk(mu);
    return profileCalls;
  }
};

std::string withMember(const char* key, const std::string& raw) { return std::string("{\"") + key + "\":" + raw + "}"; }

TEST_F(Upkeep, KillSwitchValuesOfTheAppConfiguration) {
  DoorUpkeep up(deps());
  struct Case {
    const char* config;
    std::optional<bool> killSwitch;
    int holdCap;
  };
  const Case cases[] = {
      {R"({"killSwitch": true, "killSwitchHoldCapSec": 10})", true, 60},
      {R"({"killSwitch": false, "killSwitchHoldCapSec": 1800})", false, 1800},
      {R"({"killSwitch": "true", "killSwitchHoldCapSec": 1801})", std::nullopt, 60},
      {R"({"killSwitch": null, "killSwitchHoldCapSec": 15})", std::nullopt, 15},
      {R"({"killSwitchHoldCapSec": 30.5})", std::nullopt, 60},
      {R"({})", std::nullopt, 60},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(up.NoteAppConfig(c.config).has_value()) << c.config;  // no "apiDoors": no door verdict
    EXPECT_EQ(settings.SavedKillSwitchServer(), c.killSwitch) << c.config;
    EXPECT_EQ(up.HoldCapSec(), c.holdCap) << c.config;
  }
  EXPECT_FALSE(up.NoteAppConfig("not json").has_value());
}

TEST_F(Upkeep, SignedDoorListsAcceptedSavedAndDropped) {
  RUVO_REQUIRE_DEVELOPMENT();
  DoorUpkeep up(deps());
  const std::string valid = ReadFixture("doorlists/doors_valid.json");
  ASSERT_EQ(up.NoteAppConfig(withMember("apiDoors", valid)), "accept");
  EXPECT_EQ(doors->Doors(), (Strings{"203.0.113.10", "203.0.113.11", "198.51.100.12"}));
  EXPECT_EQ(doors->TunnelDoors(), Strings{"192.0.2.7"});
  EXPECT_EQ(settings.SavedAPIDoorsSigned(), valid);
  EXPECT_EQ(up.NoteAppConfig(withMember("apiDoors", valid)), "reject_unchanged");

  // A list whose doors the door state takes none of counts as empty: the saved list goes
  // and the deployment's doors come back.
  EXPECT_EQ(up.NoteAppConfig(withMember("apiDoors", ReadFixture("doorlists/doors_private_only.json"))),
            std::string(kRejectEmpty));
  EXPECT_EQ(settings.SavedAPIDoorsSigned(), "");
  EXPECT_FALSE(up.SignedDoors());
  EXPECT_EQ(doors->Doors(), (Strings{"198.51.100.1", "198.51.100.2"}));
  EXPECT_TRUE(doors->TunnelDoors() == Strings{"192.0.2.9"});

  // Accepted again, then its key is revoked: dropped, saved copy cleared, doors reset.
  ASSERT_EQ(up.NoteAppConfig(withMember("apiDoors", valid)), "accept");
  EXPECT_FALSE(up.NoteAppConfig(withMember("apiDoorsRevoke", ReadFixture("doorlists/revoke_valid.json"))));
  EXPECT_FALSE(up.SignedDoors());
  EXPECT_EQ(settings.SavedAPIDoorsSigned(), "");
  EXPECT_EQ(settings.SavedAPIDoorsRevoked(), std::make_pair(Strings{"doors-dev-1"}, std::int64_t{3}));
  EXPECT_EQ(doors->Doors(), (Strings{"198.51.100.1", "198.51.100.2"}));
  EXPECT_EQ(up.NoteAppConfig(withMember("apiDoors", valid)), "reject_revoked");
}

TEST_F(Upkeep, ListsComeBackAfterARestartAndExpire) {
  RUVO_REQUIRE_DEVELOPMENT();
  {
    DoorUpkeep up(deps());
    ASSERT_EQ(up.NoteAppConfig(R"({"apiDomains":)" + ReadFixture("doorlists/domains_offline_20_days.json") +
                               R"(,"apiDoors":)" + ReadFixture("doorlists/doors_valid.json") + "}"),
              "accept");
    ASSERT_EQ(up.DomainLists().size(), 1u);
  }
  auto saved = ParseJson(settings.SavedAPIDomainsSigned());
  ASSERT_TRUE(saved && saved->contains("domains-dev-1"));

  // A new process: same doors, same domains.
  auto doors2 = std::make_shared<doors::DoorState>(doorConfig(), clock, std::make_shared<NoResolver>(),
                                                   std::make_shared<NoProber>());
  doors = doors2;
  DoorUpkeep up(deps());
  up.Restore();
  EXPECT_EQ(doors2->Doors(), (Strings{"203.0.113.10", "203.0.113.11", "198.51.100.12"}));
  EXPECT_EQ(doors2->Domains(), (Strings{"api-a.example.net", "api-b.example.org", "alt1.example.net"}));

  // The door list expires after 7 days: the deployment's doors return.
  EXPECT_FALSE(up.ExpireSignedDoors(kNow + std::chrono::hours(24 * 6)));
  EXPECT_TRUE(up.ExpireSignedDoors(kNow + std::chrono::hours(24 * 8)));
  EXPECT_EQ(doors2->Doors(), (Strings{"198.51.100.1", "198.51.100.2"}));
  EXPECT_EQ(settings.SavedAPIDoorsSigned(), "");
}

TEST_F(Upkeep, RefreshesAreSingleFlightWithOneFollowUp) {
  // Two requests 30 s apart while idle start one refresh.
  {
    DoorUpkeep up(deps());
    up.RefreshSoon();
    up.WaitIdle();
    clock.Advance(std::chrono::seconds(30));
    up.RefreshSoon();
    up.WaitIdle();
    EXPECT_EQ(calls(), 1);
    clock.Advance(std::chrono::seconds(31));
    up.RefreshSoon();
    up.WaitIdle();
    EXPECT_EQ(calls(), 2);
  }
  // Requests during a refresh cause exactly one follow-up run.
  std::mutex gate;
  std::condition_variable cv;
  bool inside = false, release = false;
  {
    std::lock_guard lk(mu);
    profileCalls = 0;
    duringProfile = [&] {
      std::unique_lock g(gate);
      inside = true;
      cv.notify_all();
      cv.wait(g, [&] { return release; });
    };
  }
  clock.Advance(std::chrono::minutes(5));
  DoorUpkeep up(deps());
  up.RefreshSoon();
  {
    std::unique_lock g(gate);
    cv.wait(g, [&] { return inside; });
  }
  up.RefreshSoon();
  auto [ctx, cancel] = WithCancel(Background());
  up.RefreshAPIDoors(ctx);  // returns at once: a refresh runs
  cancel();
  {
    std::lock_guard g(gate);
    release = true;
    cv.notify_all();
  }
  up.Shutdown();
  EXPECT_EQ(calls(), 2);
}

TEST_F(Upkeep, TimerRefreshesAfterTwelveMinutesAndNoticesANetworkChange) {
  DoorUpkeep up(deps());
  up.StartTimer([] { return true; });
  // One 10-second step: wait for the loop to sleep again, then let the clock move.
  auto step = [&] {
    for (int i = 0; i < 2000 && clock.PendingTimers() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(clock.PendingTimers(), 1u);
    clock.Advance(kUpkeepStep);
  };
  for (int i = 0; i < 71; i++) step();
  for (int i = 0; i < 2000 && clock.PendingTimers() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(calls(), 0) << "no refresh before 12 minutes";
  (void)doors->NoteBreak("198.51.100.1");
  ASSERT_TRUE(doors->InQuarantine("198.51.100.1"));
  {
    std::lock_guard lk(mu);
    fingerprint = "wlan0";
  }
  step();  // 720 s: the refresh is due, and the network changed
  for (int i = 0; i < 2000 && clock.PendingTimers() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  up.Shutdown();
  EXPECT_EQ(calls(), 1);
  EXPECT_FALSE(doors->InQuarantine("198.51.100.1"));
}

TEST_F(Upkeep, OutOfBandFetchesAreSpacedTwoMinutesApart) {
  RUVO_REQUIRE_DEVELOPMENT();
  DoorUpkeep up(deps());
  EXPECT_EQ(up.FetchOOBDomains(), "accept");
  EXPECT_EQ(up.DomainLists().size(), 1u);
  EXPECT_FALSE(up.FetchOOBDomains().has_value());
  clock.Advance(std::chrono::seconds(119));
  EXPECT_FALSE(up.FetchOOBDomains().has_value());
  EXPECT_EQ(dnsFetches.load(), 1);
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(up.FetchOOBDomains(), "reject_unchanged");
  EXPECT_EQ(dnsFetches.load(), 2);
}

}  // namespace
}  // namespace ruvo::app
