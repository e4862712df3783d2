/*
 * Checks what is worked out from rule hit counters: the overview of the routing, the clean-up of
 * user rules without hits, and the simulation of a match. The kernel reports its counters under a
 * text for each route rule, such as "domain_suffix=example.com => route(direct)"; the analysis
 * forms the same text from the configuration to join the two, and reaches a user rule through the
 * id on the route rule. The first tests feed the analysis directly with a made-up input, the later
 * ones go through the commands and the stores.
 */
#include "control/rule_analysis/rule_analysis.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/node_commands_fixture.hpp"
#include "core/diagnostics/net_test_store/net_test_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "util/rec.hpp"

namespace zephlin::test {
namespace {

using J = util::Json;

// The value follows from the id: u1 gives u1.test. The source fields stay unset, because a rule
// that has some of them is treated differently, and the tests set those one at a time.
UserRule user_rule(std::string id, std::optional<std::string> action) {
  UserRule r;
  r.id = std::move(id);
  r.type = "domain";
  r.value = r.id + ".test";
  r.action = std::move(action);
  return r;
}

// One mixed fixture: repeated rules, a rule set, a block rule, a rule with a port, counters the kernel
// wrote in its own text, one counter without a rule, the fall-through to the final outbound.
rule_analysis::OverviewInputs mixed_fixture() {
  rule_analysis::OverviewInputs in;
  in.connected = true;
  in.node_name = "香港 01";
  ProxyNode a;
  a.id = "n1";
  a.name = "香港 01";
  a.type = "trojan";
  a.region = "HK";
  // This node has no region, which has to come out as null and not as a made-up value.
  ProxyNode b;
  b.id = "n2";
  b.name = "日本 02";
  b.type = "vmess";
  in.nodes = {a, b};
  in.strategy_count = 2;
  // The position in this list is the index in the answers, from 0 for sniff to 5 for x.test. Rules
  // 1 and 2 have the same condition and outbound and differ in id and source.
  in.config = J::parse(R"({"route":{"final":"proxy","rules":[
      {"action":"sniff"},
      {"domain_suffix":["example.com"],"outbound":"direct","id":"u1","source":"用户规则"},
      {"domain_suffix":["example.com"],"outbound":"direct","id":"u1b","source":"其它来源"},
      {"rule_set":["geosite_cn"],"outbound":"direct"},
      {"domain_keyword":["ads"],"outbound":"block","id":"u2"},
      {"domain":["x.test"],"port":[443],"outbound":"proxy","id":"u3"}],
    "rule_set":[{"type":"local","tag":"geosite_cn","format":"binary","path":"/x"}]}})");
  // Seven texts with 4 + 3 + 2 + 1 + 5 + 7 + 1 = 23 hits. The one for tplgrp_t_0 matches no rule
  // in the configuration above, and the reject names no outbound.
  in.stats.by_rule = {
      {"domain_suffix=example.com => route(direct)", 4},
      {"rule_set=geosite_cn => route(direct)", 3},
      {"domain_keyword=ads => route(block)", 2},
      {"domain=x.test port=443 => route(proxy)", 1},
      {"final", 5},
      {"domain_suffix=[a.cn b.cn] => route(tplgrp_t_0)", 7},
      {"network=udp => reject", 1},
  };
  in.stats.today_hits = 9;
  in.stats.total_bytes = 1000;
  in.stats.by_action_bytes = {600, 100, 300};
  in.stats.blocked_total = 3;
  in.stats.daily = {{"2026-12-16", 20, 900, 5, 3, 12, 3}};
  TemplateRecord tpl;
  tpl.id = "t";
  tpl.active = true;
  // Groups get their id from the template's id and their position, here tplgrp_t_0 and tplgrp_t_1.
  // The first has a name to show in labels, the second has none.
  tpl.ruleLayers = util::JsonValue(J::parse(R"({"importedStrategies":[{"name":"节点选择"},{"kind":"urltest"}]})"));
  in.active_template = tpl;
  // u6 carries a subscription and u5 a source. These are treated differently below: u6 may be
  // listed as having no hits, u5 may not.
  UserRule sub_only = user_rule("u6", "proxy");
  sub_only.sourceSubscriptionId = "sub1";
  UserRule sourced = user_rule("u5", "proxy");
  sourced.source = "";
  in.user_rules = {user_rule("u1", "direct"),  user_rule("u2", "block"),      user_rule("u3", "proxy"),
                   user_rule("u4", "proxy"),   user_rule("tplcls_1", "proxy"), sourced,
                   sub_only,                  user_rule("u7", std::nullopt)};
  return in;
}

