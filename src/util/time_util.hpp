#pragma once
// RFC 3339 stamps: local time with its offset, or UTC written with +00:00 (never "Z").
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::time_util {

// seconds since the epoch, nanoseconds 0..999999999, offset east of UTC in seconds.
// The fraction has 3, 6 or 9 digits, only when the nanoseconds are not zero.
std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanos, int offset_seconds);
std::string to_rfc3339_local(std::chrono::system_clock::time_point tp);
std::string to_rfc3339_utc(std::chrono::system_clock::time_point tp);
int local_offset_seconds(std::int64_t seconds);
// "%Y-%m-%d" in local time.
std::string day_key(std::chrono::system_clock::time_point tp);
// "%a %b %d %Y" with English names whatever the locale ("Sat Dec 14 2024"), in local time.
std::string display_date(std::chrono::system_clock::time_point tp);
// The same for the calendar date at a given offset east of UTC.
std::string display_date_at(std::int64_t seconds, int offset_seconds);

// An RFC 3339 stamp read back: the instant and the offset it was written with.
struct Rfc3339 {
  std::int64_t seconds = 0;  // since the epoch, UTC
  std::uint32_t nanos = 0;
  int offset_seconds = 0;
  std::int64_t unix_ms() const { return seconds * 1000 + static_cast<std::int64_t>(nanos / 1000000); }
};
// "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)"; "t" and "z" are taken as well. Nothing for any
// other text or an impossible date or time.
std::optional<Rfc3339> parse_rfc3339(std::string_view text);

}  // namespace zephlin::time_util

namespace zephlin::util {
// Injected wherever time matters, so tests choose it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // For waits and measured durations: never set back.
  virtual std::chrono::steady_clock::time_point steady() const = 0;
};
const Clock& system_clock();
}  // namespace zephlin::util
