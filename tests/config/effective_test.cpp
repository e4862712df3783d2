// Plan choice, the base document, duplicate node names, strategy expansion, the resolver and the
// service policies.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_fixture.hpp"
#include "config/effective.hpp"
#include "config/kernel_check.hpp"
#include "core/strategies/strategy_engine/resolve.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::config::effective {
namespace {
using nlohmann::json;
using test::make_node;
using test::make_strategy;

// One entry of a strategy's "members". The ref is a node id for "exit", a strategy's id or name
// for "strategy", and an action such as "direct" for "special".
json member(const char* type, const char* ref) { return {{"type", type}, {"ref", ref}}; }

// Shows which plan wins: a template that has groups, then the current strategy or the settings'
// group, then a single node. The outbound order is compared too: the plan's own outbounds come
// first and groups added while routing follow.
TEST(PlanChoice, Table) {
  const std::vector<ProxyNode> nodes = {make_node("a", "A"), make_node("b", "B"), make_node("c", "C")};
  const Strategy lb = make_strategy({{"id", "lb"}, {"name", "LB"}, {"kind", "load-balance"},
                                     {"members", {member("exit", "b")}}});
  // Three strategies that yield no node for different reasons: this one has no members, the next
  // has only a special member, and the last names a node that does not exist. The table shows that
  // they do not fall back in the same way.
  const Strategy empty = make_strategy({{"id", "e"}, {"name", "E"}, {"kind", "select"}});
  const Strategy special = make_strategy({{"id", "sp"}, {"name", "SP"}, {"kind", "select"},
                                          {"members", {member("special", "direct")}}});
  const Strategy gone = make_strategy({{"id", "g"}, {"name", "G"}, {"kind", "select"},
                                       {"members", {member("exit", "missing")}}});
  struct Case {
    const char* name;
    json settings;
    std::vector<Strategy> strategies;
    bool template_active;
    const char* mode;
    const char* label;
    std::vector<std::string> outbounds;
  };
  const std::vector<std::string> all = {"A", "B", "C", "strategy", "direct", "block"};
  // With "lb" current, the plan itself is only direct and block, and B and LB are added after it.
  // LB is also added in rows where it is not current. A selected node that is gone leaves no
  // proxy, while a null selection takes the first node. In {"c", 5} the number is passed over and
  // c still makes the group.
  const Case cases[] = {
      {"first node by default", json::object(), {}, false, "node", "A", {"A", "direct", "block"}},
      {"selected node", {{"selectedNodeId", "b"}}, {}, false, "node", "B", {"B", "direct", "block"}},
      {"selected null: first node", {{"selectedNodeId", nullptr}}, {}, false, "node", "A", {"A", "direct", "block"}},
      {"selected node gone: refused, nothing runs", {{"selectedNodeId", "zz"}}, {}, false, "node", "direct", {"direct", "block"}},
      // The current strategy is taken by its id alone, as its own group.
      {"current strategy by its id alone", {{"currentStrategyId", "lb"}}, {lb}, false, "strategy", "strategy",
       {"direct", "block", "B", "LB"}},
      {"current strategy over the settings' group", {{"strategyGroup", {"c"}}, {"strategyMode", "select"}, {"currentStrategyId", "lb"}},
       {lb}, false, "strategy", "strategy", {"direct", "block", "B", "LB"}},
      {"a mode picks no strategy by its kind", {{"strategyGroup", {"x"}}, {"strategyMode", "loadbalance"}}, {lb}, false,
       "node", "A", {"A", "direct", "block", "B", "LB"}},
      {"current strategy without members: the settings' group", {{"strategyGroup", {"c"}}, {"strategyMode", "load-balance"}, {"currentStrategyId", "e"}},
       {empty, lb}, false, "strategy", "strategy", {"C", "strategy", "direct", "block", "B", "LB"}},
      {"every node by name", {{"strategyGroup", "all"}, {"strategyMode", "urltest"}}, {}, false, "strategy", "strategy", all},
      {"only special members: every node", {{"strategyGroup", {"x"}}, {"strategyMode", "select"}, {"currentStrategyId", "sp"}},
       {special}, false, "strategy", "strategy", all},
      {"expansion empty: strategyGroup ids", {{"strategyGroup", {"c", 5}}, {"strategyMode", "select"}, {"currentStrategyId", "g"}},
       {gone}, false, "strategy", "strategy", {"C", "strategy", "direct", "block"}},
      {"strategyGroup names nothing: node plan", {{"strategyGroup", {"zz"}}, {"strategyMode", "select"}}, {}, false, "node", "A",
       {"A", "direct", "block"}},
      {"template with groups", json::object(), {}, true, "template", "template",
       {"A", "B", "C", "tplgrp_t1_0", "direct", "block"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = test::inputs(c.settings, nodes, c.strategies);
    // The group's tag is built from the template's id and the group's position in
    // importedStrategies, so the first group of "t1" is tplgrp_t1_0. The node name "all" stands
    // for every node here.
    if (c.template_active)
      in.active_template = TemplateRecord{"t1", "T", "", util::JsonValue(json{
          {"importedStrategies", {{{"name", "Proxy"}, {"kind", "select"}, {"nodeNames", {"all"}}}}}}), "", true};
    auto out = generate(in);
    EXPECT_EQ(out.mode, c.mode);
    EXPECT_EQ(out.label, c.label);
    EXPECT_EQ(test::outbound_tags(*out.config), c.outbounds);
  }
  // With no nodes either, the choice falls through the template, the strategy and the node plan,
  // and ends at direct.
  auto in = test::inputs(json::object());
  in.active_template = TemplateRecord{"t1", "T", "", util::JsonValue(json{{"importedStrategies", json::array()}}), "", true};
  EXPECT_EQ(generate(in).label, "direct") << "a template without groups passes on";
}

// A kind that chooses by itself stays automatic as the kernel's url test; fallback and load balance are
// selectors the strategy engine drives, and a manual choice is a selector with its default.
TEST(PlanGroupType, AutomaticKindsAreUrlTests) {
  const std::vector<ProxyNode> nodes = {make_node("a", "A"), make_node("b", "B", "s2.example")};
  // Shared by two tables: "mode" is the settings' strategyMode in the first and a strategy's own
  // kind in the second.
  struct Case {
    const char* mode;
    const char* type;
    bool with_default;
  };
  // Only the manual spellings carry a default. Fallback and load balance are selectors as well,
  // but in the settings' group they go without one.
  const Case plan_cases[] = {
      {"smart", "urltest", false},      {"url-test", "urltest", false},  {"urltest", "urltest", false},
      {"load-balance", "selector", false}, {"select", "selector", true},  {"selector", "selector", true},
      {"fallback", "selector", false},  {"loadbalance", "selector", false}, {"手动", "selector", true},
  };
  for (const Case& c : plan_cases) {
    SCOPED_TRACE(c.mode);
    // Node b is selected in every row, so a group without a default lacks it because of its mode
    // and not because nothing was chosen.
    auto in = test::inputs({{"strategyGroup", {"a", "b"}}, {"strategyMode", c.mode}, {"selectedNodeId", "b"}}, nodes);
    const json doc = *generate(in).config;
    json group;
    for (const auto& o : doc["outbounds"])
      if (o["tag"] == "strategy") group = o;
    EXPECT_EQ(group["type"], c.type) << group.dump();
    EXPECT_EQ(group.contains("default"), c.with_default) << group.dump();
    // The comparison goes through std::string because c.type is a pointer, and comparing two
    // pointers would not compare their text.
    if (std::string(c.type) == "urltest") {
      EXPECT_EQ(group["interval"], "1m");
      EXPECT_FALSE(group.contains("tolerance"));
    }
    EXPECT_EQ(test::kernel_check(doc), "");
  }

  // For a strategy of its own, fallback and load balance do carry a default, taken from
  // selectedMemberId, unlike the same modes in the settings' group above. The automatic kinds
  // ignore the selected member.
  const Case kind_cases[] = {
      {"url-test", "urltest", false}, {"自动", "urltest", false},   {"smart", "urltest", false},
      {"智能", "urltest", false},     {"fallback", "selector", true}, {"load-balance", "selector", true},
      {"selector", "selector", true},
  };
  for (const Case& c : kind_cases) {
    SCOPED_TRACE(c.mode);
    auto in = test::inputs(json::object(), nodes,
                           {make_strategy({{"id", "s"}, {"name", "S"}, {"kind", c.mode}, {"selectedMemberId", "b"},
                                           {"members", {member("exit", "a"), member("exit", "b")}}})});
    // The policies are set in two places: inputs() fills only the settings, so service_policies
    // has to be given separately. The policy points at the strategy, which is not the current one
    // here.
    in.settings = test::settings_of(json{{"servicePolicies", {{{"service", "netflix"}, {"strategyId", "s"}}}}});
    in.service_policies.emplace_back(json{{"service", "netflix"}, {"strategyId", "s"}});
    const json doc = *generate(in).config;
    json group;
    // Either tag is accepted, because a strategy's group takes the spelling it was asked for by:
    // its id "s" from the policy or its name "S".
    for (const auto& o : doc["outbounds"])
      if (o["tag"] == "S" || o["tag"] == "s") group = o;
    EXPECT_EQ(group["type"], c.type) << doc["outbounds"].dump();
    EXPECT_EQ(group.contains("default"), c.with_default) << group.dump();
  }
}

// Every spelling the settings, strategies and presets accept: the group the kernel gets and the label
// the strategies view gives agree, whether the mode is the current strategy's kind, the settings' group
// mode or a preset's mode followed by a strategy. The current strategy reaches the kernel as one group.
TEST(ModeSpellings, KernelGroupAndViewAgree) {
  const std::vector<ProxyNode> nodes = {make_node("a", "A"), make_node("b", "B", "s2.example")};
  // The group a strategy's kind (or the settings' group mode) runs as, and a preset's: a smart preset
  // is a selector the quality pass switches.
  struct Case {
    const char* spelling;
    const char* strategy;
    const char* preset;
  };
  const Case cases[] = {
      {"url-test", "urltest", "urltest"},   {"urltest", "urltest", "urltest"},       {"自动", "urltest", "urltest"},
      {"smart", "urltest", "selector"},     {"智能", "urltest", "selector"},         {"手动", "selector", "selector"},
      {"select", "selector", "selector"},   {"selector", "selector", "selector"},   {"故障转移", "selector", "selector"},
      {"fallback", "selector", "selector"}, {"load-balance", "selector", "selector"}, {"loadbalance", "selector", "selector"},
      {"负载均衡", "selector", "selector"}, {"chain", "selector", "selector"},
  };
  // A missing tag gives a null value. Reading "type" from it then yields null, so the check fails
  // with its message instead of reading a key that is not there.
  auto group_of = [](const json& doc, const std::string& tag) {
    for (const auto& o : doc["outbounds"])
      if (o["tag"] == tag) return o;
    return json();
  };
  for (const auto& [spelling, type, preset_type] : cases) {
    SCOPED_TRACE(spelling);
    const Strategy current = make_strategy({{"id", "s"}, {"name", "S"}, {"kind", spelling},
                                            {"members", {member("exit", "a"), member("exit", "b")}}});
    // The followers have no members and no kind given, so make_strategy fills in "select". What
    // they run as must still come from their target: one follows the strategy S, the other the
    // preset Pool.
    const Strategy follower = make_strategy({{"id", "f"}, {"name", "F"}, {"target", "S"}});
    const Strategy pool_follower = make_strategy({{"id", "p"}, {"name", "P"}, {"target", "Pool"}});
    auto in = test::inputs({{"currentStrategyId", "s"}}, nodes, {current, follower, pool_follower});
    // The preset gets the same spelling as the strategy, yet the two may differ: "smart" is a
    // urltest for S but a selector for Pool.
    in.outbound_presets = {test::make_preset({{"id", "pool"}, {"name", "Pool"}, {"mode", spelling}, {"nodeIds", {"a", "b"}}})};
    // This policy names the preset directly in strategyId, where an id or name of a strategy
    // usually stands, so Pool is also reached as a routing target.
    in.service_policies.emplace_back(json{{"service", "netflix"}, {"strategyId", "Pool"}});
    const json doc = *generate(in).config;
    EXPECT_EQ(doc["route"]["final"], "S");
    EXPECT_EQ(group_of(doc, "S")["type"], type) << doc["outbounds"].dump();
    // Counts the groups with two outbounds, leaving out Pool, which has the same two nodes. A plan
    // group "strategy" built beside S would make the count 2.
    int over_both = 0;
    for (const auto& o : doc["outbounds"])
      if (o.contains("outbounds") && o["outbounds"].size() == 2 && o["tag"] != "Pool") ++over_both;
    EXPECT_EQ(over_both, 1) << "one kernel group for the current strategy: " << doc["outbounds"].dump();
    EXPECT_EQ(group_of(doc, "Pool")["type"], preset_type) << doc["outbounds"].dump();
    const auto presets = strategy_engine::presets_by_name(in.outbound_presets);
    // The follower's own kind is "select", so a result of urltest for "smart" can only come from
    // following the target.
    EXPECT_EQ(strategy_engine::resolve_group_kind(follower, in.strategies, presets), type) << "the view of a follower";
    EXPECT_EQ(strategy_engine::resolve_group_kind(pool_follower, in.strategies, presets), preset_type)
        << "the view of a preset";
    EXPECT_EQ(test::kernel_check(doc), "");

    // The same spelling is tried once more as the settings' group mode, without a current
    // strategy, where the group's tag is "strategy".
    auto grouped = test::inputs({{"strategyGroup", {"a", "b"}}, {"strategyMode", spelling}}, nodes);
    EXPECT_EQ(group_of(*generate(grouped).config, "strategy")["type"], type) << "the settings' group";
  }
}

TEST(DuplicateNames, EveryTagUniqueAndReferencesFollow) {
  // Nodes 1, 2 and 4 share a name, and 2 and 4 also share server and port, so adding the address
  // is not enough to tell those two apart. Node 5 is named like the built-in direct outbound.
  const std::vector<ProxyNode> nodes = {make_node("1", "A", "s1", 443), make_node("2", "A", "s2", 443),
                                        make_node("3", "B"), make_node("4", "A", "s2", 443),
                                        make_node("5", "direct", "s5", 1)};
  auto in = test::inputs({{"currentStrategyId", "s"}}, nodes,
                         {make_strategy({{"id", "s"}, {"name", "S"}, {"selectedMemberId", "4"},
                                         {"members", {member("exit", "1"), member("exit", "2"),
                                                                                    member("exit", "3"), member("exit", "4"),
                                                                                    member("exit", "5")}}})});
  auto out = generate(in);
  const json& c = *out.config;
  // The current strategy is its own group, which the routing layers add after the plan's outbounds.
  const std::vector<std::string> want = {"direct", "block", "A", "A (s2:443)", "B", "A (s2:443)*", "direct (s5:1)", "S"};
  // The first A keeps its name, the second becomes "A (s2:443)" and the fourth, whose address is
  // taken as well, gets a star on top. "direct" counts as taken from the start, so that node
  // becomes "direct (s5:1)".
  EXPECT_EQ(test::outbound_tags(c), want);
  // The selection was stored as node id 4, so the default has to be that node's final tag. Going
  // by the name would have picked the first A.
  EXPECT_EQ(c["outbounds"][7]["default"], "A (s2:443)*");
  EXPECT_EQ(c["outbounds"][5]["server"], "s2");
  EXPECT_EQ(test::kernel_check(c), "");
}

// Names cross on purpose: the strategy called A contains node B, and the preset called B contains
// node A. If a group and a node were confused, the members would show it.
TEST(DuplicateNames, AGroupNamedLikeANodeGetsATagOfItsOwn) {
  const std::vector<ProxyNode> nodes = {make_node("a", "A"), make_node("b", "B", "s2.example")};
  // Two services name B, so the preset's group is asked for twice, and the kernel check at the end
  // covers the document that results.
  json settings = {{"servicePolicies", {{{"service", "netflix"}, {"country", "A"}}, {{"service", "hulu"}, {"country", "B"}}, {{"service", "hbo"}, {"country", "B"}}}}};
  auto in = test::inputs(settings, nodes,
                         {make_strategy({{"id", "s1"}, {"name", "A"}, {"members", {member("exit", "b")}}})});
  in.outbound_presets.push_back(test::make_preset({{"id", "p1"}, {"name", "B"}, {"mode", "select"}, {"nodeIds", {"a"}}}));
  // Generation is given the same policies in the separate field, which inputs() does not fill from
  // the settings.
  for (const json& p : settings["servicePolicies"]) in.service_policies.emplace_back(p);
  auto out = generate(in);
  const json& c = *out.config;
  // A map keeps one entry per tag, the last one seen, so it serves for lookups but would not
  // reveal a repeated tag.
  std::map<std::string, json> by_tag;
  for (const auto& o : c["outbounds"]) by_tag[o["tag"]] = o;
  // Fatal on failure, because indexing the map with a missing tag would insert a null entry and
  // the next checks would test that.
  ASSERT_TRUE(by_tag.count("A [策略]")) << c["outbounds"].dump();
  EXPECT_EQ(by_tag["A [策略]"]["outbounds"], json::array({"B"}));
  EXPECT_EQ(by_tag["A"]["type"], "trojan") << "the node keeps its own tag";
  std::string netflix;
  // The presence check comes first since the document is const here, and reading a missing key of
  // a const JSON object is undefined.
  for (const auto& r : c["route"]["rules"])
    if (r.contains("domain_keyword") && r["domain_keyword"][0] == "netflix") netflix = r["outbound"];
  EXPECT_EQ(netflix, "A [策略]") << "the rule follows the group, not the node that shares its name";
  ASSERT_TRUE(by_tag.count("B [策略]")) << "a preset named like a node too";
  EXPECT_EQ(by_tag["B [策略]"]["outbounds"], json::array({"A"}));
  EXPECT_EQ(test::kernel_check(c), "");
}

TEST(StrategyExpansion, CyclesRepeatsAndSelectedMember) {
  // SA and SB contain each other, one by id and one by name, so the cycle has to be noticed across
  // both spellings. SC repeats a node, an action and a strategy, names a node with no tag, and
  // selects n3, which is not among its members.
  std::vector<Strategy> list = {
      make_strategy({{"id", "a"}, {"name", "SA"}, {"members", {member("exit", "n1"), member("strategy", "b")}}}),
      make_strategy({{"id", "b"}, {"name", "SB"}, {"members", {member("exit", "n2"), member("strategy", "SA")}}}),
      make_strategy({{"id", "c"}, {"name", "SC"}, {"members", {member("special", "direct"), member("exit", "n1"),
                                                                member("exit", "n1"), member("strategy", "a"),
                                                                member("exit", "n4"), member("special", "direct"),
                                                                member("strategy", "a")}},
                     {"selectedMemberId", "n3"}}),
  };
  // n4 has no entry here, which stands for a node without an outbound. It is skipped without
  // ending the expansion, so members after it still count.
  const std::unordered_map<std::string, std::string> tags = {{"n1", "T1"}, {"n2", "T2"}, {"n3", "T3"}};
  auto idx = index_strategies(list);
  // Generation expands over its own nodes: the same lists, the node the kernel cannot run left out.
  ConfigInputs in = test::inputs(json::object(),
                                 {make_node("n1", "T1"), make_node("n2", "T2"), make_node("n3", "T3"),
                                  make_node("n4", "T4", "w.example", 51820, {{"type", "wireguard"}})},
                                 list);
  // The second route to the same answer: here the node tags come from the generation's inputs,
  // where n4 is a wireguard node without a key, and not from a map written by hand.
  Generation g(in);
  const auto gen_idx = index_strategies(in.strategies);
  auto r = new_outbound_resolver(g, json::array(), gen_idx, "direct");
  struct Case {
    const char* id;
    std::vector<std::string> members;
  };
  // For a, n1 gives T1 and strategy b gives T2, then SA leads back to a and stops. Starting from b
  // gives the reverse order. For c, direct and T1 come first, strategy a adds only T2, the repeats
  // are dropped, and the selected n3 is added last as T3.
  for (const Case& c : {Case{"a", {"T1", "T2"}}, Case{"b", {"T2", "T1"}}, Case{"c", {"direct", "T1", "T2", "T3"}}}) {
    SCOPED_TRACE(c.id);
    // A new set for each case: expansion records in it where it has been, and entries left from
    // the case before would cut the next one short.
    std::set<std::string> visited;
    auto ex = expand_strategy_members(*idx.at(c.id), idx, tags, visited);
    EXPECT_EQ(ex.members, c.members);
    std::vector<std::string> in_generation;
    for (const GroupMember& m : r.members_of(g, c.id)) in_generation.push_back(*m.tag);
    EXPECT_EQ(in_generation, c.members);
  }
  // A later strategy named like an earlier one's name does not take the name over.
  list.push_back(make_strategy({{"id", "d"}, {"name", "SA"}}));
  // This id equals the name of the earlier strategy b. Ids and names share one index, so the clash
  // has to have a fixed winner.
  list.push_back(make_strategy({{"id", "SB"}, {"name", "other"}}));
  // The index covers the list as it was when built, so it must be made again after the additions.
  idx = index_strategies(list);
  EXPECT_EQ(idx.at("SA")->id, "a");
  EXPECT_EQ(idx.at("SB")->id, "SB") << "an id replaces a name";
}

// Common inputs for the resolver and policy tests. The members are initialised in the order they
// are declared, so "in" must stay below the nodes and strategies it is built from; the constructor
// then adds the presets.
struct ResolverSetup {
  std::vector<ProxyNode> nodes = {make_node("n1", "A"), make_node("n2", "B"), make_node("n3", "C"),
                                  make_node("n4", "P1")};
  // The strategies cover separate outcomes: s1 and s2 are url tests in two spellings, s3 has only
  // special members and so no node to use, and s4 is a chain, which becomes linked outbounds
  // instead of a group.
  std::vector<Strategy> strategies = {
      make_strategy({{"id", "s1"}, {"name", "Streaming"}, {"kind", "url-test"},
                     {"members", {member("exit", "n1"), member("exit", "n2"), member("special", "direct")}},
                     {"selectedMemberId", "n2"}}),
      make_strategy({{"id", "s2"}, {"name", "Fast"}, {"kind", "urltest"}, {"members", {member("exit", "n3")}}}),
      make_strategy({{"id", "s3"}, {"name", "Only"}, {"members", {member("special", "direct"), member("special", "block")}}}),
      make_strategy({{"id", "s4"}, {"name", "Hops"}, {"behavior", "chain"}, {"members", {member("exit", "n1"), member("exit", "n3")}}}),
  };
  ConfigInputs in = test::inputs(json::object(), nodes, strategies);
  ResolverSetup() {
    // Pool lists a node id that does not exist, which must drop out of the group. The second
    // preset shares the name P1 with node n4, so it needs a tag of its own.
    in.outbound_presets = {test::make_preset({{"id", "p"}, {"name", "Pool"}, {"mode", "select"},
                                              {"nodeIds", {"n1", "n2", "n3", "gone"}}, {"selectedNodeId", "n2"}}),
                           test::make_preset({{"id", "p2"}, {"name", "P1"}, {"mode", "urltest"}, {"nodeIds", {"n1"}}})};
  }
};

// Resolves many targets with one resolver, so the test covers both each answer and what the calls
// together add. A target already resolved must give the same tag without a second outbound.
TEST(Resolver, Precedence) {
  ResolverSetup s;
  Generation g(s.in);
  auto idx = index_strategies(s.in.strategies);
  // The outbounds the document already has. B and direct are in it, so the resolver can refer to
  // them without adding them again.
  json base = json::array({{{"tag", "B"}, {"type", "trojan"}}, {{"tag", "direct"}, {"type", "direct"}}});
  // B is the fallback for targets that lead nowhere. The last argument maps the template's group
  // names to tags that exist already, so "Tpl" resolves without an outbound being added.
  auto r = new_outbound_resolver(g, base, idx, "B", {{"Tpl", "tplgrp_t_0"}});
  struct Case {
    const char* target;
    const char* result;
  };
  // An empty target, an unknown one and a strategy with only special members all end at the
  // fallback B. A group is tagged as it was asked for, so s1 and Streaming give two tags, but a
  // chain asked for by id takes its name: s4 gives Hops. For P1 the preset wins over the node.
  const Case cases[] = {
      {"", "B"},           {"direct", "direct"}, {"block", "block"},        {"s1", "s1"},
      {"Streaming", "Streaming"},                {"Fast", "Fast"},          {"Only", "B"},
      {"Hops", "Hops"},    {"s4", "Hops"},       {"Tpl", "tplgrp_t_0"},    {"Pool", "Pool"},
      {"P1", "P1 [策略]"}, {"C", "C"},           {"nothing", "B"},         {"s1", "s1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(resolve_strategy_outbound(g, r, c.target), c.result);
  }
  std::vector<std::string> added;
  for (const auto& o : r.added_outbounds) added.push_back(o["tag"]);
  // Members are added before the group that uses them, and once only: A comes in with s1 and is
  // reused by Streaming, and C comes in with Fast, so the later target "C" adds nothing. B is
  // missing because the base has it. Hops adds a separate outbound for its first hop.
  EXPECT_EQ(added, (std::vector<std::string>{"A", "s1", "Streaming", "C", "Fast", "Hops · 1", "Hops", "Pool", "P1 [策略]"}))
      << "a preset named like a node gets a tag of its own";
  // Returns null when the tag was not added, so a missing group fails the comparison that follows.
  auto find = [&](const std::string& tag) {
    for (const auto& o : r.added_outbounds)
      if (o["tag"] == tag) return o;
    return json();
  };
  EXPECT_EQ(find("s1").dump(),
            R"({"interval":"1m","outbounds":["A","B","direct"],"tag":"s1","type":"urltest","url":"https://www.gstatic.com/generate_204"})")
      << "a url-test strategy chooses by itself even when a member was selected";
  EXPECT_EQ(find("Fast")["type"], "urltest");
  EXPECT_EQ(find("Fast")["interval"], "1m");
  // The selected n2 moves to the front as well as becoming the default, the others keep their
  // order behind it, and the id "gone" leaves no trace.
  EXPECT_EQ(find("Pool").dump(), R"({"default":"B","outbounds":["B","A","C"],"tag":"Pool","type":"selector"})");
  // The last member, n3, becomes the outbound named Hops and dials through "Hops · 1", made from
  // the first member, n1. That one has no detour, so the traffic passes n1 and leaves at n3.
  EXPECT_EQ(find("Hops")["detour"], "Hops · 1") << "a chain dials through its hops";
  EXPECT_EQ(find("Hops")["server"], "s.example");
  EXPECT_FALSE(find("Hops · 1").contains("detour"));
  // "chain" is a behavior of strategies and must not reach the document as an outbound type.
  for (const auto& o : r.added_outbounds) EXPECT_NE(o["type"], "chain");
}

// A preset's mode in any of its spellings makes the same group.
TEST(Resolver, PresetModesInEverySpelling) {
  struct Case {
    const char* mode;
    const char* group;
  };
  // Automatic spellings keep the listed order and ignore the selection, while selectors put the
  // selected B first. "智能" is a selector for a preset, though the same word makes a strategy a url
  // test.
  const Case cases[] = {
      {"urltest", R"({"interval":"1m","outbounds":["A","B"],"tag":"Pool","type":"urltest","url":"https://www.gstatic.com/generate_204"})"},
      {"url-test", R"({"interval":"1m","outbounds":["A","B"],"tag":"Pool","type":"urltest","url":"https://www.gstatic.com/generate_204"})"},
      {"自动", R"({"interval":"1m","outbounds":["A","B"],"tag":"Pool","type":"urltest","url":"https://www.gstatic.com/generate_204"})"},
      {"select", R"({"default":"B","outbounds":["B","A"],"tag":"Pool","type":"selector"})"},
      {"手动", R"({"default":"B","outbounds":["B","A"],"tag":"Pool","type":"selector"})"},
      {"智能", R"({"default":"B","outbounds":["B","A"],"tag":"Pool","type":"selector"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Everything is built anew for each mode. The preset has to be replaced before the Generation
    // is made from these inputs, and a resolver kept from the row before would already hold a
    // Pool.
    ResolverSetup s;
    s.in.outbound_presets = {test::make_preset(
        {{"id", "p"}, {"name", "Pool"}, {"mode", c.mode}, {"nodeIds", {"n1", "n2"}}, {"selectedNodeId", "n2"}})};
    Generation g(s.in);
    auto idx = index_strategies(s.in.strategies);
    auto r = new_outbound_resolver(g, json::array(), idx, "A");
    EXPECT_EQ(resolve_strategy_outbound(g, r, "Pool"), "Pool");
    json group;
    for (const auto& o : r.added_outbounds)
      if (o["tag"] == "Pool") group = o;
    // The whole text is compared, so a stray key, such as a default on a url test, fails as well.
    EXPECT_EQ(group.dump(), c.group);
  }
}

// A policy becomes one keyword rule or none. Its target goes through the same resolver as above,
// so a policy can name a strategy, a preset or a node.
TEST(ServicePolicy, Table) {
  ResolverSetup s;
  Generation g(s.in);
  auto idx = index_strategies(s.in.strategies);
  // The base lists just A, which is also the fallback. The resolver is shared by the rows, so
  // groups added by one row remain for the next.
  auto r = new_outbound_resolver(g, json::array({{{"tag", "A"}}}), idx, "A");
  struct Case {
    const char* name;
    json policy;
    const char* rule;  // null: no rule
  };
  // Only the boolean false disables a policy; the text "false" does not. strategyId is used ahead
  // of country, and an id that is unknown still gives a rule, routed to A, so the service is not
  // left without one. A missing or empty service gives no keyword to match and so no rule.
  const Case cases[] = {
      {"disabled", {{"enabled", false}, {"service", "netflix"}}, nullptr},
      {"text false does not disable", {{"enabled", "false"}, {"service", "netflix"}},
       R"({"action":"route","domain_keyword":["netflix"],"outbound":"A"})"},
      {"strategy id wins over country", {{"service", "x"}, {"strategyId", "s2"}, {"country", "Pool"}},
       R"({"action":"route","domain_keyword":["x"],"outbound":"s2"})"},
      {"country names a preset, spaces trimmed", {{"service", "y"}, {"country", "  Pool "}},
       R"({"action":"route","domain_keyword":["y"],"outbound":"Pool"})"},
      {"unknown strategy id routes to the proxy", {{"service", "z"}, {"strategyId", "nope"}},
       R"({"action":"route","domain_keyword":["z"],"outbound":"A"})"},
      {"no service: no rule", {{"country", "Pool"}}, nullptr},
      {"empty service: no rule", {{"service", ""}}, nullptr},
      {"not an object: no rule", json("netflix"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rule = service_policy_rule(g, c.policy, r, "A");
    // Rows that expect no rule stop here, since the checks below read the rule's content.
    if (!c.rule) {
      EXPECT_FALSE(rule.has_value());
      continue;
    }
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ(rule->dump(), c.rule);
  }
}

// Each row generates a full document from a few settings and one node, then checks only the parts
// those settings touch. The kernel check after it guards the rest.
TEST(BaseDocument, SettingsTable) {
  struct Case {
    const char* name;
    json settings;
    // Whether the process has the privilege that the tun and DNS hijack inbounds need. It is an
    // input, so both answers can be tested on any machine.
    bool elevated;
    std::function<void(const json&)> check;
  };
  const Case cases[] = {
      {"bad mixed port", {{"mixedPort", -1}, {"clashPort", 7890.5}}, false,
       [](const json& c) {
         // Each bad port falls back to its own default: -1 is out of range and gives 7890, and the
         // fraction 7890.5 gives 9090 and is not rounded to a port.
         EXPECT_EQ(c["inbounds"][0]["listen_port"], 7890);
         EXPECT_EQ(c["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9090");
         EXPECT_EQ(c["experimental"]["clash_api"]["secret"], "0123456789abcdef");
       }},
      {"lan auth without password: no lan inbound", {{"lanShare", true}, {"lanShareAuth", true}}, false,
       [](const json& c) { EXPECT_EQ(c["inbounds"].size(), 1u); }},
      {"lan auth default user", {{"lanShare", true}, {"lanShareAuth", true}, {"lanSharePassword", "pw"}}, false,
       [](const json& c) {
         // Sharing with auth needs a password but no user name; the name falls back to this one.
         EXPECT_EQ(c["inbounds"][1]["users"][0]["username"], "zephlin");
         // The guest's name is refused or looked up, then its addresses refused, ahead of every other
         // rule (sniffing included, which would put a Host header's name in its place).
         const json& rules = c["route"]["rules"];
         // Fatal, because the checks below index up to rule 4. It ends only this lambda, and the
         // kernel check in the loop still runs.
         ASSERT_GE(rules.size(), 5u) << rules.dump();
         const json lan = json::array({"mixed-in-lan"});
         for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(rules[i]["inbound"], lan) << i << rules.dump();
         // The order carries the protection: localhost is refused by name, other names are then
         // resolved, and only after that can the address rules refuse a name that points to a
         // private or loopback address. Put before the resolve step, those rules would have no
         // address to judge for a name.
         EXPECT_EQ(rules[0]["domain"], json::array({"localhost"}));
         EXPECT_EQ(rules[0]["action"], "reject");
         EXPECT_EQ(rules[1]["action"], "resolve");
         EXPECT_EQ(rules[2]["ip_is_private"], true);
         EXPECT_EQ(rules[2]["action"], "reject");
         EXPECT_EQ(rules[3]["action"], "reject");
         EXPECT_EQ(rules[3]["ip_cidr"][1], "127.0.0.0/8");
         EXPECT_EQ(rules[4]["action"], "sniff");
       }},
      // The network never gets a proxy without a login.
      {"lan without auth: no lan inbound", {{"lanShare", true}, {"lanSharePassword", "pw"}}, false,
       [](const json& c) { EXPECT_EQ(c["inbounds"].size(), 1u); }},
      {"tun without privilege", {{"tun", true}, {"dnsBlockPlain", true}}, false,
       [](const json& c) {
         // Without privilege the tun inbound is left out and the document still works through the
         // mixed one. The plain DNS rule must then not mention tun-in, a tag that would not exist.
         EXPECT_EQ(c["inbounds"].size(), 1u);
         EXPECT_EQ(c["route"]["rules"].back()["inbound"], json::array({"mixed-in"}));
       }},
      {"tun elevated", {{"tun", true}, {"ipv6", true}, {"dnsBlockPlain", true}}, true,
       [](const json& c) {
         EXPECT_EQ(c["inbounds"][1]["tag"], "tun-in");
         // One address for IPv4 and one for IPv6, the second being there because ipv6 is on.
         EXPECT_EQ(c["inbounds"][1]["address"].size(), 2u);
         EXPECT_EQ(c["route"]["rules"].back()["inbound"], json::array({"mixed-in", "tun-in"}));
       }},
      {"dns hijack elevated", {{"dnsHijack", true}}, true,
       [](const json& c) {
         EXPECT_EQ(c["inbounds"][1]["tag"], "dns-in");
         // The hijack rule comes ahead of sniffing and is limited to its own inbound, so queries
         // arriving at dns-in are answered before other rules look at them.
         EXPECT_EQ(c["route"]["rules"][0].dump(), R"({"action":"hijack-dns","inbound":["dns-in"],"source":"DNS 劫持"})");
       }},
      {"sniffing stays on for a text", {{"sniffEnabled", "no"}, {"sniffOverride", true}}, false,
       [](const json& c) {
         // "no" is a text, not a boolean, so it counts as not given and sniffing keeps its
         // default. The override switch leaves the rule as it is.
         EXPECT_EQ(c["route"]["rules"][0].dump(), R"({"action":"sniff","sniffer":["tls","http","quic","dns"],"source":"嗅探"})");
       }},
      {"sniffing off", {{"sniffEnabled", false}}, false, [](const json& c) { EXPECT_TRUE(c["route"]["rules"].empty()); }},
      {"exclude processes", {{"sniffEnabled", false}, {"excludeProcesses", {" steam.exe ", "", 5, "  "}}}, false,
       [](const json& c) {
         // Names are trimmed, and empty ones, blank ones and the number 5 are dropped, so one
         // usable name is left. Sniffing is off so that this is the sole rule.
         EXPECT_EQ(c["route"]["rules"].dump(), R"([{"action":"route","outbound":"direct","process_name":["steam.exe"],"source":"内置"}])");
       }},
      {"plain dns blocked but lan shared", {{"sniffEnabled", false}, {"dnsBlockPlain", true}, {"lanShare", true},
                                            {"excludeLanMulticast", true}}, false,
       [](const json& c) {
         // Three rules in all, with the one for port 53 after the other two. Sharing is on here
         // without a login, so it adds no inbound.
         EXPECT_EQ(c["route"]["rules"].size(), 3u);
         EXPECT_EQ(c["route"]["rules"][2]["port"], 53);
       }},
      {"blacklist", {{"routingMode", "blacklist"}}, false, [](const json& c) { EXPECT_EQ(c["route"]["final"], "direct"); }},
      {"Blacklist in other case", {{"routingMode", "Blacklist"}}, false, [](const json& c) { EXPECT_EQ(c["route"]["final"], "A"); }},
      {"mux", {{"coreMux", true}}, false,
       [](const json& c) { EXPECT_EQ(c["outbounds"][0]["multiplex"].dump(), R"({"enabled":true,"protocol":"smux"})"); }},
      {"unknown log level", {{"coreLogLevel", "verbose"}}, false, [](const json& c) { EXPECT_EQ(c["log"]["level"], "info"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = test::inputs(c.settings, {make_node("a", "A")});
    in.machine.elevated = c.elevated;
    auto out = generate(in);
    // The row's own check runs first, then the same document goes to the kernel, so a setting that
    // looks right in JSON but does not load fails too.
    c.check(*out.config);
    EXPECT_EQ(test::kernel_check(*out.config), "");
  }
}

// Follows two decisions that depend on the machine: whether tun may run, and whether the
// GeoSite-CN file should be downloaded. The clock, the daemon's answer and the folder listing are
// all inputs, so the test sets them itself.
TEST(BaseDocument, PrivilegeProbeAndGeoSiteFreshness) {
  test::TempDir dir;
  auto in = test::inputs({{"tun", true}}, {make_node("a", "A")});
  in.data_dir = dir.path().string();
  in.machine.now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  // Elevation is not set here; an answering daemon alone is enough for the tun inbound.
  in.machine.daemon_answers = true;
  auto out = generate(test::with_folder_read(in));
  EXPECT_EQ((*out.config)["inbounds"][1]["tag"], "tun-in") << "the daemon answers";
  // The request carries the data directory and port 7890, the default of the mixed inbound, as no
  // port is set.
  EXPECT_EQ(out.geosite_download, (GeositeDownload{in.data_dir, 7890})) << "no GeoSite-CN file yet";
  std::filesystem::create_directories(dir / "rulesets");
  // The folder is read anew for each call through with_folder_read, as a listing kept from before
  // would not show what the test has since created.
  EXPECT_TRUE(generate(test::with_folder_read(in)).geosite_download.has_value())
      << "the rule-set folder without the file";
  const auto file = dir / "rulesets" / "geosite-cn.srs";
  test::write_file(file, "x");
  const auto mtime = std::filesystem::last_write_time(file);
  // File times use a clock of their own, so the time is converted to the system clock before it
  // can be compared with machine.now; the cast is needed because the two may tick in different
  // units.
  const auto written = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(mtime));
  struct Case {
    int age_days;
    std::size_t downloads;
  };
  // A file 6 days old is kept and one 8 days old is fetched again, so the limit lies between them.
  // At -1 the file is dated a day after the present, as after a clock change, and that does not
  // count as old.
  for (const Case& c : {Case{6, 0}, Case{8, 1}, Case{-1, 0}}) {
    SCOPED_TRACE(c.age_days);
    auto later = in;
    // The age is made by moving the present, not the file's time, so the file stays untouched and
    // the rows do not affect each other.
    later.machine.now = written + std::chrono::hours(24 * c.age_days);
    EXPECT_EQ(std::size_t(generate(test::with_folder_read(later)).geosite_download.has_value()), c.downloads);
  }
  // The new settings replace the old ones whole, so tun is gone too, which is why no privilege is
  // wanted at the end although daemon_answers is still set.
  in.settings = test::settings_of(json{{"dnsProfile", "overseas"}});
  in.data_dir = "";
  EXPECT_FALSE(generate(test::with_folder_read(in)).geosite_download.has_value());
  EXPECT_FALSE(config::wants_privilege(in.settings)) << "the daemon is not asked";
}


// Runs a template with four groups, three rules and a matching strategy, and checks each group in
// full, then which group takes the remaining traffic.
TEST(TemplatePlan, GroupsFollowTheTemplateAndItsStrategies) {
  // "URL-Test" is recognised in any case. "  match,  Mixed " counts as a MATCH line despite its
  // case and spaces, but "MATCH ,Proxy", with a space before the comma, does not. The final
  // outbound is therefore Mixed and not Proxy, although Proxy is named last.
  json layers = {{"importedStrategies",
                  {{{"name", "Proxy"}, {"kind", "URL-Test"}, {"nodeNames", {"all"}}},
                   {{"name", "Direct only"}, {"kind", "url-test"}, {"nodeNames", {"DIRECT"}}},
                   {{"name", "Mixed"}, {"kind", "select"}, {"nodeNames", {"direct", "A", "reject"}}},
                   {{"name", "Smart"}, {"kind", "url-test"}, {"nodeNames", {"B"}}}}},
                 {"importedRules", {{{"raw", "DOMAIN,x.example,Proxy"}}, {{"raw", "  match,  Mixed "}}, {{"raw", "MATCH ,Proxy"}}}}};
  // The wireguard node without a key is one the kernel cannot run: no group lists it.
  auto in = test::inputs(json::object(),
                         {make_node("w", "W", "w.example", 51820, {{"type", "wireguard"}}), make_node("a", "A"),
                          make_node("b", "B")},
                         {make_strategy({{"id", "tplstrategy_t1_3"}, {"name", "x"}, {"kind", "smart"}, {"selectedMemberId", "b"}})});
  // The template's id "t1" appears in the group tags, and in the strategy id tplstrategy_t1_3
  // above, which ties that strategy to the group at position 3, "Smart".
  in.active_template = TemplateRecord{"t1", "T", "", util::JsonValue(layers), "", true};
  auto out = generate(in);
  const json& c = *out.config;
  ASSERT_EQ(out.mode, "template");
  // "all" becomes A and B without the node W. In Mixed the node comes first, then block for
  // "reject" and direct, whatever order the template had. Smart has a selected member, but a url
  // test carries no default.
  const char* want[] = {
      R"({"interval":"1m","outbounds":["A","B"],"tag":"tplgrp_t1_0","type":"urltest","url":"https://www.gstatic.com/generate_204"})",
      R"({"outbounds":["direct"],"tag":"tplgrp_t1_1","type":"selector"})",  // DIRECT alone is that action
      R"({"outbounds":["A","block","direct"],"tag":"tplgrp_t1_2","type":"selector"})",
      // A smart strategy keeps its url-test group automatic.
      R"({"interval":"1m","outbounds":["B"],"tag":"tplgrp_t1_3","type":"urltest","url":"https://www.gstatic.com/generate_204"})",
  };
  // The groups start at position 2 because the two usable nodes, A and B, come before them; W has
  // no outbound, or it would shift them by one.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c["outbounds"][2 + i].dump(), want[i]);
  EXPECT_EQ(c["route"]["final"], "tplgrp_t1_2") << "the last MATCH line written as the kernel reads it";
  EXPECT_EQ(test::kernel_check(c), "");
}

}  // namespace
}  // namespace zephlin::config::effective
