// Diagnostic uploads: the permission's checks, the tail of lines, the queue on disk and
// its bounds, and the automatic and manual sends against the scripted HTTPS server,
// whose gzip bodies are unpacked by Python's gzip module.
#include "app/diag_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "../apiclient/test_server.h"
#include "app/diag_document.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "engine/publisher.h"
#include "logging/logging.h"
#include "support/command.h"
#include "support/tempdir.h"

namespace ruvo::app {
namespace {

using apiclient::testing::TestServer;
using namespace std::chrono_literals;

const Time kNow = *ParseRFC3339("2026-12-17T12:00:00Z");
const std::string kDev = "6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c6";
const std::string kU = "1a1b1c1d-2222-4333-8444-555555555555";
const std::string kSid = "99999999-8888-4777-8666-555555555555";

class FixedTokens : public apiclient::TokenSource {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string("tok"); }
  Status Refresh(const Context&) override { return Fail(Error::New("no refresh here")); }
};

apiclient::DiagUpload permission(std::string url, std::string e = "4102444800") {
  return {.URL = std::move(url), .U = kU, .SID = kSid, .E = std::move(e), .S = "sig_abcdefghijklmnop"};
}

TEST(DiagPermission, OnlyOurAddressAndWellFormedMembers) {
  const std::string base = "https://127.0.0.1:8443";
  struct Case {
    const char* what;
    apiclient::DiagUpload up;
    bool ok;
  };
  auto with = [&](auto f) {
    auto up = permission(base + "/diag/log");
    f(up);
    return up;
  };
  const Case cases[] = {
      {"ours", permission(base + "/diag/log"), true},
      {"another host", permission("https://collector.elsewhere.test/diag/log"), false},
      {"our host, other path", permission(base + "/diag/log2"), false},
      {"plain http", permission("http://127.0.0.1:8443/diag/log"), false},
      {"upper-case user", with([](auto& u) { u.U = ToUpperASCII(kU); }), false},
      {"expiry of 13 digits", with([](auto& u) { u.E = "1234567890123"; }), false},
      {"expiry not digits", with([](auto& u) { u.E = "12a"; }), false},
      {"short signature", with([](auto& u) { u.S = "abc"; }), false},
      {"signature with a slash", with([](auto& u) { u.S = "abcdefghijklmnop/q"; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidDiagUpload(c.up, base), c.ok) << c.what;
}

TEST(DiagTail, PiecesKeepCharactersWholeAndTheTailFitsTheLimit) {
  std::string line;
  while (line.size() < 20000) line += "жёлтый ";  // two-byte characters and blanks
  const auto pieces = DiagTail({"first", line}, 1 << 20);
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0], "first");
  std::string joined;
  for (size_t i = 1; i < pieces.size(); ++i) {
    EXPECT_LE(pieces[i].size(), kDiagPiece);
    EXPECT_TRUE(ValidUTF8(pieces[i])) << "piece " << i;
    joined += pieces[i];
  }
  EXPECT_EQ(joined, line);

  // The limit counts each piece plus one byte, from the end.
  EXPECT_EQ(DiagTail({"aaaa", "bb", "cc"}, 6), (std::vector<std::string>{"bb", "cc"}));
  EXPECT_EQ(DiagTail({"aaaa", "bb", "cc"}, 5), (std::vector<std::string>{"cc"}));
  EXPECT_TRUE(DiagTail({"aaaa"}, 4).empty());
}

// ---------------------------------------------------------------------------------

class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server().Problem(), "");
    settings = config::Load(tmp.path());
    clk.SetAutoAdvance(false);
    api = std::make_unique<apiclient::Client>(
        server().Base(), std::vector<apiclient::Option>{apiclient::WithCAFile(server().CAFile()),
                                                        apiclient::WithTokens(&tokens),
                                                        apiclient::WithSleep([](const Context&, Duration) { return Ok(); })});
    ASSERT_TRUE(MakeDirs(tmp / "journal"));
    make();
  }
  static TestServer& server() { return TestServer::Shared(); }

  void make() {
    diag = std::make_unique<DiagUploads>(DiagDeps{
        .Settings = &settings,
        .API = api.get(),
        .DeviceID = [this] { return device; },
        .NoteKillSwitch = [this](std::optional<bool> ks) { killSwitch = ks; },
        .Log = Logger(logs),
        .Clock = &clk,
        .QueueDir = tmp / "diag-queue",
        .JournalDir = tmp / "journal",
        .RingLines = [this] { return ring; },
        .OSVersion = "Debian GNU/Linux 12 (bookworm); Linux 6.1.0",
    });
  }

  std::string meWith(const std::string& diagUpload) {
    return fmt::format(R"({{"when":{{":path":"/v1/me"}},"status":200,"times":-1,"body":{{"user":{{"id":"u1"}},)"
                       R"("entitlement":{{"status":"active"}}{}}}}})",
                       diagUpload.empty() ? "" : R"(,"diagUpload":)" + diagUpload);
  }
  std::string ourPermission() { return DumpJson(apiclient::ToJson(permission(server().Base() + "/diag/log"))); }

  // Journal lines at t (a JSON record each) in the hour file that holds t.
  void journal(Time t, const std::vector<std::string>& msgs, const char* level = "INFO") {
    std::ofstream f(tmp / ("journal/" + logging::HourlyWriter::FileNameFor(t)), std::ios::app);
    for (const auto& m : msgs)
      f << DumpJson(Json{{"time", FormatRFC3339Millis(t)}, {"level", level}, {"msg", m}}) << "\n";
  }

  std::vector<Json> uploads() {
    std::vector<Json> out;
    for (const Json& r : server().Log())
      if (r.value("path", "").starts_with("/diag/log")) out.push_back(r);
    return out;
  }

  // The upload's body unpacked by Python's gzip and parsed.
  Json unpack(const Json& req) {
    auto out = ruvo::testing::RunCmd(
        {"python3", "-c",
         "import base64,gzip,sys; sys.stdout.write(gzip.decompress(base64.b64decode(sys.argv[1])).decode())",
         req.value("bodyBase64", "")});
    EXPECT_EQ(out.code, 0) << out.text;
    auto j = ParseJson(out.text);
    EXPECT_TRUE(j) << out.text.substr(0, 200);
    return j ? *j : Json();
  }

  static std::vector<std::string> bodies(const Json& doc) {
    std::vector<std::string> out;
    for (const Json& r : doc["resourceLogs"][0]["scopeLogs"][0]["logRecords"])
      out.push_back(r["body"]["stringValue"].get<std::string>());
    return out;
  }

  ruvo::testing::TempDir tmp;
  config::Settings settings;
  ManualClock clk{kNow};
  FixedTokens tokens;
  std::unique_ptr<apiclient::Client> api;
  std::shared_ptr<MemoryHandler> logs = std::make_shared<MemoryHandler>();
  std::string device = kDev;
  std::vector<std::string> ring;
  std::optional<bool> killSwitch;
  std::unique_ptr<DiagUploads> diag;
};

