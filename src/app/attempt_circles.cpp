#include "app/attempt_circles.h"

#include <algorithm>

#include "apiclient/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace ruvo::app {

std::vector<apiclient::AttemptCircle> FreshCircles(std::vector<apiclient::AttemptCircle> circles, Time now) {
  std::vector<apiclient::AttemptCircle> out;
  out.reserve(circles.size());
  for (auto& c : circles)
    if (c.At <= now + kCircleMaxAhead && now - c.At < kCircleMaxAge) out.push_back(std::move(c));
  while (out.size() > kMaxCircles) {
    auto bare = std::find_if(out.begin(), out.end(), [](const auto& c) { return c.Tried.empty(); });
    out.erase(bare != out.end() ? bare : out.begin());
  }
  return out;
}

Result<std::vector<apiclient::AttemptCircle>> ParseCircles(std::string_view raw) {
  std::vector<apiclient::AttemptCircle> out;
  if (raw.empty()) return out;
  auto j = ParseJson(raw);
  if (!j) return Fail(j.error());
  if (!j->is_array()) return Fail(Error::New("буфер попыток: не список"));
  // The file is ours: every member must have the type it was written with.
  auto bad = [](std::string_view why) { return Fail(Error::New("буфер попыток: " + std::string(why))); };
  for (const Json& item : *j) {
    if (!item.is_object()) return bad("элемент не объект");
    const auto at = item.find("at");
    if (at == item.end() || !at->is_string() || !ParseRFC3339(at->get<std::string>())) return bad("нет времени");
    const auto fail = item.find("fail");
    if (fail == item.end() || !fail->is_string()) return bad("нет кода отказа");
    for (const char* k : {"link", "network"})
      if (auto v = item.find(k); v != item.end() && !v->is_string()) return bad(std::string(k) + " не строка");
    const auto tried = item.find("tried");
    if (tried == item.end() || !tried->is_array()) return bad("нет списка попыток");
    for (const Json& t : *tried)
      if (!t.is_string()) return bad("попытка не строка");
    apiclient::AttemptCircle c;
    if (Status st = apiclient::FromJson(item, c); !st) return Fail(Wrap(st.error(), "буфер попыток"));
    out.push_back(std::move(c));
  }
  return out;
}

std::string SerializeCircles(const std::vector<apiclient::AttemptCircle>& circles) {
  if (circles.empty()) return "";
  Json list = Json::array();
  for (const auto& c : circles) list.push_back(apiclient::ToJson(c));
  return DumpJson(list);
}

AttemptBuffer::AttemptBuffer(CircleDeps deps)
    : d_(std::move(deps)), clock_(d_.Clock ? *d_.Clock : SystemClockRef()) {
  if (d_.Settings) {
    const std::string raw = d_.Settings->SavedAttemptCircles();
    auto loaded = ParseCircles(raw);
    if (loaded) {
      circles_ = FreshCircles(std::move(*loaded), clock_.Now());
    } else {
      // Keep the unreadable text for a look later and go on with an empty buffer.
      const std::string aside = JoinPath(d_.DataDir, std::string(kCirclesSetAside));
      Status kept = d_.DataDir.empty() ? Fail(Error::New("нет каталога данных")) : WriteFileAtomic(aside, raw, 0600);
      d_.Log.Warn("буфер попыток повреждён и отложен", {Attr::Err(loaded.error()), {"path", kept ? aside : ""}});
      if (Status st = d_.Settings->SetAttemptCircles(""); !st)
        d_.Log.Warn("буфер попыток не сохранён", {Attr::Err(st.error())});
    }
  }
  owner_ = std::thread([this] { run(); });
}

AttemptBuffer::~AttemptBuffer() { Close(); }

void AttemptBuffer::Close() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    if (cancelFlush_) cancelFlush_();
  }
  cv_.notify_all();
  std::lock_guard jl(joinMu_);
  if (owner_.joinable()) owner_.join();
}