std::vector<std::string> ids_of(const util::OJson& briefs) {
  std::vector<std::string> out;
  for (const auto& b : briefs) out.push_back(b["id"]);
  return out;
}

TEST(RulesOverview, CountersLabelsAndListsOnOneMixedFixture) {
  const util::OJson o = util::rec::write(rule_analysis::rules_overview(mixed_fixture()));
  // The keys are collected in the order they are written, so a field that moves fails the test as
  // well as one that is missing.
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"final", "rules", "node", "connected", "availableNodes", "presets",
                                            "templateGroups", "userRules", "hits", "traffic", "daily", "redundant",
                                            "zeroHitUserRules", "unverifiableBlockRules", "overview"}));
  EXPECT_EQ(o["final"], "proxy");
  EXPECT_EQ(o["node"]["name"], "香港 01");
  EXPECT_EQ(o["templateGroups"], util::OJson::array({"tplgrp_t_0", "tplgrp_t_1"}));

  // Hits joined to the generated rules by the kernel's text: a repeated rule shows the same count.
  const auto& rows = o["rules"];
  ASSERT_EQ(rows.size(), 6u);
  // sniff has no counter and shows 0. Rules 1 and 2 form the same text, so both show 4.
  const std::uint64_t row_hits[] = {0, 4, 4, 3, 2, 1};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(rows[i]["hits"], row_hits[i]) << i;
  // The label is made from the tag geosite_cn, not taken over as it is.
  EXPECT_EQ(rows[3]["pattern"], "GeoSite-cn");

  const auto& hits = o["hits"];
  // The total adds up the counters and not the rows, which would count example.com twice and miss
  // the group's 7.
  EXPECT_EQ(hits["total"], 23u);
  EXPECT_EQ(hits["today"], 9u);
  // direct is 4 + 3 = 7, block is 2 from the ads rule and 1 from the reject, and proxy is 1 + 5 +
  // 7 = 13: a group counts as proxy.
  EXPECT_EQ(hits["byAction"], (util::OJson{{"direct", 7}, {"block", 3}, {"proxy", 13}}));
  // The group stands on its own here, so proxy is 1 + 5 = 6. The reject has no outbound and is
  // left out, which makes 22 and not 23. Sorted first, so the order of the keys does not matter.
  EXPECT_EQ(util::to_sorted(hits["byOutbound"]),
            (J{{"direct", 7}, {"block", 2}, {"proxy", 6}, {"tplgrp_t_0", 7}}));
  std::vector<std::pair<std::uint64_t, std::string>> by_rule;
  for (const auto& r : hits["byRule"]) by_rule.emplace_back(r["hits"], r["label"]);
  // One entry for each counter, highest first. The size is an ASSERT because the entries are then
  // read by position.
  ASSERT_EQ(by_rule.size(), 7u);
  // The kernel's list in brackets is taken apart into one condition per value, and the group's id
  // is replaced by its name.
  EXPECT_EQ(by_rule[0], (std::pair<std::uint64_t, std::string>{7, "domain_suffix: a.cn / domain_suffix: b.cn → 节点选择"}));
  EXPECT_EQ(by_rule[1], (std::pair<std::uint64_t, std::string>{5, "默认出口"}));
  EXPECT_EQ(by_rule[2], (std::pair<std::uint64_t, std::string>{4, "example.com → direct"}));
  EXPECT_EQ(by_rule[3], (std::pair<std::uint64_t, std::string>{3, "GeoSite-cn → direct"}));
  EXPECT_EQ(by_rule[4], (std::pair<std::uint64_t, std::string>{2, "ads → block"}));
  // The last two both have 1 hit and may come in either order, hence the set.
  std::set<std::string> last = {by_rule[5].second, by_rule[6].second};
  EXPECT_EQ(last, (std::set<std::string>{"x.test → proxy", "network: udp"}));

  EXPECT_EQ(o["traffic"]["totalBytes"], 1000u);
  EXPECT_EQ(o["traffic"]["byActionBytes"], (util::OJson{{"direct", 600}, {"block", 100}, {"proxy", 300}}));
  EXPECT_EQ(o["traffic"]["blockedRequests"], 3u);
  EXPECT_EQ(o["daily"][0]["date"], "2026-12-16");

  ASSERT_EQ(o["redundant"].size(), 1u);
  // The later of two equal rules is the redundant one. A different id or source does not make it a
  // rule of its own.
  EXPECT_EQ(o["redundant"][0], (util::OJson{{"index", 2}, {"pattern", "example.com"}, {"type", "域名后缀"}}));
  // u1, u2 and u3 have hits, tplcls_1 is passed over for its prefix and u5 for its source. That
  // leaves u4, u6 and u7, in the order of the user rules.
  EXPECT_EQ(ids_of(o["zeroHitUserRules"]), (std::vector<std::string>{"u4", "u6", "u7"}));
  // u7 has no action, and a dash is shown for it.
  EXPECT_EQ(o["zeroHitUserRules"][2]["action"], "—");
  // u2 is listed although its rule has 2 hits: block rules go here whatever their count.
  EXPECT_EQ(ids_of(o["unverifiableBlockRules"]), (std::vector<std::string>{"u2"}));

  const auto& ov = o["overview"];
  EXPECT_EQ(ov["classifiers"], 6u);
  EXPECT_EQ(ov["behaviors"], 6u);
  EXPECT_EQ(ov["policies"], 2u);
  EXPECT_EQ(ov["coverage"], 100u);
  EXPECT_EQ(ov["nodes"], (util::OJson{{"total", 2}, {"healthy", 0}, {"warning", 0}, {"untested", 2}}));
  // Whole percent of the 23 hits, cut off and not rounded: 13/23 is 56.5 and gives 56, 7/23 is
  // 30.4 and 3/23 is 13.0. The three add up to 99.
  EXPECT_EQ(ov["distribution"], (util::OJson{{"proxy", 56}, {"direct", 30}, {"block", 13}}));
  EXPECT_EQ(o["availableNodes"][0]["region"], "HK");
  EXPECT_TRUE(o["availableNodes"][1]["region"].is_null());
}

