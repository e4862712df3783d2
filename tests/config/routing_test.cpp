// Route assembly: the labelled groups and their order, user rules and strategies as rules, rule-set
// declarations against a real rule-set folder, and the guards that keep every name pointing somewhere.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>

#include "config/config_fixture.hpp"
#include "config/effective.hpp"
#include "config/routing.hpp"
#include "control/rule_set_folder/rule_set_folder.hpp"
#include "core/rules/rule_store/user_rule.hpp"
#include "support/temp_dir.hpp"
#include "util/rec.hpp"

namespace zephlin::config::effective {
namespace {
using nlohmann::json;
using test::make_node;
using test::make_strategy;

// Most tests here build ConfigInputs from short JSON records, run the whole generator through
// make, and read back the route rules, the outbounds and the warnings; the others call a single
// step directly, such as normalize_rules or declare_rule_sets, often with a table of cases.
// Generated route rules carry a "source" label, which sources and rules_of use to check the order
// of the groups or to pick one out. Where a name cannot be resolved, tests look at what is left in
// the document, at the warning, or at both. The record helpers fill in defaults, so a case spells
// out little beyond what it is about.
UserRule rule(json j) {
  // emplace leaves an existing key alone, so a case's own type and value win. A record with only
  // {"value", "p.test"} becomes a "domain" rule for p.test.
  j.emplace("type", "domain");
  j.emplace("value", "x.test");
  auto r = util::rec::read_value<UserRule>(j);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. The
  // empty record returned on failure lets the test go on without dereferencing an error.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : UserRule{};
}

RuleSetEntry rule_set(const std::string& id, const std::string& name, const std::string& type, json more = json::object()) {
  json j = {{"id", id}, {"name", name}, {"type", type}, {"autoUpdate", "never"}, {"channel", "direct"},
            {"entries", 0}, {"cached", false}};
  // update overwrites, so the caller's fields replace the defaults above, and fields such as
  // "lastStatus" are added.
  j.update(more);
  auto r = util::rec::read_value<RuleSetEntry>(j);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : RuleSetEntry{};
}

// A copy of what a generation returned. A refusal is kept apart from the warnings because it turns
// the whole configuration down, while a warning leaves it usable.
struct Made {
  json config;
  std::vector<std::string> warnings;
  std::optional<std::string> refusal;
};

// The document is dereferenced even when a refusal is set, so refused inputs must yield one as
// well.
Made make(ConfigInputs in) {
  auto out = generate(in);
  return {*out.config, out.warnings, out.refusal};
}

// One label per rule, in document order and with repeats, so both the order and the size of the
// groups can be compared. It needs the labelled document, where each rule has a "source".
std::vector<std::string> sources(const json& config) {
  std::vector<std::string> out;
  for (const auto& r : config["route"]["rules"]) out.push_back(r["source"]);
  return out;
}

// Keeps the rules in document order, which is why tests may address the result by index.
std::vector<json> rules_of(const json& config, const std::string& source) {
  std::vector<json> out;
  for (json r : config["route"]["rules"])
    if (r["source"] == source) out.push_back(r);
  return out;
}

// The ref is an id, not a tag: member("exit", "a") means the node with id "a", which appears in
// the document under its name, "A".
json member(const char* type, const char* ref) { return {{"type", type}, {"ref", ref}}; }

TEST(RouteAssembly, GroupsStandInLabelOrderAndStrictLeakRulesFollowTheDnsHijack) {
  // The strategy, the service policy and the user rule are there so that each of these three
  // groups has a rule to show; the two settings bring in the strict and hijack groups.
  auto in = test::inputs({{"strictLeakProtection", true}, {"dnsHijack", true}},
                         {make_node("a", "A")},
                         {make_strategy({{"id", "s1"}, {"name", "S1"}, {"behavior", "direct"},
                                         {"classifierType", "rule_set"}, {"classifierRef", "GeoSite-Netflix"}})});
  in.service_policies.emplace_back(json{{"service", "netflix"}});
  in.user_rules = {rule({{"id", "u1"}, {"action", "proxy"}, {"value", "u.test"}})};
  in.machine.elevated = true;  // the DNS inbound and its hijack rule
  const json c = *generate(in).config;
  const std::vector<std::string> want = {"DNS 劫持", "严格防泄漏", "严格防泄漏", "嗅探", "服务策略", "流策略", "用户自定义"};
  auto got = sources(c);
  // Stops here when there are too few rules, since the next line takes an iterator want.size()
  // steps into the list.
  ASSERT_GE(got.size(), want.size()) << c["route"]["rules"].dump(1);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + want.size()), want);
  // The number of built-in rules at the end is left open; only their place behind the other groups
  // is fixed.
  for (std::size_t i = want.size(); i < got.size(); ++i) EXPECT_EQ(got[i], "内置");
  // Index 0 is the hijack rule, so index 1 is the first of the two strict rules. The whole object
  // is compared, and an extra field would fail the test.
  EXPECT_EQ(c["route"]["rules"][1], (json{{"action", "reject"}, {"network", "udp"}, {"port", {3478, 5349}}, {"source", "严格防泄漏"}}));
  // The classifier's name "GeoSite-Netflix" arrives as the tag "geosite_netflix", and the "direct"
  // behavior becomes the outbound.
  EXPECT_EQ(rules_of(c, "流策略").front(),
            (json{{"action", "route"}, {"outbound", "direct"}, {"rule_set", {"geosite_netflix"}}, {"source", "流策略"}}));

