// Connection serving, the status stream and the client's exchanges. Connections come
// from the platform backend's Listener and dial function.
#include <openssl/crypto.h>

#include <exception>
#include <list>

#include "core/clock.h"
#include "core/task.h"
#include "servicepipe/pipe.h"

namespace ruvo::servicepipe {
namespace {

constexpr std::string_view kSubscribe = "subscribe:status";

// Closes `conn` when `ctx` ends, for as long as the guard lives.
class CloseOnDone {
 public:
  CloseOnDone(const Context& ctx, std::shared_ptr<Conn> conn) : done_(ctx.Done()) {
    id_ = done_.Subscribe([conn] { (void)conn->Close(); });
  }
  ~CloseOnDone() {
    if (id_ != 0) done_.Unsubscribe(id_);
  }
  CloseOnDone(const CloseOnDone&) = delete;
  CloseOnDone& operator=(const CloseOnDone&) = delete;

 private:
  Signal done_;
  Signal::SubscriptionId id_ = 0;
};

std::string safeHandle(const Handler& handler, std::string_view request) {
  try {
    auto reply = handler(request);
    if (!reply) return "null";
    return std::move(*reply);
  } catch (...) {
    return R"({"error":"internal"})";
  }
}

void streamStatus(const Context& ctx, Conn& conn, const StatusFeed& feed, std::chrono::nanoseconds keepAlive) {
  if (!feed) {
    (void)WriteFrame(conn, R"({"error":"no_status_feed"})");
    return;
  }
  auto [feedCtx, cancelFeed] = WithCancel(ctx);
  auto queue = feed(feedCtx);
  if (!queue) {
    cancelFeed();
    return;
  }
  Time nextTick = SystemClockRef().Now() + keepAlive;
  while (!ctx.IsDone()) {
    auto [tickCtx, cancelTick] = WithDeadline(feedCtx, nextTick);
    auto payload = queue->Pop(tickCtx);
    const bool ticked = tickCtx.IsDone() && !ctx.IsDone();
    cancelTick();
    if (payload) {
      if (!WriteFrame(conn, *payload)) break;
      continue;
    }
    if (queue->Closed() && queue->Size() == 0) break;
    if (ctx.IsDone()) break;
    if (ticked) {
      if (!WriteFrame(conn, "")) break;
      nextTick += keepAlive;
      const Time now = SystemClockRef().Now();
      if (nextTick <= now) nextTick = now + keepAlive;
    }
  }
  cancelFeed();
}

ruvo::Status serveConn(const Context& parent, std::shared_ptr<Conn> conn, const Handler& handler,
                       const StatusFeed& feed, std::chrono::nanoseconds keepAlive) {
  auto [ctx, cancel] = WithCancel(parent);
  ruvo::Status result = Ok();
  {
    CloseOnDone closer(ctx, conn);
    for (;;) {
      auto req = ReadFrame(*conn);
      if (!req) {
        if (!Is(req.error(), ErrEndOfStream) && !ctx.IsDone()) result = Fail(req.error());
        break;
      }
      if (*req == kSubscribe) {
        streamStatus(ctx, *conn, feed, keepAlive);
        break;
      }
      std::string reply = safeHandle(handler, *req);
      OPENSSL_cleanse(req->data(), req->size());
      if (!WriteFrame(*conn, reply)) break;
    }
  }
  cancel();
  (void)conn->Close();
  return result;
}

}  // namespace

ruvo::Status Serve(const Context& ctx, std::shared_ptr<Listener> listener, Handler handler, StatusFeed feed,
                   std::chrono::nanoseconds keepAlive) {
  auto& l = *listener;
  // Connections live under serveCtx, which ends with ctx or when the loop fails.
  auto [serveCtx, endAll] = WithCancel(ctx);
  // The wake-up may still be running on the cancelling thread after this function
  // returns, so it holds the listener alive.
  auto wakeId = ctx.Done().Subscribe([keep = listener] { keep->Wake(); });

  std::list<Task> tasks;
  ruvo::Status result = Ok();
  while (!ctx.IsDone()) {
    auto conn = l.Accept();
    if (!conn) {
      if (!ctx.IsDone()) result = Fail(conn.error());
      break;
    }
    if (!*conn) continue;  // woken, or a refused peer
    if (ctx.IsDone()) {
      (void)(*conn)->Close();
      break;
    }
    // Finished connections are joined as new ones arrive so the list stays short.
    std::erase_if(tasks, [](const Task& t) {
      if (!t.Done().IsClosed()) return false;
      t.Join();
      return true;
    });
    tasks.push_back(Go([c = serveCtx, conn = *conn, &handler, &feed, keepAlive] {
      (void)serveConn(c, conn, handler, feed, keepAlive);
    }));
  }
  if (wakeId != 0) ctx.Done().Unsubscribe(wakeId);
  l.Shutdown();
  endAll();
  for (auto& t : tasks) t.Join();
  return result;
}

Client::~Client() {
  (void)Close();
  endStreams();
}

void Client::endStreams() {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lk(streamMu_);
    ending_ = true;
    for (auto& [id, cancel] : streams_) cancels.push_back(cancel);
  }
  // Cancelling closes each stream's connection and wakes a reader blocked on a full
  // queue; the readers then leave and the group waits for them.
  for (auto& cancel : cancels) cancel();
  readers_.Close();
}

