#pragma once
// RFC 3339 stamps: local time with its offset, or UTC written with +00:00 (never "Z").
#include <chrono>
#include <cstdint>
#include <string>

namespace zephlin::time_util {

std::string now_rfc3339();
std::string now_rfc3339_alt();

// seconds since the epoch, nanoseconds 0..999999999, offset east of UTC in seconds.
// The fraction has 3, 6 or 9 digits, only when the nanoseconds are not zero.
std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanos, int offset_seconds);
std::string to_rfc3339_local(std::chrono::system_clock::time_point tp);
std::string to_rfc3339_utc(std::chrono::system_clock::time_point tp);
int local_offset_seconds(std::int64_t seconds);
// "%Y-%m-%d" in local time.
std::string day_key(std::chrono::system_clock::time_point tp);

}  // namespace zephlin::time_util

namespace zephlin::util {
// Injected wherever time matters, so tests choose it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};
const Clock& system_clock();
}  // namespace zephlin::util