  // Without the setting there is no such group, and the base rules keep their order.
  in.settings = test::settings_of(json::object());
  in.strategies.clear();
  in.service_policies.clear();
  in.user_rules.clear();
  const json plain = make(in).config;
  auto labels = sources(plain);
  // The inputs are reused and machine.elevated is still true, so this also shows that elevation
  // without the dnsHijack setting puts no hijack rule in front.
  EXPECT_EQ(labels.front(), "嗅探");
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "严格防泄漏"), 0);
  EXPECT_EQ(plain["route"]["final"], "A");
}

// Nine rules go in and four stay in the user group: "off" is disabled, "bare" has no action,
// "noset" names a set nobody declared, "mac" has a type that ends in a warning, and "cls" moves to
// the strategy that classifies by it.
TEST(RouteAssembly, UserRulesRouteByTheirActionAndOnlyWhenSwitchedOn) {
  auto in = test::inputs(json::object(), {make_node("a", "A")},
                         {make_strategy({{"id", "s1"}, {"name", "S1"}, {"behavior", "direct"},
                                         {"classifierType", "user_rule"}, {"classifierRef", "cls"}})});
  in.user_rules = {rule({{"id", "proxy"}, {"action", "proxy"}, {"value", "p.test"}}),
                   rule({{"id", "off"}, {"action", "proxy"}, {"value", "off.test"}, {"enabled", false}}),
                   rule({{"id", "blk"}, {"action", "block"}, {"value", "b.test"}}),
                   rule({{"id", "dir"}, {"action", "direct"}, {"type", "domain_suffix"}, {"value", "d.test"}}),
                   rule({{"id", "bare"}, {"value", "bare.test"}}),
                   rule({{"id", "cls"}, {"action", "proxy"}, {"value", "cls.test"}}),
                   rule({{"id", "noset"}, {"action", "proxy"}, {"type", "规则集"}, {"value", "Nobody's set"}}),
                   rule({{"id", "range"}, {"action", "direct"}, {"type", "port_range"}, {"value", "1000-2000"}}),
                   rule({{"id", "mac"}, {"action", "direct"}, {"type", "source_mac_address"}, {"value", "aa:bb:cc:dd:ee:ff"}})};
  auto made = make(in);
  const auto user = rules_of(made.config, "用户自定义");
  // The survivors keep their input order. The range "1000-2000" is written as "1000:2000", and
  // "block" and "direct" become outbounds of a route action.
  const json want = json::array(
      {{{"action", "route"}, {"domain", {"p.test"}}, {"id", "proxy"}, {"outbound", "A"}, {"source", "用户自定义"}},
       {{"action", "route"}, {"domain", {"b.test"}}, {"id", "blk"}, {"outbound", "block"}, {"source", "用户自定义"}},
       {{"action", "route"}, {"domain_suffix", {"d.test"}}, {"id", "dir"}, {"outbound", "direct"}, {"source", "用户自定义"}},
       {{"action", "route"}, {"id", "range"}, {"outbound", "direct"}, {"port_range", {"1000:2000"}}, {"source", "用户自定义"}}});
  EXPECT_EQ(json(user), want) << json(user).dump(1);
  // The classifier's rule became the strategy's.
  const auto flow = rules_of(made.config, "流策略");
  // Has to hold before flow[0] is read below.
  ASSERT_EQ(flow.size(), 1u);
  EXPECT_EQ(flow[0]["domain"], json({"cls.test"}));
  // The rule's own action was "proxy"; the strategy's "direct" behavior decides once the strategy
  // has taken the rule over.
  EXPECT_EQ(flow[0]["outbound"], "direct");
  // Looks for the rule's type rather than the full sentence, so the wording of the warning can
  // change freely.
  bool said = false;
  for (const auto& w : made.warnings) said = said || w.find("source_mac_address") != std::string::npos;
  EXPECT_TRUE(said) << json(made.warnings).dump();
}

// A proxy rule that names a strategy goes to that strategy's group; a strategy that is gone or has
// no node keeps the default exit and is named in a warning; block and direct stay what they say.
TEST(RouteAssembly, RulesNamingAStrategyGoToItsGroup) {
  // "Pick" has two nodes to form a group from, while "Empty" exists as a record but has no
  // members. Together they separate a strategy that is missing from one that cannot carry traffic.
  auto in = test::inputs(json::object(), {make_node("a", "A"), make_node("b", "B")},
                         {make_strategy({{"id", "s-pick"}, {"name", "Pick"}, {"kind", "selector"},
                                         {"members", {member("exit", "a"), member("exit", "b")}}}),
                          make_strategy({{"id", "s-empty"}, {"name", "Empty"}, {"kind", "selector"}})});
  // "by-name" puts the strategy's name where the others put its id, and it still has to resolve to
  // the same group.
  in.user_rules = {rule({{"id", "to-pick"}, {"action", "proxy"}, {"value", "pick.test"}, {"strategyId", "s-pick"}}),
                   rule({{"id", "by-name"}, {"action", "proxy"}, {"value", "name.test"}, {"strategyId", "Pick"}}),
                   rule({{"id", "gone"}, {"action", "proxy"}, {"value", "gone.test"}, {"strategyId", "s-gone"}}),
                   rule({{"id", "empty"}, {"action", "proxy"}, {"value", "empty.test"}, {"strategyId", "s-empty"}}),
                   rule({{"id", "blk"}, {"action", "block"}, {"value", "b.test"}, {"strategyId", "s-pick"}}),
                   rule({{"id", "plain"}, {"action", "proxy"}, {"value", "plain.test"}, {"strategyId", ""}})};
  auto made = make(in);
  // Keyed by rule id, so this compares where each rule goes and not the order of the rules. No
  // node is selected in the settings, and the default exit is the first node, "A".
  std::map<std::string, std::string> out;
  for (const auto& r : rules_of(made.config, "用户自定义")) out[r["id"]] = r["outbound"];
  const std::map<std::string, std::string> want = {{"to-pick", "Pick"}, {"by-name", "Pick"}, {"gone", "A"},
                                                   {"empty", "A"},      {"blk", "block"},   {"plain", "A"}};
  EXPECT_EQ(out, want);
  // An outbound name in a rule is of use only if the group itself was written out, so the tag is
  // looked up as well.
  const auto tags = test::outbound_tags(made.config);
  EXPECT_NE(std::find(tags.begin(), tags.end(), "Pick"), tags.end()) << "the group the rules name is in the document";
  std::string all;
  for (const auto& w : made.warnings) all += w + "\n";
  EXPECT_NE(all.find("「s-gone」"), std::string::npos) << all;
  EXPECT_NE(all.find("「s-empty」"), std::string::npos) << all;
}