TEST(RulesOverview, EmptyStatisticsAndNoRoute) {
  rule_analysis::OverviewInputs in = mixed_fixture();
  // Neither counters nor a route: the sums have to come out as 0 without a division by the missing
  // total.
  in.stats = {};
  in.config = J::object();
  const util::OJson o = util::rec::write(rule_analysis::rules_overview(in));
  EXPECT_TRUE(o["final"].is_null());
  EXPECT_TRUE(o["rules"].empty());
  EXPECT_EQ(o["hits"]["total"], 0u);
  EXPECT_TRUE(o["hits"]["byOutbound"].empty());
  EXPECT_EQ(o["overview"]["coverage"], 0u);
  EXPECT_EQ(o["overview"]["distribution"], (util::OJson{{"proxy", 0}, {"direct", 0}, {"block", 0}}));
  // Without counters u1 and u3 join the list. u2 still does not, being a block rule.
  EXPECT_EQ(ids_of(o["zeroHitUserRules"]), (std::vector<std::string>{"u1", "u3", "u4", "u6", "u7"}));
}

TEST(RulesOverview, NodeRowsFromTheNetTestStore) {
  rule_analysis::OverviewInputs in = mixed_fixture();
  auto node = [](const char* id, const char* server) {
    ProxyNode n;
    n.id = id;
    n.name = id;
    n.type = "vless";
    n.server = server;
    n.port = 443;
    return n;
  };
  in.nodes = {node("up", "Up.Example"), node("down", "down.example"), node("odd", "odd.example"), node("new", "new.example")};
  // Results are found by type, server and port, with the server in lower case: the node's
  // Up.Example has to find up.example.
  in.net_tests["vless|up.example|443"] = J{{"latency", 120}, {"loss", 0}};
  in.net_tests["vless|down.example|443"] = J{{"latency", nullptr}, {"loss", 100}};
  // Malformed figures. The node still counts as tested, but neither number is passed on.
  in.net_tests["vless|odd.example|443"] = J{{"latency", 1.5}, {"loss", -3}};
  const util::OJson o = util::rec::write(rule_analysis::rules_overview(in));
  const auto& a = o["availableNodes"];
  // Compared as text, which fixes the order of the fields too.
  EXPECT_EQ(a[0].dump(), R"({"id":"up","name":"up","type":"vless","region":null,"tested":true,"reachable":true,"latency":120,"loss":0})");
  EXPECT_EQ(a[1]["reachable"], false);
  EXPECT_EQ(a[1]["loss"], 100);
  EXPECT_EQ(a[2]["tested"], true);
  EXPECT_TRUE(a[2]["latency"].is_null()) << "a fraction is no latency";
  EXPECT_TRUE(a[2]["loss"].is_null()) << "a negative loss is none";
  EXPECT_EQ(a[3]["tested"], false);
  // up is healthy; down and odd, tested but without a usable latency, are warnings; new has no
  // result. 1 + 2 + 1 = 4.
  EXPECT_EQ(o["overview"]["nodes"], (util::OJson{{"total", 4}, {"healthy", 1}, {"warning", 2}, {"untested", 1}}));
}

