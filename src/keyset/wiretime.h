// Instants read from signed documents.
//
// The process clock holds nanoseconds in 64 bits, which spans only the years 1677 to
// 2262; a document may well name an instant outside that span (a key valid "until
// 9999"). Such instants are read as the nearest edge of a window the clock holds with
// room to spare, so comparisons with the present keep their meaning and differences
// between two instants cannot overflow.
#pragma once

#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace ruvo::keyset {

// 1970-01-01T00:00:00Z and 2200-01-01T00:00:00Z.
Time WireTimeFloor();
Time WireTimeCeiling();

// RFC 3339 (fractional seconds allowed); instants before 1971 read as the floor and
// from 2200 on as the ceiling.
Result<Time> ParseWireTime(std::string_view s);

}  // namespace ruvo::keyset
