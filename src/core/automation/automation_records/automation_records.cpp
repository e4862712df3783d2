#include "core/automation/automation_records/automation_records.hpp"

#include "core/automation/automation_records/automation_record_table.hpp"
#include "util/record_define.hpp"

namespace zephlin::automation {
namespace rec = util::rec;

std::string new_id(std::string_view prefix, std::uint64_t unix_ms) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  do {
    hex.insert(hex.begin(), digits[unix_ms % 16]);
    unix_ms /= 16;
  } while (unix_ms);
  return std::string(prefix) + hex;
}

const rec::Table<Trigger>& record_table(const Trigger*) {
  using T = Trigger;
  static const rec::Table<T> t{"Trigger", {rec::required("type", &T::type), rec::required("net", &T::net)}};
  return t;
}

const rec::Table<Profile>& record_table(const Profile*) {
  using T = Profile;
  static const rec::Table<T> t{"Profile",
                               {rec::required("id", &T::id), rec::required("name", &T::name),
                                rec::required("desc", &T::desc), rec::required("strategy", &T::strategy),
                                rec::required("dns", &T::dns), rec::required("rules", &T::rules),
                                rec::required("active", &T::active), rec::defaulted("triggers", &T::triggers)}};
  return t;
}

const rec::Table<Job>& record_table(const Job*) {
  using T = Job;
  static const rec::Table<T> t{
      "Job",
      {rec::required("id", &T::id), rec::required("name", &T::name), rec::required("when", &T::when),
       rec::required("detail", &T::detail), rec::required("enabled", &T::enabled),
       rec::positional("last_run_at", &T::last_run_at, true), rec::positional("last_result", &T::last_result, true),
       rec::defaulted("every_hours", &T::every_hours)}};
  return t;
}

const rec::Table<AlertRule>& record_table(const AlertRule*) {
  using T = AlertRule;
  static const rec::Table<T> t{"AlertRule",
                               {rec::required("id", &T::id), rec::required("name", &T::name),
                                rec::required("detail", &T::detail), rec::required("enabled", &T::enabled)}};
  return t;
}

const rec::Table<AlertChannel>& record_table(const AlertChannel*) {
  using T = AlertChannel;
  static const rec::Table<T> t{"AlertChannel",
                               {rec::required("name", &T::name), rec::required("type", &T::type),
                                rec::required("config", &T::config), rec::required("enabled", &T::enabled)}};
  return t;
}

const rec::Table<NetSense>& record_table(const NetSense*) {
  using T = NetSense;
  static const rec::Table<T> t{
      "NetSense", {rec::required("ssid", &T::ssid), rec::required("type", &T::type), rec::required("iface", &T::iface)}};
  return t;
}

const rec::Table<NetSwitch>& record_table(const NetSwitch*) {
  using T = NetSwitch;
  static const rec::Table<T> t{"NetSwitch",
                               {rec::required("at", &T::at), rec::positional("from", &T::from, true),
                                rec::required("to", &T::to), rec::required("net", &T::net)}};
  return t;
}

const rec::Table<ProfileMatch>& record_table(const ProfileMatch*) {
  using T = ProfileMatch;
  static const rec::Table<T> t{"ProfileMatch", {rec::required("profile", &T::profile), rec::required("trigger", &T::trigger)}};
  return t;
}

const rec::Table<ProfileInput>& record_table(const ProfileInput*) {
  using T = ProfileInput;
  static const rec::Table<T> t{"ProfileInput",
                               {rec::positional("id", &T::id), rec::required("name", &T::name),
                                rec::positional("desc", &T::desc), rec::positional("strategy", &T::strategy),
                                rec::positional("dns", &T::dns), rec::positional("rules", &T::rules),
                                rec::positional("triggers", &T::triggers)}};
  return t;
}

const rec::Table<TriggerInput>& record_table(const TriggerInput*) {
  using T = TriggerInput;
  static const rec::Table<T> t{"TriggerInput",
                               {rec::required("profileId", &T::profileId), rec::required("type", &T::type),
                                rec::required("net", &T::net)}};
  return t;
}

const rec::Table<JobInput>& record_table(const JobInput*) {
  using T = JobInput;
  static const rec::Table<T> t{"JobInput",
                               {rec::positional("id", &T::id), rec::required("name", &T::name),
                                rec::required("when", &T::when), rec::positional("detail", &T::detail),
                                rec::positional("enabled", &T::enabled), rec::optional("everyHours", &T::everyHours)}};
  return t;
}

const rec::Table<AlertRuleInput>& record_table(const AlertRuleInput*) {
  using T = AlertRuleInput;
  static const rec::Table<T> t{"AlertRuleInput",
                               {rec::required("name", &T::name), rec::positional("detail", &T::detail),
                                rec::positional("enabled", &T::enabled)}};
  return t;
}

const rec::Table<AlertChannelInput>& record_table(const AlertChannelInput*) {
  using T = AlertChannelInput;
  static const rec::Table<T> t{"AlertChannelInput",
                               {rec::required("name", &T::name), rec::required("type", &T::type),
                                rec::positional("config", &T::config), rec::positional("enabled", &T::enabled)}};
  return t;
}

const rec::Table<AlertTestInput>& record_table(const AlertTestInput*) {
  using T = AlertTestInput;
  static const rec::Table<T> t{"AlertTestInput", {rec::required("type", &T::type), rec::positional("config", &T::config)}};
  return t;
}

}  // namespace zephlin::automation

ZEPHLIN_RECORD(zephlin::automation::Trigger);
ZEPHLIN_RECORD(zephlin::automation::Profile);
ZEPHLIN_RECORD(zephlin::automation::Job);
ZEPHLIN_RECORD(zephlin::automation::AlertRule);
ZEPHLIN_RECORD(zephlin::automation::AlertChannel);
ZEPHLIN_RECORD(zephlin::automation::NetSense);
ZEPHLIN_RECORD(zephlin::automation::NetSwitch);
ZEPHLIN_RECORD(zephlin::automation::ProfileMatch);
ZEPHLIN_RECORD(zephlin::automation::ProfileInput);
ZEPHLIN_RECORD(zephlin::automation::TriggerInput);
ZEPHLIN_RECORD(zephlin::automation::JobInput);
ZEPHLIN_RECORD(zephlin::automation::AlertRuleInput);
ZEPHLIN_RECORD(zephlin::automation::AlertChannelInput);
ZEPHLIN_RECORD(zephlin::automation::AlertTestInput);
