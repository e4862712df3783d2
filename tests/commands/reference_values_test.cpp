// The fields that name another record, and the fields that take a word, one table per record kind
// through the dispatch: a value with "..", the id of nothing or a word the program does not know is
// refused with the field's name and the value, and no store file changes; what the page sends
// (references to what exists, the words it offers, a stored record sent back whole) is taken.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include "commands/node_commands_fixture.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "util/rec.hpp"

namespace zephlin::test {
namespace {

using util::Json;

// One command that has to be refused, with the texts its refusal has to contain.
struct Row {
  const char* cmd;
  Json args;
  std::vector<std::string> says;  // the field, the value: each is in the refusal
};

// A shallow merge: a key in extra replaces the whole value in base, so a given members list takes
// the place of the default one and is not appended to it. base is a copy, and the caller's object
// stays as it was.
Json with(Json base, const Json& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
  return base;
}

// A text that store_template accepts, so that the tests have the id of a template that exists.
constexpr const char* kClash = R"(mode: rule
proxy-groups:
  - {name: Proxy, type: select, proxies: [A]}
rules:
  - MATCH,DIRECT
)";

// Starts each test with one existing record of each kind that the fields can name. A refusal can
// then be put down to the one bad value in a row, and the accepted cases have something real to
// point at.
class ReferenceValuesTest : public NodeCommandsTest {
 protected:
  // The order matters: the nodes come first because the strategy and the preset name n1. Nodes,
  // strategy and rule get ids chosen here; the rule set, the preset, the template and the profile
  // get theirs from the program, and these are kept in the fields below.
  ReferenceValuesTest() {
    ok("import_nodes", {{"nodes", Json::array({node("n1", "N1"), node("n2", "N2")})}});
    ok("update_strategy", {{"strategy", strategy({{"id", "s1"}})}});
    // Despite its name the field holds the id from the answer; the tests that refer to the set by
    // name write "ads".
    set_name = ok("add_rule_set", {{"input", {{"name", "ads"}, {"type", "LOCAL"}}}})["ruleSet"]["id"];
    ok("upsert_rule", {{"rule", {{"id", "r1"}, {"type", "domain"}, {"value", "a.com"}, {"action", "proxy"}}}});
    ok("upsert_outbound_preset", {{"input", {{"name", "P"}, {"mode", "urltest"}, {"nodeIds", {"n1"}}}}});
    preset = ok("get_outbound_preset_list")["presets"][0]["id"];
    tpl = ok("store_template", {{"input", {{"text", kClash}, {"name", "T"}}}})["template"]["id"];
    profile = ok("upsert_profile", {{"input", {{"name", "家"}}}})["profile"]["id"];
  }

  // A strategy that is valid as it stands, so a refusal comes from what extra changes. Without an
  // id in extra it has none.
  static Json strategy(const Json& extra) {
    return with({{"name", "S"}, {"kind", "selector"}, {"members", Json::array({Json{{"type", "exit"}, {"ref", "n1"}}})}},
                extra);
  }

  // Every file of the data folder with its bytes.
  std::map<std::string, std::string> files() {
    // Keyed by path, so a file added, removed or rewritten makes two of these maps differ.
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file()) out[e.path().string()] = read_file(e.path());
    return out;
  }

  // A refused command ({"err"}) or one answering {"ok": false, "error"}: its text, else "".
  static std::string refusal(const Json& answer) {
    // Commands refuse in two ways, and the tables should not have to know which one a command
    // uses.
    if (answer.contains("err")) return answer["err"].get<std::string>();
    const Json& o = answer["ok"];
    // An answer without an inner ok counts as taken. A refusal without a text gives "?", so that
    // it is not mistaken for success.
    if (o.is_object() && o.value("ok", true) == false) return o.value("error", std::string("?"));
    return {};
  }

  // Runs each row against the state the rows before it left. A refusal must contain the listed
  // texts and leave both the files and the automation state as they were.
  void expect_refused(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.cmd) + " " + r.args.dump().substr(0, 200));
      // Taken again for each row, so a row that does write something is not held against the ones
      // after it.
      const auto before = files();
      const Json automation = ok("get_automation");
      const std::string why = refusal(call(r.cmd, r.args));
      EXPECT_FALSE(why.empty()) << "refused";
      for (const auto& s : r.says) EXPECT_NE(why.find(s), std::string::npos) << "names " << s << ": " << why;
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print the contents of the files on a
      // mismatch.
      EXPECT_TRUE(files() == before) << "no store file changed";
      EXPECT_EQ(ok("get_automation"), automation) << "nothing kept in memory either";
    }
  }

  // Ids the program gave to the records made in the constructor.
  std::string set_name, preset, tpl, profile;
};

