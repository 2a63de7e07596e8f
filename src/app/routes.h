// Route acquisition: the engine's route source behind the application service.
//
// Each request becomes at most one API call at a time per preference (a second connect
// with the same preference joins the fetch in flight), the answer is verified with the
// deployment's keys, and the last good answer is kept in the secret store so that a
// reconnect can start without the API and the client can fall back to it while the API
// is silent (then refreshing it in the background).
//
//   Routes routes(RouteDeps{.Store = store, .API = &api, .DeviceID = ..., ...});
//   auto env = routes.Route(ctx, &pref);          // engine::EnvelopePtr or an error
//   routes.DropStale("stop");                     // the user's Cancel
//
// A fetch runs detached from the caller's cancellation under its own 40 s limit: a stop
// ends the caller's wait at once while the fetch goes on, so that the next connect with
// the same preference picks its answer up. Only DropStale cancels it. Every fetch and
// background refresh is a job of the object's task group; the destructor cancels them
// and waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/records.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/task.h"
#include "engine/ports.h"
#include "engine/records.h"
#include "engine/state.h"
#include "secure/secure.h"

namespace ruvo::app {

// The secret-store key of the cached route.
inline constexpr std::string_view kRouteCacheKey = "route_cache_v1";

inline constexpr Duration kFetchLimit = std::chrono::seconds(40);
inline constexpr Duration kCachedFetchLimit = std::chrono::seconds(8);
inline constexpr Duration kCacheMaxAge = std::chrono::hours(6);
inline constexpr Duration kCacheMinLeftFirst = std::chrono::minutes(90);  // used without asking the API
inline constexpr Duration kCacheMinLeft = std::chrono::minutes(10);       // usable at all
inline constexpr Duration kRefreshLimit = std::chrono::seconds(60);
inline constexpr Duration kVlessRefreshSpacing = std::chrono::seconds(300);

// What route acquisition is handed. Functions left empty do nothing (or report
// "nothing known"); API is required.
struct RouteDeps {
  std::shared_ptr<secure::Store> Store;
  // The registered device's identifier ("" when none).
  std::function<std::string()> DeviceID;
  apiclient::Client* API = nullptr;
  Logger Log;
  ruvo::Clock* Clock = nullptr;
  // The protocols the dialer can bring up.
  std::function<bool(const std::string&)> Supports;
  // The physical network fingerprint now; empty when the interfaces cannot be listed.
  std::function<std::string()> Fingerprint;
  // Device registration: the registered device (registering on first need), the
  // registration generation, and a re-registration decided on a generation.
  std::function<Result<std::string>(const Context&)> EnsureDevice;
  std::function<std::uint64_t()> DeviceGeneration;
  std::function<Result<std::string>(const Context&, std::uint64_t)> ReregisterStale;
  // The API's current entry hosts (for the tried header's host kinds).
  std::function<std::vector<std::string>()> EntryHosts;
  // The engine: its stop generation, its state, and a stop that shows "error".
  std::function<std::uint64_t()> StopToken;
  std::function<engine::State()> EngineState;
  std::function<void(const engine::Reason&, const std::string&)> StopWithReason;
  // Connection telemetry: a route was requested; a route came from the API (buffered
  // attempts may go now); the API could not be reached (an attempt with this code).
  std::function<void()> NoteRouteRequested;
  std::function<void()> FlushAttempts;
  std::function<void(const std::string& code)> BufferAttempt;
};

// The cached route as stored under kRouteCacheKey.
struct CachedRoute {
  std::string DeviceID;   // "deviceId"
  std::string PrefKey;    // "prefKey"
  std::string Body;       // "body": the route answer, embedded unchanged
  Time SavedAt{};         // "savedAt"
  std::string AppBuild;   // "appBuild"
  std::string Net;        // "net", left out when empty
};
std::string EncodeCachedRoute(const CachedRoute& c);
Result<CachedRoute> DecodeCachedRoute(std::string_view text);

// The cache key of a preference: mode|country|protocol, the mode defaulted to "country"
// with a country code and "auto" without, the protocol to "auto"; "auto||auto" without a
// preference.
std::string CachePrefKey(const engine::RoutePreference* p);
// The join key of a fetch: the cache key, the avoided node, the retry number (when
// above 0) and the excluded nodes.
std::string JoinPrefKey(const engine::RoutePreference* p);
// "2.0.11+2612082023".
std::string AppBuildText();

// The refusal is final: the cached route is of no use any more.
bool FinalRefusal(const Error& err);
// The refusal means the account may not use the VPN now.
bool AccessDenied(const Error& err);
// The server is still preparing the route (503 with reason "route_in_progress").
bool RouteInProgress(const Error& err);

class Routes {
 public:
  explicit Routes(RouteDeps deps);
  // Cancels the fetches in flight and waits for every job.
  ~Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  // The engine's route source.
  Result<engine::EnvelopePtr> Route(const Context& ctx, const engine::RoutePreference* pref);

