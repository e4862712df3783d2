// The routing profiles' operations on the live stores: a captured document brings the routing back,
// a list that does not read leaves the live one alone, the comparison form ignores only what the
// program itself changes, and the exit pool follows the node list.
#include "control/profiles/profiles.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/endpoints/endpoints.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"
#include "util/rec.hpp"

namespace zephlin {
namespace {

using util::Json;

// The fixed stamps keep two strategies built from the same arguments equal, so a comparison reacts
// only to what a test changes.
Strategy strategy(std::string id, std::string name) {
  Strategy s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.kind = "selector";
  s.createdAt = s.updatedAt = "t";
  return s;
}

RuleSetEntry rule_set(std::string id) {
  RuleSetEntry e;
  e.id = id;
  e.name = "set " + id;
  e.type = "LOCAL";
  e.autoUpdate = "off";
  e.channel = "direct";
  return e;
}

// Gives each test a fresh state on its own directory, with helpers that reduce the stores to short
// lists that compare easily.
class ProfilesTest : public ::testing::Test {
 protected:
  ProfilesTest() : state(std::make_unique<AppState>(test::test_services(dir.path(), &log))) {}
  AppState& st() { return *state; }
  std::vector<std::string> strategy_ids() {
    std::vector<std::string> out;
    for (const auto& s : st().strategy_store->list()) out.push_back(s.id);
    return out;
  }
  // Flattens the pool's members to "type:ref" in their stored order. A missing pool gives an empty
  // list, just like a pool without members, so tests that care ask the store directly.
  std::vector<std::string> pool() {
    std::vector<std::string> out;
    if (auto p = st().strategy_store->get(profiles::kPoolId))
      for (const auto& m : p->members) out.push_back(m.type + ":" + m.ref);
    return out;
  }
  // Starts from the built-in pool, the first of the built-in strategies, and swaps its members.
  // The entry thus keeps the id under which the pool is looked up, and upsert replaces the pool
  // from an earlier case.
  void install_pool(std::vector<StrategyMember> members) {
    Strategy p = profiles::builtin_strategies({}, "t").front();
    p.members = std::move(members);
    EXPECT_TRUE(st().strategy_store->upsert(p).ok());
  }
  // Replaces the whole node list. The nodes share one address and port, because the pool refers to
  // them by id alone.
  void nodes(std::vector<std::string> ids) {
    std::vector<ProxyNode> list;
    for (auto& id : ids) list.push_back(ProxyNode{.id = id, .name = id, .type = "socks", .server = "192.0.2.1", .port = 1});
    st().node_store->replace_all_nodes(std::move(list)).value();
  }

