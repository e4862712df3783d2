// The job scheduler: the five-field table, one evaluation per local minute, the action chosen by the
// job's name and the profile rotation.
#include "control/background/scheduler.hpp"

#include <gtest/gtest.h>

#include "control/background/auto_update.hpp"
#include "control/background/loop_fixture.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"

namespace zephlin::background {
namespace {
using namespace std::chrono_literals;
using automation::Job;

// A local date and time; mktime settles the weekday.
std::tm local(int y, int mon, int d, int h, int min) {
  // The struct tm fields are offsets: years from 1900 and months from 0, so 2024 January is stored
  // as 124 and 0.
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = min;
  // A negative value leaves it to the C library to work out whether summer time holds; a fixed 0
  // would move the hour in zones that observe it.
  t.tm_isdst = -1;
  // The trip through time_t and back fills in tm_wday, which was left at 0 (Sunday). The weekday
  // field of a cron line could not be tested without it.
  std::time_t s = std::mktime(&t);
  localtime_r(&s, &t);
  return t;
}
std::chrono::system_clock::time_point at(const std::tm& t) {
  // mktime writes to its argument, so it gets a copy and the caller's value stays constant.
  std::tm c = t;
  return std::chrono::system_clock::from_time_t(std::mktime(&c));
}

// Weekdays count from Monday as 0, unlike tm_wday: "0 9 * * 0" matches the Monday, 1 the Tuesday,
// and 7 does not stand for another name of Monday. Ranges, day names, a zero or missing step and a
// wrong number of fields make the line match nothing rather than raise an error.
TEST(CronTable, FieldsAndWeekdays) {
  const std::tm monday_0900 = local(2024, 1, 1, 9, 0);  // 1 January 2024 is a Monday
  const std::tm monday_0915 = local(2024, 1, 1, 9, 15);
  const std::tm tuesday_0900 = local(2024, 1, 2, 9, 0);
  const std::tm monday_first = local(2024, 4, 1, 0, 0);  // 1 April 2024 is a Monday
  const std::tm thursday_first = local(2024, 2, 1, 0, 0);
  const std::tm monday_0905 = local(2024, 1, 1, 9, 5);
  const std::tm monday_0907 = local(2024, 1, 1, 9, 7);
  struct Case {
    std::string when;
    const std::tm* t;
    bool match;
  };
  const std::vector<Case> cases = {
      {"*/15 * * * *", &monday_0915, true},     {"*/15 * * * *", &monday_0900, true},
      {"*/15 * * * *", &monday_0907, false},
      {"0 9 * * 0", &monday_0900, true},         {"0 9 * * 0", &tuesday_0900, false},
      {"0 9 * * 1", &tuesday_0900, true},        {"0 9 * * 7", &monday_0900, false},
      {"0 9 * * 1-5", &tuesday_0900, false},     {"*/0 * * * *", &monday_0900, false},
      {"*/ * * * *", &monday_0900, false},       {"+5,,10 9 * * *", &monday_0905, true},
      {"0 0 1 * 0", &monday_first, true},        {"0 0 1 * 0", &thursday_first, false},
      {"0 9 * *", &monday_0900, false},          {"0 9 * * * *", &monday_0900, false},
      {"", &monday_0900, false},                 {" \t0\u3000 9 * * 0 ", &monday_0900, true},
      {"00 09 * 01 *", &monday_0900, true},      {"0 9 * * MON", &monday_0900, false},
  };
  // The quotes in the message make blank and padded lines visible when a case fails.
  for (const auto& c : cases) EXPECT_EQ(cron_matches(c.when, *c.t), c.match) << "'" << c.when << "'";
  // In a list, empty items are skipped and one leading plus is accepted; a minus or a second plus
  // spoils the item.
  for (std::uint32_t m : {5u, 10u}) EXPECT_TRUE(cron_field_matches("+5,,10", m)) << m;
  EXPECT_FALSE(cron_field_matches("+5,,10", 7));
  EXPECT_FALSE(cron_field_matches("-5", 5));
  EXPECT_FALSE(cron_field_matches("++5", 5));
}

// The defaults give an enabled job with no interval and no earlier run, so a test names only what
// it varies.
Job job(std::string id, std::string name, std::string when, std::int64_t every = 0,
        std::optional<std::string> last = std::nullopt, bool enabled = true) {
  Job j;
  j.id = std::move(id);
  j.name = std::move(name);
  j.when = std::move(when);
  j.enabled = enabled;
  j.every_hours = every;
  j.last_run_at = std::move(last);
  return j;
}

TEST(JobSchedulerPass, FiresOncePerMinuteAndRecordsTheOutcome) {
  test::LoopFixture f;
  const std::tm t = local(2024, 1, 1, 9, 0);
  // Five seconds past the minute: a job is due for its whole minute, not just at second zero.
  f.clock->set(at(t) + 5s);
  const std::string three_hours_ago = time_util::to_rfc3339_local(at(t) - 3h);
  {
    // The guard ends with this block, so the state is unlocked again before the pass runs.
    auto a = f.st->automation_state.lock();
    // "never" is not a five-field line, so j3 to j5 can start by interval alone. j3 ran three
    // hours ago with an interval of two and is due; j4 has no earlier run to count from, j5 has a
    // negative interval, and j6 is due twice over but disabled. j2 waits for 09:01.
    a->jobs = {job("j1", "每日备份", "0 9 * * 0"), job("j2", "整点", "1 9 * * *"),
               job("j3", "间隔", "never", 2, three_hours_ago), job("j4", "无记录", "never", 2),
               job("j5", "负数", "never", -1, three_hours_ago), job("j6", "禁用", "* * * * *", 1, three_hours_ago, false)};
  }
  std::vector<std::function<void()>> started;
  // The starter keeps the closures instead of running them, which separates what a pass picks from
  // what a job does.
  JobScheduler s(*f.st, nullptr, [&](std::function<void()> j) { started.push_back(std::move(j)); });
  s.pass();
  ASSERT_EQ(started.size(), 2u) << "j1 by its minute, j3 by its interval";
  // 09:00:35 still lies in the minute already evaluated.
  f.clock->advance(30s);
  s.pass();
  EXPECT_EQ(started.size(), 2u) << "the same minute is evaluated once";
  for (auto& j : started) j();
  // Taken after the closures have run, since they write their outcome into this state.
  auto a = f.st->automation_state.lock();
  EXPECT_EQ(a->jobs[0].last_result, std::optional<std::string>("任务「每日备份」已执行"));
  EXPECT_TRUE(a->jobs[0].last_run_at.has_value());
  EXPECT_EQ(a->jobs[1].last_result, std::nullopt);
  EXPECT_EQ(a->jobs[2].last_result, std::optional<std::string>("任务「间隔」已执行"));
  EXPECT_EQ(a->today_auto_actions, 0u) << "scheduled runs are not counted";
}

// With no app handle, the returned text is what tells which action the words in the job's name
// selected.
TEST(JobRunner, ActionByWordsAndProfileRotation) {
  test::LoopFixture f;
  // The name holds the words of two actions, and the answer is that of the subscription update,
  // though the proxy words come first in it: the order of the rules decides, not the order in the
  // name.
  EXPECT_EQ(run_job(nullptr, *f.st, job("a", "关闭代理并更新订阅", "")), "无订阅源可更新") << "the first rule wins";
  EXPECT_EQ(run_job(nullptr, *f.st, job("b", "关闭代理", "")), "当前未连接，无需断开");
  EXPECT_EQ(run_job(nullptr, *f.st, job("c", "切换代理", "")), "无 Profile 可切换");
  {
    auto a = f.st->automation_state.lock();
    automation::Profile p1, p2;
    p1.id = "pA";
    p1.name = "A";
    p2.id = "pB";
    p2.name = "B";
    a->profiles = {p1, p2};
  }
  // Reads the store afresh on each call, so it sees what the last rotation saved.
  const auto active = [&] { return f.st->settings_store->get().value("activeProfileId", std::string()); };
  (void)f.st->settings_store->update_json(util::Json{{"activeProfileId", "pA"}});
  EXPECT_EQ(run_job(nullptr, *f.st, job("c", "切换策略", "")), "已切换 Profile 到「B」");
  EXPECT_EQ(active(), "pB");
  // B is last in the list, so the rotation wraps to the first profile.
  EXPECT_EQ(run_job(nullptr, *f.st, job("c", "切换策略", "")), "已切换 Profile 到「A」");
  // Removes B while A is active; the temporary guard is gone at the semicolon, before the next job
  // runs.
  f.st->automation_state.lock()->profiles.pop_back();
  EXPECT_EQ(run_job(nullptr, *f.st, job("c", "切换策略", "")), "已切换 Profile 到「A」") << "one profile: itself";

  // A job already under way is not started a second time.
  ASSERT_TRUE(claim(*f.st, "job:x"));
  // The claim key is "job:" plus the job's id, so holding "job:x" blocks this job, and an empty
  // result means that it did not run.
  EXPECT_EQ(run_and_record(nullptr, *f.st, job("x", "每日备份", "")), std::nullopt);
  release(*f.st, "job:x");
  EXPECT_EQ(run_and_record(nullptr, *f.st, job("x", "每日备份", "")), std::optional<std::string>("任务「每日备份」已执行"));
}

}  // namespace
}  // namespace zephlin::background