TEST_F(ReferenceValuesTest, Strategies) {
  // Merges the change into a valid strategy and wraps it as the command's arguments.
  auto update = [](const Json& extra) { return Json{{"strategy", strategy(extra)}}; };
  auto member = [](const char* type, const char* ref) { return Json::array({Json{{"type", type}, {"ref", ref}}}); };
  // The rows for a missing record ask for the field, the value and often the kind of record, such
  // as 节点 for a node. Those with a path in the value ask for "..", and a/b has to be answered with
  // it too though it holds no dots itself. Rows for an unknown word ask for some of the words that
  // would be taken. In a list the field carries the position: with n1 and ghost in nodeIds the
  // refusal says nodeIds[1].
  expect_refused({
      {"update_strategy", update({{"members", member("exit", "ghost")}}), {"members[0].ref", "节点", "ghost"}},
      {"update_strategy", update({{"members", member("exit", "../n1")}}), {"members[0].ref", ".."}},
      {"update_strategy", update({{"members", member("strategy", "s_ghost")}}), {"members[0].ref", "策略", "s_ghost"}},
      {"update_strategy", update({{"members", member("special", "nowhere")}}), {"members[0].ref", "direct"}},
      {"update_strategy", update({{"selectedMemberId", "ghost"}}), {"selectedMemberId", "ghost"}},
      {"update_strategy", update({{"selectedMemberId", "../../x"}}), {"selectedMemberId", ".."}},
      {"update_strategy", update({{"target", "Ghost Group"}}), {"target", "Ghost Group"}},
      {"update_strategy", update({{"targetStrategyId", "s_ghost"}}), {"targetStrategyId", "s_ghost"}},
      {"update_strategy", update({{"targetStrategyId", "a/b"}}), {"targetStrategyId", ".."}},
      {"update_strategy", update({{"behavior", "teleport"}}), {"behavior", "direct", "urltest"}},
      {"update_strategy", update({{"classifierType", "vibes"}}), {"classifierType", "rule_set", "user_rule"}},
      {"update_strategy", update({{"classifierType", "rule_set"}, {"classifierRef", "ghost-set"}}),
       {"classifierRef", "规则集", "ghost-set"}},
      {"update_strategy", update({{"classifiers", Json::array({{{"type", "user_rule"}, {"ref", "r_ghost"}}})}}),
       {"classifiers[0].ref", "规则", "r_ghost"}},
      {"update_strategy", update({{"classifiers", Json::array({{{"type", "vibes"}, {"ref", "ads"}}})}}),
       {"classifiers[0].type", "rule_set"}},
      {"update_strategy", update({{"nodeIds", Json::array({"n1", "ghost"})}}), {"nodeIds[1]", "ghost"}},
      {"update_strategy", update({{"sourceTemplateId", "tpl_ghost"}}), {"sourceTemplateId", "模板", "tpl_ghost"}},
      {"update_strategy", update({{"sourceSubscriptionId", "sub_ghost"}}), {"sourceSubscriptionId", "订阅源", "sub_ghost"}},
      {"set_current_strategy", {{"id", "s1"}, {"memberId", "ghost"}}, {"memberId", "ghost"}},
      {"set_default_strategy", {{"mode", "urltest"}, {"memberId", "ghost"}}, {"memberId", "节点", "ghost"}},
      {"select_strategy_member", {{"id", "s1"}, {"memberId", "../ghost"}}, {"memberId", ".."}},
  });
  // References to what exists, by id or by name; the editor's classifiers.
  ok("update_strategy", update({{"id", "s2"}, {"members", Json::array({Json{{"type", "strategy"}, {"ref", "s1"}},
                                                                      Json{{"type", "exit"}, {"ref", "n2"}},
                                                                      Json{{"type", "special"}, {"ref", "direct"}}})},
                                {"selectedMemberId", "n2"}, {"target", "P"}, {"targetStrategyId", "s1"}, {"behavior", "urltest"},
                                {"classifiers", Json::array({{{"type", "rule_set"}, {"ref", "ads"}},
                                                             {{"type", "user_rule"}, {"ref", "r1"}}})},
                                {"nodeIds", Json::array({"n1"})}, {"sourceTemplateId", tpl}}));
  // Here target is given the id of a strategy, where s2 above gave the name of the preset P; both
  // forms are taken.
  ok("update_strategy", update({{"id", "s3"}, {"target", "s1"}}));
  // The inner ok is checked as well, since a command can refuse within an answer that has no err.
  EXPECT_EQ(ok("set_current_strategy", {{"id", "s1"}, {"memberId", "n1"}})["ok"], true);
  EXPECT_EQ(ok("set_default_strategy", {{"mode", "urltest"}, {"memberId", "n2"}})["ok"], true);
}

