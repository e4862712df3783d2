// Deletes leave no dangling names: a table of deletes on one small routing, each with what must be
// left of the records that named the deleted one, in memory and after a restart.
#include "core/aggregate/cascade/cascade.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "control/node_list/node_list.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin {
namespace {

// The id and the name differ on purpose: rules and classifiers name a set by its name, while
// ruleSetId holds the id, and a delete has to follow both.
RuleSetEntry rule_set(std::string id, std::string name) {
  RuleSetEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.type = "LOCAL";
  e.autoUpdate = "24h";
  e.channel = "direct";
  return e;
}

UserRule rule(std::string id, std::string type, std::string value) {
  UserRule r;
  r.id = std::move(id);
  r.type = std::move(type);
  r.value = std::move(value);
  r.action = "proxy";
  return r;
}

// The id is copied and not moved, because the name on the next line still needs it.
ProxyNode node(std::string id) {
  ProxyNode n;
  n.id = id;
  n.name = "node " + id;
  n.type = "socks";
  n.server = "192.0.2.1";
  n.port = 1080;
  return n;
}

// Rule ids with what they still name: "id" alone, or "id>ruleSetId/strategyId".
std::vector<std::string> rules_of(AppState& st) {
  std::vector<std::string> out;
  for (const UserRule& r : st.rule_store->list_rules())
    out.push_back(r.id + (r.ruleSetId ? ">" + *r.ruleSetId : "") + (r.strategyId ? ">" + *r.strategyId : ""));
  return out;
}

// A strategy as "members | classifiers | selected | target".
std::string strategy_of(AppState& st, const std::string& id) {
  // A missing strategy gives a word of its own, so the table can tell a deleted strategy from one
  // that merely lost its contents.
  auto s = st.strategy_store->get(id);
  if (!s) return "gone";
  std::string out;
  for (const auto& m : s->members) out += m.type + ":" + m.ref + " ";
  out += "|";
  if (s->classifiers)
    for (const auto& c : *s->classifiers) out += " " + c.ref;
  if (s->classifierRef) out += " pair:" + *s->classifierRef;
  out += " | " + s->selectedMemberId.value_or("-") + " | " + s->targetStrategyId.value_or("-") + " " +
         s->target.value_or("-");
  return out;
}

// A plain struct and not a fixture, since the table needs a new folder and a new state for each of
// its rows within one test.
struct World {
  World() { open(); }
  void open() {
    // Closes the old state before the new one opens the folder; what is read afterwards was loaded
    // from disk.
    state.reset();
    state = std::make_unique<AppState>(test::test_services(dir.path(), &log));
  }
  // Returns void because ASSERT_TRUE needs that. A failure in here leaves only this function, not
  // the test that called it.
  void seed() {
    AppState& st = *state;
    ASSERT_TRUE(st.ruleset_store->replace_rule_sets({rule_set("rs1", "ads"), rule_set("rs2", "cn")}).ok());
    // r2 names the set only in a condition; its own type and value have nothing to do with it. r3
    // names it only by id, and r1 by its value. So each way to refer to a rule set has a rule.
    UserRule by_condition = rule("r2", "domain", "x.example");
    by_condition.conditions = std::vector<RuleCondition>{{"rule_set", "ads"}};
    by_condition.logic = "and";
    UserRule records_set = rule("r3", "domain", "y.example");
    records_set.ruleSetId = "rs1";
    UserRule routed = rule("r5", "domain", "z.example");
    routed.strategyId = "s1";
    ASSERT_TRUE(st.rule_store
                    ->replace_all({rule("r1", "rule_set", "ads"), by_condition, records_set,
                                   rule("r4", "rule_set", "cn"), routed})
                    .ok());
    Strategy work;
    work.id = "s1";
    work.name = "Work";
    work.kind = "selector";
    work.members = {{"exit", "n1"}, {"exit", "n2"}};
    // Classifiers as a list. The chain below holds its classifier in the older single pair of type
    // and ref, and a delete must clean both forms.
    work.classifiers = std::vector<Classifier>{{"rule_set", "ads"}, {"rule_set", "cn"}};
    work.selectedMemberId = "n1";
    work.nodeIds = std::vector<std::string>{"n1", "n2"};
    Strategy chain;
    chain.id = "s2";
    chain.name = "Chain";
    chain.kind = "selector";
    // Refers to the same strategy twice, by id and by name, so deleting s1 has to remove two
    // members and leave only the exit.
    chain.members = {{"strategy", "s1"}, {"strategy", "Work"}, {"exit", "n2"}};
    chain.classifierType = "rule_set";
    chain.classifierRef = "ads";
    chain.targetStrategyId = "s1";
    ASSERT_TRUE(st.strategy_store->replace_all({work, chain}).ok());
    st.node_store->append_nodes({node("n1"), node("n2")}).value();
    ASSERT_TRUE(st.settings_store->update_json({{"currentStrategyId", "s1"}}).ok());
  }

