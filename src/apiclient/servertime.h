// The server clock estimate: every reply's Date header, against the instants the
// request was sent and the reply arrived, gives the offset of the server's clock from
// ours.
//
//   ServerClock c;
//   c.Note("Sun, 06 Nov 1994 08:49:37 GMT", sent, received);
//   auto [offset, known] = c.Offset();     // server − local, at the middle of the trip
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/clock.h"

namespace ruvo::apiclient {

// An HTTP date in one of the three forms HTTP allows, tried in this order: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94
// 08:49:37 GMT") and the asctime form ("Sun Nov  6 08:49:37 1994"). A date outside
// the range of Time (about 1678 to 2261) is not one.
std::optional<Time> ParseHTTPDate(std::string_view s);

// The largest offset the estimate takes, either way: enough for a computer whose clock
// was reset to 1970, and small enough that local time plus the offset stays a valid
// Time for any local time within a century of now.
inline constexpr Duration kMaxClockOffset = std::chrono::duration_cast<Duration>(std::chrono::years(100));

class ServerClock {
 public:
  // Ignores an empty or unparsable header; otherwise offset = date − (s + (r − s) / 2),
  // held to ±kMaxClockOffset.
  void Note(std::string_view date, Time sent, Time received);
  // (offset, known); the offset is 0 while unknown.
  std::pair<Duration, bool> Offset() const;
  // `local` plus the offset (plus 0 while unknown).
  Time Now(Time local) const;

 private:
  std::atomic<std::int64_t> offset_{0};
  std::atomic<bool> known_{false};
};

}  // namespace ruvo::apiclient
