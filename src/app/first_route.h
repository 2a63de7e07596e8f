// The first-route watch: whether a fresh installation ever asks for its first route.
// The state lives in the secret store under "first_route_v1": "pending" (never asked),
// "done" (a route was asked for) or "reported" (a stall was reported; a later request
// still makes it "done"). A stall is reported 180 s after the watch starts, or at exit,
// when no route was asked for meanwhile: an info line, a warning and the diagnostic
// incident "first_route_stall".
//
//   FirstRouteWatch w({.Store = store, .Log = log, .FileIncident = file});
//   w.Start();                         // window start
//   w.NoteStep("нажато «Подключить»");  // logged while no route was asked for
//   w.NoteRouteRequested();            // each route request
//   w.OnExit();                        // from the service's shutdown
//
// Threads: every call takes the watch's own mutex; the stall timer fires on the
// clock's timer thread. Hooks (the incident) are called outside the mutex.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/log.h"
#include "secure/secure.h"

namespace ruvo::app {

inline constexpr std::string_view kFirstRouteKey = "first_route_v1";
inline constexpr Duration kFirstRouteStall = std::chrono::seconds(180);

struct FirstRouteDeps {
  std::shared_ptr<secure::Store> Store;  // null: the state is "done"
  ruvo::Clock* Clock = nullptr;
  Logger Log;
  std::function<void(const std::string& code, const std::string& detail)> FileIncident;
};

class FirstRouteWatch {
 public:
  explicit FirstRouteWatch(FirstRouteDeps deps);
  ~FirstRouteWatch();
  FirstRouteWatch(const FirstRouteWatch&) = delete;
  FirstRouteWatch& operator=(const FirstRouteWatch&) = delete;

  void Start();
  void NoteRouteRequested();
  void NoteStep(const std::string& text);
  void OnExit();
  // "pending", "done" or "reported" (the state is loaded on first use).
  std::string State();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ruvo::app