void AttemptBuffer::Buffer(const std::string& failCode, std::vector<std::string> tried) {
  if (!d_.Settings) return;
  const Time now = clock_.Now();
  const std::string link = d_.LinkKind ? d_.LinkKind() : std::string();
  {
    std::lock_guard lk(mu_);
    if (tried.empty()) {
      const bool dup = std::any_of(circles_.begin(), circles_.end(), [&](const auto& c) {
        return c.Tried.empty() && c.Fail == failCode && c.At <= now && now - c.At < kCircleDuplicateWindow;
      });
      if (dup) return;
    }
    apiclient::AttemptCircle c{.At = now, .Link = link, .Fail = failCode, .Tried = std::move(tried)};
    if (!netClass_.empty() && (link.empty() || link == link_)) c.Network = netClass_;
    circles_.push_back(std::move(c));
    circles_ = FreshCircles(std::move(circles_), now);
    dirty_ = true;
  }
  cv_.notify_all();
}

void AttemptBuffer::NoteNetworkClass(const std::string& cls) {
  const std::string link = d_.LinkKind ? d_.LinkKind() : std::string();
  std::lock_guard lk(mu_);
  netClass_ = cls;
  link_ = link;
}

void AttemptBuffer::RequestFlush() {
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    flushWanted_ = true;
  }
  cv_.notify_all();
}

std::vector<apiclient::AttemptCircle> AttemptBuffer::Circles() {
  std::lock_guard lk(mu_);
  return circles_;
}

void AttemptBuffer::Settle() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return (!dirty_ && !flushWanted_ && !busy_) || stopped_; });
}

// Writes the list as it is now; the lock is let go while the file is written.
void AttemptBuffer::saveLocked(std::unique_lock<std::mutex>& lk) {
  dirty_ = false;
  const std::string raw = SerializeCircles(circles_);
  lk.unlock();
  Status st = d_.Settings->SetAttemptCircles(raw);
  if (!st) d_.Log.Warn("буфер попыток не сохранён", {Attr::Err(st.error())});
  lk.lock();
}

Status AttemptBuffer::Flush(const Context& ctx) {
  if (!d_.Settings || !d_.API) return Ok();
  const std::string dev = d_.DeviceID ? d_.DeviceID() : std::string();
  if (dev.empty()) return Ok();
  std::unique_lock lk(mu_);
  const Time now = clock_.Now();
  if (flushing_ || (lastFlushStart_ && now - *lastFlushStart_ < kFlushSpacing)) return Ok();
  circles_ = FreshCircles(std::move(circles_), now);
  if (circles_.empty()) {
    if (!d_.Settings->SavedAttemptCircles().empty()) saveLocked(lk);
    return Ok();
  }
  flushing_ = true;
  lastFlushStart_ = now;
  const std::vector<apiclient::AttemptCircle> sent = circles_;
  auto [fctx, cancel] = WithTimeout(ctx, kFlushLimit, clock_);
  cancelFlush_ = cancel;
  if (closing_) cancel();
  lk.unlock();
  Status st = d_.API->PostAttempts(fctx, dev, sent);
  lk.lock();
  cancelFlush_ = nullptr;
  cancel();
  flushing_ = false;
  if (st) {
    const Time last = sent.back().At;
    std::erase_if(circles_, [&](const auto& c) { return c.At <= last; });
    saveLocked(lk);
  } else if (const auto* e = apiclient::AsAPIError(st.error()); e && e->Status == 404) {
    circles_.clear();
    saveLocked(lk);
  }
  return st;
}

void AttemptBuffer::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return closing_ || dirty_ || flushWanted_; });
    busy_ = true;
    if (dirty_) saveLocked(lk);
    if (flushWanted_ && !closing_) {
      flushWanted_ = false;
      lk.unlock();
      (void)Flush(Background());
      lk.lock();
    }
    flushWanted_ = flushWanted_ && !closing_;
    if (dirty_) saveLocked(lk);
    busy_ = false;
    cv_.notify_all();
    if (closing_ && !dirty_) {
      stopped_ = true;
      cv_.notify_all();
      return;
    }
  }
}

}  // namespace ruvo::app
