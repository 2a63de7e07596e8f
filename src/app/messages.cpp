#include "app/messages.h"

#include <algorithm>
#include <cstdio>

#include "core/files.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace ruvo::app {

namespace {

std::int64_t unixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The shown record in the file; an error when the text is not an object of numbers.
Result<std::map<std::string, std::int64_t>> parseShown(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error::New("показанные сообщения: не объект"));
  std::map<std::string, std::int64_t> out;
  for (const auto& [k, v] : j->items()) {
    if (!v.is_number_integer()) return Fail(Error::New("показанные сообщения: время не число"));
    out[k] = v.get<std::int64_t>();
  }
  return out;
}

}  // namespace

MessagePoller::MessagePoller(Fetch fetch, Event event, MessageHooks hooks, std::string shownPath, Logger log,
                             Clock& clock)
    : fetch_(std::move(fetch)),
      event_(std::move(event)),
      hooks_(std::move(hooks)),
      shownPath_(std::move(shownPath)),
      log_(std::move(log)),
      clock_(clock) {
  if (shownPath_.empty()) return;
  auto text = ReadFile(shownPath_, 1 << 20);
  if (!text) return;  // missing or unreadable: an empty record
  auto shown = parseShown(*text);
  if (shown) {
    shown_ = std::move(*shown);
    return;
  }
  const std::string aside = shownPath_ + ".corrupt";
  const bool moved = std::rename(shownPath_.c_str(), aside.c_str()) == 0;
  log_.Warn("файл показанных сообщений повреждён и отложен",
            {Attr::Err(shown.error()), {"path", moved ? aside : shownPath_}});
}

MessagePoller::~MessagePoller() { events_.Close(); }

void MessagePoller::WaitEvents() { events_.Wait(); }

void MessagePoller::Run(const Context& ctx) {
  // Wakes the wait below from the timer, a kick or the context.
  struct Wake {
    std::mutex mu;
    std::uint64_t gen = 0;
    bool fired = false;
  };
  auto wake = std::make_shared<Wake>();
  auto sub = ctx.Done().Subscribe([this] {
    std::lock_guard kl(kickMu_);
    kickCv_.notify_all();
  });
  Duration delay = kFirstPollDelay;
  while (!ctx.IsDone()) {
    std::uint64_t gen;
    {
      std::lock_guard lk(wake->mu);
      gen = ++wake->gen;
      wake->fired = false;
    }
    Timer t = clock_.AfterFunc(delay, [this, wake, gen] {
      {
        std::lock_guard lk(wake->mu);
        if (wake->gen == gen) wake->fired = true;
      }
      std::lock_guard kl(kickMu_);
      kickCv_.notify_all();
    });
    for (;;) {
      std::unique_lock kl(kickMu_);
      kickCv_.wait(kl, [&] {
        std::lock_guard lk(wake->mu);
        return wake->fired || kick_ || ctx.IsDone();
      });
      if (ctx.IsDone()) break;
      {
        std::lock_guard lk(wake->mu);
        if (wake->fired) break;
      }
      kick_ = false;
      kl.unlock();
      bool recent;
      {
        std::lock_guard lk(mu_);
        recent = lastPoll_ && clock_.Now() - *lastPoll_ < kKickSpacing;
      }
      if (!recent) {
        t.Stop();
        break;
      }
    }
    if (ctx.IsDone()) {
      t.Stop();
      break;
    }
    delay = Poll(ctx);
  }
  ctx.Done().Unsubscribe(sub);
}

void MessagePoller::PollNow() {
  {
    std::lock_guard lk(kickMu_);
    kick_ = true;  // one slot: a kick while one is pending is the same kick
  }
  kickCv_.notify_all();
}

Duration MessagePoller::Poll(const Context& ctx) {
  if (!hooks_.Allowed || !hooks_.Allowed()) return std::chrono::seconds(60);
  {
    std::lock_guard lk(mu_);
    lastPoll_ = clock_.Now();
  }
  auto [fctx, cancel] = WithTimeout(ctx, kMessagesFetchLimit, clock_);
  auto got = fetch_ ? fetch_(fctx) : Result<apiclient::AppMessages>(Fail(Error::New("сообщения: нет источника")));
  cancel();
  if (!got) {
    log_.Debug("сообщения не получены", {Attr::Err(got.error())});
    return std::chrono::seconds(300);
  }
  if (got->Items.size() > kMaxMessages) {
    log_.Warn("сообщения не приняты: слишком длинный список", {{"count", std::to_string(got->Items.size())}});
    return std::chrono::seconds(300);
  }
  deliver(got->Items);
  if (got->PollAfterSec <= 0) return std::chrono::seconds(60);
  return std::chrono::seconds(std::max(30, got->PollAfterSec));
}

