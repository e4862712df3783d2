// Values a careless or hostile caller sends, one table per record kind, through the dispatch: each
// is refused with a message naming the field (and the words it takes, or the missing id), nothing is
// stored, and what the program itself sends is still taken.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/node_commands_fixture.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"

namespace zephlin::test {
namespace {

using util::Json;

// One call that must fail. The args hold a single bad value among otherwise acceptable ones, so
// the refusal can be put down to that field.
struct Row {
  const char* cmd;
  Json args;
  std::vector<std::string> says;  // every one of these is in the message
};

class HostileValuesTest : public NodeCommandsTest {
 protected:
  // Uses EXPECT rather than ASSERT, so one wrong row doesn't hide the rows after it. Each fragment
  // is searched for on its own, in no set order, and a miss prints the command, its arguments and
  // the message received.
  void expect_refused(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      const std::string e = err(r.cmd, r.args);
      for (const auto& s : r.says) EXPECT_NE(e.find(s), std::string::npos) << r.cmd << " " << r.args.dump() << " → " << e;
    }
  }
  // An answer {"ok": false, "error"} naming what failed.
  void expect_reason(const char* cmd, const Json& args, const std::string& says) {
    // Here the dispatch itself succeeds and the failure sits inside the answer, unlike the errors
    // expect_refused reads.
    const Json r = call(cmd, args);
    // Must stop the helper: r is const, and indexing a const Json with a key it lacks is
    // undefined.
    ASSERT_TRUE(r.contains("ok")) << cmd << " " << r.dump();
    EXPECT_EQ(r["ok"]["ok"], false) << cmd << " " << r.dump();
    EXPECT_NE(r["ok"].value("error", "").find(says), std::string::npos) << cmd << " " << r.dump();
  }
  // The name is derived from the id, so node n1 is called "N-n1"; the Rules test refers to it by
  // that name.
  void add_node(const std::string& id) { ok("import_nodes", {{"nodes", Json::array({node(id, "N-" + id)})}}); }
};

// Shallow merge: a key in extra replaces the same key in base whole, and other keys are added.
// With base {"kind":"selector"} and extra {"kind":"teleport"}, the result has kind "teleport".
// Tests use it to spoil one field of a valid record.
Json with(Json base, const Json& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
  return base;
}

TEST_F(HostileValuesTest, Nodes) {
  // Wraps one altered node in a list, which is why the messages name nodes[0].
  auto one = [](const Json& extra) { return Json{{"nodes", Json::array({with(node("n1", "n"), extra)})}}; };
  // 1 << 20 is 1,048,576 characters, used wherever a size limit has to be exceeded.
  const std::string mib(1 << 20, 'x');
  // Three kinds of refusal: ids that are empty or contain path separators, words outside a fixed
  // set, and oversized values. Words are matched by case, so "VMESS" is refused although "vmess"
  // is offered in the message. Long region and source texts are reported as 过长, while headers, raw
  // and extra are reported as 过大.
  expect_refused({
      {"import_nodes", one({{"id", ""}}), {"nodes[0].id", "不能为空"}},
      {"import_nodes", one({{"id", "../../zzhostile-escape"}}), {"nodes[0].id"}},
      {"import_nodes", one({{"id", "a/b"}}), {"nodes[0].id"}},
      {"import_nodes", one({{"type", "no_such_type"}}), {"nodes[0].type", "vmess", "hysteria2"}},
      {"import_nodes", one({{"type", "VMESS"}}), {"nodes[0].type"}},
      {"import_nodes", one({{"method", "rot13"}}), {"nodes[0].method", "aes-128-gcm"}},
      {"import_nodes", one({{"network", "carrier-pigeon"}}), {"nodes[0].network", "grpc"}},
      {"import_nodes", one({{"region", mib}}), {"nodes[0].region", "过长"}},
      {"import_nodes", one({{"source", mib}}), {"nodes[0].source", "过长"}},
      {"import_nodes", one({{"flow", std::string(300, 'f')}}), {"nodes[0].flow"}},
      {"import_nodes", one({{"flow", "xtls-rprx-warp"}}), {"nodes[0].flow", "xtls-rprx-vision"}},
      {"import_nodes", one({{"fingerprint", "netscape"}}), {"nodes[0].fingerprint", "chrome"}},
      {"import_nodes", one({{"headers", {{"X", mib}}}}), {"nodes[0].headers", "过大"}},
      {"import_nodes", one({{"raw", mib}}), {"nodes[0].raw", "过大"}},
      {"import_nodes", one({{"extra", {{"a", mib}}}}), {"nodes[0].extra", "过大"}},
  });
  // Every road a node's source arrives by takes the same limit.
  expect_refused({
      {"parse_subscription_text", {{"text", "trojan://pw@a.example:443#A\n"}, {"source", mib}}, {"source", "过长"}},
      {"preview_subscription", {{"text", "trojan://pw@a.example:443#A\n"}, {"source", mib}}, {"source", "过长"}},
      {"fetch_subscription_url", {{"url", "https://sub.example/x"}, {"source", mib}}, {"source", "过长"}},
  });
  // apply is true, so a method or priority that got past the check would go on to act on the
  // stored nodes.
  expect_refused({
      {"dedupe_nodes", {{"input", {{"method", "by-vibes"}, {"apply", true}}}}, {"method", "仅指纹"}},
      {"dedupe_nodes", {{"input", {{"method", "仅指纹"}, {"priority", "random"}, {"apply", true}}}}, {"priority", "延迟最低"}},
  });
  // Checked once for all the tables above: a single import let through would leave a node here.
  EXPECT_TRUE(node_ids().empty());
  // The node editor's own protocols and what share links carry are taken.
  ok("import_nodes", {{"nodes", Json::array({with(node("n1", "a", "shadowsocks"), {{"method", "2022-blake3-aes-128-gcm"}}),
                                             with(node("n2", "b", "vmess"), {{"method", "auto"}, {"network", "ws"}}),
                                             node("n3", "c", "snell"), node("n4", "d", "ssh"),
                                             with(node("n5", "e", "vless"), {{"network", "h2"}, {"region", "香港"},
                                                                             {"flow", "xtls-rprx-vision"}, {"fingerprint", "chrome"}})})}});
  // The five ids differ, so each accepted node is stored as its own record.
  EXPECT_EQ(node_ids().size(), 5u);
}

TEST_F(HostileValuesTest, Rules) {
  // The node and the strategy must exist before the accepted rules below, which refer to them as
  // "N-n1", "s1" and "S".
  add_node("n1");
  ok("update_strategy", {{"strategy", {{"id", "s1"}, {"name", "S"}, {"kind", "selector"},
                                       {"members", Json::array({Json{{"type", "exit"}, {"ref", "n1"}}})}}}});
  // Builds the argument of upsert_rule from a valid domain rule. update_rules takes a list of bare
  // rules, so its rows unwrap the result again with ["rule"].
  auto rule = [](const Json& extra) {
    return Json{{"rule", with({{"type", "domain"}, {"value", "a.com"}, {"action", "proxy"}}, extra)}};
  };
  const std::string mib(1 << 20, 'x');
  // Later checks compare with this count instead of assuming that the store starts empty.
  const auto before = st().rule_store->list_rules().size();
  // The references are checked against what is stored: outbound, ruleSetId and strategyId each
  // name something that doesn't exist, and the message repeats the unknown name. In the list with
  // two rules the first is valid and the second is not, so the message must point to rules[1].
  expect_refused({
      {"upsert_rule", rule({{"id", "../../zzhostile-escape"}}), {"id"}},
      {"upsert_rule", rule({{"id", "a/b"}}), {"id"}},
      {"update_rules", {{"rules", Json::array({rule({{"id", "../x"}})["rule"]})}}, {"rules[0]", "id"}},
      {"upsert_rule", rule({{"outbound", "ghost-group"}}), {"outbound", "ghost-group"}},
      {"upsert_rule", rule({{"ruleSetId", "rs_ghost"}}), {"ruleSetId", "rs_ghost"}},
      {"upsert_rule", rule({{"strategyId", "s_ghost"}}), {"strategyId", "s_ghost"}},
      {"update_rules", {{"rules", Json::array({rule({})["rule"], rule({{"strategyId", "s_ghost"}})["rule"]})}},
       {"rules[1]", "s_ghost"}},
      {"upsert_rule", rule({{"createdAt", mib}}), {"createdAt", "过长"}},
      {"upsert_rule", rule({{"updatedAt", mib}}), {"updatedAt", "过长"}},
  });
  // Also covers the valid rule that came in the same list as a bad one: it is not stored on its
  // own.
  EXPECT_EQ(st().rule_store->list_rules().size(), before);
  // References to what exists, by id or by name.
  ok("upsert_rule", rule({{"strategyId", "s1"}, {"outbound", "S"}}));
  // A node can be an outbound by its name, just as the strategy was above.
  ok("upsert_rule", rule({{"outbound", "N-n1"}}));
  // The set's id is assigned by the store, so the next rule takes it from this answer.
  const Json added = ok("add_rule_set", {{"input", {{"name", "ads"}, {"type", "LOCAL"}}}});
  ok("upsert_rule", rule({{"outbound", "direct"}, {"ruleSetId", added["ruleSet"]["id"]}}));
  // The three accepted rules share type and value but carry no id, so each is added as a new rule
  // instead of replacing the one before.
  EXPECT_EQ(st().rule_store->list_rules().size(), before + 3);
}

// A reference the stored rule already holds is kept when the list comes back unchanged: the set or
// group it named may have gone since.
TEST_F(HostileValuesTest, AStoredRuleKeepsItsReferences) {
  // Put straight into the store, because upsert_rule and update_rules refuse a strategyId or
  // outbound that names nothing when the rule is new.
  UserRule r;
  r.id = "tplrule_1";
  r.type = "domain";
  r.value = "a.com";
  r.strategyId = "tplstrategy_gone";
  r.outbound = "🚀 gone";
  ASSERT_TRUE(st().rule_store->replace_all({r}).ok());
  // The id is the same as the stored rule's, which ties the incoming references to the ones
  // already held. The same strategyId on an unknown rule is refused, as the Rules test shows.
  Json rules = Json::array({{{"id", "tplrule_1"}, {"type", "domain"}, {"value", "a.com"}, {"enabled", false},
                             {"strategyId", "tplstrategy_gone"}, {"outbound", "🚀 gone"}}});
  ok("update_rules", {{"rules", rules}});
  EXPECT_EQ(st().rule_store->get_rule("tplrule_1")->strategyId, "tplstrategy_gone");
}

TEST_F(HostileValuesTest, StrategiesAndTheDefaultStrategy) {
  add_node("n1");
  // A valid selector with n1 as its one member. It has no id, so an accepted call creates a new
  // strategy.
  auto strategy = [](const Json& extra) {
    return Json{{"strategy", with({{"name", "S"}, {"kind", "selector"},
                                   {"members", Json::array({Json{{"type", "exit"}, {"ref", "n1"}}})}},
                                  extra)}};
  };
  const std::string mib(1 << 20, 'x');
  const auto before = st().strategy_store->list().size();
  // The bad kind is answered with both the English and the Chinese words, since either spelling is
  // taken. set_default_strategy has its own argument, mode, and its message must name that field
  // instead.
  expect_refused({
      {"update_strategy", strategy({{"id", "../../zzhostile-escape"}}), {"id"}},
      {"update_strategy", strategy({{"kind", "teleport"}}), {"kind", "urltest", "故障转移"}},
      {"update_strategy", strategy({{"createdAt", mib}}), {"createdAt", "过长"}},
      {"update_strategy", strategy({{"updatedAt", mib}}), {"updatedAt", "过长"}},
      {"update_strategy", strategy({{"tag", mib}}), {"tag", "过长"}},
      {"update_strategy", strategy({{"routeOptions", {{"a", mib}}}}), {"routeOptions", "过大"}},
      {"set_default_strategy", {{"mode", "no_such_mode"}}, {"mode", "selector", "load-balance"}},
  });
  EXPECT_EQ(st().strategy_store->list().size(), before);
  // Every spelling of the one mode parser is taken.
  for (const char* kind : {"手动", "自动", "url-test", "负载均衡", "loadbalance", "chain"})
    ok("update_strategy", strategy({{"kind", kind}}));
  // These calls change the default mode only, so they add nothing to the count checked next.
  for (const char* mode : {"urltest", "loadbalance", "smart"}) ok("set_default_strategy", {{"mode", mode}});
  // Six kinds were sent, all with the name "S" and no id: equal names don't merge, and each call
  // adds one strategy.
  EXPECT_EQ(st().strategy_store->list().size(), before + 6);
}

TEST_F(HostileValuesTest, PresetsAndServicePolicies) {
  add_node("n1");
  // A valid urltest preset over n1. Its id is left out, which is allowed, while the table shows
  // that an empty id is not.
  auto preset = [](const Json& extra) {
    return Json{{"input", with({{"name", "P"}, {"mode", "urltest"}, {"nodeIds", Json::array({"n1"})}}, extra)}};
  };
  // The node list is checked entry by entry: n1 exists, so the message must point to nodeIds[1].
  // For a service policy an empty mode is refused as firmly as an unknown one.
  expect_refused({
      {"upsert_outbound_preset", preset({{"id", "../../zzhostile-escape"}}), {"id"}},
      {"upsert_outbound_preset", preset({{"id", ""}}), {"id", "不能为空"}},
      {"upsert_outbound_preset", preset({{"mode", "no_such_mode"}}), {"mode", "select"}},
      {"upsert_outbound_preset", preset({{"nodeIds", Json::array({"n1", "ghost"})}}), {"nodeIds[1]", "ghost"}},
      {"upsert_service_policy", {{"service", "netflix"}, {"mode", "no_such_mode"}}, {"mode", "urltest"}},
      {"upsert_service_policy", {{"service", "netflix"}, {"mode", ""}}, {"mode"}},
      {"upsert_service_policy", {{"service", "netflix"}, {"strategyId", "s_ghost"}}, {"strategyId", "s_ghost"}},
  });
  // Both record kinds are checked, since the table mixes preset and policy calls.
  EXPECT_TRUE(st().ruleset_store->list_presets().empty());
  EXPECT_TRUE(call("get_service_policies")["ok"]["policies"].empty());
  // The network screen's words.
  for (const char* mode : {"select", "smart", "loadbalance", "fallback"}) ok("upsert_outbound_preset", preset({{"mode", mode}}));
  // Leaving mode out is accepted although an empty mode was refused above.
  ok("upsert_service_policy", {{"service", "netflix"}});
  // An empty strategyId stands for no reference and is taken, unlike "s_ghost", which names a
  // strategy that doesn't exist.
  ok("upsert_service_policy", {{"service", "hulu"}, {"mode", "select"}, {"strategyId", ""}});
  // One preset for each of the four modes; the equal name "P" doesn't make them replace each
  // other.
  EXPECT_EQ(st().ruleset_store->list_presets().size(), 4u);
}

TEST_F(HostileValuesTest, AutomationRecords) {
  // A trigger needs an existing profile, and profiles and jobs follow the id rules of the other
  // records: no path separators and not empty.
  expect_refused({
      {"add_trigger", {{"input", {{"profileId", "ghost"}, {"type", "wifi"}, {"net", "home"}}}}, {"profileId", "ghost"}},
      {"upsert_profile", {{"input", {{"id", "../../zzhostile-escape"}, {"name", "p"}}}}, {"id"}},
      {"upsert_profile", {{"input", {{"id", ""}, {"name", "p"}}}}, {"id", "不能为空"}},
      {"upsert_job", {{"input", {{"id", "a/b"}, {"name", "j"}, {"when", "每天 02:00"}}}}, {"id"}},
  });
  // The same profile without an id is accepted, so it is the empty text that was refused, not the
  // lack of an id.
  ok("upsert_profile", {{"input", {{"name", "p"}}}});
  ok("upsert_job", {{"input", {{"name", "j"}, {"when", "每天 02:00"}}}});
}

TEST_F(HostileValuesTest, RuleSets) {
  // A valid remote set; the refused rows differ from it only in format.
  auto set = [](const Json& extra) {
    return Json{{"input", with({{"name", "s"}, {"type", "REMOTE"}, {"url", "https://example.com/s.srs"}}, extra)}};
  };
  const auto before = st().ruleset_store->list_rule_sets().size();
  // The second value is both unknown and a megabyte long; the message only has to name the field.
  expect_refused({
      {"add_rule_set", set({{"format", "no_such_format"}}), {"format", "binary", "source"}},
      {"add_rule_set", set({{"format", std::string(1 << 20, 'f')}}), {"format"}},
  });
  // Refused sets leave the count as it was; the two calls after it send the formats named in the
  // message.
  EXPECT_EQ(st().ruleset_store->list_rule_sets().size(), before);
  ok("add_rule_set", set({{"format", "binary"}}));
  ok("add_rule_set", set({{"format", "source"}, {"name", "t"}}));
}

TEST_F(HostileValuesTest, Settings) {
  // A copy of the whole settings document, compared in full after the refusals, so a change to any
  // key would be noticed, not only to the ones sent.
  const Json before = st().settings_store->get();
  // Covers wrong words, wrong types and an unknown key. A list is checked by element, so the bad
  // strategyGroup entry is named as strategyGroup[0], and "yes" doesn't pass for a boolean.
  expect_refused({
      {"update_settings", {{"patch", {{"theme", "no_such_value"}}}}, {"theme", "system", "dark"}},
      {"update_settings", {{"patch", {{"language", "no_such_value"}}}}, {"language", "zh-CN"}},
      {"update_settings", {{"patch", {{"closeAction", "explode"}}}}, {"closeAction", "ask", "tray", "quit"}},
      {"update_settings", {{"patch", {{"dnsProfile", "mars"}}}}, {"dnsProfile", "overseas"}},
      {"update_settings", {{"patch", {{"activeProfileId", Json::array({1})}}}}, {"activeProfileId"}},
      {"update_settings", {{"patch", {{"selectedNodeId", 5}}}}, {"selectedNodeId"}},
      {"update_settings", {{"patch", {{"strategyGroup", Json::array({1})}}}}, {"strategyGroup[0]"}},
      {"update_settings", {{"patch", {{"strategyMode", "teleport"}}}}, {"strategyMode", "selector"}},
      {"update_settings", {{"patch", {{"trayFreeMemory", "yes"}}}}, {"trayFreeMemory"}},
      {"update_settings", {{"patch", {{"noSuchKey", 1}}}}, {"未知的设置项", "noSuchKey"}},
      // One bad key refuses the whole patch.
      {"update_settings", {{"patch", {{"theme", "dark"}, {"noSuchKey", 1}}}}, {"noSuchKey"}},
  });
  EXPECT_EQ(st().settings_store->get(), before);

  // What the settings screens and dialogs send.
  add_node("n1");
  // activeProfileId may be null although a list was refused, and strategyMode takes the Chinese
  // word as well. strategyGroup names n1, which was added just before.
  ok("update_settings", {{"patch", {{"theme", "dark"}, {"closeAction", "tray"}, {"language", "zh-CN"},
                                    {"dnsProfile", "cn"}, {"activeProfileId", nullptr}, {"strategyMode", "自动"},
                                    {"strategyGroup", Json::array({"n1"})}, {"firstRunSeen", true},
                                    {"updateSkipped", "1.0.9"}, {"strategyImportChoice", "all"},
                                    {"templateDeleteChoice", "nodes"}, {"webdavUrl", "https://dav.example/"}}}});
  EXPECT_EQ(st().settings_store->get()["theme"], "dark");
}

// A key an older or newer version wrote stays in the file and may be sent back.
TEST_F(HostileValuesTest, ASettingsKeyAlreadyStoredIsKept) {
  // Written through the store itself, because update_settings refuses a key that is neither known
  // nor already stored.
  ASSERT_TRUE(st().settings_store->update_json(Json{{"fromANewerVersion", 1}}).ok());
  // Starting again makes the key come back from the saved settings, not from memory.
  start();
  EXPECT_EQ(st().settings_store->get()["fromANewerVersion"], 1);
  // The key may also get a new value, not just be sent back unchanged.
  ok("update_settings", {{"patch", {{"fromANewerVersion", 2}}}});
  EXPECT_EQ(st().settings_store->get()["fromANewerVersion"], 2);
}

TEST_F(HostileValuesTest, Secrets) {
  // Reading and deleting check the key as setting does. The length 3 in std::string("a\0b", 3) is
  // needed: without it the text would end at the zero byte and become the acceptable key "a".
  expect_refused({
      {"set_secret", {{"key", ""}, {"value", "v"}}, {"key", "不能为空"}},
      {"get_secret", {{"key", ""}}, {"key", "不能为空"}},
      {"delete_secret", {{"key", ""}}, {"key", "不能为空"}},
      {"set_secret", {{"key", std::string("a\0b", 3)}, {"value", "v"}}, {"key", "控制字符"}},
  });
  EXPECT_EQ(secrets->entries.count(""), 0u);
  // Success is answered with null, which is what a default Json is.
  EXPECT_EQ(ok("set_secret", {{"key", "webdav:password"}, {"value", "v"}}), Json());
  EXPECT_EQ(ok("get_secret", {{"key", "webdav:password"}}), "v");
}

// Every failure names what failed.
TEST_F(HostileValuesTest, FailuresSayWhy) {
  // Deleting something that isn't there is not silently accepted: these commands answer ok false
  // inside a normal reply, and the text must contain the id asked for.
  expect_reason("delete_node", {{"id", "ghost"}}, "ghost");
  expect_reason("delete_rule", {{"id", "ghost"}}, "ghost");
  expect_reason("delete_strategy", {{"id", "ghost"}}, "ghost");
  expect_reason("delete_rule_set", {{"id", "ghost"}}, "ghost");
  expect_reason("delete_outbound_preset", {{"id", "ghost"}}, "ghost");
  expect_reason("delete_template", {{"input", {{"id", "ghost"}}}}, "ghost");
  expect_reason("delete_subscription_source", {{"id", "ghost"}}, "ghost");
  expect_reason("delete_import_record", {{"id", "ghost"}}, "ghost");
  expect_reason("share_node", {{"input", {{"node_id", "ghost"}, {"masked", false}}}}, "ghost");
  // These commands fail as a whole instead, so their message is read by expect_refused. Port 0 and
  // an empty server are refused as arguments, before there is anything to look up.
  expect_refused({
      {"get_node", {{"id", "ghost"}}, {"节点", "ghost"}},
      {"select_node", {{"nodeId", "ghost"}}, {"节点", "ghost"}},
      {"window_close_decision", {{"action", "explode"}, {"remember", false}}, {"action", "quit", "tray"}},
      {"is_port_available", {{"port", 0}}, {"port"}},
      {"resolve_node_ip", {{"server", ""}, {"port", 443}}, {"server", "不能为空"}},
  });
  // The refused select_node must not have left "ghost" behind as the selected node.
  EXPECT_FALSE(st().settings_store->typed().selectedNodeId);
}

}  // namespace
}  // namespace zephlin::test