// Six strategies give four rules. Priority 90 comes first, then 5, then the two without a priority
// in the order they were written: US, SG, JP, DE. KR at priority 10 would stand second but is
// dropped, and "Gone" gives no rule because its target matches nothing.
TEST(RouteAssembly, StrategiesGiveRulesByPriorityAndNeverNameAMissingOutbound) {
  const std::vector<ProxyNode> nodes = {make_node("a", "A"), make_node("b", "B"), make_node("c", "C")};
  auto in = test::inputs(json::object(), nodes,
                         {make_strategy({{"id", "low"}, {"name", "Low"}, {"behavior", "direct"},
                                         {"classifierType", "rule_set"}, {"classifierRef", "GeoIP-JP"}}),
                          make_strategy({{"id", "high"}, {"name", "High"}, {"priority", 90},
                                         {"members", {member("exit", "b"), member("exit", "c")}},
                                         {"classifierType", "rule_set"}, {"classifierRef", "GeoIP-US"}}),
                          make_strategy({{"id", "mid"}, {"name", "Mid"}, {"priority", 10}, {"behavior", "direct"},
                                         {"routeOptions", {{"outbound", "nowhere"}}},
                                         {"classifierType", "rule_set"}, {"classifierRef", "GeoIP-KR"}}),
                          make_strategy({{"id", "opt"}, {"name", "Opt"}, {"priority", 5}, {"behavior", "direct"},
                                         {"routeOptions", {{"udp_connect", true}, {"bogus", 1}}},
                                         {"classifierType", "rule_set"}, {"classifierRef", "GeoIP-SG"}}),
                          make_strategy({{"id", "ch"}, {"name", "Chain"}, {"behavior", "chain"},
                                         {"members", {member("exit", "a"), member("exit", "c")}},
                                         {"classifierType", "rule_set"}, {"classifierRef", "GeoIP-DE"}}),
                          make_strategy({{"id", "gone"}, {"name", "Gone"}, {"target", "no such thing"},
                                         {"classifierType", "rule_set"}, {"classifierRef", "GeoIP-HK"}})});
  in.settings = test::settings_of(json{{"selectedNodeId", "a"}});
  auto made = make(in);
  std::vector<std::string> order;
  // Each strategy classifies by a different set, so the first rule-set tag is enough to tell whose
  // rule it is.
  for (const auto& r : rules_of(made.config, "流策略")) order.push_back(r["rule_set"][0]);
  // "Mid" routes to an outbound the document lacks: its rule goes rather than dangle.
  EXPECT_EQ(order, (std::vector<std::string>{"geoip_us", "geoip_sg", "geoip_jp", "geoip_de"}));
  const auto flow = rules_of(made.config, "流策略");
  EXPECT_EQ(flow[0]["outbound"], "High");
  // Index 1 is "Opt": the known option reaches the rule, while the unknown one is left out and has
  // to show up in the warnings checked at the end.
  EXPECT_EQ(flow[1]["udp_connect"], true);
  EXPECT_FALSE(flow[1].contains("bogus"));
  EXPECT_EQ(flow[3]["outbound"], "Chain");
  auto tags = test::outbound_tags(made.config);
  EXPECT_NE(std::find(tags.begin(), tags.end(), "High"), tags.end());
  EXPECT_NE(std::find(tags.begin(), tags.end(), "Chain"), tags.end());
  // From here the check covers all route rules and not just the strategies' group, since a
  // dangling name in any of them would count.
  std::set<std::string> declared;
  for (const auto& e : made.config["route"]["rule_set"]) declared.insert(e["tag"]);
  for (const auto& r : made.config["route"]["rules"]) {
    if (r.contains("outbound")) { EXPECT_NE(std::find(tags.begin(), tags.end(), r["outbound"]), tags.end()) << r.dump(); }
    if (r.contains("rule_set")) {
      for (const auto& t : r["rule_set"]) EXPECT_TRUE(declared.count(t)) << r.dump();
    }
  }
  std::string all;
  for (const auto& w : made.warnings) all += w + "\n";
  EXPECT_NE(all.find("nowhere"), std::string::npos) << all;
  EXPECT_NE(all.find("bogus"), std::string::npos) << all;
}