// A strategy sent back whole keeps what it named, though that has gone since: the page reads and
// writes the whole record.
TEST_F(ReferenceValuesTest, AStoredStrategyKeepsItsReferences) {
  // Written straight to the store, because the command would refuse these references in a new
  // record.
  Strategy s;
  s.id = "tplstrategy_1";
  s.name = "Kept";
  s.kind = "selector";
  s.members = {{"exit", "gone-node"}, {"strategy", "Gone Group"}};
  s.selectedMemberId = "gone-node";
  s.target = "Gone Group";
  s.classifiers = std::vector<Classifier>{{"rule_set", "gone-set"}};
  s.sourceTemplateId = "tpl_gone";
  ASSERT_TRUE(st().strategy_store->upsert(s).ok());
  // The record is sent as the store holds it with one unrelated field changed. The new value of
  // enabled shows that the write took place, and the target that it did not drop the reference.
  Json sent = util::to_sorted(util::rec::write(s));
  sent["enabled"] = false;
  ok("update_strategy", {{"strategy", sent}});
  EXPECT_EQ(st().strategy_store->get("tplstrategy_1")->enabled, false);
  EXPECT_EQ(st().strategy_store->get("tplstrategy_1")->target, "Gone Group");
}

TEST_F(ReferenceValuesTest, Rules) {
  // A valid rule without an id, with extra merged over it.
  auto rule = [](const Json& extra) {
    return Json{{"rule", with({{"type", "domain"}, {"value", "b.com"}, {"action", "proxy"}}, extra)}};
  };
  // In a list of rules the refusal has to name the position as well as the field: rules[0] and
  // sourceSubscriptionId. That row takes the bare record out of the wrapper, since update_rules
  // expects a list of rules.
  expect_refused({
      {"upsert_rule", rule({{"strategyId", "s_ghost"}}), {"strategyId", "s_ghost"}},
      {"upsert_rule", rule({{"ruleSetId", "../x"}}), {"ruleSetId", ".."}},
      {"upsert_rule", rule({{"outbound", "Ghost"}}), {"outbound", "Ghost"}},
      {"upsert_rule", rule({{"sourceTemplateId", "tpl_ghost"}}), {"sourceTemplateId", "模板", "tpl_ghost"}},
      {"upsert_rule", rule({{"sourceSubscriptionId", "../../sub"}}), {"sourceSubscriptionId", ".."}},
      {"update_rules", {{"rules", Json::array({rule({{"sourceSubscriptionId", "sub_ghost"}})["rule"]})}},
       {"rules[0]", "sourceSubscriptionId", "sub_ghost"}},
  });
  // The same fields with values that exist, in one rule. The outbound is a node's name, N1, and
  // not its id n1.
  ok("upsert_rule", rule({{"strategyId", "s1"}, {"ruleSetId", set_name}, {"outbound", "N1"}, {"sourceTemplateId", tpl}}));
}

