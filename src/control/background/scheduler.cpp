/*
 * Starts the user's jobs when they fall due and stores what came of each run. On the first look in
 * a new local minute, a pass copies the job list under the automation lock, tests each copy
 * against the clock and hands the due ones to the spawn function. The started task then claims the
 * job by its id, picks an action from words in the job's name, and writes the time and result text
 * back into the shared list for later interval checks.
 */
#include "control/background/scheduler.hpp"

#include <vector>

#include "control/connection_control/connection_control.hpp"
#include "control/background/auto_update.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_record.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "util/text/unicode.hpp"
#include "util/text/utf8.hpp"
#include "util/time_util.hpp"
#include "util/text/ascii.hpp"

namespace zephlin::background {
namespace {

// Values outside the 32-bit range count as no number, so the cast below cannot change the value.
std::optional<std::int32_t> number(std::string_view s) {
  const auto v = util::text::parse_i64(s);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

// Splits at runs of Unicode white space.
std::vector<std::string> fields_of(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = util::text::decode_utf8(text.substr(i));
    if (util::text::is_white_space(d.value)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is emptied before the next field is
      // gathered.
      cur.clear();
    } else {
      cur.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::tm local_tm(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own struct, whereas localtime shares one buffer between
  // threads.
  localtime_r(&s, &tm);
  return tm;
}

}  // namespace

bool cron_field_matches(std::string_view field, std::uint32_t value) {
  if (field == "*") return true;
  if (field.starts_with("*/")) {
    auto n = number(field.substr(2));
    return n && *n > 0 && value % static_cast<std::uint32_t>(*n) == 0;
  }
  // Takes one list entry per turn: for "0,15,30" and the value 15, the 0 fails, the field shrinks
  // to "15,30", and 15 matches. An entry that is not a number is passed over and the rest still
  // count.
  while (true) {
    const auto comma = field.find(',');
    auto n = number(field.substr(0, comma));
    if (n && *n >= 0 && static_cast<std::uint32_t>(*n) == value) return true;
    if (comma == std::string_view::npos) return false;
    field.remove_prefix(comma + 1);
  }
}

bool cron_matches(std::string_view when, const std::tm& t) {
  const auto f = fields_of(when);
  if (f.size() != 5) return false;
  // tm_wday counts from Sunday as 0, so Sunday becomes (0 + 6) % 7 = 6 and Monday (1 + 6) % 7 = 0.
  const std::uint32_t weekday = static_cast<std::uint32_t>((t.tm_wday + 6) % 7);  // Monday is 0
  const std::uint32_t values[5] = {static_cast<std::uint32_t>(t.tm_min), static_cast<std::uint32_t>(t.tm_hour),
                                   static_cast<std::uint32_t>(t.tm_mday), static_cast<std::uint32_t>(t.tm_mon + 1),
                                   weekday};
  // Day of the month and weekday must both match, where common cron accepts either: "0 9 1 * 0" is
  // due at 09:00 on the 1st only if that is a Monday.
  for (int i = 0; i < 5; ++i)
    if (!cron_field_matches(f[static_cast<std::size_t>(i)], values[i])) return false;
  return true;
}

bool job_due(const automation::Job& job, const std::tm& local, std::chrono::system_clock::time_point now) {
  if (!job.enabled) return false;
  if (cron_matches(job.when, local)) return true;
  // A negative interval is refused where jobs are made; one that came in otherwise stays off.
  if (job.every_hours <= 0 || !job.last_run_at) return false;
  const auto last = time_util::parse_rfc3339(*job.last_run_at);
  if (!last) return false;
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Whole hours are compared, so with every_hours at 2 a job last run 7199 seconds ago gives 1 and
  // waits, and at 7200 it is due.
  return (now_s - last->seconds) / 3600 >= job.every_hours;
}

std::string run_job(AppHandle* app, AppState& st, const automation::Job& job) {
  const auto has = [&](std::string_view w) { return job.name.find(w) != std::string::npos; };
  // The branches are tried in order and the first match wins: a name holding both "更新" and "切换"
  // refreshes the subscriptions and switches no profile.
  if (has("订阅") || has("更新")) {
    const auto sources = st.sub_source_store->list_sources();
    if (sources.empty()) return "无订阅源可更新";
    std::size_t n = 0;
    for (const auto& s : sources)
      if (refresh_source_once(st, s.id).ok()) ++n;
    return "已更新 " + std::to_string(n) + " 个订阅源";
  }
  if (has("关闭") && has("代理")) {
    if (st.connection_state() != ConnectionState::connected) return "当前未连接，无需断开";
    // The program's own disconnect: under the connection lock, putting back only what it changed.
    (void)connection_control::disconnect(app, st);
    return "已断开连接并恢复系统代理";
  }
  if (has("策略") || has("切换")) {
    const auto profiles = st.automation_state.lock()->profiles;
    if (profiles.empty()) return "无 Profile 可切换";
    const std::optional<std::string> current = st.settings_store->typed().activeProfileId;
    // The first profile stands unless one is active, in which case the first with a different id
    // replaces it. A lone profile that is already active is simply stored again.
    const automation::Profile* chosen = &profiles.front();
    if (current)
      for (const auto& p : profiles)
        if (p.id != *current) {
          chosen = &p;
          break;
        }
    if (auto s = st.settings_store->update(settings_store::SettingsPatch().set(&settings_store::Settings::activeProfileId, chosen->id));
        !s.ok())
      return "切换 Profile 未能保存: " + s.error();
    return "已切换 Profile 到「" + chosen->name + "」";
  }
  return "任务「" + job.name + "」已执行";
}

std::optional<std::string> run_and_record(AppHandle* app, AppState& st, const automation::Job& job) {
  Claim c(st, "job:" + job.id);
  if (!c) return std::nullopt;
  std::string text = run_job(app, st, job);
  // Locked only after the run, because run_job takes the same lock to read the profiles. The job
  // is looked up again by id, since the list may have changed meanwhile.
  auto a = st.automation_state.lock();
  for (auto& j : a->jobs)
    if (j.id == job.id) {
      j.last_run_at = st.now_stamp();
      j.last_result = text;
      break;
    }
  return text;
}

JobScheduler::JobScheduler(AppState& state, AppHandle* app, Spawn spawn)
    : st_(state), app_(app), spawn_(std::move(spawn)) {
  // The fallback reaches st_ through this, so the scheduler must stay at its address while spawn_
  // is in use.
  if (!spawn_) spawn_ = [this](std::function<void()> job) { st_.spawn_background(std::move(job)); };
}

void JobScheduler::pass() {
  const auto now = st_.clock().now();
  const std::tm local = local_tm(now);
  const std::pair<int, int> minute{local.tm_hour, local.tm_min};
  if (last_minute_ == minute) return;
  last_minute_ = minute;
  std::vector<automation::Job> jobs;
  {
    // Copies are taken so that the lock is released before the first job is spawned.
    auto a = st_.automation_state.lock();
    for (const auto& j : a->jobs) jobs.push_back(automation::clone_job(j));
  }
  for (auto& j : jobs) {
    if (!job_due(j, local, now)) continue;
    spawn_([st = &st_, app = app_, job = std::move(j)] { (void)run_and_record(app, *st, job); });  // the outcome is stored with the job
  }
}

}  // namespace zephlin::background
