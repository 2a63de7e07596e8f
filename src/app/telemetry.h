// Connection telemetry: the engine's telemetry, tried-attempts and connect-time reports
// turned into API calls, each tried host marked "entry" (one of the entry hosts of the
// last network profile) or "direct"; failure reports that cannot reach the API kept as
// attempt circles (app/attempt_circles.h) and sent when the API answers again; and the
// first-route watch of a fresh installation (app/first_route.h).
//
//   Telemetry t({.API = &api, .DeviceID = ..., .Settings = &settings, .Store = store});
//   t.TunnelUp(ctx, report);          // POST /v1/vpn/telemetry with the path, tried and
//                                     // connect headers
//   t.Disconnected(ctx, report);      // POST /v1/vpn/disconnect; kept when unreachable
//   t.NoteNetworkProfile(profile);    // entry hosts and network class
//   t.Close();                        // before the API client goes
//
// Without a registered device (empty id) every report does nothing and succeeds.
//
// Threads: the reports run on the engine's telemetry jobs and return the API's error
// to it; the entry hosts sit under a mutex of their own; the circles' disk and network
// work runs on the buffer's owner thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "app/attempt_circles.h"
#include "app/first_route.h"
#include "config/settings.h"
#include "core/clock.h"
#include "core/log.h"
#include "engine/records.h"
#include "secure/secure.h"

namespace ruvo::app {

// Whether a failed disconnect report means the API could not be reached: any error that
// is not an API error, not the not-signed-in error and not a cancellation.
bool Unreachable(const Error& err);

struct TelemetryDeps {
  apiclient::Client* API = nullptr;
  std::function<std::string()> DeviceID;
  config::Settings* Settings = nullptr;
  std::shared_ptr<secure::Store> Store;
  std::function<std::string()> LinkKind;
  std::function<void(const std::string& code, const std::string& detail)> FileIncident;
  ruvo::Clock* Clock = nullptr;
  Logger Log;
  std::string DataDir;
};

class Telemetry {
 public:
  explicit Telemetry(TelemetryDeps deps);
  ~Telemetry();

  Status Report(const Context& ctx, const engine::TelemetrySample& sample);
  Status TunnelUp(const Context& ctx, const engine::TunnelUpReport& report);
  Status Disconnected(const Context& ctx, const engine::DisconnectReport& report);

  // The entry hosts and the network class of a network profile.
  void NoteNetworkProfile(const apiclient::NetworkProfile& profile);
  // The entry hosts now; empty when none are known (every host is then "direct").
  std::vector<std::string> EntryHosts();

  AttemptBuffer& Circles() { return circles_; }
  FirstRouteWatch& FirstRoute() { return firstRoute_; }

  // Saves the pending circles and stops their owner.
  void Close();

 private:
  TelemetryDeps d_;
  std::mutex hostsMu_;
  std::optional<std::vector<std::string>> entryHosts_;
  AttemptBuffer circles_;
  FirstRouteWatch firstRoute_;
};

}  // namespace ruvo::app
