// The application service's telemetry and messages against the reference service
// (tests/refservice/service.py): a real sign-in and device registration, then reports,
// attempt circles and messages, each checked by the service field by field.
#include <algorithm>

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "../engine/harness.h"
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

using namespace std::chrono_literals;
using testing::RefService;

class RefFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ref().Problem().empty()) GTEST_SKIP() << ref().Problem();
    auto store = secure::OpenFile(dir_.path());
    ASSERT_TRUE(store);
    store_ = *store;
    ref().Admin("POST", "/admin/telemetry/reset");
    ref().Admin("POST", "/admin/app-messages-raw", Json{{"body", nullptr}});
  }
  static RefService& ref() { return RefService::Shared(); }

  std::shared_ptr<Service> build(const std::string& base) {
    ruvo::testing::EnvVar api("RUVO_API_URL", base.c_str());
    Platform p;
    p.OpenStore = [this](const std::string&) -> Result<std::shared_ptr<secure::Store>> { return store_; };
    p.NewDialer = [this](std::function<Result<std::string>()>, Logger) { return dialer_; };
    p.Interfaces = [] { return Result<std::vector<netguard::Iface>>(std::vector<netguard::Iface>{}); };
    p.CAFile = ref().CAFile();
    p.LinkKind = [] { return std::string("ethernet"); };
    ServiceOptions o{.DataDir = dir_.path(), .LogDir = dir_.path(), .Log = Logger(mem_)};
    auto s = Service::New(std::make_shared<tunnel::FakeOpener>(900), std::move(p), std::move(o));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }

  // Signs in by e-mail code and registers this device; its id.
  std::string signIn(Service& s) {
    const std::string email = fmt::format("tm{}-{}@ruvo.test", ::getpid(), ++signIns_);
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    auto ch = s.Auth().StartEmail(ctx, email);
    EXPECT_TRUE(ch) << ch.error().Message();
    Json code = ref().Admin("GET", "/admin/codes?email=" + email);
    auto session = s.Auth().VerifyEmail(ctx, code.value("code", ""));
    EXPECT_TRUE(session) << session.error().Message();
    Status dev = s.Devices().AfterLogin(ctx);
    EXPECT_TRUE(dev) << dev.error().Message();
    cancel();
    return s.Auth().DeviceID();
  }

  Json telemetry() { return ref().Admin("GET", "/admin/telemetry"); }

  static engine::TelemetrySample sample() {
    const Time now = SystemClockRef().Now();
    return engine::TelemetrySample{.AssignmentID = "asg-1", .StartedAt = now - 1s, .EndedAt = now,
                                   .BytesUp = 100, .BytesDown = 2000, .ErrorClass = "none"};
  }
  static engine::DisconnectReport failure() {
    return engine::DisconnectReport{.AssignmentID = "asg-1", .Cause = "error",
                                    .Fail = engine::FailCause{.Reason = "attempts_exhausted", .Detail = "no handshake"},
                                    .Tried = {{"203.0.113.1", "amneziawg", "timeout", 6000},
                                              {"entry.ruvo.test", "vless-reality", "refused", 120}}};
  }

  ruvo::testing::TempDir dir_;
  std::shared_ptr<secure::Store> store_;
  std::shared_ptr<MemoryHandler> mem_ = std::make_shared<MemoryHandler>();
  std::shared_ptr<engine::testing::ScriptedDialer> dialer_ = std::make_shared<engine::testing::ScriptedDialer>();
  static inline int signIns_ = 0;
};

