// The in-app message poller on its own: the show rules, the poll loop's timing with a
// manual clock, and the shown record on disk. The hooks record what the window and the
// notification area would have been given.
#include "app/messages.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "core/files.h"
#include "core/timefmt.h"
#include "support/tempdir.h"

namespace ruvo::app {
namespace {

using apiclient::AppMessage;
using apiclient::AppMessages;
using namespace std::chrono_literals;

const Time kNow = *ParseRFC3339("2026-12-15T12:00:00Z");

AppMessage msg(std::string id, std::string display) {
  return AppMessage{.ID = id, .Title = "T " + id, .Body = "B", .Display = std::move(display)};
}

struct Recorder {
  std::mutex mu;
  std::vector<std::string> notified;
  std::vector<std::vector<AppMessage>> inApp;
  std::vector<std::string> events;  // id|type|channel
  bool visible = false, notifyOK = true, remote = false;

  MessageHooks hooks(bool noPay = false) {
    return MessageHooks{
        .Allowed = [] { return true; },
        .WindowVisible = [this] { return visible; },
        .Notify = [this](const AppMessage& m) { std::lock_guard lk(mu); notified.push_back(m.ID); return notifyOK; },
        .InApp = [this](std::vector<AppMessage> l) { std::lock_guard lk(mu); inApp.push_back(std::move(l)); },
        .NoPayButtons = noPay,
        .RemotePush = [this] { return remote; }};
  }
  MessagePoller::Event event() {
    return [this](const Context&, const std::string& id, const apiclient::AppMessageEvent& ev) {
      std::lock_guard lk(mu);
      events.push_back(id + "|" + ev.Type + "|" + ev.Channel);
      return Ok();
    };
  }
  std::vector<std::string> lastWindowIDs() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    if (!inApp.empty())
      for (const auto& m : inApp.back()) out.push_back(m.ID + ":" + m.Display);
    return out;
  }
};

class Poller : public ::testing::Test {
 protected:
  std::unique_ptr<MessagePoller> make(bool noPay = false) {
    return std::make_unique<MessagePoller>([this](const Context&) -> Result<AppMessages> { return answer_(); },
                                           rec_.event(), rec_.hooks(noPay), dir_ / "messages-shown.json",
                                           Logger(mem_), clock_);
  }
  ruvo::testing::TempDir dir_;
  ManualClock clock_{kNow};
  Recorder rec_;
  std::shared_ptr<MemoryHandler> mem_ = std::make_shared<MemoryHandler>();
  std::function<Result<AppMessages>()> answer_ = [] { return AppMessages{}; };
};

TEST_F(Poller, OneNotificationPerPollAndBothGoesToAVisibleWindow) {
  answer_ = [] { return AppMessages{.Items = {msg("p1", "push"), msg("p2", "push"), msg("b1", "both")}}; };
  auto p = make();
  p->Poll(Background());
  p->WaitEvents();
  EXPECT_EQ(rec_.notified, std::vector<std::string>{"p1"});
  EXPECT_EQ(rec_.events, std::vector<std::string>{"p1|shown|push"});
  EXPECT_TRUE(rec_.lastWindowIDs().empty()) << "the second push and the hidden window's both wait";
  ASSERT_TRUE(p->Shown().contains("p1"));

  rec_.visible = true;
  p->Poll(Background());
  EXPECT_EQ(rec_.notified, (std::vector<std::string>{"p1", "p2"})) << "p1 is held back for an hour";
  EXPECT_EQ(rec_.lastWindowIDs(), std::vector<std::string>{"b1:in_app"});

  // A notification that does not show sends the message to the window instead.
  rec_.notifyOK = false;
  clock_.Advance(2h);
  p->Poll(Background());
  EXPECT_EQ(rec_.lastWindowIDs(), (std::vector<std::string>{"p1:in_app", "p2:in_app", "b1:in_app"}));
  EXPECT_EQ(rec_.notified.size(), 4u) << "nothing was shown, so p2 is tried too";
}

TEST_F(Poller, EligibilityRules) {
  struct Case {
    const char* name;
    AppMessage m;
    std::optional<Duration> shownAgo;
    bool delivered;
  } cases[] = {
      {"two of two shows", [] { auto m = msg("a", "in_app"); m.MaxShows = 2; m.Shown = 2; return m; }(), {}, false},
      {"one of two shows", [] { auto m = msg("a", "in_app"); m.MaxShows = 2; m.Shown = 1; return m; }(), {}, true},
      {"shown 30 min ago, default interval", msg("a", "in_app"), 30min, false},
      {"shown 61 min ago, default interval", msg("a", "in_app"), 61min, true},
      {"shown 30 min ago, 10 min interval", [] { auto m = msg("a", "in_app"); m.MinIntervalSec = 600; return m; }(), 30min, true},
      {"expired", [] { auto m = msg("a", "in_app"); m.ExpiresAt = "2026-12-15T11:59:00Z"; return m; }(), {}, false},
      {"unparseable expiry", [] { auto m = msg("a", "in_app"); m.ExpiresAt = "soon"; return m; }(), {}, true},
      {"no title", [] { auto m = msg("a", "in_app"); m.Title = ""; return m; }(), {}, false},
  };
  for (const Case& c : cases) {
    ruvo::testing::TempDir dir;
    Recorder rec;
    MessagePoller p([&](const Context&) -> Result<AppMessages> { return AppMessages{.Items = {c.m}}; }, rec.event(),
                    rec.hooks(), dir / "messages-shown.json", Logger{}, clock_);
    if (c.shownAgo) {
      clock_.Set(kNow - *c.shownAgo);
      p.MarkShown("a");
      clock_.Set(kNow);
    }
    p.Poll(Background());
    EXPECT_EQ(rec.lastWindowIDs().size(), c.delivered ? 1u : 0u) << c.name;
  }
}

TEST_F(Poller, PaymentButtonsRemovedAndRemotePushLeavesPushAlone) {
  AppMessage pay = msg("pay", "in_app");
  pay.Buttons = {{.Kind = "sbp", .Label = "СБП"}, {.Kind = "card", .Label = "Карта"}, {.Kind = "open", .Label = "Открыть", .URL = "https://ruvo.test"}};
  answer_ = [&] { return AppMessages{.Items = {msg("p1", "push"), pay, msg("b1", "both")}}; };
  rec_.remote = true;
  auto p = make(/*noPay=*/true);
  p->Poll(Background());
  EXPECT_TRUE(rec_.notified.empty());
  ASSERT_EQ(rec_.lastWindowIDs(), (std::vector<std::string>{"pay:in_app", "b1:in_app"}));
  ASSERT_EQ(rec_.inApp.back()[0].Buttons.size(), 1u);
  EXPECT_EQ(rec_.inApp.back()[0].Buttons[0].Kind, "open");
  ASSERT_TRUE(p->Message("p1")) << "the last list is kept whole";
}

TEST_F(Poller, NextDelayFollowsTheAnswer) {
  auto p = make();
  struct Case {
    std::function<Result<AppMessages>()> answer;
    Duration want;
  } cases[] = {
      {[] { return AppMessages{.PollAfterSec = 10}; }, 30s},
      {[] { return AppMessages{.PollAfterSec = 0}; }, 60s},
      {[] { return AppMessages{.PollAfterSec = 900}; }, 900s},
      {[]() -> Result<AppMessages> { return Fail(Error::New("сеть недоступна")); }, 300s},
      {[] { return AppMessages{.Items = std::vector<AppMessage>(kMaxMessages + 1, msg("x", "in_app"))}; }, 300s},
  };
  for (const Case& c : cases) {
    answer_ = c.answer;
    EXPECT_EQ(p->Poll(Background()), c.want);
  }
  MessagePoller notAllowed([](const Context&) { return Result<AppMessages>(AppMessages{}); }, {}, MessageHooks{}, "",
                           Logger{}, clock_);
  EXPECT_EQ(notAllowed.Poll(Background()), 60s) << "without the permission to poll";
}

TEST_F(Poller, LoopPollsAfterEightSecondsAndIgnoresAKickWithinTwentySeconds) {
  std::atomic<int> polls{0};
  answer_ = [&] {
    ++polls;
    return AppMessages{.PollAfterSec = 600};
  };
  auto p = make();
  auto [ctx, cancel] = WithCancel(Background());
  std::thread loop([&, c = ctx] { p->Run(c); });
  auto waitPolls = [&](int n) {
    for (int i = 0; i < 500 && polls < n; ++i) std::this_thread::sleep_for(5ms);
    return polls.load();
  };
  auto waitTimer = [&] {
    for (int i = 0; i < 500 && clock_.PendingTimers() == 0; ++i) std::this_thread::sleep_for(5ms);
  };
  waitTimer();
  clock_.Advance(7s);
  EXPECT_EQ(waitPolls(1), 0);
  clock_.Advance(1s);
  EXPECT_EQ(waitPolls(1), 1);
  waitTimer();
  clock_.Advance(5s);
  p->PollNow();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(polls, 1) << "a kick 5 s after a poll does nothing";
  clock_.Advance(20s);
  p->PollNow();
  EXPECT_EQ(waitPolls(2), 2) << "25 s after it polls";
  cancel();
  loop.join();
}

TEST_F(Poller, ShownRecordIsWrittenPrivateAndACorruptOneIsSetAside) {
  {
    auto p = make();
    p->MarkShown("old");
    clock_.Advance(31 * 24h);
    p->MarkShown("new");
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "messages-shown.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(make()->Shown().size(), 1u) << "entries older than 30 days are forgotten; the record is read back";

  ASSERT_TRUE(WriteFileAtomic(dir_ / "messages-shown.json", R"({"a":"yesterday"})", 0600));
  auto p = make();
  EXPECT_TRUE(p->Shown().empty());
  EXPECT_TRUE(mem_->Has("файл показанных сообщений повреждён и отложен", Level::Warn));
  EXPECT_TRUE(ReadFile(dir_ / "messages-shown.json.corrupt"));
  p->MarkShown("b");
  EXPECT_EQ(p->Shown().size(), 1u);
}

}  // namespace
}  // namespace ruvo::app
