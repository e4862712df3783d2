#pragma once
// The 25 services of the unlock detection: what each one requests and how its answer reads.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::unlock_detector {

inline constexpr const char* kUnlocked = "解锁";
inline constexpr const char* kRestricted = "受限";
inline constexpr const char* kFailed = "失败";
inline constexpr const char* kNotTested = "未测";

enum class Probe { status, body };
enum class Rule { standard, simple, lenient, netflix, openai, disney, bilibili };

struct Service {
  const char* name;
  Probe probe;
  const char* path;  // added to the service's origin, query included
  Rule rule;
};

// In table order; the origins come from the table of defaults in the same order.
const std::vector<Service>& service_table();
std::vector<std::string> service_names();

// A status probe's answer (0: the request failed) as a status text.
const char* judge_status(Rule rule, std::uint16_t status);
// A body probe's answer ("" when the request failed).
const char* judge_body(Rule rule, std::string_view body);

}  // namespace zephlin::unlock_detector
