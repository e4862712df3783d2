/*
 * Checks how a strategy is turned into the nodes, the group kind and the group tag that stand for
 * it. Each test is a table of small strategy lists written as specs; make() turns the specs into
 * Strategy records, and the result is compared with the wanted value under the case's name. The
 * member tests go through ids_of(), which builds the lookup indexes afresh for each case, while
 * the kind and tag tests pass the list itself and resolve its first entry. The fixture's nodes and
 * presets are shared by the cases and are not changed after construction.
 */
#include "core/strategies/strategy_engine/resolve.hpp"

#include <gtest/gtest.h>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "core/strategies/strategy_store/strategy.hpp"

namespace zephlin::strategy_engine {
namespace {

// The tables fill this by position, so the field order is part of every case: members come fourth,
// then target, target strategy id, tag and behavior. Inserting or swapping a field would shift
// values into the wrong place, often without a compile error, since the last four share one type.
struct StrategySpec {
  std::string id, name, kind;
  std::vector<StrategyMember> members;
  std::optional<std::string> target, target_strategy_id, tag, behavior;
};

Strategy make(const StrategySpec& s) {
  Strategy out;
  out.id = s.id;
  out.name = s.name;
  // An empty kind stands for "selector", so cases where the kind does not matter can leave it
  // blank.
  out.kind = s.kind.empty() ? "selector" : s.kind;
  out.members = s.members;
  out.target = s.target;
  out.targetStrategyId = s.target_strategy_id;
  out.tag = s.tag;
  out.behavior = s.behavior;
  return out;
}

// Ids and names, the earlier name kept (the generation's index has the full rule).
StrategyIndex index_of(const std::vector<Strategy>& list) {
  // The index holds pointers into the caller's list, which must outlive it and must not grow or
  // shrink while it is in use.
  StrategyIndex index;
  for (const auto& s : list) index[s.id] = &s;
  // Names go in after all ids and emplace does not overwrite, so a name that equals some
  // strategy's id loses to that id.
  for (const auto& s : list)
    if (!s.name.empty()) index.emplace(s.name, &s);
  return index;
}

StrategyMember exit(const std::string& ref) { return {"exit", ref}; }
StrategyMember nested(const std::string& ref) { return {"strategy", ref}; }

class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest() {
    for (const char* id : {"A", "B", "C", "D"}) {
      ProxyNode n;
      n.id = id;
      n.name = std::string("node ") + id;
      nodes.push_back(n);
    }
    OutboundPresetEntry pool;
    pool.id = "preset_1";
    pool.name = "Pool";
    pool.mode = "urltest";
    // "gone" matches no node and C is listed twice, so this preset resolves to C, D.
    pool.nodeIds = {"C", "gone", "D", "C"};
    OutboundPresetEntry manual = pool;
    manual.id = "preset_2";
    manual.name = "Manual";
    manual.mode = "select";
    presets = {pool, manual};
  }

  std::vector<std::string> ids_of(const std::vector<Strategy>& list, const std::string& id) {
    const auto index = index_of(list);
    const auto by_id = nodes_by_id(nodes);
    const auto by_name = presets_by_name(presets);
    // Starts empty for each resolution, so strategies visited in one case cannot be taken for a
    // cycle in the next.
    std::set<std::string> visited;
    const Strategy* s = index.at(id);
    std::vector<std::string> out;
    for (const ProxyNode* n : resolve_members(*s, index, by_id, by_name, visited)) out.push_back(n->id);
    return out;
  }

