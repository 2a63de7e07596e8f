#include "apiclient/servertime.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace ruvo::apiclient {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the header text; each step either consumes what it expects or fails.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool lit(std::string_view t) {
    if (s.substr(i, t.size()) != t) return false;
    i += t.size();
    return true;
  }
  template <size_t N>
  bool name(const std::array<std::string_view, N>& names, int& out) {
    for (size_t k = 0; k < N; ++k)
      if (lit(names[k])) {
        out = static_cast<int>(k);
        return true;
      }
    return false;
  }
  // Exactly n digits.
  bool fixed(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i++] - '0');
    }
    return true;
  }
  // A day of month that may be space-padded: " 6", "6" or "16".
  bool padded(int& out) {
    if (i < s.size() && s[i] == ' ') ++i;
    if (!fixed(1, out)) return false;
    if (i < s.size() && s[i] >= '0' && s[i] <= '9') out = out * 10 + (s[i++] - '0');
    return true;
  }
  bool clock(int& h, int& m, int& sec) { return fixed(2, h) && lit(":") && fixed(2, m) && lit(":") && fixed(2, sec); }
  // A zone abbreviation of upper-case letters; any zone reads as UTC.
  bool zone() {
    size_t start = i;
    while (i < s.size() && s[i] >= 'A' && s[i] <= 'Z') ++i;
    return i - start >= 3;
  }
  bool end() const { return i == s.size(); }
};

// The instant, when the fields make a date and the clock can hold it: a date far out
// (year 9999, year 1) is refused rather than overflowing the clock's count.
std::optional<Time> build(int y, int mon, int d, int h, int m, int sec) {
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mon + 1)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  const sys_seconds at = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec);
  if (at < ceil<seconds>(Time::min()) || at > floor<seconds>(Time::max())) return std::nullopt;
  return time_point_cast<Time::duration>(at);
}

std::optional<Time> imfFixdate(std::string_view s) {
  Cursor c{s};
  int wd, d, mon, y, h, m, sec;
  if (c.name(kDays, wd) && c.lit(", ") && c.fixed(2, d) && c.lit(" ") && c.name(kMonths, mon) && c.lit(" ") &&
      c.fixed(4, y) && c.lit(" ") && c.clock(h, m, sec) && c.lit(" GMT") && c.end())
    return build(y, mon, d, h, m, sec);
  return std::nullopt;
}

std::optional<Time> rfc850(std::string_view s) {
  Cursor c{s};
  int wd, d, mon, yy, h, m, sec;
  if (c.name(kLongDays, wd) && c.lit(", ") && c.fixed(2, d) && c.lit("-") && c.name(kMonths, mon) && c.lit("-") &&
      c.fixed(2, yy) && c.lit(" ") && c.clock(h, m, sec) && c.lit(" ") && c.zone() && c.end())
    return build(yy >= 69 ? 1900 + yy : 2000 + yy, mon, d, h, m, sec);
  return std::nullopt;
}

std::optional<Time> asctime(std::string_view s) {
  Cursor c{s};
  int wd, d, mon, y, h, m, sec;
  if (c.name(kDays, wd) && c.lit(" ") && c.name(kMonths, mon) && c.lit(" ") && c.padded(d) && c.lit(" ") &&
      c.clock(h, m, sec) && c.lit(" ") && c.fixed(4, y) && c.end())
    return build(y, mon, d, h, m, sec);
  return std::nullopt;
}

}  // namespace

std::optional<Time> ParseHTTPDate(std::string_view s) {
  if (auto t = imfFixdate(s)) return t;
  if (auto t = rfc850(s)) return t;
  return asctime(s);
}

void ServerClock::Note(std::string_view date, Time sent, Time received) {
  if (date.empty()) return;
  auto t = ParseHTTPDate(date);
  if (!t) return;
  // In 128 bits: the instants are valid, their differences need not fit in 64.
  using Wide = __int128;
  const Wide s = sent.time_since_epoch().count(), r = received.time_since_epoch().count();
  const Wide offset = Wide(t->time_since_epoch().count()) - (s + (r - s) / 2);
  const Wide cap = kMaxClockOffset.count();
  offset_.store(static_cast<std::int64_t>(std::clamp(offset, -cap, cap)));
  known_.store(true);
}

std::pair<Duration, bool> ServerClock::Offset() const {
  if (!known_.load()) return {Duration::zero(), false};
  return {Duration(offset_.load()), true};
}

Time ServerClock::Now(Time local) const { return local + Offset().first; }

}  // namespace ruvo::apiclient