TEST_F(DiagTest, IncidentsOfOneCodeTenMinutesApartExtendOneItem) {
  diag->NoteIncident("route_failed", "Отказ: token=abc dial 10.1.2.3:443", kNow);
  diag->NoteIncident("route_failed", "again", kNow + 2min);
  diag->NoteIncident("route_failed", "again", kNow + 4min);
  diag->NoteIncident("tunnel_lost", "other code", kNow + 4min);
  auto items = diag->Queue().LoadItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Fail, "route_failed");
  EXPECT_EQ(items[0].From, kNow - 5min);
  EXPECT_EQ(items[0].To, kNow + 9min);
  EXPECT_EQ(items[0].NotBefore, kNow + 9min);
  EXPECT_EQ(items[0].Summary.find("10.1.2.3"), std::string::npos) << items[0].Summary;
  EXPECT_EQ(items[1].Fail, "tunnel_lost");

  // The files are private and the directory too.
  struct stat st{};
  ASSERT_EQ(::stat((tmp / "diag-queue").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp / ("diag-queue/item-" + items[0].ID + ".json")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without consent nothing is queued, and turning it off clears the queue at a flush.
  settings.SendErrorLogs = false;
  diag->NoteIncident("tunnel_failed", "x", kNow + 30min);
  diag->Flush(Background());
  EXPECT_TRUE(diag->Queue().LoadItems().empty());
}

TEST_F(DiagTest, BrokenFilesAreSetAsideAndTheQueueGoesOn) {
  diag->NoteIncident("tunnel_lost", "d", kNow);
  const std::string dir = tmp / "diag-queue";
  ASSERT_TRUE(WriteFileAtomic(dir + "/item-11111111-1111-4111-8111-111111111111.json", "{\"id\": [1,2", 0600));
  ASSERT_TRUE(WriteFileAtomic(dir + "/item-22222222-2222-4222-8222-222222222222.json",
                              R"({"id":"22222222-2222-4222-8222-222222222222","kind":7})", 0600));
  // A write cut short before its rename.
  ASSERT_TRUE(WriteFileAtomic(dir + "/item-33333333-3333-4333-8333-333333333333.json.tmp", "{\"id\":", 0600));
  ASSERT_TRUE(WriteFileAtomic(dir + "/state.json", "[[[", 0600));

  diag->NoteIncident("route_failed", "d", kNow + 1min);
  auto items = diag->Queue().LoadItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(logs->Has("журнал: повреждённый элемент очереди отложен", Level::Warn));
  EXPECT_TRUE(logs->Has("журнал: файл состояния очереди повреждён — отложен", Level::Warn));
  EXPECT_TRUE(std::ifstream(dir + "/bad-item-11111111-1111-4111-8111-111111111111.json").good());
  EXPECT_FALSE(std::ifstream(dir + "/item-33333333-3333-4333-8333-333333333333.json.tmp").good());
}

TEST_F(DiagTest, TheQueueKeepsItsBoundsUnderABurst) {
  std::string detail(5000, 'x');
  for (int i = 0; i < 1000; ++i) diag->NoteIncident(fmt::format("code_{}", i), detail, kNow + std::chrono::seconds(i));
  const auto items = diag->Queue().LoadItems();
  EXPECT_EQ(items.size(), kDiagMaxItems);
  EXPECT_EQ(items.back().Fail, "code_999") << "the newest stay";
  EXPECT_LE(diag->Queue().Bytes(), kDiagMaxBytes + 16 * 1024) << "items and the state file";
}

TEST_F(DiagTest, AnIncidentIsSentScrubbedAndDeleted) {
  journal(kNow, {"dial vpn.example.net 203.0.113.7:443", "Authorization: Bearer eyJhbGciOi.abc.def",
                 "mail ivan.petrov@example.com code 482913"});
  diag->NoteIncident("tunnel_lost", "Отказ: timeout (нет ответа от 198.51.100.9)", kNow);
  clk.Advance(6min);
  server().Script("[" + meWith(ourPermission()) + R"(,{"when":{":path":"/diag/log"},"status":204}])");
  diag->Flush(Background());

  auto ups = uploads();
  ASSERT_EQ(ups.size(), 1u);
  const std::string path = ups[0].value("path", "");
  EXPECT_NE(path.find("k=incident"), std::string::npos) << path;
  EXPECT_NE(path.find("f=tunnel_lost"), std::string::npos) << path;
  EXPECT_EQ(ups[0]["headers"].value("content-encoding", ""), "gzip");
  const Json doc = unpack(ups[0]);
  ASSERT_TRUE(doc.contains("sentAtMs"));
  const auto lines = bodies(doc);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with("сбой tunnel_lost, окно ")) << lines[0];
  const std::string all = doc.dump();
  for (const char* secret : {"203.0.113.7", "198.51.100.9", "vpn.example.net", "eyJhbGciOi", "ivan.petrov", "482913"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  // Record times strictly increase.
  const auto& recs = doc["resourceLogs"][0]["scopeLogs"][0]["logRecords"];
  EXPECT_LT(std::stoll(recs[0]["timeUnixNano"].get<std::string>()), std::stoll(recs[1]["timeUnixNano"].get<std::string>()));
  EXPECT_TRUE(diag->Queue().LoadItems().empty());
  EXPECT_TRUE(logs->Has("журнал отправлен"));
}

TEST_F(DiagTest, ADailySummaryOnceADayCountsErrorsAndWarnings) {
  journal(kNow - 2h, {"one", "two"}, "ERROR");
  journal(kNow - 1h, {"three"}, "WARN");
  journal(kNow - 30h, {"too old"}, "ERROR");
  diag->MaybeDaily(kNow);
  diag->MaybeDaily(kNow + 23h);  // within the day: nothing more
  auto items = diag->Queue().LoadItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Kind, "daily");
  EXPECT_EQ(items[0].From, kNow - 24h);

  server().Script("[" + meWith(ourPermission()) + R"(,{"when":{":path":"/diag/log"},"status":204}])");
  diag->Flush(Background());
  auto ups = uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_NE(ups[0].value("path", "").find("k=daily"), std::string::npos);
  const auto lines = bodies(unpack(ups[0]));
  ASSERT_EQ(lines.size(), 4u);
  const auto head = ParseJson(lines[0]);
  ASSERT_TRUE(head) << lines[0];
  EXPECT_EQ((*head)["summary"], "daily");
  EXPECT_EQ((*head)["lines"], 3);
  EXPECT_EQ((*head)["errors"], 2);
  EXPECT_EQ((*head)["warnings"], 1);

  // The next window starts where the last one ended, or a day back when that is later.
  diag->MaybeDaily(kNow + 25h);
  diag->MaybeDaily(kNow + 40h);
  items = diag->Queue().LoadItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].From, kNow + 1h);
}

