// The insights commands against a scripted kernel API: the fold on each call, the day rows, the
// latency part, clearing, the report text and what survives a restart or a factory reset.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "commands/connection/connection_fixture.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "control/leak_context/leak_context.hpp"
#include "core/traffic/insights/leak_test.hpp"
#include "support/fake_http_client.hpp"
#include "util/time_util.hpp"

namespace zephlin::test {
namespace {

// Stands in for the kernel's HTTP API: a test sets the open connections with serve(), then calls
// get_insights, which reads them through the fake client.
class InsightsCommands : public ConnectionTest {
 protected:
  InsightsCommands() {
    // Only /connections is answered with 200, so a request to another path sees a failure. body is
    // read on each request, and the mutex lets a request from another thread meet a serve() call
    // without a torn string.
    fake->set_handler([this](const platform::HttpRequest& req) -> platform::HttpResult {
      std::lock_guard<std::mutex> g(m);
      platform::HttpResult r;
      r.response.status = req.url.ends_with("/connections") ? 200 : 404;
      r.response.body = body;
      return r;
    });
    // The client has to be in place before start(), which sets up the state the commands run on.
    http = fake;
    fake_loopback = true;
    start();
  }
  // Pastes its arguments into JSON unescaped, so they must not contain quotes or backslashes. up
  // is the connection's running total, not the growth since the last call.
  std::string conn(const std::string& id, int up, const std::string& host, const std::string& chain,
                   const std::string& rule = "final") {
    return R"({"id":")" + id + R"(","upload":)" + std::to_string(up) + R"(,"download":0,"chains":[")" + chain +
           R"("],"rule":")" + rule + R"(","metadata":{"host":")" + host + R"("}})";
  }
  // Replaces the whole list; a connection left out of conns is gone for the next request.
  void serve(const std::vector<std::string>& conns) {
    std::lock_guard<std::mutex> g(m);
    body = R"({"connections":[)";
    for (std::size_t i = 0; i < conns.size(); ++i) body += (i ? "," : "") + conns[i];
    body += "]}";
  }
  // getline drops the final newline, so the report's last line doesn't produce an empty entry.
  std::vector<std::string> report_lines() {
    std::vector<std::string> out;
    std::istringstream in(ok("export_insights").get<std::string>());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::shared_ptr<FakeHttpClient> fake = std::make_shared<FakeHttpClient>();
  std::mutex m;
  std::string body = R"({"connections":[]})";
};

TEST_F(InsightsCommands, EachCallFoldsTheGrowthWhileTheKernelRuns) {
  // While disconnected the command answers from what it holds and sends no request.
  Json stopped = ok("get_insights");
  EXPECT_EQ(stopped["connected"], false);
  EXPECT_EQ(stopped["status"], "off");
  EXPECT_EQ(fake->request_count(), 0u);

  ASSERT_EQ(connect_config()["ok"]["connected"], true);
  // 300 bytes go through hk and 100 through direct: the total is 400, and the proxy share is 300 /
  // 400 = 75 percent.
  serve({conn("1", 300, "a.test", "hk"), conn("2", 100, "cn.test", "direct", "geosite-cn => route(direct)")});
  Json r = ok("get_insights");
  EXPECT_EQ(r["connected"], true);
  EXPECT_EQ(r["status"], "proxy");
  EXPECT_EQ(r["todayTotal"], 400);
  EXPECT_EQ(r["todayByAction"], (Json{{"block", 0}, {"direct", 100}, {"proxy", 300}}));
  EXPECT_EQ(r["proxyRatio"], 75);
  EXPECT_EQ(r["topDomains"][0], (Json{{"down", 0}, {"name", "a.test"}, {"up", 300}}));
  // Exits are sorted by traffic, so direct with its 100 bytes comes second, shown under its
  // Chinese label.
  EXPECT_EQ(r["topExits"][1]["name"], "直连");
  EXPECT_EQ(r["range"], (Json{{"total24h", 400}, {"total30d", 400}, {"total7d", 400}}));
  // The totals served are the same as before, so the growth is 300 - 300 and 100 - 100, both 0.
  EXPECT_EQ(ok("get_insights")["todayTotal"], 400) << "no growth, nothing added";
  set_setting("tun", true);
  EXPECT_EQ(ok("get_insights")["status"], "tun");
}