TEST_F(ReferenceValuesTest, Settings) {
  // A patch with a single setting, so that the refusal can concern nothing else.
  auto patch = [](const char* key, const Json& value) { return Json{{"patch", {{key, value}}}}; };
  // References are looked up among the records; the others are compared with a fixed set of words,
  // and the refusal has to offer at least one that would do. For strategyGroup the first entry
  // exists and the second does not, so [1] shows that the check goes past the first. In the last
  // row theme has nothing wrong with it, yet it must not be stored.
  expect_refused({
      {"update_settings", patch("selectedNodeId", "ghost"), {"selectedNodeId", "节点", "ghost"}},
      {"update_settings", patch("selectedNodeId", "../n1"), {"selectedNodeId", ".."}},
      {"update_settings", patch("currentStrategyId", "s_ghost"), {"currentStrategyId", "策略", "s_ghost"}},
      {"update_settings", patch("defaultPresetId", "p_ghost"), {"defaultPresetId", "出口预设", "p_ghost"}},
      {"update_settings", patch("activeProfileId", "pf_ghost"), {"activeProfileId", "自动化配置", "pf_ghost"}},
      {"update_settings", patch("strategyGroup", Json::array({"n1", "ghost"})), {"strategyGroup[1]", "ghost"}},
      {"update_settings", patch("routingMode", "everything"), {"routingMode", "whitelist", "blacklist"}},
      {"update_settings", patch("activeRegion", "Atlantis"), {"activeRegion", "Atlantis", "香港"}},
      {"update_settings", patch("dedupeMethod", "by-vibes"), {"dedupeMethod", "仅指纹"}},
      {"update_settings", patch("keepPriority", "random"), {"keepPriority", "延迟最低"}},
      {"update_settings", patch("coreLogLevel", "loud"), {"coreLogLevel", "info"}},
      // One bad reference refuses the whole patch.
      {"update_settings", {{"patch", {{"theme", "dark"}, {"currentStrategyId", "s_ghost"}}}}, {"currentStrategyId"}},
  });
  // The accepted counterpart of the table: existing ids and words on offer, together in one patch.
  ok("update_settings", {{"patch", {{"selectedNodeId", "n1"}, {"currentStrategyId", "s1"}, {"defaultPresetId", preset},
                                    {"activeProfileId", profile}, {"strategyGroup", Json::array({"n1", "n2"})},
                                    {"routingMode", "blacklist"}, {"activeRegion", "香港"}, {"dedupeMethod", "仅指纹"},
                                    {"keepPriority", "首见优先"}}}});
  // Some values stand in place of a reference: null clears the chosen node, "auto" is taken as a
  // region and "all" as a group, though neither names a record.
  ok("update_settings", {{"patch", {{"activeRegion", "auto"}, {"selectedNodeId", nullptr}, {"strategyGroup", "all"}}}});
}

// A settings page sends back what the file holds: an id there stays taken after what it named went.
TEST_F(ReferenceValuesTest, ASettingAlreadyStoredIsTakenBack) {
  // Put in through the fixture, because update_settings would refuse an id that names nothing.
  set_setting("currentStrategyId", "s_gone");
  set_setting("strategyGroup", Json::array({"n_gone"}));
  // The group mixes an entry already stored with a new one that exists: n_gone passes because the
  // file holds it, n1 because there is such a node.
  ok("update_settings", {{"patch", {{"currentStrategyId", "s_gone"}, {"strategyGroup", Json::array({"n_gone", "n1"})}}}});
  EXPECT_EQ(st().settings_store->get()["strategyGroup"], Json::array({"n_gone", "n1"}));
}

TEST_F(ReferenceValuesTest, PresetsNodesUnlockGroupsAndServicePolicies) {
  // A valid preset with extra merged over it; a nodeIds in extra replaces the default list.
  auto preset_input = [](const Json& extra) {
    return Json{{"input", with({{"name", "Q"}, {"mode", "select"}, {"nodeIds", Json::array({"n1"})}}, extra)}};
  };
  // An import of one node, n9, with the field under test added.
  auto one = [](const Json& extra) { return Json{{"nodes", Json::array({with(node("n9", "N9"), extra)})}}; };
  // The regions are words from a fixed list, so Atlantis is refused for a preset as for an
  // imported node. An unknown service is answered with a name that would do. In the last row
  // netflix is accepted in lower case, and the strategy is what gets refused.
  expect_refused({
      {"upsert_outbound_preset", preset_input({{"nodeIds", Json::array({"ghost"})}}), {"nodeIds[0]", "ghost"}},
      {"upsert_outbound_preset", preset_input({{"nodeIds", Json::array({"n1", "../n1"})}}), {"nodeIds[1]", ".."}},
      {"upsert_outbound_preset", preset_input({{"selectedNodeId", "ghost"}}), {"selectedNodeId", "节点", "ghost"}},
      {"upsert_outbound_preset", preset_input({{"region", "Atlantis"}}), {"region", "Atlantis"}},
      {"import_nodes", one({{"region", "Atlantis"}}), {"nodes[0].region", "Atlantis", "日本"}},
      {"apply_unlock_result", {{"input", {{"nodeIds", {"n1", "ghost"}}, {"mode", "urltest"}}}}, {"nodeIds[1]", "ghost"}},
      {"upsert_service_policy", {{"service", "NoSuchTube"}}, {"service", "NoSuchTube", "Netflix"}},
      {"upsert_service_policy", {{"service", "netflix"}, {"strategyId", "../s1"}}, {"strategyId", ".."}},
  });
  ok("upsert_outbound_preset", preset_input({{"selectedNodeId", "n1"}, {"region", "日本"}}));
  // The region for "other" is a word on the list too, not a missing value.
  ok("upsert_outbound_preset", preset_input({{"name", "R"}, {"region", "其他"}}));
  ok("import_nodes", one({{"region", "美国"}}));
  ok("upsert_service_policy", {{"service", "Disney+"}, {"strategyId", "s1"}});
  // Spaces around the name and lower case do not keep a service from being found, and a policy may
  // come without a strategy.
  ok("upsert_service_policy", {{"service", " hulu "}});
}