TEST_F(DiagTest, RetryAfterHoldsEverythingBackAndNoPermissionEmptiesTheQueue) {
  diag->NoteIncident("tunnel_lost", "a", kNow);
  diag->NoteIncident("route_failed", "b", kNow);
  clk.Advance(6min);
  server().Script("[" + meWith(ourPermission()) +
                  R"(,{"when":{":path":"/diag/log"},"status":429,"headers":{"Retry-After":"120"},)"
                  R"("body":{"error":{"code":"RATE_LIMITED","message":"later"}}}])");
  diag->Flush(Background());
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_EQ(diag->Queue().LoadItems().size(), 2u);
  clk.Advance(100s);
  diag->Flush(Background());
  EXPECT_EQ(uploads().size(), 1u) << "held back for 120 s";

  // The server turns automatic upload off: the queue goes, nothing is posted.
  clk.Advance(30s);
  server().Script("[" + meWith("") + "]");
  diag->Flush(Background());
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(diag->Queue().LoadItems().empty());
  EXPECT_TRUE(logs->Has("автосбор журнала выключен сервером — очередь очищена"));
}

TEST_F(DiagTest, ALargeWindowIsSplitTwiceThenTruncatedAndA413DropsIt) {
  // About 600 KB of lines that compress poorly (random words: neither tokens nor hosts).
  std::mt19937 rng(7);
  std::vector<std::string> msgs;
  for (int i = 0; i < 3000; ++i) {
    std::string m;
    while (m.size() < 200) {
      for (int k = 0; k < 5; ++k) m += static_cast<char>('a' + rng() % 26);
      m += ' ';
    }
    msgs.push_back(m);
  }
  for (int i = 0; i < 4; ++i)
    journal(kNow - 4min + std::chrono::minutes(2 * i),
            std::vector<std::string>(msgs.begin() + i * 750, msgs.begin() + (i + 1) * 750));
  diag->NoteIncident("tunnel_failed", "", kNow);
  clk.Advance(6min);
  server().Script("[" + meWith(ourPermission()) +
                  R"(,{"when":{":path":"/diag/log"},"status":413,"times":-1,)"
                  R"("body":{"error":{"code":"TOO_LARGE","message":"big"}}}])");
  diag->Flush(Background());
  auto items = diag->Queue().LoadItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Split, 1);
  EXPECT_EQ(items[0].To, items[1].From);
  EXPECT_EQ(items[1].Created - items[0].Created, 1ns);
  diag->Flush(Background());  // the first half is still too large
  items = diag->Queue().LoadItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Split, 2);
  diag->Flush(Background());
  items = diag->Queue().LoadItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].Truncate);
  EXPECT_TRUE(uploads().empty()) << "nothing over the limit is posted";
  EXPECT_TRUE(logs->Has("журнал: кусок обрезан до последних 64 КБ"));

  diag->Flush(Background());  // the truncated piece goes and is refused with 413
  auto ups = uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_LE(Base64Decode(ups[0].value("bodyBase64", ""))->size(), kDiagIncidentLimit);
  const auto lines = bodies(unpack(ups[0]));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "обрезано: последние 64 КБ окна");
  EXPECT_EQ(diag->Queue().LoadItems().size(), 2u) << "the truncated item is gone";
}

