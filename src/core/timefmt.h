// Time and duration text forms used on the wire, in files and in messages.
//
//   FormatRFC3339(t)          "2026-12-15T10:00:00.5+03:00" (local offset, up to nine
//                             fraction digits, trailing zeros dropped, "Z" at offset 0)
//   ParseRFC3339("2026-12-15T07:00:00Z")
//   FormatDuration(90s)       "1m30s"; 1500ms → "1.5s"; 400ms → "400ms"; 0 → "0s"
//   ParseDuration("2m")       120s   (units ns, us, µs, ms, s, m, h; fractions; sign)
#pragma once

#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace ruvo {

// An instant with the zone offset it was written with (seconds east of UTC).
struct ZonedTime {
  Time time;
  int offsetSeconds = 0;
};

// Offset of the local zone at `t`, in seconds east of UTC.
int LocalOffsetSeconds(Time t);

std::string FormatRFC3339(Time t, int offsetSeconds);
std::string FormatRFC3339(Time t);  // local zone
std::string FormatRFC3339UTC(Time t);
// Fixed three fraction digits, local zone (log lines).
std::string FormatRFC3339Millis(Time t);
// Whole seconds, no fraction (as Go's time.RFC3339).
std::string FormatRFC3339Seconds(Time t, int offsetSeconds);

// Instants beyond the clock's range (about years 1678 to 2262) saturate to Time::min() or
// Time::max(), so comparisons with them stay right.
Result<ZonedTime> ParseRFC3339Zoned(std::string_view s);
Result<Time> ParseRFC3339(std::string_view s);

std::string FormatDuration(Duration d);
Result<Duration> ParseDuration(std::string_view s);

// Milliseconds since the Unix epoch.
long long UnixMilli(Time t);
Time FromUnixMilli(long long ms);
long long UnixSeconds(Time t);

}  // namespace ruvo
