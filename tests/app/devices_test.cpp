// This computer's device registration with the real sign-in manager and API client
// against the scripted local HTTPS server, over a file-backed secret store and a
// settings file in a temporary directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/test_server.h"
#include "app/devices.h"
#include "app/machine_copy.h"
#include "auth/manager.h"
#include "config/settings.h"
#include "core/build_info.h"
#include "core/timefmt.h"
#include "secure/secure.h"
#include "support/tempdir.h"

namespace ruvo::app {
namespace {

using apiclient::testing::TestServer;

TestServer& S() { return TestServer::Shared(); }

const Time kNow = *ParseRFC3339("2026-12-15T07:00:30Z");

Json body(const Json& logged) {
  auto j = ParseJson(logged["body"].get<std::string>());
  return j ? *j : Json();
}

std::vector<Json> requests(const std::string& method, const std::string& path) {
  std::vector<Json> out;
  for (const Json& r : S().Log())
    if (r["method"] == method && r["path"] == path) out.push_back(r);
  return out;
}

std::string header(const Json& logged, const std::string& name) {
  return logged["headers"].contains(name) ? logged["headers"][name].get<std::string>() : std::string();
}

// A local time zone far from UTC, so that a date written in UTC shows up.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S().Problem(), "");
    auto s = secure::OpenFile(tmp / "store");
    ASSERT_TRUE(s) << s.error().Message();
    store = *s;
    settings = config::Load(tmp.path());
    settings.DeviceName = "workstation";
    clk.SetAutoAdvance(true);
  }
  void TearDown() override { close(); }

  void close() {
    reg.reset();
    api.reset();
    mgr.reset();
  }

  // A manager over the stored session (signed in unless `signedIn` is false, holding
  // `deviceID`), its client and the registry.
  DeviceRegistry& open(const std::string& deviceID, bool signedIn = true, Duration requestLimit = 15s) {
    close();
    auth::SessionState st;
    if (signedIn) {
      st.AccessToken = "a1";  // no expiry known: used as it is
      st.RefreshToken = "r1";
      st.UserID = "u1";
    }
    st.DeviceID = deviceID;
    EXPECT_TRUE(store->Set(auth::kSessionKey, DumpJson(auth::ToJson(st))));
    mgr = std::make_unique<auth::Manager>(store, Logger(logs), clk);
    api = std::make_unique<apiclient::Client>(
        S().Base(), std::vector<apiclient::Option>{
                        apiclient::WithCAFile(S().CAFile()), apiclient::WithTokens(mgr.get()),
                        apiclient::WithRequestTimeouts(35s, requestLimit),
                        apiclient::WithSleep([](const Context&, Duration) { return Ok(); })});
    mgr->Attach(api.get());
    reg = std::make_unique<DeviceRegistry>(DeviceDeps{
        .Auth = mgr.get(),
        .API = api.get(),
        .Settings = &settings,
        .Log = Logger(logs),
        .Clock = &clk,
        .DeleteCachedRoute = [this] { ++cacheDeletes; },
        .NoteFirstRun =
            [this](const std::string& step) {
              std::lock_guard lk(notesMu);
              notes.push_back(step);
            },
        .DisconnectEngine = [this] { ++disconnects; },
        .PlanPriceLabel = "149 ₽",
    });
    return *reg;
  }

  // The key a registration of the current key pair sends without a nonce.
  std::string plainKey(const std::string& publicKey) {
    apiclient::RegisterDeviceInput in;
    in.Account = "u1";
    in.InstallationID = *mgr->InstallationID();
    in.PublicKey = publicKey;
    return apiclient::registerDeviceKey(in);
  }

  std::vector<std::string> Notes() {
    std::lock_guard lk(notesMu);
    return notes;
  }

  ruvo::testing::TempDir tmp;
  std::shared_ptr<secure::Store> store;
  config::Settings settings;
  ManualClock clk{kNow};
  std::shared_ptr<MemoryHandler> logs = std::make_shared<MemoryHandler>();
  std::unique_ptr<auth::Manager> mgr;
  std::unique_ptr<apiclient::Client> api;
  std::unique_ptr<DeviceRegistry> reg;
  std::atomic<int> cacheDeletes{0};
  std::atomic<int> disconnects{0};
  std::mutex notesMu;
  std::vector<std::string> notes;
  const Context bg = Background();
};

