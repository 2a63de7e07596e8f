// Return to VLESS. When a cycle had to fall back from a VLESS endpoint to a later method
// and is connected there, tests in the background, with growing pauses, whether VLESS
// passes again (the dialer's ProbeReturn over the current device); after two good tests
// in a row the session watch reports that a return is due. A return that does not last
// 30 minutes makes the next pause longer (10, 20, 40, then 60 minutes). It sees the
// engine only through its StageHost.
//
//   auto v = engine.stages().Vless->forCycle();        // one per connect cycle
//   auto due = v->prepare(ctx, {&eps, index, dev, serviceMode, session});
//   if (due && due(now)) ...                           // polled once a second
//   v->noteReturned(now);                              // the cycle moved back
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "engine/stages.h"

namespace ruvo::engine {

// The return plan of one cycle.
struct VlessPlan {
  static constexpr std::array<Duration, 4> kPauses{std::chrono::minutes(10), std::chrono::minutes(20),
                                                   std::chrono::minutes(40), std::chrono::minutes(60)};
  int step = 0;                      // index into kPauses
  std::optional<Time> nextAt;        // the next return test (none planned when empty)
  int successes = 0;                 // consecutive good tests
  std::optional<Time> returnedAt;    // when the cycle last moved back to VLESS

  Duration pause() const { return kPauses[static_cast<size_t>(step)]; }
};

class CycleVless final : public CycleVlessReturn {
 public:
  explicit CycleVless(StageHost& host) : host_(host) {}
  std::function<bool(Time)> prepare(const Context& ctx, const VlessReturnInput& in) override;
  void noteReturned(Time now) override;

  const VlessPlan& plan() const { return plan_; }

 private:
  StageHost& host_;
  VlessPlan plan_;
  std::optional<int> remembered_;  // the endpoint index of the last preparation
};

class VlessReturns final : public VlessReturn {
 public:
  explicit VlessReturns(StageHost& host) : host_(host) {}
  std::unique_ptr<CycleVlessReturn> forCycle() override { return std::make_unique<CycleVless>(host_); }

 private:
  StageHost& host_;
};

}  // namespace ruvo::engine
