// The self-test and endurance modes: a signed-in installation driven without the window.
// The self-test connects to a list of countries one after another and checks that
// traffic leaves through the VPN (the public address differs from the one without it);
// the endurance run repeats reconnects, or switches of the split-tunnel selection, and
// checks that the connection comes back each time. Both print one line per step and
// return the process's exit code.
//
//   int code = RunSelftest(service, host, "GB,AT", 30s, std::cout, std::cerr);
//   int code = RunEndurance(service, host, "list", 100, std::cout, std::cerr);
//
// The application service is reached through TestTarget, the platform through TestHost
// (public address, process metrics, route lookup, name resolution and the clock), so
// the runs are driven on a manual clock in tests.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "engine/state.h"

namespace ruvo::shell {

// What the runs need of the application service.
class TestTarget {
 public:
  virtual ~TestTarget() = default;
  virtual bool LoggedIn() = 0;
  // The saved preferred country ("" for automatic) and its change (saved; may reconnect).
  virtual std::string PreferredCountry() = 0;
  virtual ruvo::Status SetPreferredCountry(const std::string& code) = 0;
  // Starts a connection and returns at once.
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  // The engine's snapshot as the service relays it.
  virtual engine::Snapshot Status() = 0;
  // After a split-tunnel change: reconnects an active connection with the new selection.
  virtual void ReapplyRoute() = 0;
  // The API's raw split-tunnel calls.
  virtual Result<std::string> SplitTunnelSelection(const Context& ctx) = 0;
  virtual Result<std::string> SplitTunnelCatalog(const Context& ctx) = 0;
  virtual Result<std::string> SaveSplitTunnel(const Context& ctx, const std::vector<std::string>& removedRecommended,
                                              const std::vector<Json>& added) = 0;
};

// What the runs need of the platform.
class TestHost {
 public:
  virtual ~TestHost() = default;
  // One fetch of this machine's public address (trimmed text).
  virtual Result<std::string> PublicAddress(const Context& ctx) = 0;
  // One line of process and tunnel figures (MetricsText).
  virtual std::string Metrics() = 0;
  // The name of the interface the system's route lookup picks for the address; "?" when
  // unknown.
  virtual std::string RouteInterface(const std::string& addr) = 0;
  // The interface is one of our tunnels.
  virtual bool IsTunnelInterface(std::string_view name) = 0;
  // The addresses a name resolves to (text form; IPv4 wanted).
  virtual Result<std::vector<std::string>> Resolve(const Context& ctx, const std::string& name) = 0;
  // Now and pauses.
  virtual Clock& clock() = 0;
};

// The figures of one metrics line; a figure that cannot be read is 0.
struct Metrics {
  std::int64_t AppRSSKB = 0;   // resident memory of this process
  std::int64_t AppFDs = 0;     // its open descriptors
  std::int64_t AppThreads = 0;
  std::int64_t ExtPID = 0;     // the privileged service process, 0 when none runs
  std::int64_t ExtRSSKB = 0;
  std::int64_t Tunnels = 0;    // interfaces named like our tunnels
  std::int64_t Routes = 0;     // routes over those interfaces
};

// "app rss=%dKB fd=%d thr=%d | ext pid=%d rss=%dKB | <tunnelWord>=%d routes=%d".
std::string MetricsText(const Metrics& m, std::string_view tunnelWord);

// The public address with up to 3 tries 1 s apart; after the last failure
// "selftest: внешний адрес не получен: <error>" on err and "".
std::string PublicIP(TestHost& host, std::ostream& err);

// Reads the status every 80 ms until it is "connected", "error" or "blocked" or the time
// is up; the last snapshot.
engine::Snapshot WaitConnect(TestTarget& target, Clock& clock, Duration timeout);

// Reads the status every 100 ms until it is "error" or "blocked", or "connected" with a
// connect time that is set and differs from `previous` (any, when there was none), or
// the time is up; the last snapshot.
engine::Snapshot WaitReconnected(TestTarget& target, Clock& clock, const std::optional<Time>& previous,
                                 Duration timeout);

// The self-test over comma-separated country codes; `hold` keeps each connection up that
// long before its check. 0 when every country passed, else 1.
int RunSelftest(TestTarget& target, TestHost& host, std::string_view countries, Duration hold, std::ostream& out,
                std::ostream& err);

// The pause between two endurance steps.
inline constexpr Duration kEndurancePause = std::chrono::seconds(36);

// The endurance run in mode "list" or "reconnect" over `steps` steps, `pause` between
// two steps. 0 when every step passed, 1 on a failure or without a session, 2 for
// another mode.
int RunEndurance(TestTarget& target, TestHost& host, std::string_view mode, std::int64_t steps, std::ostream& out,
                 std::ostream& err, Duration pause = kEndurancePause);

}  // namespace ruvo::shell
