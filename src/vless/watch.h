// The VLESS session's own watch: every tick it compares the core's counters, probes the
// path when traffic stalls, renews the core's connections, and when nothing helps sets
// the verdict that the session reports as a broken path. One Watch per session, stepped
// only by the session's watch task.
//
//   Watch w(core, log);
//   std::optional<Error> verdict = w.Step(wallNow, monoNow);   // every 2 s
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"

namespace ruvo::vless {

inline const Error ErrPathSilent = Error::New("vless: путь к узлу не отвечает");
inline const Error ErrStallAfterRenew = Error::New("vless: проба отвечает, данные не идут — и после нового соединения");

// The core as the watch sees it (the running Engine in the program).
class WatchCore {
 public:
  virtual ~WatchCore() = default;
  virtual Result<Duration> Probe(Duration timeout) = 0;
  virtual Status ProbeLarge(Duration timeout) = 0;
  virtual Status Renew() = 0;
  virtual int StalledTCP(Duration threshold) = 0;
  struct Counts {
    std::int64_t up = 0, down = 0;
  };
  virtual Counts Stats() = 0;
};

class Watch {
 public:
  using Mono = std::chrono::steady_clock::time_point;
  Watch(WatchCore& core, std::optional<Logger> log) : core_(core), log_(std::move(log)) {}

  // One step at wall time `now` and monotonic reading `mono`: the verdict (none: fine).
  std::optional<Error> Step(Time now, Mono mono);

 private:
  struct Net {
    std::int64_t up = 0, down = 0;
  };
  Net net();
  void openWindow(Time now, std::optional<std::int64_t> up = std::nullopt);
  bool check(Time now);
  bool smallProbe(Time now);
  bool largeProbe(Time now);
  void renew(Time now, const char* reason);
  void info(const std::string& msg);

  WatchCore& core_;
  std::optional<Logger> log_;

  bool started_ = false;
  std::int64_t probeUp_ = 0, probeDown_ = 0;
  std::int64_t lastUp_ = 0;
  Time windowStart_{};
  std::int64_t windowUp_ = 0, windowDown_ = 0;
  bool windowChecked_ = false;
  Time lastIncoming_{};
  std::optional<Time> lastProbe_;
  int failedProbes_ = 0;
  int stallRenewals_ = 0;
  std::optional<Time> idleMark_;
  std::int64_t idleDown_ = 0;
  std::deque<std::pair<Time, std::int64_t>> recentSends_;
  std::optional<Time> lastSend_;
  std::optional<Error> verdict_;
  Time lastTick_{};
  Mono lastMono_{};
  std::optional<Time> holdUntil_;
  std::optional<Time> lastRenewal_;
  std::optional<Time> largePassed_;
};

}  // namespace ruvo::vless