constexpr const char* kRegistered =
    R"({"when":{":path":"/v1/devices",":method":"POST"},"times":-1,"status":201,
        "body":{"id":"dev-new","platform":"linux","status":"active"}})";

TEST_F(DevicesTest, ConcurrentReregistrationsAfterRevocationRegisterOnce) {
  DeviceRegistry& r = open("dev-old");
  // Slow enough that the second caller waits for the first one's registration.
  S().Script(R"([{"when":{":path":"/v1/devices",":method":"POST"},"times":-1,"delay":0.3,"status":201,
                  "body":{"id":"dev-new","platform":"linux","status":"active"}}])");

  // Both route requests were answered DEVICE_REVOKED on the same generation.
  const std::uint64_t gen = r.Generation();
  std::vector<Result<std::string>> got(2);
  std::thread a([&] { got[0] = r.ReregisterStale(bg, gen); });
  std::thread b([&] { got[1] = r.ReregisterStale(bg, gen); });
  a.join();
  b.join();

  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(*g, "dev-new");
  }
  auto posts = requests("POST", "/v1/devices");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(r.Generation(), gen + 1);
  EXPECT_EQ(mgr->DeviceID(), "dev-new");
  EXPECT_EQ(cacheDeletes.load(), 1);

  // Registered with a nonce: not the key of the same registration without one.
  const std::string pub = *mgr->DevicePublicKey();
  EXPECT_NE(header(posts[0], "idempotency-key"), plainKey(pub));
  const Json sent = body(posts[0]);
  EXPECT_EQ(sent["platform"], std::string(build::kPlatform));
  EXPECT_EQ(sent["installationId"], *mgr->InstallationID());
  EXPECT_EQ(sent["publicKey"], pub);
  EXPECT_EQ(sent["name"], "workstation");
  EXPECT_EQ(sent["appVersion"], "2.0.11");
  EXPECT_EQ(sent["osVersion"], OSProductVersion());
  EXPECT_EQ(Notes(), std::vector<std::string>{"устройство зарегистрировано"});
  ASSERT_TRUE(logs->Has("устройство зарегистрировано", Level::Info));
}

TEST_F(DevicesTest, RevokedKeyIsRotatedOnceAndRegisteredOnceMore) {
  auto keyRevoked = [](int times) {
    return R"({"when":{":path":"/v1/devices",":method":"POST"},"times":)" + std::to_string(times) +
           R"(,"status":409,"body":{"error":{"code":"CONFLICT","message":"key","details":{"reason":"device_key_revoked"}}}})";
  };
  struct Case {
    const char* name;
    int conflicts;  // 409 answers before the registration is taken
    bool ok;
  } cases[] = {{"the second answer registers", 1, true}, {"a second 409 is the error", 2, false}};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cacheDeletes = 0;
    notes.clear();
    DeviceRegistry& r = open("");
    S().Script("[" + keyRevoked(c.conflicts) + "," + kRegistered + "]");
    const std::string before = *mgr->DevicePublicKey();

    auto id = r.EnsureDevice(bg);

    auto posts = requests("POST", "/v1/devices");
    ASSERT_EQ(posts.size(), 2u);
    const std::string first = body(posts[0])["publicKey"], second = body(posts[1])["publicKey"];
    EXPECT_EQ(first, before);
    EXPECT_NE(second, before);
    EXPECT_EQ(second, *mgr->DevicePublicKey());  // rotated exactly once
    EXPECT_EQ(header(posts[0], "idempotency-key"), plainKey(first));
    EXPECT_NE(header(posts[1], "idempotency-key"), plainKey(second));  // the "rekey_" nonce
    EXPECT_EQ(cacheDeletes.load(), 1);
    if (c.ok) {
      ASSERT_TRUE(id) << id.error().Message();
      EXPECT_EQ(*id, "dev-new");
      EXPECT_EQ(r.Generation(), 1u);
    } else {
      ASSERT_FALSE(id);
      EXPECT_TRUE(apiclient::IsAPICode(id.error(), "CONFLICT"));
      EXPECT_EQ(mgr->DeviceID(), "");
      EXPECT_EQ(r.Generation(), 0u);
      EXPECT_EQ(Notes(), std::vector<std::string>{"регистрация устройства: отказ CONFLICT"});
    }
  }
}

