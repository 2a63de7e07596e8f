#include "keyset/wiretime.h"

#include <string>

#include "core/text.h"
#include "core/timefmt.h"

namespace ruvo::keyset {

Time WireTimeFloor() { return Time{}; }

Time WireTimeCeiling() {
  using namespace std::chrono;
  return time_point_cast<Time::duration>(sys_days(year(2200) / January / 1));
}

Result<Time> ParseWireTime(std::string_view s) {
  int y = 0;
  if (s.size() < 4) return ParseRFC3339(s);
  for (size_t i = 0; i < 4; ++i) {
    if (s[i] < '0' || s[i] > '9') return ParseRFC3339(s);
    y = y * 10 + (s[i] - '0');
  }
  if (y > 1970 && y < 2200) return ParseRFC3339(s);
  // Check the rest of the form with a year of the same leap rule that the clock holds.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  std::string probe(s);
  probe.replace(0, 4, leap ? "2000" : "2001");
  auto t = ParseRFC3339(probe);
  if (!t) return Fail(Errorf("время {} не в формате RFC 3339", Quote(s)));
  return y <= 1970 ? WireTimeFloor() : WireTimeCeiling();
}

}  // namespace ruvo::keyset
