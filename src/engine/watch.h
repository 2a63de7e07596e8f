// The session watch: while a session is up it wakes once a second on the cycle's task,
// publishes the traffic counters, and returns one outcome when something has to change
// — the session ended, the network changed, the path is broken, the node went silent,
// the method is slow, a return to VLESS is due, or the route is about to expire. It keeps
// the route fresh with background requests and, through the quality rule, measures the
// method's throughput with data probes while the user is active.
//
//   auto w = engine.stages().Watch->forCycle();   // one per connect cycle
//   WatchOutcome out = w->watch(ctx, request);    // blocks until an outcome
//   w->resetQuality();                            // fresh route or cleared bookkeeping
//
// It sees the engine only through its StageHost. The tick is the host's sleep (the
// engine's Sleep port), so a test clock drives it without real waiting.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/records.h"
#include "core/clock.h"
#include "core/queue.h"
#include "engine/stages.h"

namespace ruvo::engine {

// Bytes sent at one observation.
struct TxPoint {
  Time at{};
  std::int64_t bytes = 0;
};

// The quality rule of one cycle.
struct QualityRule {
  std::optional<Time> upSince;    // when the current session's watch began (or the machine woke)
  std::optional<Time> lastProbe;  // last quality probe
  int slowInRow = 0;              // consecutive slow verdicts
  int slowSwitches = 0;           // method switches made for slowness in this cycle
  std::int64_t lastTx = 0;        // bytes up at the last observation
  bool haveTx = false;
  std::deque<TxPoint> sent;                      // bytes sent per observation, last 15 s
  std::vector<RouteTried> tried;      // methods found slow, newest last, at most 8
  std::optional<Time> lastFresh;  // last fresh route requested because all methods were slow

  static constexpr size_t kMaxTried = 8;

  // A new session (or a wake-up): the probe clocks restart; switches, the slow list and
  // the last fresh request are kept.
  void restart(Time now);
  // Records a slow method, replacing an entry with the same host and protocol.
  void noteSlow(RouteTried t);
};

class CycleWatcher final : public CycleWatch {
 public:
  explicit CycleWatcher(StageHost& host) : host_(host) {}
  WatchOutcome watch(const Context& ctx, const WatchRequest& req) override;
  void resetQuality() override { rule_ = QualityRule{}; }

  const QualityRule& rule() const { return rule_; }

 private:
  enum class Verdict { None, Switch, FreshRoute, Stopped };
  struct QualityResult {
    Verdict verdict = Verdict::None;
    std::optional<Error> err;
  };
  using Slot = std::shared_ptr<BoundedQueue<EnvelopePtr>>;

  // One quality check at `now` with the current up count.
  QualityResult qualityCheck(const Context& ctx, const QualityInputs& in, Time now, bool held, std::int64_t up);
  // Starts a route request in the background (20 s) that delivers into a one-slot queue;
  // on failure it logs `failMsg` and delivers nothing (a null envelope).
  Slot requestInBackground(const Context& ctx, std::optional<RoutePreference> pref,
                           std::string failMsg);

  StageHost& host_;
  QualityRule rule_;
};

// The engine's session watch; each cycle gets a CycleWatcher that keeps its quality rule.
class Watcher final : public SessionWatch {
 public:
  explicit Watcher(StageHost& host) : host_(host) {}
  std::unique_ptr<CycleWatch> forCycle() override { return std::make_unique<CycleWatcher>(host_); }

 private:
  StageHost& host_;
};

}  // namespace ruvo::engine