TEST_F(DevicesTest, ReconcileChecksTheSavedDeviceAgainstTheAccount) {
  struct Case {
    const char* name;
    const char* list;  // the GET /v1/devices step
    bool reregisters;
  } cases[] = {
      {"active: kept", R"({"status":200,"body":{"devices":[{"id":"dev-old","status":"active"}]}})", false},
      {"revoked: registered anew",
       R"({"status":200,"body":{"devices":[{"id":"dev-old","status":"revoked"},{"id":"x","status":"active"}]}})",
       true},
      {"not in the account: registered anew", R"({"status":200,"body":{"devices":[{"id":"x","status":"active"}]}})",
       true},
      {"list unavailable: kept", R"({"status":500,"body":{"error":{"code":"INTERNAL_ERROR","message":"x"}}})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRegistry& r = open("dev-old");
    std::string list = c.list;
    list.insert(1, R"("when":{":path":"/v1/devices",":method":"GET"},)");
    S().Script(fmt::format("[{},{}]", list, kRegistered));

    auto id = r.ReconcileDevice(bg);

    ASSERT_TRUE(id) << id.error().Message();
    auto log = S().Log();
    ASSERT_GE(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "GET");
    if (c.reregisters) {
      EXPECT_EQ(*id, "dev-new");
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[1]["method"], "POST");
      EXPECT_NE(header(log[1], "idempotency-key"), plainKey(*mgr->DevicePublicKey()));  // the "rereg_" nonce
      EXPECT_TRUE(logs->Has("сохранённое устройство не из этого аккаунта или отозвано, регистрируем заново"));
    } else {
      EXPECT_EQ(*id, "dev-old");
      EXPECT_EQ(log.size(), 1u);
    }
  }
}

TEST_F(DevicesTest, AfterSignInOnlyAFinalRefusalIsAnError) {
  constexpr const char* kWarning = "регистрация устройства после входа не прошла — повторим при первом запросе";
  struct Case {
    const char* name;
    const char* reply;  // the POST /v1/devices step, "when" added below
    bool ok;
    bool warned;
    const char* note;
    Duration limit = 15s;
  } cases[] = {
      {"registered", R"({"status":201,"body":{"id":"dev-new"}})", true, false, "устройство зарегистрировано"},
      {"needs payment", R"({"status":402,"body":{"error":{"code":"ENTITLEMENT_INACTIVE","message":"x"}}})", true,
       false, "регистрация устройства: отказ ENTITLEMENT_INACTIVE"},
      {"retryable", R"({"status":503,"body":{"error":{"code":"SERVICE_UNAVAILABLE","message":"x"}}})", true, true,
       "регистрация устройства: отказ SERVICE_UNAVAILABLE"},
      {"refused", R"({"status":400,"body":{"error":{"code":"VALIDATION_FAILED","message":"x"}}})", false, false,
       "регистрация устройства: отказ VALIDATION_FAILED"},
      {"connection closed without a reply", R"({"drop":true})", true, true, "регистрация устройства: отказ other"},
      {"foreign reply", R"({"status":502,"body":"<html>Bad Gateway</html>"})", true, true,
       "регистрация устройства: отказ other"},
      {"time-out", R"({"status":201,"delay":3.0,"body":{"id":"late"}})", true, true,
       "регистрация устройства: отказ network", 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notes.clear();
    logs = std::make_shared<MemoryHandler>();
    DeviceRegistry& r = open("", true, c.limit);
    std::string step = c.reply;
    step.insert(1, R"("when":{":path":"/v1/devices",":method":"POST"},)");
    S().Script("[" + step + "]");

    auto st = r.AfterLogin(bg);

    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Message());
    EXPECT_EQ(logs->Has(kWarning, Level::Warn), c.warned);
    EXPECT_EQ(Notes(), std::vector<std::string>{c.note});
    EXPECT_EQ(requests("POST", "/v1/devices").size(), 1u);
  }

  // Signed out: the shared not-signed-in error, and nothing is sent.
  DeviceRegistry& r = open("", false);
  S().Script("[" + std::string(kRegistered) + "]");
  auto st = r.AfterLogin(bg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), apiclient::ErrNoSession));
  EXPECT_TRUE(S().Log().empty());
}