// Covers the same preset with and without strategy rules, both modes that build a "default-pool"
// group, and an id that no preset has.
TEST(RouteAssembly, DefaultPresetDecidesTheFinalOutboundOnlyWithStrategyRules) {
  const std::vector<ProxyNode> nodes = {make_node("a", "A"), make_node("b", "B"), make_node("c", "C")};
  const Strategy s = make_strategy({{"id", "s"}, {"name", "S"}, {"behavior", "direct"},
                                    {"classifierType", "rule_set"}, {"classifierRef", "GeoIP-JP"}});
  struct Case {
    const char* name;
    json settings;
    bool with_strategy;
    const char* final_tag;
    json pool;  // the default-pool outbound, null for none
  };
  // A preset lists node ids and the group lists tags. "p-sel" holds b and c with c selected, so
  // the chosen node moves to the front and becomes the default: outbounds C, B. "p-url" keeps its
  // order A, B, C. Without strategy rules, or with an unknown id, the final outbound stays "A".
  const Case cases[] = {
      {"block", {{"defaultPresetId", "__block__"}}, true, "block", nullptr},
      {"block without strategy rules", {{"defaultPresetId", "__block__"}}, false, "A", nullptr},
      {"direct", {{"defaultPresetId", "__direct__"}}, true, "direct", nullptr},
      {"select with its second node chosen", {{"defaultPresetId", "p-sel"}}, true, "default-pool",
       {{"default", "C"}, {"outbounds", {"C", "B"}}, {"tag", "default-pool"}, {"type", "selector"}}},
      {"urltest", {{"defaultPresetId", "p-url"}}, true, "default-pool",
       {{"interval", "1m"}, {"outbounds", {"A", "B", "C"}}, {"tag", "default-pool"}, {"type", "urltest"}, {"url", kCheckUrl}}},
      {"unknown preset", {{"defaultPresetId", "nope"}}, true, "A", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = test::inputs(c.settings, nodes, c.with_strategy ? std::vector<Strategy>{s} : std::vector<Strategy>{});
    // Both presets are present in each case, so defaultPresetId alone decides which one is used.
    in.outbound_presets = {test::make_preset({{"id", "p-sel"}, {"name", "Sel"}, {"mode", "select"},
                                              {"nodeIds", {"b", "c"}}, {"selectedNodeId", "c"}}),
                           test::make_preset({{"id", "p-url"}, {"name", "Url"}, {"mode", "urltest"},
                                              {"nodeIds", {"a", "b", "c"}}})};
    const json config = make(in).config;
    EXPECT_EQ(config["route"]["final"], c.final_tag);
    // Stays null when no such outbound exists, which matches the null in the table; a pool that
    // turns up unasked therefore fails as well.
    json pool = nullptr;
    for (const auto& o : config["outbounds"])
      if (o["tag"] == "default-pool") pool = o;
    EXPECT_EQ(pool, c.pool);
    auto tags = test::outbound_tags(config);
    // A set drops repeats, so the sizes agree only when no tag occurs twice.
    EXPECT_EQ(std::set<std::string>(tags.begin(), tags.end()).size(), tags.size()) << "one outbound per tag";
  }
}

// A set a rule names but that has no content matches nothing: each is named once in the warnings, with
// why; a set no rule names says nothing.
TEST(RouteAssembly, ARuleSetWithoutContentThatARuleNamesIsNamedInTheWarnings) {
  auto in = test::inputs(json::object(), {make_node("a", "A")});
  // Three ways to have no content: a built-in set, one whose download failed with a status, and
  // one that no rule names.
  in.rule_sets = {rule_set("builtin_geoip_cn", "GeoIP-CN", "REMOTE", {{"builtin", true}}),
                  rule_set("failed", "Failed", "REMOTE", {{"lastStatus", "HTTP 404"}}),
                  rule_set("unused", "Unused", "REMOTE")};
  // Two rules name GeoSite-Netflix, which is not among the stored sets, to show that a second use
  // adds no second warning. The last rule spells the type in Chinese, and both spellings are
  // accepted.
  in.user_rules = {rule({{"id", "n"}, {"action", "proxy"}, {"type", "rule_set"}, {"value", "GeoSite-Netflix"}}),
                   rule({{"id", "n2"}, {"action", "direct"}, {"type", "rule_set"}, {"value", "GeoSite-Netflix"}}),
                   rule({{"id", "c"}, {"action", "direct"}, {"type", "rule_set"}, {"value", "GeoIP-CN"}}),
                   rule({{"id", "f"}, {"action", "block"}, {"type", "规则集"}, {"value", "Failed"}})};
  auto made = make(in);
  // Counts the warnings that contain a name, not how often it occurs in one. The name is searched
  // with its quotation marks, so the bare word elsewhere in a sentence does not count.
  std::map<std::string, int> named;
  for (const auto& w : made.warnings)
    for (const char* set : {"GeoSite-Netflix", "GeoIP-CN", "Failed", "Unused"})
      if (w.find(std::string("「") + set + "」") != std::string::npos) ++named[set];
  // An entry is created on the first hit, so "Unused" must be absent from the map rather than
  // zero.
  EXPECT_EQ(named, (std::map<std::string, int>{{"Failed", 1}, {"GeoIP-CN", 1}, {"GeoSite-Netflix", 1}}))
      << json(made.warnings).dump();
  // Both texts must be in the same warning; the status in a separate one would not explain which
  // set failed.
  bool why = false;
  for (const auto& w : made.warnings) why = why || (w.find("Failed") != std::string::npos && w.find("HTTP 404") != std::string::npos);
  EXPECT_TRUE(why) << "a failed download says how it failed";
}

// The kernel documents the networks "tcp" and "udp" only: other words go, and a rule left with none
// goes whole rather than match every network.
TEST(RouteAssembly, OnlyTcpAndUdpReachARulesNetwork) {
  // Each case hands one network value to kernel_takes_rule.
  struct Case {
    const char* name;
    json network;
    json want;  // null: the rule goes
  };
  // The shape of the value is kept: a text stays a text, a list stays a list. "UDP" is lowered to
  // "udp", and ["tcp", "icmp"] shrinks to ["tcp"].
  const Case cases[] = {
      {"tcp", "tcp", "tcp"},
      {"upper case", "UDP", "udp"},
      {"list keeps the known words", json::array({"tcp", "icmp"}), json::array({"tcp"})},
      {"icmp alone: rule goes", "icmp", nullptr},
      {"icmp in a list alone: rule goes", json::array({"icmp"}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not const, because kernel_takes_rule edits the rule in place and the result is compared
    // below. Inside the loop this variable hides the rule() helper.
    json rule = {{"action", "route"}, {"outbound", "direct"}, {"network", c.network}};
    const auto result = kernel_takes_rule(rule);
    const bool taken = result.ok();
    // The error is read only after a failure, as a successful result has none to give.
    const std::string why = taken ? std::string() : result.error();
    if (c.want.is_null()) {
      EXPECT_FALSE(taken) << rule.dump();
      EXPECT_NE(why.find("icmp"), std::string::npos) << why;
    } else {
      ASSERT_TRUE(taken) << why;
      EXPECT_EQ(rule["network"], c.want);
    }
  }
  // The same rule once more through the whole generator: a user rule for icmp alone must leave
  // nothing behind in its group.
  auto in = test::inputs(json::object(), {make_node("a", "A")});
  in.user_rules = {rule({{"id", "i"}, {"action", "direct"}, {"type", "网络类型"}, {"value", "icmp"}})};
  auto made = make(in);
  EXPECT_TRUE(rules_of(made.config, "用户自定义").empty()) << made.config["route"].dump();
}

// Rule-set names are filtered against the declared tags "a" and "b".
TEST(NormalizeRules, Table) {
  const std::set<std::string> defined = {"a", "b"};
  struct Case {
    const char* name;
    json rule;
    json want;  // null: dropped
  };
  // What counts is whether filtering emptied the list. ["x"] loses its only name and the rule
  // goes, since without that condition it would match too much, whereas a list that was empty from
  // the start is kept. Logical rules are filtered from the inside: one left without inner rules
  // goes, otherwise just the emptied inner rule is removed.
  const Case cases[] = {
      {"all declared", {{"rule_set", {"a", "b"}}}, {{"rule_set", {"a", "b"}}}},
      {"one undeclared name dropped", {{"rule_set", {"x", "b"}}}, {{"rule_set", {"b"}}}},
      {"none declared: rule goes", {{"rule_set", {"x"}}}, nullptr},
      {"only non-texts: rule goes", {{"rule_set", {1}}}, nullptr},
      {"empty list kept", {{"rule_set", json::array()}}, {{"rule_set", json::array()}}},
      {"not a list left alone", {{"rule_set", "x"}}, {{"rule_set", "x"}}},
      {"logical emptied: goes", {{"type", "logical"}, {"mode", "or"}, {"rules", {{{"rule_set", {"x"}}}}}}, nullptr},
      {"logical keeps the rest",
       {{"type", "logical"}, {"mode", "or"}, {"rules", {{{"rule_set", {"x"}}}, {{"domain", {"d"}}}}}},
       {{"type", "logical"}, {"mode", "or"}, {"rules", {{{"domain", {"d"}}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = normalize_rules({c.rule}, defined);
    if (c.want.is_null()) EXPECT_TRUE(out.empty()) << json(out).dump();
    else EXPECT_EQ(json(out), json::array({c.want}));
  }
  EXPECT_EQ(json(normalize_rules({json(5)}, defined)), json::array({5})) << "a non-object is kept";
}

TEST(RuleSetCatalog, KnownNamesAreSynthesisedAndStoredSetsRankFirst) {
  // Stored in reverse of the expected ranking, so the order of the result cannot come from the
  // input order.
  const std::vector<RuleSetEntry> stored = {
      rule_set("tplset_t_0", "Imported", "REMOTE", {{"sourceTemplateId", "t"}}),
      rule_set("mine", "Mine", "LOCAL"),
      rule_set("builtin_geosite_cn", "GeoSite-CN", "REMOTE", {{"builtin", true}}),
  };
  // The first two differ only in case and must give one entry, spelled as in the first. The third
  // hides its name in a condition and has to find the stored set "Mine" rather than create
  // another.
  const std::vector<UserRule> rules = {rule({{"id", "1"}, {"type", "规则集"}, {"value", "GeoSite-Netflix"}}),
                                       rule({{"id", "2"}, {"type", "rule_set"}, {"value", "geosite-netflix"}}),
                                       rule({{"id", "3"}, {"conditions", {{{"type", "rule_set"}, {"value", "Mine"}}}}})};
  // The disabled strategy still contributes GeoIP-JP. The second has an explicit empty classifiers
  // list, which outweighs its single classifierRef, so GeoIP-US must not appear.
  const std::vector<Strategy> strategies = {
      make_strategy({{"id", "s"}, {"name", "S"}, {"enabled", false}, {"classifiers", {{{"type", "rule_set"}, {"ref", "GeoIP-JP"}}}}}),
      make_strategy({{"id", "e"}, {"name", "E"}, {"classifiers", json::array()}, {"classifierType", "rule_set"},
                     {"classifierRef", "GeoIP-US"}})};
  auto cat = rule_set_catalog(stored, rules, strategies, std::string("t"));
  std::vector<std::string> ids;
  for (const auto& e : cat.entries) ids.push_back(e.id);
  // Built-in sets come first, then the user's own, then the synthesised ones with strategies'
  // names before rules' names, and imported sets last.
  EXPECT_EQ(ids, (std::vector<std::string>{"builtin_geosite_cn", "mine", "auto_GeoIP_JP", "auto_GeoSite_Netflix", "tplset_t_0"}));
  // A tag is derived from the id: built-in sets lose the "builtin_" prefix, other stored sets gain
  // "rs_", and the imported "tplset_t_0" becomes "rs_tpl_t_0".
  EXPECT_EQ(json(cat.names), json::parse(R"([["GeoSite-CN","geosite_cn"],["Mine","rs_mine"],["GeoIP-JP","geoip_jp"],
      ["GeoSite-Netflix","geosite_netflix"],["Imported","rs_tpl_t_0"]])"));
}

TEST(TemplateNameMaps, PositionCountsItemsWithoutAName) {
  // Positions run from 0 over all five items, the nameless one and the one with a number for a
  // name included. "G" stands at 1 and 2 and the later one wins, giving 2; "H" gets 4.
  const auto items =
      template_store::layer_entries(json::parse(R"([{"kind":"x"}, {"name":"G"}, {"name":"G"}, {"name":5}, {"name":"H"}])"));
  EXPECT_EQ(template_rule_set_tags("t", items), (std::map<std::string, std::string>{{"G", "rs_tpl_t_2"}, {"H", "rs_tpl_t_4"}}));
  EXPECT_EQ(template_group_tags("t", items).at("G"), "tplgrp_t_2");
  // An object where a list is expected yields no entries, so the map is empty.
  EXPECT_TRUE(template_group_tags("t", template_store::layer_entries(json::object())).empty());
}

TEST(DeclareRuleSets, FilesDecideTheFormAndEverythingElseIsAPlaceholder) {
  test::TempDir dir;
  const auto rs = dir / "rulesets";
  std::filesystem::create_directories(rs);
  // The files cover a binary set, a convertible text, a binary one under a .txt name, and three
  // texts that cannot be converted.
  test::write_file(rs / "geosite-cn.srs", "SRS\x01binary");
  test::write_file(rs / "text.txt", "DOMAIN-SUFFIX,example.com\nDOMAIN,exact.example\n");
  test::write_file(rs / "bin.txt", "SRS\x01downloaded");
  // The byte 0xE9 followed by a dot is not valid UTF-8, so this text cannot go into a JSON
  // document.
  test::write_file(rs / "latin1.txt", "DOMAIN,caf\xe9.example\n");
  // The unclosed group makes the expression invalid, and the set is replaced as a whole.
  test::write_file(rs / "badregex.txt", "DOMAIN-REGEX,(unclosed\n");
  test::write_file(rs / "nothing.txt", "# only a comment\n");
  test::write_file(rs / "text.source.json", "{\"version\": 1, \"rules\": []}");  // stale: rewritten
  test::write_file(rs / "geoip-jp.srs", "SRS\x01jp");
  test::write_file(rs / "geosite-google.srs", "SRS\x01g");
  // "Text" occurs twice under different ids: files and tags follow the id, so the second has no
  // file although its namesake does. "geoip_cn" has none either, and "lower" differs from the
  // other local sets only in the case of its type.
  const std::vector<RuleSetEntry> catalog = {
      rule_set("builtin_geosite_cn", "GeoSite-CN", "REMOTE", {{"builtin", true}}),
      rule_set("builtin_geoip_cn", "GeoIP-CN", "REMOTE", {{"builtin", true}}),
      rule_set("text", "Text", "LOCAL"),
      rule_set("text2", "Text", "LOCAL"),
      rule_set("bin", "Bin", "REMOTE"),
      rule_set("latin1", "Latin", "LOCAL"),
      rule_set("badregex", "Regex", "LOCAL"),
      rule_set("nothing", "Nothing", "LOCAL"),
      rule_set("lower", "Lower", "local"),
      rule_set("../escape", "Escape", "LOCAL"),
      rule_set("dup", "GeoSite-CN", "LOCAL"),
  };
  // Requests add sets the catalog lacks. Without a "file_stem" the file name comes from the tag,
  // so "geosite_google" finds geosite-google.srs. "geosite_cn" is in the catalog already and must
  // not be declared twice.
  rules::RuleSetRequests requests;
  requests["geoip_jp"] = {{"file_stem", "geoip-jp"}, {"tag", "geoip_jp"}};
  requests["geosite_google"] = {{"tag", "geosite_google"}};
  requests["geosite_cn"] = {{"file_stem", "geosite-cn"}, {"tag", "geosite_cn"}};
  requests["geosite_none"] = {{"tag", "geosite_none"}};
  std::vector<std::string> warnings;
  // These two settings add a DNS split set under the tag "geosite-cn", with a hyphen, next to the
  // rules' own "geosite_cn"; both point at the same file.
  const settings_store::Settings settings = test::settings_of({{"dnsProfile", "cn"}, {"dnsSplit", true}});
  std::map<std::string, std::string> unavailable;
  // The step before generation reads the folder and converts the text sets.
  const auto seen = rule_set_folder::read_rule_set_folder(dir.path().string(), catalog);
  auto entries = declare_rule_sets(catalog, std::nullopt, requests, settings, dir.path().string(), seen, &warnings,
                                   &unavailable);
  std::map<std::string, json> by_tag;
  std::vector<std::string> order;
  for (const auto& e : entries) {
    // A repeated tag would overwrite its predecessor in the map, so the order list keeps each tag
    // for the uniqueness check further down.
    by_tag[e["tag"]] = e;
    order.push_back(e["tag"]);
  }
  auto local = [&](const char* format, const std::filesystem::path& p) {
    return json{{"format", format}, {"path", p.string()}, {"type", "local"}};
  };
  // Works on a copy, leaving the map intact, and at() throws when the set was not declared at all.
  auto without_tag = [&](const std::string& tag) {
    json e = by_tag.at(tag);
    e.erase("tag");
    return e;
  };
  EXPECT_EQ(without_tag("geosite_cn"), local("binary", rs / "geosite-cn.srs"));
  EXPECT_EQ(by_tag.at("geoip_cn"), degraded_ruleset("geoip_cn"));
  EXPECT_EQ(without_tag("rs_text"), local("source", rs / "text.source.json"));
  EXPECT_EQ(json::parse(test::read_file(rs / "text.source.json"))["rules"][0]["domain_suffix"], json({"example.com"}));
  EXPECT_EQ(by_tag.at("rs_text2"), degraded_ruleset("rs_text2")) << "no text file";
  // The file is named .txt but begins like the .srs files, so its content decides the format and
  // the path stays as it is.
  EXPECT_EQ(without_tag("rs_bin"), local("binary", rs / "bin.txt"));
  EXPECT_EQ(by_tag.at("rs_latin1"), degraded_ruleset("rs_latin1"));
  EXPECT_EQ(by_tag.at("rs_badregex"), degraded_ruleset("rs_badregex"));
  EXPECT_EQ(by_tag.at("rs_nothing"), degraded_ruleset("rs_nothing"));
  // "local" in lower case is not taken for "LOCAL", and the set gets no entry, not even a
  // placeholder.
  EXPECT_FALSE(by_tag.count("rs_lower"));
  // The tag is still declared, so a rule naming it resolves. The id would lead one level above the
  // rule-set folder, and the next line checks that nothing was written there.
  EXPECT_EQ(by_tag.at("rs_../escape"), degraded_ruleset("rs_../escape"));
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.source.json"));
  EXPECT_EQ(without_tag("geoip_jp"), local("binary", rs / "geoip-jp.srs"));
  EXPECT_EQ(without_tag("geosite_google"), local("binary", rs / "geosite-google.srs"));
  EXPECT_EQ(by_tag.at("geosite_none"), degraded_ruleset("geosite_none"));
  EXPECT_EQ(without_tag("geosite-cn"), local("binary", rs / "geosite-cn.srs"));
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), order.size()) << "one entry per tag";
  // A placeholder has to be a valid set that matches nothing real: its one domain lies under
  // .invalid, a top-level name reserved for never existing.
  EXPECT_EQ(degraded_ruleset("t"), json::parse(R"({"rules":[{"domain":["zephlin-degraded.invalid"]}],"tag":"t","type":"inline"})"));
  std::string all;
  for (const auto& w : warnings) all += w + "\n";
  // These four are reported at once, whether or not a rule names them.
  for (const char* name : {"Latin", "Regex", "Nothing", "Escape"}) EXPECT_NE(all.find(name), std::string::npos) << all;
  // Sets without a file yet wait for a rule to name them before they are a fault.
  std::set<std::string> waiting;
  for (const auto& [tag, what] : unavailable) waiting.insert(tag);
  EXPECT_EQ(waiting, (std::set<std::string>{"geoip_cn", "geosite_none"}));
  // The reason is filed under the tag but names the set as the user knows it, ready for a warning
  // once a rule turns out to use it.
  EXPECT_NE(unavailable["geoip_cn"].find("GeoIP-CN"), std::string::npos);
  EXPECT_EQ(all.find("GeoIP-CN"), std::string::npos) << "not named while no rule uses it";

  // No data folder: every set and request is the placeholder, and no DNS split set.
  auto bare = declare_rule_sets(catalog, std::nullopt, requests, settings, "", rule_set_folder::read_rule_set_folder("", catalog));
  for (const auto& e : bare) EXPECT_EQ(e["type"], "inline") << e.dump();
  for (const auto& e : bare) EXPECT_NE(e["tag"], "geosite-cn");
}

// The same options are merged into a route action and a reject action, which accept different
// keys.
TEST(MergeRouteOptions, KeepsWhatTheActionTakes) {
  json route = {{"action", "route"}, {"outbound", "a"}};
  std::vector<std::string> dropped;
  // "outbound" replaces the rule's own value, 70000 is above the highest port 65535, "udp_timeout"
  // fits a route action, and "method" belongs to reject.
  const json opts = {{"outbound", "direct"}, {"override_port", 70000}, {"udp_timeout", "5m"}, {"method", "drop"}};
  merge_route_options(route, &opts, &dropped);
  EXPECT_EQ(route, (json{{"action", "route"}, {"outbound", "direct"}, {"udp_timeout", "5m"}}));
  // The order is alphabetical and not that of the options as written, because nlohmann keeps
  // object keys sorted.
  EXPECT_EQ(dropped, (std::vector<std::string>{"method", "override_port"}));
  json reject = {{"action", "reject"}};
  // For a reject action it is the other way round: only "method" is taken. The null argument means
  // that nobody collects the dropped names.
  merge_route_options(reject, &opts, nullptr);
  EXPECT_EQ(reject, (json{{"action", "reject"}, {"method", "drop"}}));
  // Options that are a list or absent change nothing, so the rule must come out exactly as before.
  const json not_object = json::array();
  merge_route_options(reject, &not_object, nullptr);
  merge_route_options(reject, nullptr, nullptr);
  EXPECT_EQ(reject, (json{{"action", "reject"}, {"method", "drop"}}));
}

}  // namespace
}  // namespace zephlin::config::effective

namespace zephlin::config::effective {
namespace {

// Each stored name that points at nothing is dropped with a warning naming the record and the name;
// a routing whose names all exist says nothing.
TEST(DanglingReferences, EveryDroppedNameIsWarnedAbout) {
  // A row is one change to inputs whose names all resolve, so the one missing name it introduces
  // is the only possible cause of a warning.
  struct Row {
    const char* name;
    std::function<void(ConfigInputs&)> change;
    const char* warning;  // nullptr: no warning about a missing record
  };
  const std::vector<Row> rows = {
      {"all names exist", [](ConfigInputs&) {}, nullptr},
      {"rule naming a missing rule set",
       [](ConfigInputs& in) { in.user_rules.push_back(rule({{"id", "r9"}, {"type", "rule_set"}, {"value", "gone-set"}, {"action", "proxy"}})); },
       "规则「r9」指向的规则集「gone-set」不存在"},
      {"rule condition naming a missing rule set",
       [](ConfigInputs& in) {
         // The missing name sits in a condition, and the expected text says so, which tells it
         // apart from a rule that names the set directly.
         in.user_rules.push_back(rule({{"id", "r8"}, {"action", "proxy"}, {"logic", "and"},
                                       {"conditions", json::array({{{"type", "rule_set"}, {"value", "gone-set"}}})}}));
       },
       "规则「r8」的条件指向的规则集「gone-set」不存在"},
      {"strategy member naming a missing node",
       [](ConfigInputs& in) { in.strategies[0].members.push_back({"exit", "n-gone"}); },
       "策略「Work」的成员节点「n-gone」不存在"},
      {"many members naming missing nodes, one line",
       [](ConfigInputs& in) {
         // Fifty missing members must give a single line with the count; one line each would bury
         // the other warnings.
         for (int i = 0; i < 50; ++i) in.strategies[0].members.push_back({"exit", "n-gone" + std::to_string(i)});
       },
       "策略「Work」有 50 个成员节点不存在"},
      {"strategy member naming a missing strategy",
       [](ConfigInputs& in) { in.strategies[0].members.push_back({"strategy", "s-gone"}); },
       "策略「Work」的成员策略「s-gone」不存在"},
      {"selected member that is gone",
       [](ConfigInputs& in) { in.strategies[0].selectedMemberId = "n-gone"; },
       "策略「Work」选中的成员「n-gone」不存在"},
      {"target strategy that is gone",
       [](ConfigInputs& in) { in.strategies[0].targetStrategyId = "s-gone"; },
       "策略「Work」的目标策略「s-gone」不存在"},
      {"classifier naming a missing rule set",
       [](ConfigInputs& in) { in.strategies[0].classifiers = std::vector<Classifier>{{"rule_set", "gone-set"}}; },
       "策略「Work」的分类规则集「gone-set」不存在"},
      {"rule routed to a missing strategy",
       [](ConfigInputs& in) { in.user_rules.push_back(rule({{"id", "r7"}, {"action", "proxy"}, {"strategyId", "s-gone"}})); },
       "规则「r7」指向的策略「s-gone」不存在"},
      {"selected node that is gone: refused",
       [](ConfigInputs& in) { in.settings = test::settings_of(json{{"selectedNodeId", "n-gone"}}); },
       "所选节点「n-gone」不存在"},
      {"current strategy that is gone",
       [](ConfigInputs& in) {
         // The group itself names an existing node, so the current strategy is the only thing that
         // cannot be found.
         in.settings = test::settings_of(json{{"strategyGroup", json::array({"n1"})}, {"strategyMode", "select"},
                                            {"currentStrategyId", "s-gone"}});
       },
       "当前策略「s-gone」不存在"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, so that no change carries over to the next.
    ConfigInputs in;
    in.nodes = {make_node("n1", "HK 01"), make_node("n2", "US 01")};
    // The member n1, the set "ads" and the selected node below all exist, which is what lets the
    // first row expect silence.
    in.strategies = {make_strategy({{"id", "s1"}, {"name", "Work"}, {"members", json::array({{{"type", "exit"}, {"ref", "n1"}}})}})};
    in.rule_sets = {rule_set("rs1", "ads", "LOCAL")};
    in.user_rules = {rule({{"id", "r1"}, {"type", "rule_set"}, {"value", "ads"}, {"action", "block"}})};
    in.settings = test::settings_of(json{{"selectedNodeId", "n1"}});
    // Runs after the baseline is complete, so a row can add to a list or replace the settings as a
    // whole.
    row.change(in);
    const Made made = make(in);
    std::vector<std::string> missing;
    // Only messages about something that does not exist are collected; other warnings the inputs
    // may cause are ignored.
    for (const auto& w : made.warnings)
      if (w.find("不存在") != std::string::npos) missing.push_back(w);
    // A chosen node that is gone refuses the configuration instead.
    if (made.refusal && made.refusal->find("不存在") != std::string::npos) missing.push_back(*made.refusal);
    if (!row.warning) {
      EXPECT_TRUE(missing.empty()) << json(missing).dump();
      // The rest of the loop needs an expected text to search for, and this row has none.
      continue;
    }
    // Exactly one, so the same missing name reported by two steps would fail too. It also has to
    // hold before missing[0] is read.
    ASSERT_EQ(missing.size(), 1u) << json(made.warnings).dump();
    EXPECT_NE(missing[0].find(row.warning), std::string::npos) << missing[0];
  }
}

}  // namespace
}  // namespace zephlin::config::effective