  // Declared in this order so the state goes before its folder.
  test::TempDir dir;
  test::RecordingLogger log;
  std::unique_ptr<AppState> state;
};

TEST(Cascade, DeletesUpdateOrClearWhatNamesTheDeletedRecord) {
  struct Case {
    const char* name;
    std::function<bool(AppState&)> remove;
    std::vector<std::string> rules;
    std::string work, chain;
    const char* current_strategy;  // nullptr: cleared
  };
  // Deleting the set removes r1 and r2, which match by it, while r3 only loses its link. Deleting
  // the node takes n1 from the members and clears the selection. Deleting the strategy keeps r5
  // without its strategy and clears the current one.
  const std::vector<Case> cases = {
      {"delete_rule_set", [](AppState& st) { return cascade::delete_rule_set(st, "rs1").value(); },
       {"r3", "r4", "r5>s1"},
       "exit:n1 exit:n2 | cn | n1 | - -",
       "strategy:s1 strategy:Work exit:n2 | | - | s1 -",
       "s1"},
      {"delete_node", [](AppState& st) { return node_list::delete_node(st, "n1").value(); },
       {"r1", "r2", "r3>rs1", "r4", "r5>s1"},
       "exit:n2 | ads cn | - | - -",
       "strategy:s1 strategy:Work exit:n2 | pair:ads | - | s1 -",
       "s1"},
      {"delete_strategy", [](AppState& st) { return cascade::delete_strategy(st, "s1").value(); },
       {"r1", "r2", "r3>rs1", "r4", "r5"},
       "gone",
       "exit:n2 | pair:ads | - | - -",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.seed();
    // A reference to the pointer, not to the state: w.open() replaces the state inside the loop,
    // and the next pass must see the new one.
    auto& state = w.state;
    ASSERT_TRUE(c.remove(*state));
    // The reopening stands at the end of the pass, so the first pass checks memory and the second
    // what reached the disk.
    for (int restarted = 0; restarted < 2; ++restarted) {
      SCOPED_TRACE(restarted ? "after a restart" : "in memory");
      EXPECT_EQ(rules_of(*state), c.rules);
      EXPECT_EQ(strategy_of(*state, "s1"), c.work);
      EXPECT_EQ(strategy_of(*state, "s2"), c.chain);
      const auto current = state->settings_store->get()["currentStrategyId"];
      if (c.current_strategy) {
        EXPECT_EQ(current, c.current_strategy);
      } else {
        EXPECT_TRUE(current.is_null()) << current.dump();
      }
      w.open();
    }
    EXPECT_FALSE(c.remove(*state)) << "a second delete finds nothing";
  }
}

TEST(Cascade, ANameAnotherRecordStillCarriesKeepsWhatNamesIt) {
  World w;
  w.seed();
  AppState& st = *w.state;
  // Swaps the seeded sets for two that share the name "ads". The swap itself cleans up nothing:
  // "cn" has no set any more, yet r4 and the classifier go on naming it below.
  ASSERT_TRUE(st.ruleset_store->replace_rule_sets({rule_set("rs1", "ads"), rule_set("rs3", "ads")}).ok());
  ASSERT_TRUE(cascade::delete_rule_set(st, "rs1").value());
  // r1 and r2 stay because "ads" still leads to rs3. r3 loses its link all the same, since it
  // named rs1 by id and that id is gone.
  EXPECT_EQ(rules_of(st), (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5>s1"}));
  EXPECT_EQ(strategy_of(st, "s1"), "exit:n1 exit:n2 | ads cn | n1 | - -");
}

}  // namespace
}  // namespace zephlin
