// Telemetry jobs: what the engine tells its telemetry sink when a session comes up, when
// it ends, and when a cycle ends without one. Each report is a job of its own under its
// own time limit, so a slow one never holds back another; an error is only logged. The
// end-of-session and failure reports are counted, so that a stop and the next connect
// can wait a little for them; the tunnel-up report is not.
//
//   Reports reports(ports.Telemetry, spawn, clock, log);
//   reports.SessionEnded(sample, "user");    // the sample and the notice, 5 s each
//   reports.WaitFor(5s);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/task.h"
#include "engine/ports.h"
#include "engine/stages.h"

namespace ruvo::engine {

class Reports {
 public:
  // `sink` may be null: no telemetry.
  Reports(std::shared_ptr<TelemetrySink> sink, Spawn spawn, Clock& clock, Logger log);

  bool Enabled() const { return sink_ != nullptr; }
  // A session came up (15 s, not counted).
  void TunnelUp(TunnelUpReport report);
  // A session ended: its sample, then the disconnect notice without a failure (5 s each).
  void SessionEnded(const TelemetrySample& sample, const std::string& cause);
  // A cycle ended without a session: the disconnect notice with cause "error", the
  // failure and the tried endpoints (5 s).
  void Failed(const std::string& assignment, FailCause fail, std::vector<Attempt> tried);
  // Whether the counted reports in flight end within d.
  bool WaitFor(Duration d) { return inFlight_.WaitFor(d); }

 private:
  // Runs `call` as a job under `limit`; a failure logs `failed`.
  void send(Duration limit, bool counted, std::function<Status(TelemetrySink&, const Context&)> call,
            const char* failed);

  std::shared_ptr<TelemetrySink> sink_;
  Spawn spawn_;
  Clock& clock_;
  Logger log_;
  WaitGroup inFlight_;
};

}  // namespace ruvo::engine
