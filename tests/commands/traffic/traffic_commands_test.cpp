// The live views against a scripted kernel API, and the daily series and latency history.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/connection/connection_fixture.hpp"
#include "commands/traffic/traffic_commands.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "support/fake_http_client.hpp"
#include "util/time_util.hpp"

namespace zephlin::test {
namespace {

// Checks the traffic views by letting a fake HTTP client play the kernel's API. The fixture's
// handler answers from plain members, so a test connects, sets a body or status, and calls a
// command to see how it is turned into rows, totals or an error. The name maps are tested by
// calling their functions directly. The daily series and latency history need no kernel: their
// tests fill the program's locked state and read it back through the commands.
platform::HttpResult reply(int status, std::string body) {
  platform::HttpResult r;
  r.response.status = status;
  r.response.body = std::move(body);
  return r;
}

class TrafficCommands : public ConnectionTest {
 protected:
  // The client is installed before start(). The handler reads the members at each request, so
  // assigning a new body or status in a test takes effect on the next command.
  TrafficCommands() {
    fake->set_handler([this](const platform::HttpRequest& req) -> platform::HttpResult {
      std::lock_guard<std::mutex> g(m);
      if (req.url.ends_with("/connections")) return reply(connections_status, connections_body);
      if (req.url.ends_with("/proxies")) return reply(200, proxies_body);
      // Paths other than the two scripted ones get a 404.
      return reply(404, "");
    });
    http = fake;
    fake_loopback = true;
    start();
  }
  void connected() { ASSERT_EQ(connect_config()["ok"]["connected"], true); }