TEST(ZeroHitCleanup, KeepPredicateTable) {
  // Most ids in the table are missing here on purpose: a rule without an entry is treated like one
  // with 0 hits.
  const rule_analysis::UserRuleHits hits = {{"hit", 3}, {"zero", 0}};
  struct Row {
    UserRule rule;
    bool keep;
  };
  UserRule sourced = user_rule("a", "proxy");
  sourced.source = "";
  UserRule tpl = user_rule("b", "proxy");
  tpl.sourceTemplateId = "t";
  UserRule sub = user_rule("c", "proxy");
  sub.sourceSubscriptionId = "s";
  // A rule stays when it has hits, a source, a template, the prefix tplcls_ or the action block.
  // The near misses mark the edges: tplcls without the underscore, Block with a capital, reject,
  // no action at all, and a subscription do not protect it.
  const Row rows[] = {
      {user_rule("hit", "proxy"), true},      {user_rule("zero", "proxy"), false},
      {user_rule("never", "direct"), false},  {user_rule("tplcls_x", "proxy"), true},
      {user_rule("tplcls", "proxy"), false},  {sourced, true},
      {tpl, true},                            {sub, false},
      {user_rule("z1", "block"), true},       {user_rule("z2", "Block"), false},
      {user_rule("z3", "reject"), false},     {user_rule("z4", std::nullopt), false},
  };
  for (const auto& r : rows) EXPECT_EQ(rule_analysis::keep_after_cleanup(r.rule, hits), r.keep) << r.rule.id;

  // Route rules carrying one id add up; an unconditioned rule collects the kernel's "final".
  const J route = J::parse(R"([{"domain":["a"],"outbound":"p","id":"x"},{"domain":["b"],"outbound":"p","id":"x"},
                               {"outbound":"p","id":"f"},{"domain":["c"],"outbound":"p","id":"none"},{"domain":["a"]}])");
  auto per_id = rule_analysis::hits_per_user_rule(route, {{"domain=a => route(p)", 2}, {"domain=b => route(p)", 3}, {"final", 4}});
  // x is 2 + 3 = 5. none has no counter and is still entered, with 0, while the last route rule
  // has no id and gives no entry.
  EXPECT_EQ(per_id, (rule_analysis::UserRuleHits{{"x", 5}, {"f", 4}, {"none", 0}}));
}

using ZeroHitCleanupCommand = NodeCommandsTest;