TEST_F(DiagTest, HostileAccountRecordsChangeNoStoredState) {
  // A saved permission that expires within the day: every refresh asks the server.
  ASSERT_TRUE(diag->NotePermission(
      permission(server().Base() + "/diag/log", std::to_string(UnixSeconds(kNow) + 3600))));
  const std::string saved = settings.SavedDiagUpload();
  ASSERT_FALSE(saved.empty());
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::pair<const char*, std::string> cases[] = {
      {"another host", meWith(DumpJson(apiclient::ToJson(permission("https://collector.elsewhere.test/diag/log"))))},
      {"expiry of the wrong type", meWith(R"({"url":"x","u":"y","sid":"z","e":{"n":1},"s":"q"})")},
      {"deep nesting", meWith(deep)},
      {"members of the wrong types", meWith(R"({"url":1,"u":[],"sid":null,"e":"1","s":true})")},
  };
  for (const auto& [what, me] : cases) {
    server().Script("[" + me + "]");
    diag->Refresh(Background());
    EXPECT_EQ(server().Log().size(), 1u) << what << ": the record was asked for";
    EXPECT_EQ(settings.SavedDiagUpload(), saved) << what;
    EXPECT_EQ(config::Load(tmp.path()).DiagUpload, saved) << what << ": the file too";
  }
  EXPECT_TRUE(logs->Has("подпись журнала отвергнута: адрес или поля не подходят", Level::Warn));
}