TEST_F(DevicesTest, DeviceListView) {
  LocalZone zone("MSK-3");
  DeviceRegistry& r = open("d1");
  const std::string seen = FormatRFC3339UTC(kNow - 59min);
  S().Script(fmt::format(R"([{{"when":{{":path":"/v1/devices"}},"status":200,"body":{{
      "devices":[
        {{"id":"d1","name":"Ноутбук","platform":"linux","status":"active","lastSeenAt":"{}"}},
        {{"id":"d2","name":"Телефон","platform":"android","status":"active",
          "entitlement":{{"status":"grace","expiresAt":"2026-12-20T22:30:00Z"}}}},
        {{"id":"d3","name":"Планшет","platform":"ios","status":"revoked","isCurrent":true,
          "entitlement":{{"status":"expired"}}}}],
      "slots":{{"limit":5,"used":3}}}}}}])",
                         seen));

  auto view = r.Devices(bg);

  ASSERT_TRUE(view) << view.error().Message();
  const Json want = *ParseJson(R"({"devices":[
      {"id":"d1","name":"Ноутбук","platform":"linux","status":"active","isCurrent":true,
       "lastSeen":"59 мин назад","paidUntil":"","entitlementStatus":"","needsPayment":true},
      {"id":"d2","name":"Телефон","platform":"android","status":"active","isCurrent":false,
       "lastSeen":"—","paidUntil":"21.12.2026","entitlementStatus":"grace","needsPayment":false},
      {"id":"d3","name":"Планшет","platform":"ios","status":"revoked","isCurrent":true,
       "lastSeen":"—","paidUntil":"—","entitlementStatus":"expired","needsPayment":true}],
    "slotsUsed":3,"slotsLimit":5,
    "note":"Каждое устройство оплачивается отдельно: 149 ₽ за устройство на 30 дней."})");
  EXPECT_EQ(ToJson(*view), want) << ToJson(*view).dump(2);
}

TEST(DisplayForms, ElapsedTimeAndLocalDates) {
  LocalZone zone("MSK-3");  // 22:30 UTC is already the next day here
  const Time now = *ParseRFC3339("2026-03-05T22:30:00Z");
  struct Case {
    std::optional<Time> t;
    const char* want;
  } cases[] = {
      {std::nullopt, "—"},
      {Time{}, "—"},
      {now - 30s, "только что"},
      {now - 59min, "59 мин назад"},
      {now - 59min - 59s, "59 мин назад"},
      {now - 60min, "1 ч назад"},
      {now - 23h - 59min, "23 ч назад"},
      {now - 25h, "05.03.2026"},  // 21:30 UTC on the 4th
  };
  for (const Case& c : cases) EXPECT_EQ(HumanTime(c.t, now), c.want) << c.want;
  EXPECT_EQ(HumanDate(now), "06.03.2026");
  EXPECT_EQ(HumanDate(std::nullopt), "—");
  EXPECT_EQ(HumanDate(Time{}), "—");
}

