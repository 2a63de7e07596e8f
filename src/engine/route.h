// The route request that starts each cycle and every fresh route within one: the
// "preparing" publish, progress notes from the request machinery, retries with back-off
// and the server's retry hint, the country check, and the published failure.
//
//   RouteRequests routes(*ports.Route, pub, devices, clock, sleep, jitter, log);
//   auto env = routes.Fetch(ctx, &pref);      // publishes "error" (or "idle") on failure
//
// Runs on the cycle's task.
#pragma once

#include <functional>
#include <string>

#include "core/log.h"
#include "engine/devices.h"
#include "engine/ports.h"
#include "engine/publisher.h"

namespace ruvo::engine {

class RouteRequests {
 public:
  using SleepFn = std::function<Status(const Context&, Duration)>;
  // `jitter` spreads a pause over 0.8 to 1.2 times its length.
  RouteRequests(RouteSource& source, Publisher& pub, Devices& devices, Clock& clock, SleepFn sleep,
                std::function<Duration(Duration)> jitter, Logger log);

  // Publishes "preparing" for a new request (steps, country, cleared failure) and
  // returns the physical fingerprint taken before it.
  std::string Begin(const RoutePreference* pref);
  // Asks the route source, retrying retryable failures (three tries, then on within the
  // route budget); a cancellation publishes "idle" with "user_requested", a country
  // other than the pinned one publishes "error" with "country_mismatch".
  Result<EnvelopePtr> Request(const Context& ctx, const RoutePreference* pref);
  // Begin, Request, and Failed when the request failed and was not cancelled.
  Result<EnvelopePtr> Fetch(const Context& ctx, const RoutePreference* pref);
  // Publishes "error" with the route failure's reason, message and class (the class
  // from the fingerprints before and now); nothing for the country mismatch, which is
  // published already.
  void Failed(const Error& err, const std::string& fingerprintBefore);

 private:
  void publishUserIdle();

  RouteSource& source_;
  Publisher& pub_;
  Devices& devices_;
  Clock& clock_;
  SleepFn sleep_;
  std::function<Duration(Duration)> jitter_;
  Logger log_;
};

}  // namespace ruvo::engine