TEST_F(InsightsCommands, DayRowsAndTheLatencyPart) {
  // Taken once, so the seeded rows and the expected date of today rest on the same clock reading.
  const auto now = std::chrono::system_clock::now();
  {
    // The block ends the lock before get_insights is called, which needs the same state.
    auto a = st().automation_state.lock();
    // Oldest first: the row from i days ago holds i bytes, so a figure in the answer tells which
    // day it came from.
    for (int i = 10; i >= 1; --i)
      a->daily.records.push_back({time_util::display_date(now - std::chrono::hours(24 * i)), std::uint64_t(i), 0});
  }
  {
    auto h = st().latency_history.lock();
    h->data.days.push_back({"Sat Dec 14 2024", 80, 90, 70, 5, 3, 2});
    // A day without any measurement: its values are empty, and only the switch count is 0.
    h->data.days.push_back({"Sun Dec 15 2024", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0});
  }
  Json r = ok("get_insights");
  // Seven rows ending today: today has no traffic, and the first row is six days old and holds 6
  // bytes. The rows from 7 to 10 days ago are left out, which gives 1 + ... + 6 = 21 for the week.
  ASSERT_EQ(r["daily"].size(), 7u);
  EXPECT_EQ(r["daily"][6]["date"], time_util::display_date(now));
  EXPECT_EQ(r["daily"][0]["totalBytes"], 6);
  EXPECT_EQ(r["range"]["total7d"], 1 + 2 + 3 + 4 + 5 + 6);
  const Json& lat = r["latency"];
  // No samples were recorded, so the 24 hours are zeros while the averages are null, not 0.
  EXPECT_EQ(lat["curve24h"], Json(std::vector<int>(24, 0)));
  EXPECT_TRUE(lat["avg"].is_null() && lat["p95"].is_null() && lat["min"].is_null() && lat["jitter"].is_null());
  // Uptime is 100 minus the loss: 100 - 3 = 97. A day without a loss figure gives null instead of
  // 100.
  EXPECT_EQ(lat["uptime7d"], (Json::array({97.0, nullptr})));
  EXPECT_EQ(lat["avg7d"], (Json::array({80, nullptr})));
  EXPECT_EQ(lat["switches7d"], (Json::array({2, 0})));
  EXPECT_EQ(lat["days"][1]["lossPct"], nullptr);
  // Checked as text because Json treats 97 and 97.0 as equal, so the comparison above can't tell
  // which one is sent.
  EXPECT_NE(util::dump_compact(h->call("get_insights", Json::object())).find(R"("uptime7d":[97.0,null])"), std::string::npos);
}

TEST_F(InsightsCommands, ClearingPersistsAndLeavesTheDailyList) {
  ASSERT_EQ(connect_config()["ok"]["connected"], true);
  serve({conn("1", 300, "a.test", "hk")});
  ok("get_insights");
  // Puts the 300 bytes on disk first, so the check below shows that clearing overwrites the saved
  // snapshot too.
  ASSERT_TRUE(insights::save_snapshot(*st().insights_state.lock(), st().data_dir).ok());
  ASSERT_TRUE(latency_history::record_minute(*st().latency_history.lock(), true, 5, "hk", 0, std::chrono::system_clock::now()).ok());
  st().automation_state.lock()->daily.records.push_back({"Sat Dec 14 2024"});
  EXPECT_EQ(ok("clear_insights"), (Json{{"ok", true}}));
  // The latency file is deleted, whereas the insights snapshot is still there afterwards, with
  // zero totals.
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "latency-history.json"));
  auto saved = insights::load_snapshot(dir / "data", log);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->total_bytes, 0u) << "a restart now cannot bring the old figures back";
  EXPECT_EQ(st().automation_state.lock()->daily.records.size(), 1u);
  // The connection is still open with the same totals: it was forgotten, so it counts again.
  EXPECT_EQ(ok("get_insights")["todayTotal"], 300);
}

