// Connection telemetry: the attempt-circle rules, the first-route watch, and the whole
// path from the engine's reports to the reference service (tests/refservice), which
// checks every field and header and tells what it accepted and what it refused.
#include "app/telemetry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "../apiclient/test_server.h"
#include "../engine/harness.h"
#include "apiclient/errors.h"
#include "app/service.h"
#include "core/files.h"
#include "core/timefmt.h"
#include "refservice.h"
#include "secure/secure.h"
#include "support/loopback.h"
#include "support/tempdir.h"
#include "tunnel/fake.h"

namespace ruvo::app {
namespace {

using apiclient::AttemptCircle;
using namespace std::chrono_literals;

const Time kNow = *ParseRFC3339("2026-12-15T12:00:00Z");

AttemptCircle circle(Duration ago, std::vector<std::string> tried = {"direct;203.0.113.1;awg;timeout;6000"}) {
  return AttemptCircle{.At = kNow - ago, .Fail = "attempts_exhausted", .Tried = std::move(tried)};
}

TEST(AttemptCircles, PruningKeepsTheWindowAndDropsBareCirclesFirst) {
  // 21 circles, only the third without tried records: it is the one to go.
  std::vector<AttemptCircle> many;
  for (int i = 0; i < 21; ++i) many.push_back(circle(std::chrono::minutes(30 - i), i == 2 ? std::vector<std::string>{} : std::vector<std::string>{"direct;h;awg;ok;1"}));
  auto kept = FreshCircles(many, kNow);
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](const auto& c) { return !c.Tried.empty(); }));
  EXPECT_EQ(kept[2].At, many[3].At);

  // With every circle carrying tried records the oldest goes.
  many[2].Tried = {"direct;h;awg;ok;1"};
  kept = FreshCircles(many, kNow);
  EXPECT_EQ(kept.front().At, many[1].At);

  struct Case {
    Duration ago;
    bool kept;
  } cases[] = {{-2min, false}, {-30s, true}, {0s, true}, {23h + 59min, true}, {24h, false}};
  for (const Case& c : cases)
    EXPECT_EQ(FreshCircles({circle(c.ago)}, kNow).size(), c.kept ? 1u : 0u)
        << std::chrono::duration_cast<std::chrono::seconds>(c.ago).count() << " s ago";
}

TEST(AttemptCircles, ReadBackRefusesWhatIsNotAList) {
  for (std::string_view bad : {R"({"at":"x"})", R"([{"at":5,"fail":"x","tried":[]}])", R"([1])", "[[[[", R"([{"tried":"x"}])"})
    EXPECT_FALSE(ParseCircles(bad)) << bad;
  auto ok = ParseCircles(SerializeCircles({circle(1min)}));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), 1u);
  EXPECT_EQ(SerializeCircles({}), "") << "an empty list is stored as nothing";
}

TEST(AttemptCircles, UnreachableMeansNeitherAnAnswerNorASignOutNorACancel) {
  EXPECT_TRUE(Unreachable(Error::New("curl: connection refused")));
  EXPECT_TRUE(Unreachable(Wrap(apiclient::ErrNetTimeout, "POST /v1/vpn/disconnect")));
  EXPECT_TRUE(Unreachable(ErrDeadlineExceeded));
  EXPECT_FALSE(Unreachable(apiclient::MakeError({.Status = 503, .Code = "SERVICE_UNAVAILABLE"})));
  EXPECT_FALSE(Unreachable(Wrap(apiclient::ErrNoSession, "x")));
  EXPECT_FALSE(Unreachable(ErrCanceled));
}

class CircleFile : public ::testing::Test {
 protected:
  std::unique_ptr<AttemptBuffer> open(Logger log = {}) {
    settings_ = std::make_unique<config::Settings>(config::Load(dir_.path()));
    return std::make_unique<AttemptBuffer>(
        CircleDeps{.Settings = settings_.get(), .LinkKind = [] { return std::string("wifi"); },
                   .Clock = &clock_, .Log = log, .DataDir = dir_.path()});
  }
  ruvo::testing::TempDir dir_;
  ManualClock clock_{kNow};
  std::unique_ptr<config::Settings> settings_;
};

