#include "proxycore/pipe.h"

#include <algorithm>
#include <cstring>

namespace ruvo::proxycore {

const Error ErrPipeClosed = Error::New("поток закрыт");

Result<bool> Pipe::Write(Bytes chunk) {
  bool below;
  {
    std::lock_guard lk(mu_);
    if (read_closed_) return Fail(err_.value_or(ErrPipeClosed));
    if (closed_) return Fail(ErrPipeClosed);
    if (chunk.empty()) return size_ < capacity_;
    size_ += chunk.size();
    chunks_.push_back(std::move(chunk));
    below = size_ < capacity_;
    if (waiters_ > 0) cv_.notify_all();
  }
  notifyReadable();
  return below;
}

void Pipe::Close(std::optional<ruvo::Error> err) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (err && !err_) err_ = err;
  }
  cv_.notify_all();
  notifyReadable();
  notifyWritable();
}

void Pipe::CloseRead(std::optional<ruvo::Error> err) {
  {
    std::lock_guard lk(mu_);
    if (read_closed_) return;
    read_closed_ = true;
    if (err && !err_) err_ = err;
    chunks_.clear();
    size_ = 0;
    front_off_ = 0;
  }
  cv_.notify_all();
  notifyWritable();
  notifyReadable();
}

std::optional<Bytes> Pipe::TryRead() {
  std::optional<Bytes> out;
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (chunks_.empty()) return std::nullopt;
    const bool wasFull = size_ >= capacity_;
    out = std::move(chunks_.front());
    chunks_.pop_front();
    if (front_off_ > 0) {
      out->erase(out->begin(), out->begin() + static_cast<std::ptrdiff_t>(front_off_));
      front_off_ = 0;
    }
    size_ -= out->size();
    wake = wasFull && size_ < capacity_;
  }
  if (wake) {
    cv_.notify_all();
    notifyWritable();
  }
  return out;
}

bool Pipe::Ended() const {
  std::lock_guard lk(mu_);
  return (closed_ || read_closed_) && chunks_.empty();
}

std::optional<ruvo::Error> Pipe::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

bool Pipe::Full() const {
  std::lock_guard lk(mu_);
  return size_ >= capacity_;
}

std::size_t Pipe::Chunks() const {
  std::lock_guard lk(mu_);
  return chunks_.size();
}

bool Pipe::ReadClosed() const {
  std::lock_guard lk(mu_);
  return read_closed_;
}

bool Pipe::waitLocked(std::unique_lock<std::mutex>& lk, const Context& ctx, const std::function<bool()>& ready,
                      ruvo::Error& why) {
  if (ready()) return true;  // the common case: no subscription needed
  // The context's done signal wakes the wait through a subscription.
  auto done = ctx.Done();
  // No lock in the callback: it may run at once, on this thread, which holds the lock.
  // A wake-up lost to that race costs one bounded wait below.
  const auto sub = done.Subscribe([this] { cv_.notify_all(); });
  bool ok = true;
  ++waiters_;
  while (!ready()) {
    if (done.IsClosed()) {
      why = ctx.Err().value_or(ErrCanceled);
      ok = false;
      break;
    }
    cv_.wait_for(lk, std::chrono::milliseconds(200));
  }
  --waiters_;
  lk.unlock();
  if (sub != 0) done.Unsubscribe(sub);
  lk.lock();
  return ok;
}

Result<std::size_t> Pipe::Read(std::span<std::uint8_t> buf, const Context& ctx) {
  std::unique_lock lk(mu_);
  ruvo::Error why = ErrPipeClosed;
  if (!waitLocked(lk, ctx, [&] { return !chunks_.empty() || closed_ || read_closed_; }, why)) return Fail(why);
  if (chunks_.empty()) {
    if (err_) return Fail(*err_);
    return 0;
  }
  const bool wasFull = size_ >= capacity_;
  std::size_t n = 0;
  while (n < buf.size() && !chunks_.empty()) {
    Bytes& f = chunks_.front();
    const std::size_t m = std::min(buf.size() - n, f.size() - front_off_);
    std::memcpy(buf.data() + n, f.data() + front_off_, m);
    front_off_ += m;
    size_ -= m;
    n += m;
    if (front_off_ == f.size()) {
      chunks_.pop_front();
      front_off_ = 0;
    }
  }
  const bool wake = wasFull && size_ < capacity_;
  lk.unlock();
  if (wake) {
    cv_.notify_all();
    notifyWritable();
  }
  return n;
}

Result<Bytes> Pipe::ReadChunk(const Context& ctx) {
  {
    std::unique_lock lk(mu_);
    ruvo::Error why = ErrPipeClosed;
    if (!waitLocked(lk, ctx, [&] { return !chunks_.empty() || closed_ || read_closed_; }, why)) return Fail(why);
    if (chunks_.empty()) return Fail(err_.value_or(ErrPipeClosed));
  }
  auto c = TryRead();
  if (!c) return Fail(ErrPipeClosed);
  return std::move(*c);
}

Status Pipe::WriteWait(std::span<const std::uint8_t> data, const Context& ctx) {
  {
    std::unique_lock lk(mu_);
    ruvo::Error why = ErrPipeClosed;
    if (!waitLocked(lk, ctx, [&] { return size_ < capacity_ || closed_ || read_closed_; }, why)) return Fail(why);
  }
  auto r = Write(Bytes(data.begin(), data.end()));
  if (!r) return Fail(r.error());
  return Ok();
}

void Pipe::SetOnReadable(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    on_readable_ = std::move(fn);
  }
}

void Pipe::SetOnWritable(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_writable_ = std::move(fn);
}

void Pipe::notifyReadable() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = on_readable_;
  }
  if (fn) fn();
}

void Pipe::notifyWritable() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = on_writable_;
  }
  if (fn) fn();
}

void Conn::Close() {
  static const ruvo::Error closed = ruvo::Error::New("соединение закрыто");
  link_.up->Close(closed);
  link_.down->CloseRead(closed);
}

}  // namespace ruvo::proxycore