TEST_F(InsightsCommands, TheReportText) {
  std::vector<std::string> empty = report_lines();
  // With no traffic both tables still have their headings, and the exit heading is the last of the
  // 18 lines.
  ASSERT_EQ(empty.size(), 18u);
  EXPECT_EQ(empty[0], "Zephlin 月度报告");
  EXPECT_TRUE(empty[1].starts_with("导出时间,"));
  EXPECT_EQ(empty[2], "连接状态,未连接");
  EXPECT_EQ(empty[5], "总流量,0");
  EXPECT_EQ(empty[17], "出口,上传,下载");
  EXPECT_TRUE(ok("export_insights").get<std::string>().ends_with("出口,上传,下载\n"));

  {
    // Locked in its own block so that the export can take the state afterwards. The two hosts
    // total 6 and 2 bytes, which fixes their order.
    auto s = st().insights_state.lock();
    s->host_traffic["=HYPERLINK(\"x\")"] = {5, 1};
    s->host_traffic["a,b.test"] = {1, 1};
    for (int i = 0; i < 25; ++i) s->exit_traffic["e" + std::to_string(i)] = {std::uint64_t(i), 0};
  }
  std::vector<std::string> lines = report_lines();
  // The leading = gets an apostrophe so a spreadsheet reads it as text, and inner quotes are
  // doubled. The csv delimiter is needed because the text itself contains )", which would end a
  // plain raw string.
  EXPECT_EQ(lines[15], R"csv("'=HYPERLINK(""x"")",5,1)csv");
  EXPECT_EQ(lines[16], R"("a,b.test",1,1)");
  // Two host rows push the exit heading from index 17 to 19.
  EXPECT_EQ(lines[19], "出口,上传,下载");
  EXPECT_EQ(lines[20], "e24,24,0");
  // The 20 lines up to the heading plus the top 20 exits, e24 down to e5; the five smallest are
  // dropped.
  EXPECT_EQ(lines.size(), 20u + 20u);  // 20 exit lines of 25
}

TEST_F(InsightsCommands, RestartRestoresAndFactoryResetEmpties) {
  {
    // The figures agree with each other: 1 up and 2 down make the total of 3, all of it proxied.
    // They are saved by hand, so the restart has files to read.
    auto s = st().insights_state.lock();
    s->host_traffic["a.test"] = {1, 2};
    s->total_bytes = 3;
    s->today_by_action.proxy = 3;
    ASSERT_TRUE(insights::save_snapshot(*s, st().data_dir).ok());
  }
  insights::DailyStatsFile days{"2024-12-14", {{"Sat Dec 14 2024", 1, 2}}};
  st().automation_state.lock()->daily = days;
  ASSERT_TRUE(automation_state::save_daily_stats(*st().automation_state.lock(), st().data_dir).ok());
  ASSERT_TRUE(latency_history::record_minute(*st().latency_history.lock(), true, 5, "hk", 0, std::chrono::system_clock::now()).ok());
  // Starts again over the same data directory, so the next three checks see what was loaded from
  // disk.
  start();
  EXPECT_EQ(st().insights_state.lock()->host_traffic["a.test"], (insights::TrafficEntry{1, 2}));
  EXPECT_EQ(st().automation_state.lock()->daily, days);
  EXPECT_EQ(st().latency_history.lock()->data.samples.size(), 1u);

  ok("factory_reset");
  // The reset has to clear both memory and files: state left in memory could be saved again later.
  EXPECT_TRUE(st().insights_state.lock()->host_traffic.empty());
  EXPECT_TRUE(st().latency_history.lock()->data.samples.empty());
  EXPECT_TRUE(st().automation_state.lock()->daily.records.empty());
  for (const char* f : {"insights.json", "daily-stats.json", "latency-history.json", "rule-hits.json"})
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / f)) << f;
}


TEST_F(InsightsCommands, TheLeakTestsNodeIsTheSelectedOneElseAStrategysMember) {
  auto node = [](std::string id, std::string name, std::string server) {
    ProxyNode n;
    n.id = std::move(id);
    n.name = std::move(name);
    n.type = "socks";
    n.server = std::move(server);
    n.port = 1080;
    return n;
  };
  // The ids are then looked up by name instead of assuming that the store kept "na" and "nb".
  st().node_store->append_nodes({node("na", "A", "a.test"), node("nb", "B", "198.51.100.2")}).value();
  std::map<std::string, std::string> id_of;
  for (const auto& n : st().node_store->list_nodes()) id_of[n.name] = n.id;
  ASSERT_EQ(id_of.size(), 2u);
  // With no selected node and no strategy there is no server to report.
  EXPECT_FALSE(leak_context::run_leak_test_body(st()).server.has_value());
  Strategy s;
  s.id = "s1";
  s.name = "S";
  // The first strategy points to a member that doesn't exist, so the search has to go on to the
  // second, which points to B.
  s.selectedMemberId = "missing";
  Strategy t = s;
  t.id = "s2";
  t.selectedMemberId = id_of["B"];
  EXPECT_TRUE(st().strategy_store->upsert(s).ok());
  EXPECT_TRUE(st().strategy_store->upsert(t).ok());
  auto ctx = leak_context::run_leak_test_body(st());
  EXPECT_EQ(ctx.name, "B") << "the first strategy whose member exists";
  // An explicit selection goes before the strategies, so the answer changes from B to A.
  st().selected_node_id.set(id_of["A"]);
  ctx = leak_context::run_leak_test_body(st());
  EXPECT_EQ(ctx.server, "a.test");
  EXPECT_EQ(ctx.mixedPort, 7890);
  EXPECT_FALSE(ctx.running);
  EXPECT_FALSE(ctx.config.has_value());
  EXPECT_TRUE(ctx.systemProxy);
  // Outside the port range: the default port the kernel then listens on, as every reader of it has
  // (cut to its low 16 bits it was 4464, a port nothing listened on).
  set_setting("mixedPort", 70000);
  set_setting("systemProxy", false);
  // The context holds values from the moment it was built, so it is built again to see the changed
  // settings.
  ctx = leak_context::run_leak_test_body(st());
  EXPECT_EQ(ctx.mixedPort, 7890);
  EXPECT_FALSE(ctx.systemProxy);
}

}  // namespace
}  // namespace zephlin::test