TEST_F(ZeroHitCleanupCommand, RefusesWithoutAnyStatisticsAndChangesNothing) {
  // A rule that nothing protects. If missing statistics were read as no hits, it would be removed.
  ASSERT_TRUE(st().rule_store->replace_all({user_rule("u1", "proxy")}).ok());
  const std::string e = err("clean_zero_rules");
  EXPECT_NE(e.find("命中统计"), std::string::npos) << e;
  EXPECT_EQ(st().rule_store->list_rules().size(), 1u);
  // The refusal comes before the snapshot that a clean-up takes.
  EXPECT_TRUE(st().snapshot_store->list().empty());
}

}  // namespace
}  // namespace zephlin::test

namespace zephlin::test {
namespace {

// The clean-up over the configuration the program generates: hits reach a user rule through the route
// rules that carry its id.
TEST_F(ZeroHitCleanupCommand, RemovesOnlyUnprotectedRulesWithoutHitsAfterASnapshot) {
  ok("import_nodes", {{"nodes", {node("n1", "Node 1", "socks", "127.0.0.1")}}});
  UserRule hit = user_rule("u1", "direct"), idle = user_rule("u2", "direct"), blocked = user_rule("u3", "block");
  // The type decides the text the kernel uses, so it has to agree with the counter set below:
  // domain_suffix and u1.test.
  hit.type = idle.type = blocked.type = "domain_suffix";
  UserRule tpl = user_rule("tplcls_1", "direct");
  ASSERT_TRUE(st().rule_store->replace_all({hit, idle, blocked, tpl}).ok());
  // The counters are put straight into the shared state, under its lock, which is released at the
  // end of the statement.
  st().automation_state.lock()->rule_hits = rule_hits::RuleHitStats{.by_rule = {{"domain_suffix=u1.test => route(direct)", 2}}};
  // Counted here and not assumed to be 0, because the commands so far may have taken snapshots
  // themselves.
  const std::size_t snapshots = st().snapshot_store->list().size();

  // Only u2 goes: u1 has 2 hits, u3 blocks and tplcls_1 has the protected prefix.
  EXPECT_EQ(ok("clean_zero_rules"), (J{{"ok", true}, {"removed", 1}}));
  std::vector<std::string> left;
  for (const auto& r : st().rule_store->list_rules()) left.push_back(r.id);
  EXPECT_EQ(left, (std::vector<std::string>{"u1", "u3", "tplcls_1"}));
  ASSERT_EQ(st().snapshot_store->list().size(), snapshots + 1);
  EXPECT_EQ(st().snapshot_store->list()[0].by, "清理零命中规则前");  // newest first
  EXPECT_EQ(st().snapshot_store->list()[0].rules->get().size(), 4u);   // the rules as they were

  // Nothing more to remove: no second snapshot, nothing written.
  EXPECT_EQ(ok("clean_zero_rules"), (J{{"ok", true}, {"removed", 0}}));
  EXPECT_EQ(st().snapshot_store->list().size(), snapshots + 1);
}

}  // namespace
}  // namespace zephlin::test