TEST_F(CircleFile, BareRepeatsWithinTenMinutesAreOneCircleAndTheListSurvivesARestart) {
  {
    auto buf = open();
    buf->NoteNetworkClass("mobile");
    buf->Buffer("ROUTE_UNREACHABLE", {});
    clock_.Advance(5min);
    buf->Buffer("ROUTE_UNREACHABLE", {});
    EXPECT_EQ(buf->Circles().size(), 1u) << "5 minutes apart: a repeat";
    clock_.Advance(6min);
    buf->Buffer("ROUTE_UNREACHABLE", {});
    buf->Buffer("attempts_exhausted", {"direct;203.0.113.1;awg;timeout;6000"});
    ASSERT_EQ(buf->Circles().size(), 3u) << "11 minutes apart: two";
    EXPECT_EQ(buf->Circles()[0].Link, "wifi");
    EXPECT_EQ(buf->Circles()[0].Network, "mobile");
    buf->Close();
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = open();
  auto circles = again->Circles();
  ASSERT_EQ(circles.size(), 3u);
  EXPECT_EQ(circles[2].Tried, std::vector<std::string>{"direct;203.0.113.1;awg;timeout;6000"});
}

TEST_F(CircleFile, AnUnreadableListIsSetAsideWithAWarning) {
  const std::string bad = R"([{"at":"yesterday","fail":7}])";
  {
    auto s = config::Load(dir_.path());
    ASSERT_TRUE(s.SetAttemptCircles(bad));
  }
  auto mem = std::make_shared<MemoryHandler>();
  auto buf = open(Logger(mem));
  EXPECT_TRUE(buf->Circles().empty());
  EXPECT_TRUE(mem->Has("буфер попыток повреждён и отложен", Level::Warn));
  auto aside = ReadFile(dir_ / std::string(kCirclesSetAside));
  ASSERT_TRUE(aside);
  EXPECT_EQ(*aside, bad);
  EXPECT_EQ(config::Load(dir_.path()).SavedAttemptCircles(), "") << "the settings no longer carry it";
  buf->Buffer("ROUTE_UNREACHABLE", {});
  EXPECT_EQ(buf->Circles().size(), 1u) << "and the buffer goes on";
}

// ---- First-route watch ----

class FirstRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = secure::OpenFile(dir_.path());
    ASSERT_TRUE(s);
    store_ = *s;
  }
  std::unique_ptr<FirstRouteWatch> watch() {
    return std::make_unique<FirstRouteWatch>(FirstRouteDeps{
        .Store = store_, .Clock = &clock_, .Log = Logger(mem_),
        .FileIncident = [this](const std::string& c, const std::string& d) { incidents_.push_back(c + "|" + d); }});
  }
  ruvo::testing::TempDir dir_;
  ManualClock clock_{kNow};
  std::shared_ptr<secure::Store> store_;
  std::shared_ptr<MemoryHandler> mem_ = std::make_shared<MemoryHandler>();
  std::vector<std::string> incidents_;
};

TEST_F(FirstRoute, ClosingWithoutARouteReportsOnceAndTheNextStartIsQuiet) {
  auto w = watch();
  w->Start();
  EXPECT_TRUE(mem_->Has("firstrun: запуск: маршрута на этой установке ещё не было", Level::Info));
  w->NoteStep("нажато «Подключить»");
  EXPECT_TRUE(mem_->Has("firstrun: нажато «Подключить»"));
  clock_.Advance(65s);
  w->OnExit();
  ASSERT_EQ(incidents_, std::vector<std::string>{"first_route_stall|Первый запуск без маршрута: выход из приложения через 1m5s"});
  EXPECT_TRUE(mem_->Has("первый запуск без маршрута", Level::Warn));
  EXPECT_TRUE(mem_->Has("firstrun: маршрута нет — выход из приложения через 1m5s"));
  w.reset();
  EXPECT_EQ(*store_->Get(kFirstRouteKey), "reported");

  const size_t logged = mem_->Records().size();
  auto next = watch();
  next->Start();
  clock_.Advance(200s);
  next->OnExit();
  EXPECT_EQ(incidents_.size(), 1u);
  EXPECT_EQ(mem_->Records().size(), logged) << "nothing more about it";
  next->NoteRouteRequested();
  EXPECT_EQ(*store_->Get(kFirstRouteKey), "done") << "a later request still finishes it";
}