TEST_F(RefFlow, ReportsCarryTheirHeadersAndEntryHostsAreMarked) {
  auto svc = build(ref().Base());
  ASSERT_TRUE(svc);
  const std::string dev = signIn(*svc);
  ASSERT_FALSE(dev.empty());
  svc->NoteNetworkProfile({.Network = "home", .EntryHosts = {"entry.ruvo.test"}});

  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  engine::TunnelUpReport up{.Sample = sample(), .Host = "entry.ruvo.test", .Protocol = "vless-reality",
                            .Tried = {{"203.0.113.1", "amneziawg", "timeout", 6000},
                                      {"entry.ruvo.test", "vless-reality", "ok", 900}},
                            .Connect = engine::ConnectTime{.Ms = 7100, .Round = 1, .Index = 2, .Trigger = "tap"}};
  ASSERT_TRUE(svc->Telemetry().TunnelUp(ctx, up));
  ASSERT_TRUE(svc->Telemetry().Report(ctx, sample()));
  ASSERT_TRUE(svc->Telemetry().Disconnected(ctx, failure()));
  cancel();

  Json t = telemetry();
  ASSERT_TRUE(t["rejected"].empty()) << t["rejected"].dump();
  ASSERT_EQ(t["telemetry"].size(), 2u);
  EXPECT_EQ(t["telemetry"][0]["path"], "entry;entry.ruvo.test;vless");
  EXPECT_EQ(t["telemetry"][0]["tried"], "direct;203.0.113.1;awg;timeout;6000,entry;entry.ruvo.test;vless;ok;900");
  EXPECT_EQ(t["telemetry"][0]["connect"], "7100;1;2;tap");
  EXPECT_EQ(t["telemetry"][0]["body"]["deviceId"], dev);
  EXPECT_EQ(t["telemetry"][1]["path"], "") << "the lone sample carries no headers";
  ASSERT_EQ(t["disconnects"].size(), 1u);
  EXPECT_EQ(t["disconnects"][0]["fail"], "attempts_exhausted;no_handshake");
  EXPECT_EQ(t["disconnects"][0]["tried"], "direct;203.0.113.1;awg;timeout;6000,entry;entry.ruvo.test;vless;refused;120");
  svc->Shutdown();
}

TEST_F(RefFlow, WithoutARegisteredDeviceReportsSendNothingAndSucceed) {
  auto svc = build(ref().Base());
  ASSERT_TRUE(svc);
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  EXPECT_TRUE(svc->Telemetry().TunnelUp(ctx, {.Sample = sample(), .Host = "203.0.113.1", .Protocol = "amneziawg"}));
  EXPECT_TRUE(svc->Telemetry().Report(ctx, sample()));
  EXPECT_TRUE(svc->Telemetry().Disconnected(ctx, failure()));
  cancel();
  Json t = telemetry();
  EXPECT_TRUE(t["telemetry"].empty() && t["disconnects"].empty()) << t.dump();
  EXPECT_TRUE(svc->Telemetry().Circles().Circles().empty());
  svc->Shutdown();
}

TEST_F(RefFlow, FailuresWhileTheAPIIsOutOfReachAreKeptAcrossARestartAndSentWhenItAnswers) {
  {
    auto svc = build(ref().Base());
    ASSERT_TRUE(svc);
    ASSERT_FALSE(signIn(*svc).empty());
    svc->Shutdown();
  }
  {
    auto svc = build("https://127.0.0.1:" + std::to_string(ruvo::testing::ClosedLoopbackPort()));
    ASSERT_TRUE(svc);
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    EXPECT_FALSE(svc->Telemetry().Disconnected(ctx, failure()));
    cancel();
    EXPECT_EQ(svc->Telemetry().Circles().Circles().size(), 1u);
    svc->Shutdown();
  }
  auto svc = build(ref().Base());
  ASSERT_TRUE(svc);
  ASSERT_EQ(svc->Telemetry().Circles().Circles().size(), 1u) << "the circle survived the restart";
  svc->Telemetry().Circles().RequestFlush();
  svc->Telemetry().Circles().Settle();
  EXPECT_TRUE(svc->Telemetry().Circles().Circles().empty());
  EXPECT_EQ(svc->Settings().SavedAttemptCircles(), "");

  Json t = telemetry();
  ASSERT_TRUE(t["rejected"].empty()) << t["rejected"].dump();
  ASSERT_EQ(t["attempts"].size(), 1u);
  const Json& c = t["attempts"][0]["circles"][0];
  EXPECT_EQ(c["fail"], "attempts_exhausted");
  EXPECT_EQ(c["link"], "ethernet");
  EXPECT_EQ(c["tried"], Json({"direct;203.0.113.1;awg;timeout;6000", "direct;entry.ruvo.test;vless;refused;120"}));
  svc->Shutdown();
}