namespace zephlin::test {
namespace {

using RuleReadoutCommands = NodeCommandsTest;

TEST_F(RuleReadoutCommands, SimulateAndOverviewThroughTheCommands) {
  ok("import_nodes", {{"nodes", {node("n1", "Node 1", "socks", "127.0.0.1")}}});
  UserRule r = user_rule("u1", "block");
  r.type = "domain_suffix";
  r.value = ".ads.test";
  ASSERT_TRUE(st().rule_store->replace_all({r}).ok());

  // The target is trimmed and its case ignored, so this is x.ads.test, which ends in .ads.test.
  const J hit = ok("simulate_match", {{"target", " X.Ads.TEST "}});
  ASSERT_TRUE(hit.is_object()) << hit.dump();
  EXPECT_EQ(hit["action"], "block");
  EXPECT_EQ(hit["reason"], "域名后缀匹配 .ads.test");
  EXPECT_EQ(hit["rule"]["id"], "u1");
  EXPECT_EQ(hit["rule"]["hits"], 0);
  // The index appears both beside the rule and inside it, and the two must agree.
  EXPECT_EQ(hit["rule"]["index"], hit["index"]);
  // The leading dot keeps the name itself out, as in the kernel; nothing else catches it.
  const J miss = ok("simulate_match", {{"target", "ads.test"}});
  // The whole answer is compared, so a field for missing rule sets must not appear when none is
  // missing.
  EXPECT_EQ(miss, (J{{"action", "final"}, {"index", nullptr}, {"reason", "没有规则匹配，走默认出口"}, {"rule", nullptr}}));

  const J o = ok("get_rules");
  EXPECT_EQ(o["connected"], false);
  // A node exists, but the overview names one only while connected.
  EXPECT_TRUE(o["node"].is_null());
  EXPECT_EQ(o["userRules"].size(), 1u);
  EXPECT_EQ(o["unverifiableBlockRules"][0]["id"], "u1");
  EXPECT_EQ(o["overview"]["nodes"]["total"], 1);

  // The overview is the same answer without the per-node lists: no available nodes, and each preset
  // with the number of its nodes in place of their ids.
  ok("upsert_outbound_preset", {{"input", {{"name", "池"}, {"mode", "urltest"}, {"nodeIds", {"n1"}}}}});
  // The lean answer counts the nodes without listing them: the same figures as the list gives.
  ok("import_nodes", {{"nodes", {node("n2", "Node 2"), node("n3", "Node 3")}}});
  // The stored results give each of the three nodes a different state: n1 answers, n2 was tested
  // and has no latency, n3 has no result.
  st().net_tests->put("socks|127.0.0.1|443", J{{"latency", 80}, {"loss", 0}});
  st().net_tests->put("trojan|n2.example|443", J{{"latency", nullptr}, {"loss", 100}});
  J whole = ok("get_rules");
  J lean = ok("get_rules_overview");
  EXPECT_EQ(lean["overview"]["nodes"], (J{{"total", 3}, {"healthy", 1}, {"warning", 1}, {"untested", 1}}));
  ASSERT_EQ(lean["presets"].size(), 1u) << lean.dump();
  EXPECT_EQ(lean["presets"][0]["nodeCount"], 1);
  EXPECT_FALSE(lean["presets"][0].contains("nodeIds"));
  EXPECT_FALSE(lean.contains("availableNodes"));
  EXPECT_EQ(whole["availableNodes"].size(), 3u);
  // Turns the full answer into the lean one by the known differences. Comparing the rest as a
  // whole catches a field that one of the two commands fills differently.
  whole.erase("availableNodes");
  whole["presets"][0].erase("nodeIds");
  whole["presets"][0]["nodeCount"] = 1;
  EXPECT_EQ(lean, whole);
}

// A set whose cached file is gone is named in the answer, and nothing is downloaded for it.
TEST_F(RuleReadoutCommands, SimulateNamesTheSetsItHasNoCacheFor) {
  ok("import_nodes", {{"nodes", {node("n1", "Node 1", "socks", "127.0.0.1")}}});
  ok("add_rule_set", {{"input", {{"name", "远程广告"}, {"type", "REMOTE"}, {"url", "https://e.test/ads.srs"}}}});
  RuleSetEntry listed = st().ruleset_store->list_rule_sets()[0];
  // The record now claims a cached file although none was written, which is the state of a set
  // whose file has gone.
  listed.cached = true;
  EXPECT_TRUE(st().ruleset_store->upsert_rule_set(listed).ok());
  // The rule names the set by its name, not its id.
  ok("upsert_rule", {{"rule", {{"type", "规则集"}, {"value", "远程广告"}, {"action", "block"}}}});
  const J miss = ok("simulate_match", {{"target", "ads.test"}});
  // A rule that cannot be checked does not count as a match, so the target falls through to the
  // default exit, and the answer has to say what was left out.
  EXPECT_EQ(miss["action"], "final") << miss.dump();
  EXPECT_EQ(miss["missingRuleSets"], J::array({"远程广告"})) << miss.dump();
  EXPECT_NE(miss["reason"].get<std::string>().find("远程广告"), std::string::npos);
  const auto sets = st().ruleset_store->list_rule_sets();
  ASSERT_EQ(sets.size(), 1u);
  // The status is still the one from before the simulation; an attempt to download would have
  // changed it.
  EXPECT_EQ(sets[0].lastStatus, "pending") << "no download was tried";
}

}  // namespace
}  // namespace zephlin::test