TEST_F(DiagTest, ManualSendWordsAndItsDocument) {
  ring = {"12:00:01 INFO вход email=ivan.petrov@example.com", "12:00:02 INFO код 482913 принят",
          "12:00:03 INFO dial 10.20.30.40:443 через vpn.example.net"};
  // No permission yet, no device, an expired permission.
  EXPECT_EQ(diag->SendLog(Background(), "manual", ""), "off");
  device = "dev-1";
  EXPECT_EQ(diag->SendLog(Background(), "manual", ""), "no_device");
  device = kDev;
  ASSERT_TRUE(diag->NotePermission(permission(server().Base() + "/diag/log", std::to_string(UnixSeconds(kNow) - 1))));
  EXPECT_EQ(diag->SendLog(Background(), "manual", ""), "expired");
  ASSERT_TRUE(diag->NotePermission(permission(server().Base() + "/diag/log")));

  server().Script(R"([{"when":{":path":"/diag/log"},"status":204,"delay":1.0},{"when":{":path":"/diag/log"},"status":204}])");
  std::string second;
  std::thread t([&] {
    // The second send starts once the first has reached the server (it is answered a
    // second later).
    auto firstArrived = [&] {
      for (const Json& r : server().Log())
        if (r.value("path", "").find("/diag/log") != std::string::npos) return true;
      return false;
    };
    for (int i = 0; i < 2000 && !firstArrived(); ++i) std::this_thread::sleep_for(5ms);
    second = diag->SendLog(Background(), "manual", "");
  });
  EXPECT_EQ(diag->SendLog(Background(), "manual", "не подключается к 192.0.2.5"), "sent");
  t.join();
  EXPECT_EQ(second, "busy");
  clk.Advance(5min);
  EXPECT_EQ(diag->SendLog(Background(), "manual", ""), "sent") << "manual sends observe no gap";
  EXPECT_EQ(diag->SendLog(Background(), "auto", ""), "too_soon");

  auto ups = uploads();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_NE(ups[0].value("path", "").find("d=ruvo-" + kDev), std::string::npos);
  const Json doc = unpack(ups[0]);
  EXPECT_FALSE(doc.contains("sentAtMs"));
  const auto lines = bodies(doc);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_TRUE(lines[0].starts_with("Ruvo VPN — журнал, ")) << lines[0];
  EXPECT_EQ(lines[2], "Устройство: " + kDev);
  EXPECT_EQ(lines[4], "--- события ---");
  const std::string all = doc.dump();
  for (const char* secret : {"ivan.petrov", "482913", "10.20.30.40", "vpn.example.net", "192.0.2.5"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  const Json& attrs = doc["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]["attributes"];
  EXPECT_EQ(attrs[1]["value"]["stringValue"], "manual");

  // A refusal with 403 forgets the permission.
  server().Script(R"([{"when":{":path":"/diag/log"},"status":403,"body":{"error":{"code":"FORBIDDEN","message":"no"}}}])");
  EXPECT_EQ(diag->SendLog(Background(), "manual", ""), "expired");
  EXPECT_EQ(settings.SavedDiagUpload(), "");
}

TEST_F(DiagTest, TheLoopFilesIncidentsFromSnapshotsAndStopJoinsIt) {
  server().Script("[]");
  engine::Publisher pub(clk, Logger());
  diag->Start([&] { return pub.Watch(); }, [] { return false; });
  // The loop watches the engine before it queues the day's item.
  for (int i = 0; i < 200 && diag->Queue().LoadItems().empty(); ++i) std::this_thread::sleep_for(10ms);
  pub.set(engine::StatePreparing);
  pub.set(engine::StateConnecting);
  pub.set(engine::StateError, [](engine::Snapshot& s) {
    s.Reason = engine::ReasonTimeout;
    s.Message = "нет ответа";
  });
  std::vector<DiagItem> items;
  for (int i = 0; i < 200 && items.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    items = diag->Queue().LoadItems();
  }
  diag->Stop();
  ASSERT_EQ(items.size(), 2u) << "the daily item at start and the incident";
  // Both were created at the same instant of the test clock: either may come first.
  if (items[0].Kind != "daily") std::swap(items[0], items[1]);
  EXPECT_EQ(items[0].Kind, "daily");
  EXPECT_EQ(items[1].Fail, "route_failed");
  EXPECT_EQ(items[1].Summary, "Отказ: timeout (нет ответа)");
  EXPECT_TRUE(uploads().empty()) << "not signed in: nothing is sent";
}

TEST(DiagIncidentOf, SnapshotChangesIntoError) {
  auto snap = [](engine::State s, engine::Reason r = {}, std::string node = "", int reconnects = 0) {
    engine::Snapshot x;
    x.State = s;
    x.Reason = r;
    x.NodeID = std::move(node);
    x.Reconnects = reconnects;
    x.Message = "m";
    return x;
  };
  using engine::StateConnected, engine::StateConnecting, engine::StateError;
  struct Case {
    engine::Snapshot prev, cur;
    std::string code;
  };
  const Case cases[] = {
      {snap(StateConnected), snap(StateError, engine::ReasonTimeout), "tunnel_lost"},
      {snap(StateConnecting), snap(StateError, engine::ReasonTimeout, "", 2), "tunnel_lost"},
      {snap(StateConnecting), snap(StateError, engine::ReasonHandshakeFailed, "node-1"), "tunnel_failed"},
      {snap(StateConnecting), snap(StateError, engine::ReasonTimeout), "route_failed"},
      {snap(StateConnecting), snap(StateError, engine::ReasonUserRequested), ""},
      {snap(StateConnecting), snap(StateError, engine::ReasonNoSession), ""},
      {snap(StateError), snap(StateError, engine::ReasonTimeout), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DiagUploads::IncidentOf(c.prev, c.cur).first, c.code) << c.cur.Reason.str();
  EXPECT_EQ(DiagUploads::IncidentOf(snap(StateConnected), snap(StateError, engine::ReasonTimeout)).second,
            "Отказ: timeout (m)");
}

}  // namespace
}  // namespace ruvo::app
