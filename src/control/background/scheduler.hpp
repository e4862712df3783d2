#pragma once
// The user's scheduled jobs: once per local minute every enabled job whose `when` matches the minute
// or whose hourly interval has run out is started on a job of its own, and the runner carries out the
// action its name asks for. A job never runs twice at once.
//
// `when` has five fields separated by white space: minute (0-59), hour (0-23), day of the month
// (1-31), month (1-12) and day of the week, where 0 is Monday and 6 is Sunday. A field is "*", "*/N"
// (every value divisible by N, N above 0) or a comma list of numbers; ranges, names and other cron
// symbols never match.
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/automation/automation_records/automation_records.hpp"

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::background {

bool cron_field_matches(std::string_view field, std::uint32_t value);
// All five fields against a local date and time; any other number of fields never matches.
bool cron_matches(std::string_view when, const std::tm& local);
// Due by its `when`, or by every_hours (above 0) counted from last_run_at; a job without a readable
// last run is not due by the hours. Disabled jobs are never due.
bool job_due(const automation::Job& job, const std::tm& local, std::chrono::system_clock::time_point now);

// Carries out the job's action and answers its result text; never fails.
std::string run_job(AppHandle* app, AppState& state, const automation::Job& job);
// The run with its outcome stored into the job (when it still exists); none when a run of the same
// job is already under way.
std::optional<std::string> run_and_record(AppHandle* app, AppState& state, const automation::Job& job);

class JobScheduler {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  JobScheduler(AppState& state, AppHandle* app, Spawn spawn = {});
  void pass();

 private:
  AppState& st_;
  AppHandle* app_;
  Spawn spawn_;
  std::optional<std::pair<int, int>> last_minute_;
};

}  // namespace zephlin::background
