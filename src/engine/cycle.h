// The working set of one connect cycle, owned by the cycle's task (engine internals).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace ruvo::engine {

// Per-cycle statistics for telemetry.
struct CycleStats {
  static constexpr size_t kMaxAttempts = 16;

  std::string assignment;  // of the session that came up; empty until then
  bool failed = false;
  std::string failReason;  // the classification of the last failure, or "data_probe_failed"
  std::deque<Attempt> attempts;
  std::optional<Time> upAt;  // when a session first came up
  std::int64_t maxUp = 0;
  std::int64_t maxDown = 0;
  int reconnects = 0;
  std::int64_t lastDown = 0;

  void markFailed(const std::string& reason) {
    failed = true;
    failReason = reason;
  }
  void addAttempt(Attempt a) {
    attempts.push_back(std::move(a));
    while (attempts.size() > kMaxAttempts) attempts.pop_front();
  }
  std::vector<Attempt> takeAttempts() {
    std::vector<Attempt> out(attempts.begin(), attempts.end());
    attempts.clear();
    return out;
  }
  void observe(const tunnel::Stats& st) {
    lastDown = st.BytesDown;
    maxUp = std::max(maxUp, st.BytesUp);
    maxDown = std::max(maxDown, st.BytesDown);
  }
};

struct Cycle {
  Context ctx = Background();
  std::uint64_t gen = 0;
  std::optional<RoutePreference> pref;
  const RoutePreference* prefPtr() const { return pref ? &*pref : nullptr; }

  EnvelopePtr env;  // the route in use
  std::vector<manifest::RouteEndpoint> eps;
  int index = 0;
  int attempt = 0;
  int maxAttempts = 5;
  manifest::ConnectionPolicy policy;

  TriedSet tried;
  std::map<std::string, int> rises;
  int fresh = 0;

  std::unique_ptr<CycleVlessReturn> vless;
  int fallbackIndex = -1;
  std::unique_ptr<CycleWatch> watch;

  CycleStats stats;
  DevicePtr dev;
  bool serviceMode = false;
  bool probesOff = false;
  int firstProbeFail = -1;
  std::vector<netguard::TunnelIdentity> ours;

  ConnectStart* start = nullptr;  // the retry loop's start record
  int round = 1;

  int count() const { return static_cast<int>(eps.size()); }
  bool cancelled() const { return ctx.IsDone(); }
};

}  // namespace ruvo::engine
