// The counting loops, pass by pass on a fixed clock against a scripted kernel API.
#include "control/background/stat_loops.hpp"

#include <gtest/gtest.h>

#include "control/background/loop_fixture.hpp"

namespace zephlin::background {
namespace {
using namespace std::chrono_literals;
using test::LoopFixture;
using Json = nlohmann::json;

MonotonicNow mono_of(const test::FixedClock& c) {
  return [&c] { return std::chrono::steady_clock::time_point(c.now().time_since_epoch()); };
}

TEST(TrafficSamplerPass, SmoothsCountsAndLogsDomains) {
  LoopFixture f;
  TrafficSampler s(*f.st, mono_of(*f.clock));
  f.set_connections(Json::array(), 100, 200);
  s.pass();
  EXPECT_EQ(f.api_calls, 0) << "no request while disconnected";

  f.connected();
  s.pass();  // the first sample only notes the totals
  {
    auto t = f.st->traffic_state.lock();
    EXPECT_EQ(t->up_speed, 0u);
    EXPECT_EQ(t->last_up, 100u);
    EXPECT_EQ(t->minute_start_ms, 0u);
  }
  f.clock->advance(1s);
  f.set_connections(Json::array({LoopFixture::conn("c1", 10, 0, "", "a.example"),
                                 LoopFixture::conn("c2", 5, 5, "domain=a => route(direct)", "a.example"),
                                 LoopFixture::conn("c3", 1, 1, "final", "b.example"), LoopFixture::conn("c4", 1, 1)}),
                    1100, 700);
  s.pass();
  {
    auto t = f.st->traffic_state.lock();
    EXPECT_EQ(t->up_speed, 400u);
    EXPECT_EQ(t->down_speed, 200u);
    EXPECT_EQ(t->minute_up, 1000u);
  }
  {
    auto a = f.st->automation_state.lock();
    EXPECT_EQ(a->upload_total, 1000u);
    EXPECT_EQ(a->download_total, 500u);
    EXPECT_EQ(a->connections_total, 4u);
  }
  {
    auto log = f.st->dns_log.lock();
    ASSERT_EQ(log->size(), 2u) << "one entry per host; none without one";
    EXPECT_EQ((*log)[0].domain, "b.example");
    EXPECT_EQ((*log)[0].action, "final");
    EXPECT_EQ((*log)[1].domain, "a.example");
    EXPECT_EQ((*log)[1].action, "route");
  }
  EXPECT_GT(f.st->insights_state.lock()->total_bytes, 0u);

  // Ten milliseconds later counts as a tenth of a second; a total that went down counts nothing.
  f.clock->advance(10ms);
  f.set_connections(Json::array({LoopFixture::conn("c1", 10, 0)}), 1200, 600);
  s.pass();
  {
    auto t = f.st->traffic_state.lock();
    EXPECT_EQ(t->up_speed, 400u * 6 / 10 + 400u);
    EXPECT_EQ(t->down_speed, 120u);
  }
  EXPECT_EQ(f.st->automation_state.lock()->connections_total, 4u) << "a known id is not counted again";

  // A gap of three and a half minutes closes the open window and two empty ones.
  f.clock->advance(210s);
  s.pass();
  auto t = f.st->traffic_state.lock();
  ASSERT_EQ(t->history.size(), 3u);
  EXPECT_EQ(t->history[0].up, 1100u);
  EXPECT_EQ(t->history[1].up, 0u);
  EXPECT_EQ(t->minute_start_ms, static_cast<std::uint64_t>(test::kMondayNoonMs) + 181000);
}

TEST(TrafficSamplerPass, SavesInsightsOnlyAtHalfMinuteMarks) {
  LoopFixture f;
  TrafficSampler s(*f.st, mono_of(*f.clock));
  f.connected();
  f.set_connections(Json::array({LoopFixture::conn("c1", 10, 10, "final", "a.example")}));
  f.clock->advance(1s);
  s.pass();
  EXPECT_FALSE(std::filesystem::exists(f.dir / "insights.json"));
  f.clock->advance(29s);  // 12:00:30
  s.pass();
  ASSERT_TRUE(std::filesystem::exists(f.dir / "insights.json"));
  EXPECT_NE(test::read_file(f.dir / "insights.json").find("a.example"), std::string::npos);

  // A failing kernel API touches nothing.
  std::filesystem::remove(f.dir / "insights.json");
  f.api_down = true;
  f.clock->advance(30s);
  s.pass();
  EXPECT_FALSE(std::filesystem::exists(f.dir / "insights.json"));
}

TEST(RuleHitPass, OneHitPerConnectionAndBytesAsTheyGrow) {
  LoopFixture f;
  RuleHitCounter r(*f.st);
  f.connected();
  // Pass 1: c1 without a rule yet (bytes in proxy), c2 direct with a payload, c3 blocked.
  f.set_connections(Json::array({LoopFixture::conn("c1", 10, 0), LoopFixture::conn("c2", 5, 5, "domain_suffix=x.com => route(direct)", "", "x"),
                                 LoopFixture::conn("c3", 1, 0, "rule_set=ads => reject")}));
  r.pass();
  {
    auto h = f.st->automation_state.lock()->rule_hits;
    EXPECT_EQ(h.day_key, "2024-01-01");
    EXPECT_EQ(h.today_hits, 2u);
    EXPECT_EQ(h.by_rule.at("domain_suffix=x.com => route(direct) (x)"), 1u);
    EXPECT_EQ(h.today_by_action, (rule_hits::ActionBucket{1, 1, 0}));
    EXPECT_EQ(h.today_by_action_bytes, (rule_hits::ActionBucket{10, 1, 10}));
    EXPECT_EQ(h.blocked_today, 1u);
    EXPECT_TRUE(h.daily.empty());
  }
  // Pass 2: c1 gets its rule (one hit now), c2 grows by 4, c3's counter went down, then c3 leaves.
  f.set_connections(Json::array({LoopFixture::conn("c1", 12, 0, "final"), LoopFixture::conn("c2", 7, 7, "domain_suffix=x.com => route(direct)", "", "x"),
                                 LoopFixture::conn("c3", 0, 0, "rule_set=ads => reject")}));
  r.pass();
  f.set_connections(Json::array({LoopFixture::conn("c1", 12, 0, "final"), LoopFixture::conn("c2", 7, 7, "domain_suffix=x.com => route(direct)", "", "x")}));
  r.pass();
  {
    auto h = f.st->automation_state.lock()->rule_hits;
    EXPECT_EQ(h.today_hits, 3u);
    EXPECT_EQ(h.by_rule.at("final"), 1u);
    EXPECT_EQ(h.today_bytes, 21u + 2 + 4);
  }
  // c3 back after missing an answer: a new hit, its whole bytes again.
  f.set_connections(Json::array({LoopFixture::conn("c3", 3, 0, "rule_set=ads => reject")}));
  r.pass();
  EXPECT_EQ(f.st->automation_state.lock()->rule_hits.blocked_total, 2u);

  // The day closes on the first connected pass of the next day; the file is written every tenth pass.
  f.clock->advance(24h);
  r.pass();
  {
    auto h = f.st->automation_state.lock()->rule_hits;
    ASSERT_EQ(h.daily.size(), 1u);
    EXPECT_EQ(h.daily[0].date, "2024-01-01");
    EXPECT_EQ(h.daily[0].totalHits, 4u);
    EXPECT_EQ(h.day_key, "2024-01-02");
    EXPECT_EQ(h.today_hits, 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(f.dir / "rule-hits.json"));
  f.connected(false);
  for (int i = 0; i < 5; ++i) r.pass();  // pass 10 while disconnected writes nothing
  EXPECT_FALSE(std::filesystem::exists(f.dir / "rule-hits.json"));
  f.connected();
  for (int i = 0; i < 10; ++i) r.pass();
  EXPECT_TRUE(std::filesystem::exists(f.dir / "rule-hits.json"));
}

TEST(RuleHitPass, KeepsThirtyDays) {
  LoopFixture f;
  RuleHitCounter r(*f.st);
  f.connected();
  for (int day = 0; day < 33; ++day) {
    f.set_connections(Json::array({LoopFixture::conn("d" + std::to_string(day), 1, 0, "final")}));
    r.pass();
    f.clock->advance(24h);
  }
  auto h = f.st->automation_state.lock()->rule_hits;
  ASSERT_EQ(h.daily.size(), 30u);
  EXPECT_EQ(h.daily.front().date, "2024-01-03");
}

TEST(DailyRollupPass, ClosesTheDaySeenLastWithCountedTotals) {
  LoopFixture f;
  DailyRollup d(*f.st);
  d.pass();  // Monday: only remembered
  {
    auto a = f.st->automation_state.lock();
    a->upload_total = 7;
    a->download_total = 9;
    a->connections_total = 3;
  }
  {
    auto ins = f.st->insights_state.lock();
    ins->today_by_action = {100, 20, 300};
    ins->today_blocked = 2;
    ins->total_bytes = 420 + 5;  // an excess loaded from the file stays
  }
  f.clock->advance(1h);
  d.pass();
  EXPECT_TRUE(f.st->automation_state.lock()->daily.records.empty()) << "same day";
  f.clock->advance(23h);
  d.pass();
  {
    auto a = f.st->automation_state.lock();
    ASSERT_EQ(a->daily.records.size(), 1u);
    EXPECT_EQ(a->daily.records[0], (insights::DailyStatsRecord{"Mon Jan 01 2024", 7, 9, 3, 300, 100, 20, 2}));
    EXPECT_EQ(a->upload_total + a->download_total + a->connections_total, 0u);
  }
  {
    auto ins = f.st->insights_state.lock();
    EXPECT_EQ(ins->today_by_action, (insights::ActionBytes{}));
    EXPECT_EQ(ins->today_blocked, 0u);
    EXPECT_EQ(ins->total_bytes, 5u);
  }
  EXPECT_NE(test::read_file(f.dir / "daily-stats.json").find("Mon Jan 01 2024"), std::string::npos);

  // The clock set back a day makes no record; the next later date does.
  f.clock->advance(-48h);
  d.pass();
  f.clock->advance(24h);
  d.pass();
  EXPECT_EQ(f.st->automation_state.lock()->daily.records.size(), 2u);
  for (int i = 0; i < 30; ++i) {
    f.clock->advance(24h);
    d.pass();
  }
  EXPECT_EQ(f.st->automation_state.lock()->daily.records.size(), 30u);
}

}  // namespace
}  // namespace zephlin::background