  std::vector<ProxyNode> nodes;
  std::vector<OutboundPresetEntry> presets;
};

TEST_F(ResolveTest, MembersWithRepeatsCyclesAndPresets) {
  struct Case {
    std::string name;
    std::vector<StrategySpec> list;
    std::string start;
    std::vector<std::string> want;
  };
  // The order of the wanted ids matters as much as the set. In "mutual members" s1 gives A, s2
  // then gives B, and the way back to s1 adds nothing; started from s2 the same list gives B, A.
  // In "two paths to one strategy" s4 is reached through both s2 and s3, yet its A appears once.
  const std::vector<Case> cases = {
      {"repeats once", {{"s1", "S1", "", {exit("A"), exit("B"), exit("A")}}}, "s1", {"A", "B"}},
      {"missing node", {{"s1", "S1", "", {exit("gone"), exit("B")}}}, "s1", {"B"}},
      {"preset when no node", {{"s1", "S1", "", {exit("gone")}, "Pool"}}, "s1", {"C", "D"}},
      {"preset ignored when nodes exist", {{"s1", "S1", "", {exit("A")}, "Pool"}}, "s1", {"A"}},
      {"direct target", {{"s1", "S1", "", {}, "direct"}}, "s1", {}},
      {"block target", {{"s1", "S1", "", {}, "block"}}, "s1", {}},
      {"special members", {{"s1", "S1", "", {{"special", "direct"}}}}, "s1", {}},
      {"mutual members",
       {{"s1", "S1", "", {exit("A"), nested("s2")}}, {"s2", "S2", "", {exit("B"), nested("s1")}}},
       "s1",
       {"A", "B"}},
      {"mutual members, other side",
       {{"s1", "S1", "", {exit("A"), nested("s2")}}, {"s2", "S2", "", {exit("B"), nested("s1")}}},
       "s2",
       {"B", "A"}},
      {"nested by name", {{"s1", "S1", "", {nested("Second")}}, {"s2", "Second", "", {exit("D"), exit("A")}}}, "s1",
       {"D", "A"}},
      {"two paths to one strategy",
       {{"s1", "S1", "", {nested("s2"), nested("s3")}},
        {"s2", "S2", "", {nested("s4")}},
        {"s3", "S3", "", {nested("s4"), exit("B")}},
        {"s4", "S4", "", {exit("A")}}},
       "s1",
       {"A", "B"}},
      {"target strategy", {{"s1", "S1", "", {}, "S2"}, {"s2", "S2", "", {exit("C")}}}, "s1", {"C"}},
      {"target cycle", {{"s1", "S1", "", {}, "S2"}, {"s2", "S2", "", {}, "S1"}}, "s1", {}},
      {"self member", {{"s1", "S1", "", {nested("s1"), exit("A")}}}, "s1", {"A"}},
  };
  for (const auto& c : cases) {
    std::vector<Strategy> list;
    for (const auto& s : c.list) list.push_back(make(s));
    EXPECT_EQ(ids_of(list, c.start), c.want) << c.name;
  }
}

TEST_F(ResolveTest, GroupKind) {
  struct Case {
    std::string name;
    std::vector<StrategySpec> list;
    std::optional<std::string> want;
  };
  const auto none = std::nullopt;
  std::vector<StrategySpec> chain;
  // Links c1 to c5 by id, each targeting the next; c5 has no target and the kind 自动, so the answer
  // for c1 has to come from the far end.
  for (int i = 1; i <= 5; ++i)
    chain.push_back({"c" + std::to_string(i), "C" + std::to_string(i), i == 5 ? "自动" : "selector", {},
                     i < 5 ? std::optional<std::string>("c" + std::to_string(i + 1)) : std::nullopt});
  std::vector<StrategySpec> long_chain = chain;
  // Index 4 is c5. It becomes a plain selector that points on to c6, so an answer of "urltest"
  // would show that the walk went one step too far.
  long_chain[4].target = "c6";
  long_chain[4].kind = "selector";
  long_chain.push_back({"c6", "C6", "自动", {}});  // one step too far to be looked at
  // The first strategy of each list is the one resolved, and its own kind does not count: a
  // "urltest" without a target still gives no kind. The kind comes from what the target leads to,
  // so "by tag" finds s2 through T and reports its "fallback" as "selector".
  const std::vector<Case> cases = {
      {"unknown target", {{"s1", "S1", "urltest", {}, "Nowhere"}}, none},
      {"no target, own kind ignored", {{"s1", "S1", "urltest", {}}}, none},
      {"preset urltest", {{"s1", "S1", "", {}, "Pool"}}, "urltest"},
      {"preset select", {{"s1", "S1", "", {}, "Manual"}}, "selector"},
      {"auto strategy", {{"s1", "S1", "", {}, "S2"}, {"s2", "S2", "自动", {}}}, "urltest"},
      {"behavior urltest", {{"s1", "S1", "", {}, "s2"}, {"s2", "S2", "fallback", {}, none, none, none, "urltest"}},
       "urltest"},
      {"by tag", {{"s1", "S1", "", {}, "T"}, {"s2", "S2", "fallback", {}, none, none, "T"}}, "selector"},
      {"target is itself", {{"s1", "S1", "urltest", {}, "S1"}}, none},
      {"target strategy id", {{"s1", "S1", "", {}, none, "s2"}, {"s2", "S2", "urltest", {}}}, "urltest"},
      {"chain of five", chain, "urltest"},
      {"chain of six stops at depth four", long_chain, "selector"},
      {"cycle", {{"s1", "S1", "", {}, "S2"}, {"s2", "S2", "urltest", {}, "S1"}}, "selector"},
  };
  const auto by_name = presets_by_name(presets);
  for (const auto& c : cases) {
    std::vector<Strategy> list;
    for (const auto& s : c.list) list.push_back(make(s));
    EXPECT_EQ(resolve_group_kind(list.front(), list, by_name), c.want) << c.name;
  }
}

TEST_F(ResolveTest, GroupTag) {
  struct Case {
    std::string name;
    std::vector<StrategySpec> list;
    std::string want;
  };
  const auto none = std::nullopt;
  // A tag that is present decides even when empty: "" falls back to the name S1 and the target T
  // is not consulted. T names no strategy in these lists, so a target is returned as plain text.
  // With a target strategy, its tag is taken before its target, and Y wins over X.
  const std::vector<Case> cases = {
      {"tag", {{"s1", "S1", "", {}, "T", none, "Tag"}}, "Tag"},
      {"empty tag gives the name, not the target", {{"s1", "S1", "", {}, "T", none, ""}}, "S1"},
      {"target", {{"s1", "S1", "", {}, "T"}}, "T"},
      {"empty target", {{"s1", "S1", "", {}, ""}}, "S1"},
      {"target strategy's tag", {{"s1", "S1", "", {}, none, "s2"}, {"s2", "S2", "", {}, "X", none, "Y"}}, "Y"},
      {"target strategy's target", {{"s1", "S1", "", {}, none, "s2"}, {"s2", "S2", "", {}, "X"}}, "X"},
      {"target strategy with neither", {{"s1", "S1", "", {}, none, "s2"}, {"s2", "S2", "", {}}}, "S1"},
      {"target strategy with empty tag", {{"s1", "S1", "", {}, none, "s2"}, {"s2", "S2", "", {}, "X", none, ""}},
       "S1"},
      {"unknown target strategy", {{"s1", "S1", "", {}, none, "nope"}}, "S1"},
      {"itself", {{"s1", "S1", "", {}, none, "s1", none}}, "S1"},
      {"name", {{"s1", "S1", "", {}}}, "S1"},
  };
  for (const auto& c : cases) {
    std::vector<Strategy> list;
    for (const auto& s : c.list) list.push_back(make(s));
    EXPECT_EQ(resolve_group_tag(list.front(), list), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zephlin::strategy_engine
