// The class of the machine's current uplink for connection telemetry: "wifi",
// "cellular", "other", or "" when it cannot be told.
//
//   NetClassCache cache(readSystem);
//   std::string cls = cache.Current();   // re-reads the system at most once per 10 s
//
// The uplink is the running, non-loopback, non-tunnel link with an IPv4 default route of
// the lowest metric; without any such route, the class all running links share.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "netguard/system.h"

namespace ruvo::netguard {

inline constexpr std::string_view NetWifi = "wifi";
inline constexpr std::string_view NetCellular = "cellular";
inline constexpr std::string_view NetOther = "other";

// How long a computed class is reused.
inline constexpr Duration kNetClassTTL = std::chrono::seconds(10);

// A link that may carry the machine's traffic.
struct Candidate {
  std::string Name;
  std::string Class;     // "wifi", "cellular" or "other"
  bool Gateway = false;  // has an IPv4 default route
  int Metric = 0;        // the lowest metric among its IPv4 default routes
};

// The running links that can be the uplink: loopback, tunnel and purely virtual links are
// left out. Wi-Fi links are "wifi", mobile broadband "cellular", all others "other".
std::vector<Candidate> Candidates(const SystemNetwork& sys);

// The class of the uplink: `prefer` names a link that wins when it is a candidate; else
// the gateway candidate of the lowest metric (the first of equals); else the class all
// candidates share, or "" when they differ or there are none.
std::string Choose(const std::vector<Candidate>& candidates, std::string_view prefer = "");

// Reads the system through `read` at most once per TTL and keeps the last class, a
// failed read's "" included. Safe to call from any thread.
class NetClassCache {
 public:
  using Reader = std::function<Result<SystemNetwork>()>;
  explicit NetClassCache(Reader read, Clock& clock = SystemClockRef());

  std::string Current();

 private:
  Reader read_;
  Clock& clock_;
  std::mutex mu_;
  bool have_ = false;
  Time at_{};
  std::string value_;
};

}  // namespace ruvo::netguard
