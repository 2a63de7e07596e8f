#include <fstream>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.h"
#include "config/settings.h"
#include "support/tempdir.h"
#include "core/clock.h"
#include "core/timefmt.h"
#include "deploy/deploy.h"

namespace ruvo::config {
namespace {

using testing::EnvVar;
using testing::TempDir;

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Time T(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

class SettingsTest : public ::testing::Test {
 protected:
  Settings load() { return Load(dir.path()); }
  std::string file() const { return dir / "settings.json"; }
  std::string defaultBase() const { return std::string(deploy::Current().apiBase); }

  TempDir dir;
  EnvVar noOverride{"RUVO_API_URL", nullptr};
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndSavesThemInFieldOrder) {
  Settings s = load();
  EXPECT_EQ(s.Path(), file());
  EXPECT_EQ(s.Dir(), dir.path());
  s.DeviceName = "pc";  // the host name varies between machines
  ASSERT_TRUE(s.Save());

  EXPECT_EQ(readText(file()), "{\n"
                              "  \"baseUrl\": \"" + defaultBase() + "\",\n"
                              "  \"autoConnect\": false,\n"
                              "  \"launchAtLogin\": false,\n"
                              "  \"sendErrorLogs\": true,\n"
                              "  \"notifications\": true,\n"
                              "  \"preferredCountry\": \"\",\n"
                              "  \"preferredProtocol\": \"auto\",\n"
                              "  \"allowLanAccess\": true,\n"
                              "  \"deviceName\": \"pc\",\n"
                              "  \"minimizeToTray\": false,\n"
                              "  \"autoUpdate\": true\n"
                              "}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists(file() + ".tmp"));
}

TEST_F(SettingsTest, EveryFieldRoundTripsAndRawMembersStayVerbatim) {
  Settings s = load();
  s.AutoConnect = true;
  s.PaymentBrowser = "firefox";
  s.PreferredCountry = "NL";
  s.PreferredProtocol = "vless-reality";
  s.ProtocolChosen = true;
  s.AllowLanAccess = false;
  s.DeviceName = "Ноутбук \"кухня\"";
  s.DataConsentVersion = 2;
  s.DataConsentAt = "2026-01-02T03:04:05Z";
  s.APIAlternateHosts = {"a.example", "b.example"};
  s.APIAlternateHostsAt = "2026-01-01T00:00:00Z";
  s.DiagUpload = R"({"enabled": true,  "maxKb":512})";  // odd spacing must survive
  s.APIDoorsSigned = R"({"payload":"eyJ2IjoxfQ","sig":"c2ln"})";
  s.APIDomainsSigned = "[1.50, 2e3]";  // number text kept as written
  s.APIDoorsRevokedKids = {"k1"};
  s.APIDoorsRevokeV = 9007199254740993;  // beyond double precision
  s.KillSwitchServer = false;
  s.KillSwitchAccountOff = true;
  s.AttemptCircles = R"([{"n":1}])";
  ASSERT_TRUE(s.Save());

  const std::string text = readText(file());
  EXPECT_NE(text.find("  \"diagUpload\": {\"enabled\": true,  \"maxKb\":512},\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"apiAlternateHosts\": [\n    \"a.example\",\n    \"b.example\"\n  ],\n"),
            std::string::npos)
      << text;

  Settings r = load();
  SettingsFields want = s, got = r;
  auto same = [](const SettingsFields& a, const SettingsFields& b) {
    return std::tie(a.BaseURL, a.AutoConnect, a.LaunchAtLogin, a.SendErrorLogs, a.Notifications, a.PaymentBrowser,
                    a.PreferredCountry, a.PreferredProtocol, a.ProtocolChosen, a.AllowLanAccess, a.DeviceName,
                    a.MinimizeToTray, a.AutoUpdate, a.DataConsentVersion, a.DataConsentAt, a.APIAlternateHosts,
                    a.APIAlternateHostsAt, a.DiagUpload, a.APIDoorsSigned, a.APIDomainsSigned, a.APIDoorsRevokedKids,
                    a.APIDoorsRevokeV, a.KillSwitchServer, a.KillSwitchAccountOff, a.AttemptCircles) ==
           std::tie(b.BaseURL, b.AutoConnect, b.LaunchAtLogin, b.SendErrorLogs, b.Notifications, b.PaymentBrowser,
                    b.PreferredCountry, b.PreferredProtocol, b.ProtocolChosen, b.AllowLanAccess, b.DeviceName,
                    b.MinimizeToTray, b.AutoUpdate, b.DataConsentVersion, b.DataConsentAt, b.APIAlternateHosts,
                    b.APIAlternateHostsAt, b.DiagUpload, b.APIDoorsSigned, b.APIDomainsSigned, b.APIDoorsRevokedKids,
                    b.APIDoorsRevokeV, b.KillSwitchServer, b.KillSwitchAccountOff, b.AttemptCircles);
  };
  EXPECT_TRUE(same(want, got));
  EXPECT_EQ(readText(file()), text);
  ASSERT_TRUE(r.Save());
  EXPECT_EQ(readText(file()), text) << "a load and save must not change the file";
}

TEST_F(SettingsTest, LoadRules) {
  struct Case {
    const char* what;
    std::string file;
    const char* env;
    std::string baseURL;
    std::string protocol;
  };
  const std::string def = defaultBase();
  const Case cases[] = {
      {"trailing slashes dropped", R"({"baseUrl":"https://api.example.org//"})", nullptr, "https://api.example.org",
       "auto"},
      {"environment overrides the file", R"({"baseUrl":"https://api.example.org"})", "  https://env.example/ ",
       "https://env.example", "auto"},
      {"local development address replaced", R"({"baseUrl":"http://LOCALHOST:8080"})", nullptr, def, "auto"},
      {"loopback address replaced", R"({"baseUrl":"http://127.0.0.1:9000/"})", nullptr, def, "auto"},
      {"IPv6 loopback replaced", R"({"baseUrl":"http://[::1]:9000"})", nullptr, def, "auto"},
      {"empty base URL", R"({"baseUrl":""})", nullptr, def, "auto"},
      {"blank environment is no override", R"({"baseUrl":"https://api.example.org"})", "   ",
       "https://api.example.org", "auto"},
      {"only slashes", R"({"baseUrl":"///"})", nullptr, def, "auto"},
      {"protocol not chosen", R"({"preferredProtocol":"amneziawg","protocolChosen":false})", nullptr, def, "auto"},
      {"protocol chosen", R"({"preferredProtocol":"amneziawg","protocolChosen":true})", nullptr, def, "amneziawg"},
      {"vless chosen", R"({"preferredProtocol":"vless-reality","protocolChosen":true})", nullptr, def,
       "vless-reality"},
      {"unknown protocol chosen", R"({"preferredProtocol":"wireguard","protocolChosen":true})", nullptr, def, "auto"},
  };
  for (const Case& c : cases) {
    writeText(file(), c.file);
    EnvVar env("RUVO_API_URL", c.env);
    Settings s = load();
    EXPECT_EQ(s.BaseURL, c.baseURL) << c.what;
    EXPECT_EQ(s.PreferredProtocol, c.protocol) << c.what;
  }
}

TEST_F(SettingsTest, MinimizeToTrayIsAlwaysOffAfterLoad) {
  writeText(file(), R"({"minimizeToTray":true,"autoConnect":true})");
  Settings s = load();
  EXPECT_FALSE(s.MinimizeToTray);
  EXPECT_TRUE(s.AutoConnect);
}

TEST_F(SettingsTest, DamagedFileKeepsWhatWasDecodedBeforeTheDamage) {
  struct Case {
    const char* what;
    std::string file;
    bool autoConnect, notifications;
    std::string country;
  };
  const Case cases[] = {
      {"unknown keys ignored", R"({"x":{"y":[1,2]},"autoConnect":true,"preferredCountry":"DE"})", true, true, "DE"},
      {"cut off mid-file", R"({"autoConnect":true,"preferredCountry":"DE","notifications":fa)", true, true, "DE"},
      {"wrong type stops decoding", R"({"autoConnect":true,"notifications":"no","preferredCountry":"DE"})", true,
       true, ""},
      {"null keeps the default", R"({"autoConnect":null,"notifications":null,"preferredCountry":null})", false, true,
       ""},
      {"number beyond its field stops decoding",
       R"({"autoConnect":true,"dataConsentVersion":4294967296,"preferredCountry":"DE"})", true, true, ""},
      {"not an object", R"(["autoConnect",true])", false, true, ""},
      {"garbage", "\x01\x02", false, true, ""},
      {"empty file", "", false, true, ""},
  };
  for (const Case& c : cases) {
    writeText(file(), c.file);
    Settings s = load();
    EXPECT_EQ(s.AutoConnect, c.autoConnect) << c.what;
    EXPECT_EQ(s.Notifications, c.notifications) << c.what;
    EXPECT_EQ(s.PreferredCountry, c.country) << c.what;
    EXPECT_TRUE(s.SendErrorLogs) << c.what;
    EXPECT_EQ(s.BaseURL, defaultBase()) << c.what;
  }
}

TEST_F(SettingsTest, SaveErrors) {
  Settings unloaded;
  auto st = unloaded.Save();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "config: путь не задан");

  // The directory is not created by Save.
  Settings s = Load(dir / "missing");
  EXPECT_FALSE(s.Save());
  EXPECT_FALSE(exists(dir / "missing"));

  // A raw member that is not JSON would make the file unreadable: refused, file kept.
  Settings t = load();
  ASSERT_TRUE(t.Save());
  const std::string before = readText(file());
  EXPECT_FALSE(t.SetDiagUpload("{not json"));
  EXPECT_EQ(readText(file()), before);
}

TEST_F(SettingsTest, DataConsent) {
  Settings s = load();
  EXPECT_FALSE(s.HasDataConsent());
  EXPECT_EQ(s.DataConsentHeader(), "");

  // Any zone offset is stored as UTC with whole seconds.
  ASSERT_TRUE(s.AcceptDataConsent(T("2026-01-02T06:04:05.75+03:00")));
  EXPECT_TRUE(s.HasDataConsent());
  EXPECT_EQ(s.DataConsentHeader(), "v2;2026-01-02T03:04:05Z");

  Settings r = load();
  EXPECT_EQ(r.DataConsentHeader(), "v2;2026-01-02T03:04:05Z");

  writeText(file(), R"({"dataConsentVersion":1,"dataConsentAt":"2025-01-01T00:00:00Z"})");
  Settings old = load();
  EXPECT_FALSE(old.HasDataConsent());
  EXPECT_EQ(old.DataConsentHeader(), "");
}

TEST_F(SettingsTest, AlternateHostsAndTheirFreshness) {
  ManualClock clock(T("2026-03-10T12:00:00.5Z"));
  Settings s = load();
  s.SetClock(clock);
  ASSERT_TRUE(s.SetAPIAlternateHosts({"a.example", "b.example"}));
  EXPECT_EQ(s.APIAlternateHostsAt, "2026-03-10T12:00:00Z");
  EXPECT_EQ(load().SavedAPIAlternateHosts(), (std::vector<std::string>{"a.example", "b.example"}));

  const Time stamp = T("2026-03-10T12:00:00Z");
  struct Case {
    const char* what;
    Time now;
    bool fresh;
  } cases[] = {
      {"same moment", stamp, true},
      {"six days later", stamp + std::chrono::hours(24 * 6), true},
      {"just under seven days", stamp + std::chrono::hours(24 * 7) - 1s, true},
      {"seven days later", stamp + std::chrono::hours(24 * 7), false},
      {"stamp one hour ahead", stamp - 1h, true},
      {"stamp two hours ahead", stamp - 2h, false},
  };
  for (const auto& c : cases) EXPECT_EQ(!s.FreshAPIAlternateHosts(c.now).empty(), c.fresh) << c.what;

  s.APIAlternateHostsAt = "yesterday";
  EXPECT_TRUE(s.FreshAPIAlternateHosts(stamp).empty());

  ASSERT_TRUE(s.SetAPIAlternateHosts({}));
  EXPECT_EQ(s.APIAlternateHostsAt, "");
  const std::string text = readText(file());
  EXPECT_EQ(text.find("apiAlternateHosts"), std::string::npos) << text;
}

TEST_F(SettingsTest, RevokedDoorKeys) {
  Settings s = load();
  ASSERT_TRUE(s.AddAPIDoorsRevoked("k00000001", 3));
  ASSERT_TRUE(s.AddAPIDoorsRevoked("k00000001", 5));
  ASSERT_TRUE(s.AddAPIDoorsRevoked("k00000002", 4));
  auto [kids, v] = load().SavedAPIDoorsRevoked();
  EXPECT_EQ(kids, (std::vector<std::string>{"k00000001", "k00000002"}));
  EXPECT_EQ(v, 5);
}

TEST_F(SettingsTest, KillSwitchVerdictSavesOnlyOnChange) {
  Settings s = load();
  auto [changed, st] = s.SetKillSwitchServer(false);
  EXPECT_TRUE(changed);
  ASSERT_TRUE(st);
  EXPECT_EQ(load().SavedKillSwitchServer(), std::optional<bool>(false));

  // The same value again: no change and no write (the file stays deleted).
  ASSERT_EQ(::unlink(file().c_str()), 0);
  auto [again, st2] = s.SetKillSwitchServer(false);
  EXPECT_FALSE(again);
  EXPECT_TRUE(st2);
  EXPECT_FALSE(exists(file()));

  // Absent differs from present.
  auto [cleared, st3] = s.SetKillSwitchServer(std::nullopt);
  EXPECT_TRUE(cleared);
  EXPECT_TRUE(st3);
  EXPECT_EQ(load().SavedKillSwitchServer(), std::nullopt);

  ASSERT_EQ(::unlink(file().c_str()), 0);
  EXPECT_TRUE(s.SetKillSwitchAccountOff(false));
  EXPECT_FALSE(exists(file()));
  EXPECT_TRUE(s.SetKillSwitchAccountOff(true));
  EXPECT_TRUE(load().SavedKillSwitchAccountOff());
}

TEST_F(SettingsTest, RawStateSettersAndRemoval) {
  Settings s = load();
  ASSERT_TRUE(s.SetAttemptCircles(R"([{"a":1}])"));
  ASSERT_TRUE(s.SetAPIDoorsSigned(R"({"v":2})"));
  ASSERT_TRUE(s.SetAPIDomainsSigned(R"({"v":3})"));
  ASSERT_TRUE(s.SetDiagUpload("null"));
  Settings r = load();
  EXPECT_EQ(r.SavedAttemptCircles(), R"([{"a":1}])");
  EXPECT_EQ(r.SavedAPIDoorsSigned(), R"({"v":2})");
  EXPECT_EQ(r.SavedAPIDomainsSigned(), R"({"v":3})");
  EXPECT_EQ(r.SavedDiagUpload(), "null");

  ASSERT_TRUE(r.SetAttemptCircles(""));
  EXPECT_EQ(readText(file()).find("attemptCircles"), std::string::npos);
  EXPECT_EQ(load().SavedAttemptCircles(), "");
}

TEST(DeviceName, CutToSixtyFourBytesOnACharacterBoundary) {
  EXPECT_EQ(DeviceNameFor(std::string(70, 'h')), std::string(64, 'h'));
  EXPECT_EQ(DeviceNameFor("short"), "short");
  // 63 ASCII bytes and a two-byte letter: the letter does not fit whole.
  EXPECT_EQ(DeviceNameFor(std::string(63, 'a') + "ж"), std::string(63, 'a'));
  EXPECT_EQ(DeviceNameFor(""), "Мой компьютер");
  Settings s;
  EXPECT_FALSE(s.DeviceName.empty());
  EXPECT_LE(s.DeviceName.size(), 64u);
}

TEST(DataDir, FollowsTheBaseDirectoryRulesAndIsPrivate) {
  TempDir root;
  {
    EnvVar xdg("XDG_DATA_HOME", (root / "xdg").c_str());
    EXPECT_EQ(DataDir(), root / "xdg/RuvoVPN");
    EXPECT_EQ(LogDir(), root / "xdg/RuvoVPN/logs");
    struct stat st {};
    ASSERT_EQ(::stat((root / "xdg/RuvoVPN/logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((root / "xdg/RuvoVPN").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  {
    EnvVar xdg("XDG_DATA_HOME", "relative/ignored");
    EnvVar home("HOME", (root / "home").c_str());
    EXPECT_EQ(DataDir(), root / "home/.local/share/RuvoVPN");
  }
  {
    EnvVar xdg("XDG_DATA_HOME", nullptr);
    EnvVar home("HOME", nullptr);
    EnvVar cfg("XDG_CONFIG_HOME", (root / "cfg").c_str());
    EXPECT_EQ(DataDir(), root / "cfg/RuvoVPN");
    EnvVar noCfg("XDG_CONFIG_HOME", nullptr);
    EnvVar tmp("TMPDIR", (root / "tmp").c_str());
    EXPECT_EQ(DataDir(), root / "tmp/RuvoVPN");
  }
}

TEST(LocalDevURL, Recognised) {
  for (const char* u : {"", "  ", "http://localhost:8080", "HTTP://LocalHost", "https://127.0.0.1/v1", "http://[::1]:80"})
    EXPECT_TRUE(IsLocalDevURL(u)) << u;
  for (const char* u : {"https://api.example.org", "http://10.0.0.1", "http://[::2]"}) EXPECT_FALSE(IsLocalDevURL(u)) << u;
}

}  // namespace
}  // namespace ruvo::config

namespace ruvo::config {
namespace {

// API-state setters and readers from several tasks at once: every write lands and the
// file stays readable.
TEST(SettingsConcurrency, SettersAndReadersShareTheLock) {
  TempDir dir;
  EnvVar noOverride("RUVO_API_URL", nullptr);
  Settings s = Load(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(s.AddAPIDoorsRevoked("k" + std::to_string(t), i));
        (void)s.SetKillSwitchServer(i % 2 == 0);
        (void)s.SavedAPIDoorsRevoked();
        (void)s.DataConsentHeader();
        Settings copy = s;  // copies take the source's lock
        (void)copy.SavedKillSwitchServer();
      }
    });
  for (auto& th : threads) th.join();
  auto [kids, v] = Load(dir.path()).SavedAPIDoorsRevoked();
  EXPECT_EQ(kids.size(), 4u);
  EXPECT_EQ(v, 19);
}

}  // namespace
}  // namespace ruvo::config