  // The next route must be asked from the server, not taken from the cache.
  void SetAskServer(bool v) { askServer_ = v; }
  bool AskServer() const { return askServer_; }
  // The last envelope Route returned.
  engine::EnvelopePtr LastEnvelope() const;

  // Cancels the fetch in flight, resets the API client's path (cancelling requests) and
  // logs the reason.
  void DropStale(std::string_view reason);
  // Forgets and cancels the fetch in flight.
  void ForgetPending();
  // A VLESS endpoint from the cache refused and a fallback connected: fetch a new route
  // past the cache in the background (once per assignment, at most every 300 s).
  void RefreshAfterRefusedVless(const engine::RoutePreference* pref, const std::string& assignmentID);
  void DeleteCache();

  // Stops background work; Route fails afterwards. Called by the owner before the
  // engine and the API client go.
  void Close();

 private:
  struct Slot;
  struct Pending {
    std::string key;
    std::shared_ptr<Slot> slot;
    CancelFunc cancel;
  };
  struct Cached {
    engine::EnvelopePtr env;
    Time savedAt{};
  };

  Result<engine::EnvelopePtr> routeWithCache(const Context& ctx, const engine::RoutePreference* pref);
  Result<engine::EnvelopePtr> startOrJoin(const Context& ctx, const engine::RoutePreference* pref);
  Result<engine::EnvelopePtr> fetchIsolated(const Context& ctx, const engine::RoutePreference* pref);
  void refreshInBackground(const engine::RoutePreference* pref);
  void stopOnLateDenial(const Error& err);
  std::optional<Cached> loadCached(const engine::RoutePreference* pref);
  bool otherNetwork();
  void save(const engine::RoutePreference* pref, const std::string& deviceID, const std::string& body);
  void reportRejection(const std::string& body, const std::string& deviceID, const Error& verifyErr);
  Time serverNow();
  Duration serverOffset();
  apiclient::RoutePreference toAPI(const engine::RoutePreference& p);
  void logCacheUse(std::string_view msg, const Cached& c);
  bool go(std::function<void()> job);

  RouteDeps d_;
  Clock& clock_;
  std::atomic<bool> askServer_{false};
  std::atomic<bool> refreshing_{false};
  std::atomic<bool> closed_{false};

  mutable std::mutex envMu_;
  engine::EnvelopePtr lastEnv_;

  std::mutex routeMu_;  // guards pending_
  std::optional<Pending> pending_;

  std::mutex vlessMu_;  // guards the refused-VLESS memory
  std::deque<std::string> vlessSeen_;
  std::optional<Time> vlessLastRefresh_;

  std::mutex rejectedMu_;
  std::set<std::string> rejected_;

  // Cancels every fetch and refresh of this object at Close.
  std::pair<Context, CancelFunc> life_;
  TaskGroup tasks_;
};

}  // namespace ruvo::app