TEST_F(ReferenceValuesTest, Automation) {
  // The triggers are complete apart from their profile, so the refusal has to be about that.
  // Automation is also what expect_refused compares in memory, which would show a trigger or
  // channel kept in spite of the refusal.
  expect_refused({
      {"add_trigger", {{"input", {{"profileId", "pf_ghost"}, {"type", "wifi"}, {"net", "home"}}}}, {"profileId", "pf_ghost"}},
      {"add_trigger", {{"input", {{"profileId", "../pf"}, {"type", "wifi"}, {"net", "home"}}}}, {"profileId", ".."}},
      {"set_active_profile", {{"id", "pf_ghost"}}, {"id", "自动化配置", "pf_ghost"}},
      {"add_alert_channel", {{"input", {{"name", "c"}, {"type", "carrier-pigeon"}}}}, {"type", "webhook", "bark"}},
  });
  ok("add_alert_channel", {{"input", {{"name", "c"}, {"type", "webhook"}, {"config", "https://hook.example/x"}}}});
  ok("add_trigger", {{"input", {{"profileId", profile}, {"type", "wifi"}, {"net", "home"}}}});
  // The answer carries the automation state after the change, with the id now active.
  EXPECT_EQ(ok("set_active_profile", {{"id", profile}})["activeProfileId"], profile);
}

// A record that goes takes its name out of what named it, so that what the checks took stays a name
// of something: a strategy out of the service policies routed to it (they go to the default exit), a
// user rule out of the classifiers, an automation profile out of the settings.
TEST_F(ReferenceValuesTest, ADeletedRecordLeavesNothingNamingIt) {
  // Both references are made while s1 exists; afterwards the checks would not let them in.
  ok("upsert_service_policy", {{"service", "netflix"}, {"strategyId", "s1"}});
  ok("update_settings", {{"patch", {{"currentStrategyId", "s1"}}}});
  EXPECT_EQ(ok("delete_strategy", {{"id", "s1"}})["ok"], true);
  const Json policies = ok("get_service_policies")["policies"];
  // The policy itself has to survive the deletion, and an ASSERT is needed because the next line
  // takes its first entry.
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_TRUE(policies[0]["strategyId"].is_null()) << policies.dump();
  EXPECT_TRUE(st().settings_store->get()["currentStrategyId"].is_null());
  start();
  // Asked once more after start(), so that the cleared reference is not just a matter of the
  // earlier answer.
  EXPECT_TRUE(ok("get_service_policies")["policies"][0]["strategyId"].is_null());

  // Two classifiers, of which one names the rule about to go. The other must stay, so clearing the
  // whole list would fail the check below.
  const Json classifiers = Json::array({{{"type", "user_rule"}, {"ref", "r1"}}, {{"type", "rule_set"}, {"ref", "ads"}}});
  ok("update_strategy", {{"strategy", strategy({{"id", "s4"}, {"classifiers", classifiers}})}});
  EXPECT_EQ(ok("delete_rule", {{"id", "r1"}})["ok"], true);
  start();
  EXPECT_EQ(st().strategy_store->get("s4")->classifiers, (std::vector<Classifier>{{"rule_set", "ads"}}));
  EXPECT_FALSE(st().rule_store->get_rule("r1"));

  // A new profile of its own, stored over the fixture's id, which this test does not need again.
  profile = ok("upsert_profile", {{"input", {{"name", "公司"}}}})["profile"]["id"];
  ok("update_settings", {{"patch", {{"activeProfileId", profile}}}});
  ok("delete_profile", {{"id", profile}});
  EXPECT_TRUE(st().settings_store->get()["activeProfileId"].is_null());
}

}  // namespace
}  // namespace zephlin::test