TEST_F(FirstRoute, TheTimerReportsAfterThreeMinutesUnlessARouteWasAskedFor) {
  auto w = watch();
  w->Start();
  clock_.Advance(179s);
  EXPECT_TRUE(incidents_.empty());
  clock_.Advance(1s);
  ASSERT_EQ(incidents_, std::vector<std::string>{"first_route_stall|Первый запуск без маршрута: 180 с после запуска"});

  ASSERT_TRUE(store_->Delete(kFirstRouteKey));
  incidents_.clear();
  auto fresh = watch();
  fresh->Start();
  fresh->NoteRouteRequested();
  EXPECT_TRUE(mem_->Has("firstrun: первый запрос маршрута"));
  clock_.Advance(300s);
  fresh->OnExit();
  EXPECT_TRUE(incidents_.empty());
  EXPECT_EQ(fresh->State(), "done");
}

TEST(FirstRouteNoStore, WithoutAStoreTheStateIsDone) {
  FirstRouteWatch w(FirstRouteDeps{});
  w.Start();
  EXPECT_EQ(w.State(), "done");
}

// ---- Flushing over the scripted server: what the answer does to the buffer ----

class CircleFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server().Problem().empty()) GTEST_SKIP() << server().Problem();
    auto store = secure::OpenFile(dir_.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Set("session_v1", R"({"accessToken":"tok","refreshToken":"ref",)"
                                            R"("accessExpiry":"2099-01-01T00:00:00Z","userId":"u1",)"
                                            R"("email":"user@example.com","deviceId":"dev-1"})"));
    auth_ = std::make_unique<auth::Manager>(*store, Logger{});
    api_ = std::make_unique<apiclient::Client>(
        server().Base(), std::vector<apiclient::Option>{apiclient::WithTokens(auth_.get()),
                                                         apiclient::WithCAFile(server().CAFile())});
    settings_ = std::make_unique<config::Settings>(config::Load(dir_.path()));
    buf_ = std::make_unique<AttemptBuffer>(CircleDeps{.Settings = settings_.get(), .API = api_.get(),
                                                      .DeviceID = [] { return std::string("dev-1"); },
                                                      .Clock = &clock_, .DataDir = dir_.path()});
  }
  void TearDown() override {
    if (buf_) buf_->Close();
  }
  static apiclient::testing::TestServer& server() { return apiclient::testing::TestServer::Shared(); }
  size_t posts() {
    size_t n = 0;
    for (const Json& r : server().Log()) n += r.value("path", "") == "/v1/vpn/attempts";
    return n;
  }
  ruvo::testing::TempDir dir_;
  ManualClock clock_{SystemClockRef().Now()};
  std::unique_ptr<auth::Manager> auth_;
  std::unique_ptr<apiclient::Client> api_;
  std::unique_ptr<config::Settings> settings_;
  std::unique_ptr<AttemptBuffer> buf_;
};

TEST_F(CircleFlush, A500KeepsTheBufferA404EmptiesItAndFlushesAreSpaced) {
  server().Script(R"([{"when":{":path":"/v1/vpn/attempts"},"status":500,"body":{"error":{"code":"INTERNAL_ERROR","message":"x"}}},
                      {"when":{":path":"/v1/vpn/attempts"},"status":404,"body":{"error":{"code":"NOT_FOUND","message":"x"}}}])");
  buf_->Buffer("attempts_exhausted", {"direct;203.0.113.1;awg;timeout;6000"});
  EXPECT_FALSE(buf_->Flush(Background()));
  EXPECT_EQ(buf_->Circles().size(), 1u) << "a 500 keeps everything";
  clock_.Advance(30s);
  EXPECT_TRUE(buf_->Flush(Background())) << "30 s later nothing is sent";
  EXPECT_EQ(posts(), 1u);
  clock_.Advance(31s);
  EXPECT_FALSE(buf_->Flush(Background()));
  EXPECT_TRUE(buf_->Circles().empty()) << "a 404 drops the buffer";
  buf_->Settle();
  EXPECT_EQ(config::Load(dir_.path()).SavedAttemptCircles(), "");
}

TEST_F(CircleFlush, CirclesBufferedDuringAFlushStay) {
  // The answer waits until a circle was added meanwhile.
  server().Script(R"([{"when":{":path":"/v1/vpn/attempts"},"status":204,"delay":0.6}])");
  buf_->Buffer("attempts_exhausted", {"direct;203.0.113.1;awg;timeout;6000"});
  std::thread t([&] { EXPECT_TRUE(buf_->Flush(Background())); });
  ASSERT_TRUE(server().WaitForRequests(1, 5s));
  clock_.Advance(1s);
  buf_->Buffer("ROUTE_UNREACHABLE", {});
  t.join();
  auto left = buf_->Circles();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Fail, "ROUTE_UNREACHABLE");
}

}  // namespace
}  // namespace ruvo::app