ruvo::Status Client::Close() {
  std::lock_guard lk(mu_);
  if (!conn_) return Ok();
  auto st = conn_->Close();
  conn_.reset();
  return st;
}

Result<std::string> Client::Send(const Context& ctx, std::string_view request) {
  std::lock_guard lk(mu_);
  for (int attempt = 1;; ++attempt) {
    if (!conn_) {
      auto c = dial_(ctx);
      if (!c) return Fail(c.error());
      conn_ = std::move(*c);
    }
    bool delivered = false;
    Result<std::string> reply = Fail(ErrEndOfStream);
    {
      CloseOnDone closer(ctx, conn_);
      if (auto st = WriteFrame(*conn_, request); st) {
        delivered = true;
        reply = ReadFrame(*conn_);
        if (!reply && ctx.IsDone()) reply = Fail(*ctx.Err());
      } else {
        reply = Fail(ctx.IsDone() ? *ctx.Err() : st.error());
      }
    }
    if (reply) return reply;
    (void)conn_->Close();
    conn_.reset();
    if (delivered || attempt >= 2 || ctx.IsDone()) return reply;
  }
}

Result<std::shared_ptr<BoundedQueue<std::string>>> Client::Subscribe(const Context& ctx) {
  auto c = dial_(ctx);
  if (!c) return Fail(c.error());
  auto conn = std::move(*c);
  if (auto st = WriteFrame(*conn, kSubscribe); !st) {
    (void)conn->Close();
    return Fail(st.error());
  }
  auto queue = std::make_shared<BoundedQueue<std::string>>(kSubscribeBuffer);
  auto [streamCtx, cancel] = WithCancel(ctx);
  std::uint64_t id = 0;
  {
    std::lock_guard lk(streamMu_);
    if (!ending_) {
      id = ++nextStream_;
      streams_.emplace(id, cancel);
    }
  }
  auto reader = [this, id, ctx = streamCtx, cancel, conn, queue] {
    {
      CloseOnDone closer(ctx, conn);
      for (;;) {
        auto frame = ReadFrame(*conn);
        if (!frame) break;
        if (frame->empty()) continue;
        if (!queue->Push(ctx, std::move(*frame))) break;
      }
    }
    queue->Close();
    (void)conn->Close();
    cancel();
    std::lock_guard lk(streamMu_);
    streams_.erase(id);
  };
  if (id == 0 || !readers_.Go(reader)) {
    {
      std::lock_guard lk(streamMu_);
      streams_.erase(id);
    }
    cancel();
    (void)conn->Close();
    return Fail(Wrap(ErrEndOfStream, "winsvc: клиент закрыт"));
  }
  return queue;
}

}  // namespace ruvo::servicepipe