  std::shared_ptr<FakeHttpClient> fake = std::make_shared<FakeHttpClient>();
  std::mutex m;
  int connections_status = 200;
  std::string connections_body = R"({"connections":[],"downloadTotal":0,"uploadTotal":0,"memory":0})";
  std::string proxies_body = "{}";
};

TEST_F(TrafficCommands, AStoppedKernelAnswersEmptyViews) {
  Json t = ok("get_traffic");
  EXPECT_EQ(t["running"], false);
  EXPECT_EQ(t["ok"], true);
  EXPECT_TRUE(t["idleMs"].is_null());
  // Checked in the text because Json treats 0 and 0.0 as equal, so a plain comparison could not
  // tell them apart.
  EXPECT_EQ(util::dump_compact(h->call("get_traffic", Json::object())).find(R"("progress":0,)") != std::string::npos, true)
      << "the empty chart's progress is the whole number 0";
  EXPECT_EQ(ok("get_connections"), (Json{{"ok", true}, {"running", false}, {"connections", Json::array()},
                                         {"downloadTotal", 0}, {"uploadTotal", 0}, {"error", nullptr}}));
  EXPECT_EQ(ok("get_proxy_groups"), (Json{{"groups", Json::object()}, {"ok", true}, {"running", false}}));
  // While the kernel is stopped the views must answer without sending it a single request.
  EXPECT_EQ(fake->request_count(), 0u);
}

TEST_F(TrafficCommands, TrafficSeedsTheChartFromTheKernelsTotals) {
  connected();
  // The kernel already has totals when the first reading is taken, as it would if traffic flowed
  // before the page was opened.
  connections_body = R"({"connections":[],"downloadTotal":900,"uploadTotal":300,"memory":1})";
  Json t = ok("get_traffic");
  EXPECT_EQ(t["ok"], true);
  EXPECT_EQ(t["running"], true);
  EXPECT_EQ(t["uploadTotal"], 300);
  EXPECT_EQ(t["downloadTotal"], 900);
  EXPECT_EQ(t["hasData"], true);
  EXPECT_LT(t["idleMs"].get<std::uint64_t>(), 5000u);
  // The first reading only sets the baseline: last_up becomes 300, and the speed stays 0 instead
  // of showing those 300 bytes as a burst.
  EXPECT_EQ(t["uploadSpeed"], 0);
  EXPECT_EQ(st().traffic_state.lock()->last_up, 300u);

  connections_status = 500;
  Json failed = ok("get_traffic");
  EXPECT_EQ(failed["ok"], false);
  // An HTTP error makes the answer fail with status and reason phrase, and the log must name the
  // API port too.
  EXPECT_EQ(failed["error"], "Clash API 返回 500 Internal Server Error");
  bool logged = false;
  for (const auto& l : log.lines) logged |= l.message.find("[get_traffic] fetch_connections_async 失败: port=9090") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(TrafficCommands, ConnectionRowsWithStringPortsAndNameMaps) {
  Strategy s;
  s.id = "s1";
  s.name = "Streaming";
  s.tag = "strategy-media";
  ASSERT_TRUE(st().strategy_store->upsert(s).value());
  connected();
  std::string conns;
  // Uploads repeat from 0 to 49, so each value occurs five times in 250 rows. Sorting therefore
  // has ties to keep in order, and there are more rows than the view returns.
  for (int i = 0; i < 250; ++i) {
    if (i) conns += ",";
    // The ports are strings, one with a leading plus sign, and the host is empty; the row must be
    // built all the same.
    conns += R"({"id":"c)" + std::to_string(i) + R"(","upload":)" + std::to_string(i % 50) + R"(,"download":0,)" +
             R"("chains":["hk","strategy-media"],"rule":"final","rulePayload":"",)" +
             R"("metadata":{"network":"tcp","type":"mixed/mixed-in","host":"","destinationIP":"203.0.113.7","destinationPort":"443","sourceIP":"127.0.0.1","sourcePort":"+5000","processPath":"","dnsMode":"normal"},"start":"x"})";
  }
  connections_body = R"({"connections":[)" + conns + R"(],"downloadTotal":1,"uploadTotal":2,"memory":0})";
  Json r = ok("get_connections");
  // Capped at 200 after sorting: uploads 49 down to 10 make 40 values of five rows each, and the
  // rows with 0 to 9 fall away.
  ASSERT_EQ(r["connections"].size(), 200u);
  const Json& first = r["connections"][0];
  EXPECT_EQ(first["id"], "c49");  // the largest first; equal sums keep the kernel's order
  EXPECT_EQ(r["connections"][1]["id"], "c99");
  // With no host name, the destination address and port stand in for it.
  EXPECT_EQ(first["host"], "203.0.113.7:443");
  EXPECT_EQ(first["proto"], "TCP");
  // The first chain entry is the exit; "strategy-media" further along is matched to the stored
  // strategy's tag to give its name.
  EXPECT_EQ(first["out"], "hk");
  EXPECT_EQ(first["strategy"], "Streaming");
  EXPECT_EQ(r["downloadTotal"], 1);
  EXPECT_EQ(r["uploadTotal"], 2);
  std::vector<std::string> keys;
  // The raw call keeps the order in which the fields were written, which the Json used elsewhere
  // in this test would sort away.
  auto ordered = h->call("get_connections", Json::object());
  const auto& row = ordered["ok"]["connections"][0];
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "host", "proto", "inboundType", "rule", "rulePayload", "out", "outTag",
                                            "chains", "upBytes", "downBytes", "up", "down", "ms", "process", "sourceIp",
                                            "classifier", "behavior", "strategy"}));

  // A fractional byte count fails the whole answer rather than dropping that one row.
  connections_body = R"({"connections":[{"id":"x","upload":1.5}]})";
  Json bad = ok("get_connections");
  EXPECT_EQ(bad["ok"], false);
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("Clash API 响应解析失败: ")) << bad.dump();
}

TEST_F(TrafficCommands, NameMapsLaterEntriesWin) {
  Strategy s;
  s.name = "策略 A";
  s.tag = "shared";
  OutboundPresetEntry preset;
  preset.name = "shared";
  RuleSetEntry rs;
  rs.id = "ads";
  rs.name = "广告";
  // The strategy's tag and the preset's name are both "shared", so the two compete for one key.
  auto groups = commands::traffic::outbound_name_map({s}, std::nullopt, {preset});
  EXPECT_EQ(groups["shared"], "shared");  // the preset's entry comes later
  EXPECT_EQ(groups["strategy"], "策略组");
  auto sets = commands::traffic::rule_set_name_map({rs}, std::nullopt);
  EXPECT_EQ(sets["rs_ads"], "广告");

  // The active template names its groups by position, every element counting.
  TemplateRecord tpl;
  tpl.id = "tpl_1";
  // The 5 is no group, but it still uses up position 1: A gets index 0 and C index 2, with no
  // entry in between.
  tpl.ruleLayers = util::JsonValue(Json{{"importedStrategies", Json::array({{{"name", "A"}}, 5, {{"name", "C"}}})}});
  auto with_tpl = commands::traffic::outbound_name_map({}, tpl, {});
  EXPECT_EQ(with_tpl["tplgrp_tpl_1_0"], "A");
  EXPECT_FALSE(with_tpl.contains("tplgrp_tpl_1_1"));
  EXPECT_EQ(with_tpl["tplgrp_tpl_1_2"], "C");
  rs.sourceTemplateId = "tpl_1";
  auto tpl_sets = commands::traffic::rule_set_name_map({rs}, tpl);
  // A rule set that came from the active template is found under its template tag as well as under
  // its plain "rs_" tag.
  EXPECT_EQ(tpl_sets[ruleset_store::rule_set_tag(rs, std::string("tpl_1"))], "广告");
  EXPECT_EQ(tpl_sets["rs_ads"], "广告");
}

