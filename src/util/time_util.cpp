/*
 * Converts between instants and text: RFC 3339 in both directions, day keys and display dates, and
 * supplies the system's implementation of the clock interface. RFC 3339 output first splits an
 * instant into whole seconds and non-negative nanoseconds. A given offset is applied by
 * arithmetic, while the local variants ask the C library for the zone.
 */
#include "util/time_util.hpp"

#include <ctime>
#include <algorithm>
#include <cstdio>

namespace zephlin::time_util {
namespace {
void split(std::chrono::system_clock::time_point tp, std::int64_t& secs, std::uint32_t& nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  // Division truncates toward zero, so an instant before 1970 borrows a second to keep nanos
  // positive: 1.5 s before the epoch splits into -1 and -500000000, then -2 and 500000000.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  nanos = static_cast<std::uint32_t>(rem);
}
}  // namespace

std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanos, int offset_seconds) {
  // Shifting the seconds and breaking them down as UTC gives the wall clock at that offset,
  // whatever zone the process runs in.
  std::time_t t = static_cast<std::time_t>(seconds + offset_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    // Three, six or nine digits, the fewest that lose nothing: 120000 ns prints as .000120.
    if (nanos % 1000000 == 0) n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1000000);
    else if (nanos % 1000 == 0) n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1000);
    else n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
    out.append(buf, static_cast<std::size_t>(n));
  }
  int off = offset_seconds;
  char sign = off < 0 ? '-' : '+';
  // The sign is out before the division, so -19800 prints as -05:30.
  if (off < 0) off = -off;
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}

int local_offset_seconds(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The offset in force at that instant, so summer and winter dates can differ.
  return static_cast<int>(tm.tm_gmtoff);
}

std::string to_rfc3339_local(std::chrono::system_clock::time_point tp) {
  std::int64_t s;
  std::uint32_t ns;
  split(tp, s, ns);
  return format_rfc3339(s, ns, local_offset_seconds(s));
}

std::string to_rfc3339_utc(std::chrono::system_clock::time_point tp) {
  std::int64_t s;
  std::uint32_t ns;
  split(tp, s, ns);
  return format_rfc3339(s, ns, 0);
}


std::string day_key(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}
namespace {
// Fixed English names, where strftime's would follow the process locale.
const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string date_text(const std::tm& tm) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%s %s %02d %04d", kWeekdays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12],
                        tm.tm_mday, tm.tm_year + 1900);
  return std::string(buf, static_cast<std::size_t>(n));
}

// Days since the epoch of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01 this gives y 1969,
  // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}
}  // namespace

std::string display_date(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  return date_text(tm);
}

std::string display_date_at(std::int64_t seconds, int offset_seconds) {
  std::time_t t = static_cast<std::time_t>(seconds + offset_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return date_text(tm);
}

std::optional<Rfc3339> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test stands before the first separator is indexed, so those up to s[16] are all in
  // range.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows February 29, so years without a leap day are refused separately: 1900-02-29
  // fails and 2000-02-29 passes.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 60)
    return std::nullopt;
  std::size_t i = 19;
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    std::uint32_t scale = 100000000;
    // After nine digits scale is 0, so further digits are read but dropped without rounding.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // A leap second, let through above as 60, counts as 59 here.
  const std::int64_t local = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                             h * 3600 + mi * 60 + std::min(se, 59);
  // The text holds local time, so the offset is taken off: 12:00+02:00 is 10:00 UTC.
  return Rfc3339{local - offset, nanos, offset};
}

}  // namespace zephlin::time_util

namespace zephlin::util {
namespace {
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  // Unaffected by changes to the system time, so intervals belong here rather than to now.
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace
const Clock& system_clock() {
  // Made on the first call, once even if several threads get here together.
  static SystemClock c;
  return c;
}
}  // namespace zephlin::util
