// The session watch loop.
#include "engine/watch.h"

#include "engine/errors.h"

namespace ruvo::engine {

namespace {

constexpr std::int64_t kDataMark = 1023;  // more than this many bytes count as traffic
constexpr Duration kBusySilence = 10s;    // silence threshold while the user sends
constexpr Duration kWakeHold = 10s;
constexpr Duration kBrokenPath = 6s;
constexpr Duration kStaleHandshake = 190s;
constexpr Duration kRenewBefore = 540s;
constexpr Duration kRefreshBefore = 30s;
constexpr Duration kQuietLogEvery = 60s;

struct Counts {
  std::int64_t up = 0;
  std::int64_t down = 0;
};

// Cancels the tick's context when the session ends, and stops doing so on exit.
class SessionWake {
 public:
  SessionWake(const Context& ctx, Signal done) : done_(std::move(done)) {
    auto [c, cancel] = WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    sub_ = done_.Subscribe(cancel_);
  }
  ~SessionWake() {
    if (sub_) done_.Unsubscribe(sub_);
    cancel_();
  }
  const Context& ctx() const { return ctx_; }

 private:
  Signal done_;
  Context ctx_ = Background();
  CancelFunc cancel_;
  Signal::SubscriptionId sub_ = 0;
};

}  // namespace

CycleWatcher::Slot CycleWatcher::requestInBackground(const Context& ctx, std::optional<RoutePreference> pref,
                                                     std::string failMsg) {
  auto slot = std::make_shared<BoundedQueue<EnvelopePtr>>(1);
  // The host runs the job while the engine lives (it is the engine's job, or the owner's
  // that keeps the engine alive).
  StageHost* host = &host_;
  host_.background([host, ctx, pref = std::move(pref), failMsg = std::move(failMsg), slot] {
    auto [rctx, cancel] = WithTimeout(ctx, 20s, host->clock());
    auto r = host->route(rctx, pref ? &*pref : nullptr);
    cancel();
    if (!r) {
      host->log().Info(failMsg, {Attr::Err(r.error())});
      slot->TryPush(nullptr);
      return;
    }
    slot->TryPush(*r);
  });
  return slot;
}

WatchOutcome CycleWatcher::watch(const Context& ctx, const WatchRequest& req) {
  StageHost& e = host_;
  auto* pathAware = tunnel::Query<PathAware>(req.session);
  auto* pathProber = tunnel::Query<PathProber>(req.session);
  const bool byHost = e.manifestExpiryByHost();
  std::optional<RoutePreference> pref;
  if (req.pref) pref = *req.pref;

  const Time start = e.clock().Now();
  rule_.restart(start);
  Time quietSince = start;
  // Plain values with flags rather than optionals: GCC's -O1 flow analysis misreads the
  // optionals here as possibly uninitialised.
  Counts base;
  bool haveBase = false;
  Time brokenSince{};
  bool broken = false;
  std::optional<Time> holdUntil;
  int episodes = 0;
  std::optional<Time> lastQuietLog;
  Slot slowReq;
  Slot renewReq;
  std::optional<Time> renewAllowedAt;  // none: the next early renewal may start at once
  Time prevWall = start;
  Duration prevMono = e.monotonic();

  SessionWake wake(ctx, req.session->Done());
  for (;;) {
    (void)e.sleep(wake.ctx(), 1s);

    // 1.
    if (ctx.IsDone()) return WatchOutcome{.kind = WatchKind::Stopped};
    if (req.session->Done().IsClosed()) return WatchOutcome{.kind = WatchKind::Ended, .err = req.session->Err()};

    // 2. A sleep of the machine: the tick came late, or the wall clock ran ahead of the
    // monotonic one.
    const Time now = e.clock().Now();
    const Duration mono = e.monotonic();
    const Duration monoStep = mono - prevMono;
    if (monoStep > 20s || (now - prevWall) - monoStep > 5s) {
      holdUntil = now + kWakeHold;
      rule_.restart(now);
      e.log().Info("компьютер проснулся — решения сторожа через 10 с");
      quietSince = now;
      haveBase = false;
      broken = false;
      episodes = 0;
    }
    prevWall = now;
    prevMono = mono;

    // 3.
    const bool held = holdUntil && now < *holdUntil;

    // 4.
    if (req.vlessReturnDue && req.vlessReturnDue(now)) return WatchOutcome{.kind = WatchKind::ReturnToVless};

    // 5.
    if (!req.fingerprint.empty()) {
      const std::string cur = e.physicalFingerprint();
      if (!cur.empty() && cur != req.fingerprint)
        return WatchOutcome{.kind = WatchKind::Rebuild, .err = ErrNetworkChanged, .reset = true};
    }

    // 6.
    if (auto stats = req.session->Stats()) {
      const tunnel::Stats& st = *stats;
      // 7.
      if (req.onStats) req.onStats(st);

      // 8. A broken path under the session.
      if (pathAware) {
        if (auto perr = pathAware->PathBroken()) {
          if (!broken) {
            broken = true;
            brokenSince = now;
            e.logOSTunnel("path_broken", req.device);
          }
          if (pathProber && pathProber->PathProbed())
            return WatchOutcome{.kind = WatchKind::MethodSilent, .err = *perr, .fallback = WatchKind::Rebuild};
          if (now - brokenSince >= kBrokenPath) return WatchOutcome{.kind = WatchKind::Rebuild, .err = *perr};
        } else {
          broken = false;
        }
      }

      // 9, 10.
      if (!haveBase) {
        base = Counts{st.BytesUp, st.BytesDown};
        haveBase = true;
      }
      const std::int64_t sent = st.BytesUp - base.up;
      const std::int64_t got = st.BytesDown - base.down;
      const Duration silence = sent > kDataMark ? kBusySilence : e.tunables().idleSilence;

      // 11. Incoming data, or a probe of a silent node.
      if (got > kDataMark) {
        quietSince = now;
        base = Counts{st.BytesUp, st.BytesDown};
        episodes = 0;
      } else if (!held && req.probeAddr && now - quietSince >= silence) {
        if (auto pst = e.probeNode(ctx, *req.probeAddr); !pst) {
          if (ctx.IsDone()) return WatchOutcome{.kind = WatchKind::Stopped};
          return WatchOutcome{.kind = WatchKind::MethodSilent,
                              .err = Wrapf(pst.error(), "узел перестал отвечать: {}", pst.error())};
        }
        episodes = sent > kDataMark ? episodes + 1 : 0;
        if (episodes >= 2) {
          e.log().Warn("узел отвечает на маленькую пробу, но данные не идут — другой способ",
                      {{"вверх", sent}, {"вниз", got}, {"эпизодов", episodes}});
          return WatchOutcome{.kind = WatchKind::MethodSilent, .err = ErrSmallProbeOnly};
        }
        base.down = st.BytesDown;
        if (episodes == 0 && (!lastQuietLog || now - *lastQuietLog >= kQuietLogEvery)) {
          e.log().Info("входящих нет, но узел ответил на пробу — способ не меняем");
          lastQuietLog = now;
        }
        quietSince = now;
        base.up = st.BytesUp;
      }

      // 12.
      if (!held && st.LastHandshake != Time{} && now - st.LastHandshake > kStaleHandshake)
        return WatchOutcome{.kind = WatchKind::Ended, .err = ErrHandshakeStale};

      // 13.
      if (req.quality && !req.quality->dataProbeURL.empty()) {
        QualityResult q = qualityCheck(ctx, *req.quality, now, held, st.BytesUp);
        if (q.verdict == Verdict::Stopped) return WatchOutcome{.kind = WatchKind::Stopped};
        if (q.verdict == Verdict::Switch) return WatchOutcome{.kind = WatchKind::MethodSlow, .err = q.err};
        if (q.verdict == Verdict::FreshRoute && !slowReq) {
          RoutePreference p = pref ? *pref : RoutePreference{.Mode = "auto"};
          p.Retry = 100;
          p.Tried = std::move(rule_.tried);
          rule_.tried.clear();
          rule_.lastFresh = now;
          slowReq = requestInBackground(ctx, std::move(p), "новый маршрут по медленности не вышел — остаёмся на текущем");
        }
      }
    }

    // 14.
    if (slowReq) {
      if (auto got = slowReq->TryPop()) {
        slowReq.reset();
        if (*got) {
          e.log().Info("все способы медленные — новый маршрут");
          return WatchOutcome{.kind = WatchKind::RefreshRoute, .env = *got};
        }
      }
    }

    // 15. Expiry of the route, unless the privileged host renews it.
    if (!byHost && req.env) {
      const Time expires = req.env->manifest.expiresAt;
      if (renewReq) {
        if (auto got = renewReq->TryPop()) {
          renewReq.reset();
          if (*got && (*got)->manifest.expiresAt > expires)
            return WatchOutcome{.kind = WatchKind::RefreshRoute, .env = *got};
          if (*got) {
            e.log().Info("раннее обновление вернуло ту же аренду — ждём срока");
            renewAllowedAt = expires;
          } else {
            renewAllowedAt = now + e.tunables().routeRefreshRetry;
          }
        }
      }
      const Duration left = expires - now;
      if (left < kRefreshBefore) return WatchOutcome{.kind = WatchKind::RefreshRoute};
      if (left < kRenewBefore && !renewReq && (!renewAllowedAt || now >= *renewAllowedAt))
        renewReq = requestInBackground(ctx, pref,
                                       "раннее обновление маршрута не вышло — туннель работает, повтор позже");
    }
  }
}

}  // namespace ruvo::engine