TEST_F(TrafficCommands, ProxyGroupsListMembersWithANow) {
  connected();
  // As the kernel answers: its own GLOBAL over every outbound, no group of the configuration.
  proxies_body = R"({"proxies":{"GLOBAL":{"type":"Fallback","now":"Proxy","all":["Proxy","Auto","node-a"]},
      "Proxy":{"type":"Selector","now":"node-a","all":["node-a"]},"Auto":{"type":"URLTest","now":""},
      "node-a":{"type":"SOCKS"}}})";
  // Only Proxy is left: GLOBAL is skipped, Auto has an empty "now" and node-a has none.
  EXPECT_EQ(ok("get_proxy_groups"), (Json{{"groups", {{"Proxy", "node-a"}}}, {"ok", true}, {"running", true}}));
  proxies_body = "not json";
  Json bad = ok("get_proxy_groups");
  EXPECT_EQ(bad["ok"], false);
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("Clash API /proxies 解析失败: "));
  // Even on failure "groups" stays an object, so a reader can go through it without a null check.
  EXPECT_EQ(bad["groups"], Json::object());
}

TEST_F(TrafficCommands, DailySeriesEndsWithToday) {
  const std::string today = time_util::display_date(std::chrono::system_clock::now());
  {
    // The block ends the lock before the command runs, which needs the same state.
    auto s = st().insights_state.lock();
    s->total_bytes = 70;
    // The order is direct, block, proxy, as the expected answer shows; 10 + 20 + 40 gives the
    // total of 70.
    s->today_by_action = {10, 20, 40};
    s->today_blocked = 3;
  }
  Json only = ok("build_daily_series");
  EXPECT_EQ(only, (Json::array({{{"blocked", 3}, {"date", today}, {"totalBytes", 70},
                                 {"traffic", {{"block", 20}, {"direct", 10}, {"proxy", 40}}}}})));
  // An older day is stored and today is not, so today's row is appended from the live counters.
  // The stored total is 10 + 5 = 15.
  st().automation_state.lock()->daily.records = {{"Sat Dec 14 2024", 10, 5, 0, 0, 0, 0, 1}};
  Json two = ok("build_daily_series");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["totalBytes"], 15);
  // Once today has its own record, that one is used: 1 + 1 = 2 and not the live 70.
  st().automation_state.lock()->daily.records.push_back({today, 1, 1});
  Json stored = ok("build_daily_series");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1]["totalBytes"], 2);  // today's stored record, nothing appended
}

TEST_F(TrafficCommands, LatencyHistoryAsStored) {
  EXPECT_EQ(ok("get_latency_history"), (Json{{"days", Json::array()}, {"exits", Json::object()}, {"samples", Json::array()}}));
  // One good minute of 42 ms through "hk" with one switch; the lock lasts until the call returns,
  // so the command below can take it.
  ASSERT_TRUE(latency_history::record_minute(*st().latency_history.lock(), true, 42, "hk", 1, std::chrono::system_clock::now()).ok());
  Json h = ok("get_latency_history");
  EXPECT_EQ(h["samples"][0]["ms"], 42);
  EXPECT_EQ(h["exits"]["hk"]["ups"], 1);
  EXPECT_EQ(h["days"][0]["switches"], 1);
  // The history must be on disk as well, not just in memory.
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "latency-history.json"));
}

}  // namespace
}  // namespace zephlin::test