  // dir and log come before state because the state is built from both; members are destroyed in
  // reverse order, so it also goes before them.
  test::TempDir dir;
  test::RecordingLogger log;
  std::unique_ptr<AppState> state;
};

TEST_F(ProfilesTest, ACapturedDocumentBringsTheRoutingBack) {
  ASSERT_TRUE(st().strategy_store->replace_all({strategy("s1", "One"), strategy("s2", "Two")}).ok());
  ASSERT_TRUE(st().rule_store->replace_all({UserRule{.id = "r1", .type = "域名", .value = "a.example"}}).ok());
  ASSERT_TRUE(st().ruleset_store->replace_rule_sets({rule_set("rs1")}).ok());
  // mixedPort is set next to the routing settings to show that capturing leaves it out.
  ASSERT_TRUE(st().settings_store->update_json(Json{{"strategyMode", "rule"}, {"currentStrategyId", "s1"}, {"mixedPort", 7999}}).ok());
  const ProfileSnapshot doc = profiles::capture_current(st());
  EXPECT_EQ(doc.strategies.size(), 2u);
  EXPECT_EQ(doc.rules.size(), 1u);
  EXPECT_EQ(doc.ruleSets.size(), 1u);
  // Only the routing's own settings go into a profile.
  EXPECT_TRUE(doc.settings.count("currentStrategyId"));
  EXPECT_TRUE(doc.settings.count("strategyMode"));
  EXPECT_FALSE(doc.settings.count("mixedPort"));
  EXPECT_FALSE(doc.savedAt.empty());

  // Changes each store after the capture, so a part that apply_document failed to restore would
  // show up below.
  ASSERT_TRUE(st().strategy_store->replace_all({strategy("other", "Other")}).ok());
  ASSERT_TRUE(st().rule_store->replace_all({}).ok());
  ASSERT_TRUE(st().ruleset_store->replace_rule_sets({}).ok());
  ASSERT_TRUE(st().settings_store->update_json(Json{{"currentStrategyId", "other"}, {"mixedPort", 8000}}).ok());

  EXPECT_TRUE(profiles::apply_document(st(), doc).empty());
  EXPECT_EQ(strategy_ids(), (std::vector<std::string>{"s1", "s2"}));
  ASSERT_EQ(st().rule_store->list_rules().size(), 1u);
  EXPECT_EQ(st().rule_store->list_rules()[0].value, "a.example");
  EXPECT_EQ(st().ruleset_store->list_rule_sets().size(), 1u);
  EXPECT_EQ(st().settings_store->get()["currentStrategyId"], "s1");
  // The port keeps the value set after the capture: applying a document writes the settings it
  // holds and leaves the others as they are.
  EXPECT_EQ(st().settings_store->get()["mixedPort"], 8000);
  // Compared in the comparison form because the second capture carries its own save time, which
  // would make the plain documents differ.
  EXPECT_EQ(profiles::comparison_form(profiles::capture_current(st())), profiles::comparison_form(doc));
}

TEST_F(ProfilesTest, AListThatDoesNotReadLeavesTheLiveOneAlone) {
  ASSERT_TRUE(st().strategy_store->replace_all({strategy("live", "Live")}).ok());
  ASSERT_TRUE(st().rule_store->replace_all({UserRule{.id = "r1", .type = "域名", .value = "a.example"}}).ok());
  ProfileSnapshot doc;
  doc.strategies = {util::JsonValue(Json{{"id", "broken"}})};  // no name, kind or members
  doc.rules = {};                                              // an empty list does read: no rules
  // Each list is judged by itself: the broken strategy list is skipped while the empty rule list
  // is applied and removes r1. The result is empty even so, so an empty result does not prove that
  // every list was taken over.
  EXPECT_TRUE(profiles::apply_document(st(), doc).empty());
  EXPECT_EQ(strategy_ids(), std::vector<std::string>{"live"});
  EXPECT_TRUE(st().rule_store->list_rules().empty());
}

TEST(ProfileComparison, IgnoresOnlyWhatTheProgramChangesByItself) {
  // Writes each entry to sorted JSON, so key order cannot cause a difference. The pool goes second
  // in the list although it is the first argument.
  auto doc_of = [](Strategy pool, Strategy other, RuleSetEntry set) {
    ProfileSnapshot d;
    d.strategies = {util::JsonValue(util::to_sorted(util::rec::write(other))),
                    util::JsonValue(util::to_sorted(util::rec::write(pool)))};
    d.ruleSets = {util::JsonValue(util::to_sorted(util::rec::write(set)))};
    d.savedAt = "then";
    return d;
  };
  Strategy pool = profiles::builtin_strategies({"a"}, "t").front();
  const Strategy other = strategy("zz", "Other");
  const RuleSetEntry set = rule_set("rs");
  const Json base = profiles::comparison_form(doc_of(pool, other, set));

  // The pool's members, stamps, rule-set cache state, order and the save time make no difference.
  Strategy pool2 = pool;
  // Membership of the pool follows the node list, so another exit here must not make a profile
  // look edited.
  pool2.members = {{"exit", "b"}};
  pool2.updatedAt = "later";
  RuleSetEntry cached = set;
  // Cache state is the outcome of a download, not a choice about routing, so it has no place in
  // the comparison.
  cached.entries = 40;
  cached.cached = true;
  cached.updatedAt = "later";
  cached.lastStatus = "ok";
  ProfileSnapshot same = doc_of(pool2, other, cached);
  // Puts the pool first, so the lists hold the same entries in the opposite order.
  std::swap(same.strategies[0], same.strategies[1]);
  same.savedAt = "now";
  EXPECT_EQ(profiles::comparison_form(same), base);

  // What the user changes does.
  Strategy renamed = other;
  renamed.name = "Renamed";
  EXPECT_NE(profiles::comparison_form(doc_of(pool, renamed, set)), base);
  RuleSetEntry moved = set;
  moved.url = "https://rules.example/x.srs";
  EXPECT_NE(profiles::comparison_form(doc_of(pool, other, moved)), base);
  Strategy other_pool_note = pool;
  // Only the pool's members and stamps are left out of the comparison; its other fields still
  // count, so a note on it is a difference.
  other_pool_note.note = "mine";
  EXPECT_NE(profiles::comparison_form(doc_of(other_pool_note, other, set)), base);
}

TEST(BuiltinProfile, RuleSetsAndStrategiesNameEachOther) {
  const auto sets = profiles::builtin_rule_sets();
  ASSERT_EQ(sets.size(), 7u);
  std::set<std::string> names;
  for (const auto& e : sets) {
    names.insert(e.name);
    EXPECT_TRUE(e.builtin);
    std::string file = e.id;
    // Ids use underscores and file names hyphens: an id such as a_b must give a URL ending in
    // /a-b.srs.
    std::replace(file.begin(), file.end(), '_', '-');
    EXPECT_EQ(e.url, std::string(endpoints::kZephlinRuleSetBase) + "/" + file + ".srs");
  }
  const auto strategies = profiles::builtin_strategies({"n1", "n2"}, "now");
  ASSERT_EQ(strategies.size(), 8u);
  EXPECT_EQ(strategies[0].id, profiles::kPoolId);
  // Exits keep the order of the ids passed in, and direct comes after them.
  EXPECT_EQ(strategies[0].members, (std::vector<StrategyMember>{{"exit", "n1"}, {"exit", "n2"}, {"special", "direct"}}));
  // Starts at 1 because entry 0 is the pool, which has members instead of classifiers.
  for (std::size_t i = 1; i < strategies.size(); ++i) {
    const Strategy& s = strategies[i];
    SCOPED_TRACE(s.id);
    ASSERT_TRUE(s.classifiers);
    ASSERT_EQ(s.classifiers->size(), 1u);
    EXPECT_TRUE(names.count((*s.classifiers)[0].ref));  // every classifier is one of the sets
    EXPECT_TRUE(s.members.empty());
    // What routes goes to the pool by its name; what blocks or goes direct has no target.
    EXPECT_EQ(s.target.has_value(), s.behavior == "route");
    // Without a target, value_or returns the pool's name and the check passes by itself; it bites
    // only when a target is set. Targets hold the pool's name, not its id, so renaming the pool
    // means changing them too.
    EXPECT_EQ(s.target.value_or(strategies[0].name), strategies[0].name);
    EXPECT_EQ(s.createdAt, "now");
  }
}

// In the first case c and block keep their places, x goes because no node has that id, and
// strategy:s goes as well. The nodes not yet listed, a and b, are then appended in list order, and
// direct is added at the end because it was missing.
TEST_F(ProfilesTest, TheExitPoolFollowsTheNodeList) {
  struct Case {
    const char* name;
    std::vector<std::string> nodes;
    std::vector<StrategyMember> members;
    std::vector<std::string> pool;
  };
  const Case cases[] = {
      {"vanished out, new appended, direct last", {"a", "b", "c"},
       {{"exit", "c"}, {"special", "block"}, {"exit", "x"}, {"strategy", "s"}},
       {"exit:c", "special:block", "exit:a", "exit:b", "special:direct"}},
      {"direct kept where it stands", {"a"}, {{"special", "direct"}, {"exit", "a"}}, {"special:direct", "exit:a"}},
      {"no nodes", {}, {{"exit", "a"}}, {"special:direct"}},
  };
  // Both the node list and the pool are replaced in each round, so no case depends on the one
  // before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nodes(c.nodes);
    install_pool(c.members);
    EXPECT_TRUE(profiles::sync_builtin_pool(st()).ok());
    EXPECT_EQ(pool(), c.pool);
  }
  // Nothing to change: the pool keeps its stamp.
  const std::string stamp = st().strategy_store->get(profiles::kPoolId)->updatedAt;
  // The last case left the pool at direct alone with no nodes, so this sync finds it already right
  // and must not write it again.
  EXPECT_TRUE(profiles::sync_builtin_pool(st()).ok());
  EXPECT_EQ(st().strategy_store->get(profiles::kPoolId)->updatedAt, stamp);

  // Without a pool nothing is made.
  EXPECT_TRUE(st().strategy_store->delete_strategy(profiles::kPoolId).ok());
  // A missing pool is not an error: sync reports success and does not bring back a pool that was
  // deleted.
  EXPECT_TRUE(profiles::sync_builtin_pool(st()).ok());
  EXPECT_FALSE(st().strategy_store->get(profiles::kPoolId));
}

TEST_F(ProfilesTest, DroppingRemovesOnlyTheRemovedExits) {
  // The ref "a" appears under three types to show that a member is dropped only when its type is
  // exit and its ref is listed.
  install_pool({{"exit", "a"}, {"special", "a"}, {"exit", "b"}, {"strategy", "a"}, {"special", "direct"}});
  EXPECT_TRUE(profiles::drop_from_builtin_pool(st(), {}).ok());
  // An id that is not in the pool, such as zz, is passed over without an error.
  EXPECT_TRUE(profiles::drop_from_builtin_pool(st(), {"a", "zz"}).ok());
  EXPECT_EQ(pool(), (std::vector<std::string>{"special:a", "exit:b", "strategy:a", "special:direct"}));
}

}  // namespace
}  // namespace zephlin
