#include "core/timefmt.h"

#include <cstdint>
#include <ctime>

#include "core/text.h"

namespace ruvo {
namespace {

using days = std::chrono::days;

void put2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

std::string formatWith(Time t, int offsetSeconds, int fracMode /*-1 trim, 0 none, 3 fixed millis*/) {
  using namespace std::chrono;
  auto local = t + seconds(offsetSeconds);
  auto dayPoint = floor<days>(local);
  year_month_day ymd{dayPoint};
  auto tod = local - dayPoint;
  auto ns = duration_cast<nanoseconds>(tod).count();
  long long secOfDay = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  std::string out;
  out.reserve(40);
  int y = static_cast<int>(ymd.year());
  out += fmt::format("{:04d}-", y);
  put2(out, static_cast<int>(static_cast<unsigned>(ymd.month())));
  out += '-';
  put2(out, static_cast<int>(static_cast<unsigned>(ymd.day())));
  out += 'T';
  put2(out, static_cast<int>(secOfDay / 3600));
  out += ':';
  put2(out, static_cast<int>(secOfDay / 60 % 60));
  out += ':';
  put2(out, static_cast<int>(secOfDay % 60));
  if (fracMode == 3) {
    out += fmt::format(".{:03d}", frac / 1'000'000);
  } else if (fracMode == -1 && frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    int o = offsetSeconds;
    out += o < 0 ? '-' : '+';
    if (o < 0) o = -o;
    put2(out, o / 3600);
    out += ':';
    put2(out, o / 60 % 60);
  }
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

int LocalOffsetSeconds(Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatRFC3339(Time t, int offsetSeconds) { return formatWith(t, offsetSeconds, -1); }
std::string FormatRFC3339(Time t) { return formatWith(t, LocalOffsetSeconds(t), -1); }
std::string FormatRFC3339UTC(Time t) { return formatWith(t, 0, -1); }
std::string FormatRFC3339Millis(Time t) { return formatWith(t, LocalOffsetSeconds(t), 3); }
std::string FormatRFC3339Seconds(Time t, int offsetSeconds) { return formatWith(t, offsetSeconds, 0); }

Result<ZonedTime> ParseRFC3339Zoned(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("время {} не в формате RFC 3339", Quote(s))); };
  int Y, M, D, h, m, sec;
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  size_t pos = 19;
  long long frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (pos == start) return bad();
    for (; n < 9; ++n) frac *= 10;
  }
  if (pos >= s.size()) return bad();
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return bad();
    if (oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  using namespace std::chrono;
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
  // Whole seconds first (no overflow for any four-digit year), then saturate at the
  // clock's range: instants past it compare as the latest or earliest representable one.
  const long long secs = sys_days(ymd).time_since_epoch().count() * 86400LL + h * 3600LL + m * 60LL + sec - offset;
  const long long maxSecs = duration_cast<seconds>(Time::max().time_since_epoch()).count() - 1;
  const long long minSecs = duration_cast<seconds>(Time::min().time_since_epoch()).count() + 1;
  if (secs > maxSecs) return ZonedTime{Time::max(), offset};
  if (secs < minSecs) return ZonedTime{Time::min(), offset};
  return ZonedTime{Time(duration_cast<Time::duration>(seconds(secs)) + nanoseconds(frac)), offset};
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto z = ParseRFC3339Zoned(s);
  if (!z) return Fail(z.error());
  return z->time;
}

std::string FormatDuration(Duration d) {
  // Same layout as Go's time.Duration.String.
  char buf[40];
  int w = sizeof buf;
  std::int64_t raw = d.count();
  bool neg = raw < 0;
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(raw + 1)) + 1 : static_cast<std::uint64_t>(raw);
  auto fmtFrac = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmtInt = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  if (u < 1'000'000'000ULL) {
    int prec;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      buf[--w] = '\xb5';  // "µ" in UTF-8 is C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(u, 9);
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto bad = [&] { return Fail(Errorf("time: invalid duration \"{}\"", orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      any = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        any = true;
      }
    }
    if (!any) return bad();
    size_t u = i;
    while (u < s.size() && !(s[u] == '.' || (s[u] >= '0' && s[u] <= '9'))) ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mul;
    if (unit == "ns") mul = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mul = 1e3L;
    else if (unit == "ms") mul = 1e6L;
    else if (unit == "s") mul = 1e9L;
    else if (unit == "m") mul = 60e9L;
    else if (unit == "h") mul = 3600e9L;
    else return bad();
    total += v * mul;
    if (total > 9.2233720368547758e18L) return bad();
    s.remove_prefix(u);
  }
  auto n = static_cast<std::int64_t>(total + 0.5L);
  return Duration(neg ? -n : n);
}

long long UnixMilli(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
Time FromUnixMilli(long long ms) { return Time(std::chrono::milliseconds(ms)); }
long long UnixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace ruvo
