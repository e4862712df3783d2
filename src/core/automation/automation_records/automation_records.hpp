#pragma once
// The automation records the user keeps (network-aware profiles with their triggers, scheduled
// jobs, alert rules and channels), what the network sensing reports, and the inputs in which the
// front end sends new or changed records. Read and written through util/rec.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/rec.hpp"

namespace zephlin::automation {

struct Trigger {
  std::string type;
  std::string net;
  bool operator==(const Trigger&) const = default;
};

struct Profile {
  std::string id;  // "pf_" + creation time in hexadecimal milliseconds
  std::string name;
  std::string desc;
  std::string strategy;
  std::string dns;
  std::uint64_t rules = 0;
  bool active = false;
  std::vector<Trigger> triggers;
  bool operator==(const Profile&) const = default;
};

// `when` is five fields: minute, hour, day of the month, month, day of the week with 0 for Monday
// through 6 for Sunday. Each field is "*", "*/N" or a comma list of numbers; no ranges or names.
struct Job {
  std::string id;  // "job_" + hexadecimal milliseconds
  std::string name;
  std::string when;
  std::string detail;
  bool enabled = false;
  std::optional<std::string> last_run_at;
  std::optional<std::string> last_result;
  std::int64_t every_hours = 0;
  bool operator==(const Job&) const = default;
};

struct AlertRule {
  std::string id;  // "ar_" + hexadecimal milliseconds
  std::string name;
  std::string detail;
  bool enabled = false;
  bool operator==(const AlertRule&) const = default;
};

// Identified by its name.
struct AlertChannel {
  std::string name;
  std::string type;
  std::string config;
  bool enabled = false;
  bool operator==(const AlertChannel&) const = default;
};

struct NetSense {
  std::string ssid;
  std::string type;
  std::string iface;
  bool operator==(const NetSense&) const = default;
};

struct NetSwitch {
  std::string at;
  std::optional<std::string> from;
  std::string to;
  std::string net;
  bool operator==(const NetSwitch&) const = default;
};

struct ProfileMatch {
  std::string profile;
  Trigger trigger;
  bool operator==(const ProfileMatch&) const = default;
};

struct ProfileInput {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> desc;
  std::optional<std::string> strategy;
  std::optional<std::string> dns;
  std::optional<std::uint64_t> rules;
  std::optional<std::vector<Trigger>> triggers;
};

struct TriggerInput {
  std::string profileId;
  std::string type;
  std::string net;
};

struct JobInput {
  std::optional<std::string> id;
  std::string name;
  std::string when;
  std::optional<std::string> detail;
  std::optional<bool> enabled;
  std::optional<std::int64_t> everyHours;
};

struct AlertRuleInput {
  std::string name;
  std::optional<std::string> detail;
  std::optional<bool> enabled;
};

struct AlertChannelInput {
  std::string name;
  std::string type;
  std::optional<std::string> config;
  std::optional<bool> enabled;
};

struct AlertTestInput {
  std::string type;
  std::optional<std::string> config;
};

// prefix + ms in lower-case hexadecimal without leading zeros ("pf_18bcfe56800"); 0 gives "0".
std::string new_id(std::string_view prefix, std::uint64_t unix_ms);

// Every field copied; the scheduler works on such copies.
inline Job clone_job(const Job& j) { return j; }

}  // namespace zephlin::automation
