// The quality rule: while the user sends, a data probe once a minute measures how long
// the node takes to serve its 16 KiB; two slow verdicts in a row switch the method, and
// when every method of the route was slow a fresh route is asked for.
#include <algorithm>
#include <numeric>

#include "core/timefmt.h"
#include "engine/errors.h"
#include "engine/watch.h"

namespace ruvo::engine {

namespace {
constexpr Duration kWindow = 15s;        // the user's recent sending
constexpr std::int64_t kActive = 512;    // bytes within the window that make the user active
constexpr Duration kSettle = 30s;        // no probe in the first 30 s of a session
constexpr Duration kProbeEvery = 60s;
constexpr Duration kProbeLimit = 5s;
constexpr Duration kSlowAbove = 3s;
constexpr Duration kFreshEvery = 600s;

const std::string kSlowLine = "способ медленный: 16 КБ — ";

// The duration rounded to milliseconds, in Go's notation ("3.251s").
std::string roundedMs(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d + 500us);
  return FormatDuration(ms);
}
}  // namespace

void QualityRule::restart(Time now) {
  upSince = now;
  lastProbe.reset();
  slowInRow = 0;
  haveTx = false;
  sent.clear();
}

void QualityRule::noteSlow(RouteTried t) {
  std::erase_if(tried, [&](const RouteTried& x) { return x.Host == t.Host && x.Protocol == t.Protocol; });
  tried.push_back(std::move(t));
  if (tried.size() > kMaxTried) tried.erase(tried.begin(), tried.end() - kMaxTried);
}

CycleWatcher::QualityResult CycleWatcher::qualityCheck(const Context& ctx, const QualityInputs& in, Time now,
                                                       bool held, std::int64_t up) {
  QualityRule& r = rule_;
  // 1. What the user sent since the last look.
  if (r.haveTx && up > r.lastTx) r.sent.push_back(TxPoint{now, up - r.lastTx});
  r.lastTx = up;
  r.haveTx = true;
  while (!r.sent.empty() && now - r.sent.front().at > kWindow) r.sent.pop_front();

  // 2. Due only while the user is active, after the session settled, once a minute.
  const std::int64_t recent =
      std::accumulate(r.sent.begin(), r.sent.end(), std::int64_t{0}, [](std::int64_t a, const TxPoint& p) {
        return a + p.bytes;
      });
  const bool due = !held && r.upSince && now - *r.upSince >= kSettle &&
                   (!r.lastProbe || now - *r.lastProbe >= kProbeEvery) && recent >= kActive;
  if (!due || !host_.dataProbe()) return {};

  // 3.
  r.lastProbe = now;
  const Time t0 = host_.clock().Now();
  auto [pctx, cancel] = WithTimeout(ctx, kProbeLimit, host_.clock());
  const Status st = host_.dataProbe()(pctx, in.dataProbeURL);
  cancel();
  const Duration took = host_.clock().Now() - t0;
  if (ctx.IsDone()) return {Verdict::Stopped, std::nullopt};

  // 4, 5.
  if (st && took <= kSlowAbove) {
    r.slowInRow = 0;
    r.slowSwitches = 0;
    return {};
  }
  if (!st && Is(st.error(), ErrNoProbe) && !Is(st.error(), ErrProbeCut)) return {};

  // 6. Slow.
  const bool failed = !st;
  r.noteSlow(RouteTried{.Host = in.host,
                                   .Protocol = in.protocol,
                                   .Outcome = "slow",
                                   .Ms = failed ? 5000 : std::chrono::duration_cast<std::chrono::milliseconds>(took).count()});
  r.slowInRow++;
  const std::string text = failed ? "срок " + FormatDuration(kProbeLimit) + " вышел" : roundedMs(took);
  if (r.slowInRow < 2) {
    host_.log().Info(kSlowLine + text, {{"подряд", r.slowInRow}, {"из", 2}});
    return {};
  }
  const std::string nowhere = kSlowLine + text + "; переходить некуда (один способ или все медленные)";
  const bool target = in.slowTargets > 0 && in.hasSlowTarget && in.hasSlowTarget();
  r.slowInRow = 0;
  if (!target) {
    host_.log().Info(nowhere);
    return {};
  }
  if (r.slowSwitches < in.slowTargets + 1) {
    r.slowSwitches++;
    host_.log().Warn(kSlowLine + text + " — другой способ", {{"подряд", 2}});
    return {Verdict::Switch, Error::New("медленно: 16 КБ — " + text)};
  }
  if (!r.lastFresh || now - *r.lastFresh >= kFreshEvery) {
    host_.log().Warn(kSlowLine + text + "; все способы маршрута медленные — новый маршрут");
    return {Verdict::FreshRoute, std::nullopt};
  }
  host_.log().Info(nowhere);
  return {};
}

}  // namespace ruvo::engine