TEST_F(DevicesTest, RenameKeepsTheFirst64BytesForTheNextRegistration) {
  DeviceRegistry& r = open("");
  S().Script("[]");
  auto empty = r.RenameDevice("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrEmptyDeviceName));
  EXPECT_EQ(settings.DeviceName, "workstation");

  // Never split a character: "a" and forty two-byte letters keep 63 bytes.
  std::string cyr = "a";
  for (int i = 0; i < 40; ++i) cyr += "ж";
  ASSERT_TRUE(r.RenameDevice(cyr));
  EXPECT_EQ(settings.DeviceName.size(), 63u);

  ASSERT_TRUE(r.RenameDevice(std::string(70, 'n')));
  EXPECT_EQ(settings.DeviceName, std::string(64, 'n'));
  EXPECT_EQ(config::Load(tmp.path()).DeviceName, std::string(64, 'n'));  // saved
  EXPECT_TRUE(S().Log().empty());  // the server hears of it only at registration

  S().Script("[" + std::string(kRegistered) + "]");
  ASSERT_TRUE(r.EnsureDevice(bg));
  auto posts = requests("POST", "/v1/devices");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(body(posts[0])["name"], std::string(64, 'n'));
}

TEST_F(DevicesTest, RevokeDisconnectsOnlyForThisComputer) {
  DeviceRegistry& r = open("dev-me");
  S().Script(R"([{"when":{":path":"/v1/devices/dev-other",":method":"DELETE"},"status":204},
                 {"when":{":path":"/v1/devices/dev-me",":method":"DELETE"},"status":204},
                 {"when":{":path":"/v1/devices/gone",":method":"DELETE"},"status":404,
                  "body":{"error":{"code":"NOT_FOUND","message":"x"}}}])");

  auto none = r.RevokeDevice(bg, "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoDeviceID));
  EXPECT_TRUE(S().Log().empty());

  ASSERT_TRUE(r.RevokeDevice(bg, "dev-other"));
  EXPECT_EQ(disconnects.load(), 0);
  ASSERT_TRUE(r.RevokeDevice(bg, "dev-me"));
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_EQ(mgr->DeviceID(), "dev-me");  // the next route request finds it revoked
  EXPECT_TRUE(logs->Has("устройство отозвано", Level::Info));

  auto st = r.RevokeDevice(bg, "gone");
  ASSERT_FALSE(st);
  EXPECT_TRUE(apiclient::IsAPICode(st.error(), "NOT_FOUND"));
}

TEST(MachineCopy, FileInTheServiceDirectory) {
  ruvo::testing::TempDir tmp;
  MachineInstallationCopy copy(tmp.path());

  auto missing = copy.Load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), secure::ErrSecretNotFound));

  ASSERT_TRUE(copy.Save("inst_abcdefghij"));
  EXPECT_EQ(ruvo::testing::readText(tmp / "installation-id"), "inst_abcdefghij\n");
  struct stat sb {};
  ASSERT_EQ(::stat((tmp / "installation-id").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "installation-id.tmp"));

  ruvo::testing::writeText(tmp / "installation-id", "  inst_fromservice \r\n");
  EXPECT_EQ(*copy.Load(), "inst_fromservice");

  // No service directory (not installed): nothing to read, and saving says why.
  MachineInstallationCopy absent(tmp / "no-such-dir");
  auto notThere = absent.Load();
  ASSERT_FALSE(notThere);
  EXPECT_TRUE(Is(notThere.error(), secure::ErrSecretNotFound));
  auto saved = absent.Save("inst_abcdefghij");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().Message().find("недоступен для записи"), std::string::npos);
}

TEST(MachineCopy, RestoresTheInstallationIDOfAWipedProfile) {
  ruvo::testing::TempDir tmp;
  std::filesystem::create_directory(tmp / "service");
  auto copy = std::make_shared<MachineInstallationCopy>(tmp / "service");

  // First run: the new id is copied to the machine.
  std::string first;
  {
    auto store = secure::OpenFile(tmp / "profile1");
    ASSERT_TRUE(store);
    auth::Manager m(*store, Logger());
    m.SetMachineCopy(copy, nullptr);
    auto id = m.InstallationID();
    ASSERT_TRUE(id) << id.error().Message();
    first = *id;
    EXPECT_EQ(*copy->Load(), first);
  }
  // A new, empty profile takes the machine's id back.
  auto store = secure::OpenFile(tmp / "profile2");
  ASSERT_TRUE(store);
  auth::Manager m(*store, Logger());
  std::string event;
  m.SetMachineCopy(copy, [&](const std::string& e, const std::string&) { event = e; });
  EXPECT_EQ(*m.InstallationID(), first);
  EXPECT_EQ(event, "installation_id_restored");
}

TEST(OSVersion, DistributionAndKernel) {
  struct Case {
    const char* osRelease;
    const char* kernel;
    const char* want;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0-18-amd64",
       "Debian GNU/Linux 12 (bookworm); Linux 6.1.0"},
      {"PRETTY_NAME='Arch Linux'\n", "6.7.4-arch1-1", "Arch Linux; Linux 6.7.4"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "", "Say \"hi\""},
      {"ID=alpine\n", "5.15.0", "Linux 5.15.0"},
      {"", "", "Linux"},
  };
  for (const Case& c : cases) EXPECT_EQ(OSProductVersionFrom(c.osRelease, c.kernel), c.want);
}

}  // namespace
}  // namespace ruvo::app