TEST_F(RefFlow, MessagesAreShownByTheirRulesAndTheirEventsArrive) {
  auto svc = build(ref().Base());
  ASSERT_TRUE(svc);
  const std::string dev = signIn(*svc);
  ref().Admin("POST", "/admin/app-messages",
              Json{{"items", Json::parse(R"([
      {"id":"p1","title":"Оплата","body":"Продлите","display":"push","buttons":[],"maxShows":0,"minIntervalSec":0},
      {"id":"p2","title":"Новости","body":"Новое","display":"push","buttons":[]},
      {"id":"b1","title":"Обе","body":"x","display":"both","buttons":[{"kind":"open","label":"Открыть","url":"https://ruvo.test"}]},
      {"id":"other","title":"Не вам","body":"x","display":"in_app","buttons":[],"target":{"deviceIds":["dev-other"]}}])")}});

  std::mutex mu;
  std::vector<std::string> notified, window;
  bool visible = false;
  auto poller = svc->NewMessagePoller(MessageHooks{
      .Allowed = [&] { return svc->LoggedIn(); },
      .WindowVisible = [&] { return visible; },
      .Notify = [&](const apiclient::AppMessage& m) { std::lock_guard lk(mu); notified.push_back(m.ID); return true; },
      .InApp = [&](std::vector<apiclient::AppMessage> l) {
        std::lock_guard lk(mu);
        for (auto& m : l) window.push_back(m.ID);
      }});
  poller->Poll(Background());
  visible = true;
  poller->Poll(Background());
  poller->WaitEvents();
  EXPECT_EQ(notified, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(window, std::vector<std::string>{"b1"}) << "targeted elsewhere: never here";

  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  ASSERT_TRUE(svc->AppMessageEvent(ctx, "b1", {.Type = "clicked", .Button = "open", .Channel = "in_app",
                                               .At = FormatRFC3339UTC(SystemClockRef().Now())}));
  EXPECT_FALSE(svc->AppMessageEvent(ctx, "nope", {.Type = "clicked", .At = FormatRFC3339UTC(SystemClockRef().Now())}));
  cancel();

  Json t = telemetry();
  EXPECT_EQ(t["rejected"].size(), 1u) << "only the event for a message that does not exist";
  Json ev = ref().Admin("GET", "/admin/app-events");
  std::vector<std::string> got;
  for (const Json& e : ev["events"])
    if (e["event"]["deviceId"] == dev)
      got.push_back(e["messageId"].get<std::string>() + "|" + e["event"]["type"].get<std::string>() + "|" +
                    e["event"].value("channel", ""));
  // The "shown" events go out on tasks of their own, so they may arrive in either order;
  // the click was sent after both had arrived.
  ASSERT_EQ(got.size(), 3u);
  std::sort(got.begin(), got.begin() + 2);
  EXPECT_EQ(got, (std::vector<std::string>{"p1|shown|push", "p2|shown|push", "b1|clicked|in_app"}));

  poller.reset();
  svc->Shutdown();
}

TEST_F(RefFlow, AHostileMessagesAnswerIsRefusedAndChangesNothing) {
  auto svc = build(ref().Base());
  ASSERT_TRUE(svc);
  signIn(*svc);
  ref().Admin("POST", "/admin/app-messages",
              Json{{"items", Json::parse(R"([{"id":"keep","title":"Есть","body":"x","display":"in_app","buttons":[]}])")}});
  int handed = 0;
  auto poller = svc->NewMessagePoller(MessageHooks{.Allowed = [] { return true; },
                                                   .InApp = [&](std::vector<apiclient::AppMessage>) { ++handed; }});
  poller->Poll(Background());
  ASSERT_EQ(handed, 1);
  ASSERT_TRUE(poller->Message("keep"));
  const std::string before = ReadFile(dir_ / "messages-shown.json").value_or("");

  std::string many = R"({"items":[)";
  for (size_t i = 0; i <= kMaxMessages; ++i)
    many += fmt::format(R"({}{{"id":"m{}","title":"t","display":"in_app","buttons":[]}})", i ? "," : "", i);
  many += "]}";
  const std::string deep = R"({"items":)" + std::string(300, '[') + std::string(300, ']') + "}";
  const std::string cases[] = {
      R"({"items":[{"id":5,"title":"x"}]})",        // wrong type of a member
      R"({"items":"none","pollAfterSec":60})",      // a list that is not one
      R"({"items":[],"pollAfterSec":"soon"})",
      many,                                         // longer than any real answer
      deep,                                         // nesting beyond the parser's bound
      "<html>not json</html>",
  };
  for (const std::string& body : cases) {
    ref().Admin("POST", "/admin/app-messages-raw", Json{{"body", body}});
    EXPECT_EQ(poller->Poll(Background()), 300s) << body.substr(0, 60);
    EXPECT_EQ(handed, 1) << "nothing reaches the window: " << body.substr(0, 60);
    EXPECT_TRUE(poller->Message("keep")) << "the last good list stays";
  }
  EXPECT_EQ(ReadFile(dir_ / "messages-shown.json").value_or(""), before);
  ref().Admin("POST", "/admin/app-messages-raw", Json{{"body", nullptr}});
  poller.reset();
  svc->Shutdown();
}

}  // namespace
}  // namespace ruvo::app
