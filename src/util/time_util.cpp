#include "util/time_util.hpp"

#include <ctime>
#include <cstdio>

namespace zephlin::time_util {
namespace {
void split(std::chrono::system_clock::time_point tp, std::int64_t& secs, std::uint32_t& nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  nanos = static_cast<std::uint32_t>(rem);
}
}  // namespace

std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanos, int offset_seconds) {
  std::time_t t = static_cast<std::time_t>(seconds + offset_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    if (nanos % 1000000 == 0) n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1000000);
    else if (nanos % 1000 == 0) n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1000);
    else n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
    out.append(buf, static_cast<std::size_t>(n));
  }
  int off = offset_seconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}

int local_offset_seconds(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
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

std::string now_rfc3339() { return to_rfc3339_local(std::chrono::system_clock::now()); }
std::string now_rfc3339_alt() { return to_rfc3339_utc(std::chrono::system_clock::now()); }

std::string day_key(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}
}  // namespace zephlin::time_util

namespace zephlin::util {
namespace {
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace
const Clock& system_clock() {
  static SystemClock c;
  return c;
}
}  // namespace zephlin::util
