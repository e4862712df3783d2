// Due times of the automatic refresh: each source and rule set by its own period, "off" never, and
// an item never started while its last refresh is still under way.
#include "control/background/auto_update.hpp"

#include <gtest/gtest.h>

#include "control/background/loop_fixture.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "util/time_util.hpp"

namespace zephlin::background {
namespace {
using namespace std::chrono_literals;

TEST(AutoUpdateDue, PeriodWords) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"6h", 6}, {"12h", 12}, {"24h", 24}, {"daily", 24}, {"weekly", 168},
      {"off", std::nullopt}, {"48h", std::nullopt}, {"", std::nullopt}, {"Daily", std::nullopt},
  };
  for (const auto& [word, hours] : cases) EXPECT_EQ(period_hours(word), hours) << word;
}

TEST(AutoUpdateDue, PeriodsAndStamps) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(test::kMondayNoonMs));
  const auto ago = [&](std::chrono::seconds d) { return std::optional<std::string>(time_util::to_rfc3339_utc(now - d)); };
  struct Case {
    std::optional<std::string> stamp;
    std::string period;
    bool due;
  };
  const std::vector<Case> cases = {
      {ago(24h), "24h", true},          {ago(24h - 1min), "24h", false}, {ago(6h), "6h", true},
      {ago(12h - 1s), "12h", false},    {ago(24h), "daily", true},      {ago(168h), "weekly", true},
      {ago(167h), "weekly", false},     {ago(1000h), "off", false},      {ago(1000h), "Weekly", false},
      {ago(1000h), "1h", false},        {std::nullopt, "6h", false},     {std::string("yesterday"), "6h", false},
      {ago(-24h), "6h", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_due(c.stamp, c.period, now), c.due) << c.stamp.value_or("none") << " " << c.period;
}

TEST(AutoUpdatePass, StartsOnlyDueItemsNotUnderWay) {
  test::LoopFixture f;
  const auto now = f.clock->now();
  const auto stamp = [&](std::chrono::hours h) { return time_util::to_rfc3339_local(now - h); };
  for (auto [id, period, age] : std::vector<std::tuple<std::string, std::string, std::chrono::hours>>{
           {"s_due", "6h", 7h}, {"s_off", "off", 900h}, {"s_fresh", "24h", 2h}, {"s_busy", "12h", 13h}}) {
    SubSource s;
    s.id = id;
    s.name = id;
    s.url = "https://example.com/" + id;
    s.autoUpdate = period;
    s.lastUpdate = stamp(age);
    f.st->sub_source_store->upsert_source(s);
  }
  for (auto [id, url, period] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"r_due", "https://example.com/r.srs", "24h"}, {"r_nourl", "", "24h"}}) {
    RuleSetEntry r;
    r.id = id;
    r.name = id;
    r.type = "REMOTE";
    if (!url.empty()) r.url = url;
    r.autoUpdate = period;
    r.updatedAt = stamp(30h);
    EXPECT_TRUE(f.st->ruleset_store->upsert_rule_set(r).ok());
  }
  ASSERT_TRUE(claim(*f.st, "sub:s_busy"));
  std::vector<std::function<void()>> started;
  AutoUpdater u(*f.st, nullptr, [&](std::function<void()> j) { started.push_back(std::move(j)); });
  u.pass();
  EXPECT_EQ(started.size(), 2u) << "s_due and r_due";
  EXPECT_FALSE(claim(*f.st, "sub:s_busy")) << "the other run's mark stays";

  // A refresh that finds its source already being refreshed does nothing and says so.
  auto busy = refresh_source_once(*f.st, "s_busy");
  EXPECT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "该订阅源正在更新");
  release(*f.st, "sub:s_busy");
  auto gone = refresh_source_once(*f.st, "gone");
  EXPECT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "订阅源不存在");
}

}  // namespace
}  // namespace zephlin::background