bool MessagePoller::eligible(const apiclient::AppMessage& m, Time now) const {
  if (m.ID.empty() || m.Title.empty()) return false;
  if (!m.ExpiresAt.empty())
    if (auto exp = ParseRFC3339(m.ExpiresAt); exp && *exp < now) return false;
  if (m.MaxShows > 0 && m.Shown >= m.MaxShows) return false;
  if (auto it = shown_.find(m.ID); it != shown_.end()) {
    const std::int64_t interval = m.MinIntervalSec > 0 ? m.MinIntervalSec : 3600;
    if (unixMillis(now) - it->second < interval * 1000) return false;
  }
  return true;
}

void MessagePoller::deliver(const std::vector<apiclient::AppMessage>& items) {
  const Time now = clock_.Now();
  std::vector<bool> ok(items.size());
  {
    std::lock_guard lk(mu_);
    last_ = items;
    for (size_t i = 0; i < items.size(); ++i) ok[i] = eligible(items[i], now);
  }
  const bool visible = hooks_.WindowVisible && hooks_.WindowVisible();
  const bool notify = !hooks_.NotifyEnabled || hooks_.NotifyEnabled();
  const bool remote = hooks_.RemotePush && hooks_.RemotePush();
  bool pushed = false;
  std::vector<apiclient::AppMessage> window;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!ok[i]) continue;
    const apiclient::AppMessage& m = items[i];
    bool push = false;
    if (remote) {
      if (m.Display == "push") continue;  // the remote channel shows it
    } else {
      push = m.Display == "push" || (m.Display == "both" && !visible);
    }
    if (push && notify) {
      if (pushed) continue;  // one notification per poll
      if (hooks_.Notify && hooks_.Notify(m)) {
        MarkShown(m.ID);
        sendEvent(m.ID, "shown", "push");
        pushed = true;
        continue;
      }
    }
    apiclient::AppMessage w = m;
    w.Display = "in_app";
    if (hooks_.NoPayButtons)
      std::erase_if(w.Buttons, [](const auto& b) { return b.Kind == "sbp" || b.Kind == "sberpay" || b.Kind == "card"; });
    window.push_back(std::move(w));
  }
  if (hooks_.InApp) hooks_.InApp(std::move(window));
}

void MessagePoller::sendEvent(const std::string& id, const std::string& type, const std::string& channel) {
  if (!event_) return;
  events_.Go([this, id, type, channel] {
    auto [ctx, cancel] = WithTimeout(Background(), kMessageEventLimit, clock_);
    apiclient::AppMessageEvent ev{.Type = type, .Channel = channel, .At = FormatRFC3339UTC(clock_.Now())};
    if (Status st = event_(ctx, id, ev); !st) log_.Debug("событие сообщения не отправлено", {Attr::Err(st.error())});
    cancel();
  });
}

std::optional<apiclient::AppMessage> MessagePoller::Message(const std::string& id) {
  std::lock_guard lk(mu_);
  for (const auto& m : last_)
    if (m.ID == id) return m;
  return std::nullopt;
}

void MessagePoller::MarkShown(const std::string& id) {
  std::lock_guard lk(mu_);
  const std::int64_t now = unixMillis(clock_.Now());
  shown_[id] = now;
  const std::int64_t forget = std::chrono::duration_cast<std::chrono::milliseconds>(kShownForget).count();
  std::erase_if(shown_, [&](const auto& kv) { return now - kv.second > forget; });
  writeShownLocked();
}

std::map<std::string, std::int64_t> MessagePoller::Shown() {
  std::lock_guard lk(mu_);
  return shown_;
}

void MessagePoller::writeShownLocked() {
  if (shownPath_.empty()) return;
  Json j = Json::object();
  for (const auto& [k, v] : shown_) j[k] = v;
  if (Status st = WriteFileAtomic(shownPath_, DumpJson(j), 0600); !st)
    log_.Debug("файл показанных сообщений не записан", {Attr::Err(st.error())});
}

}  // namespace ruvo::app
