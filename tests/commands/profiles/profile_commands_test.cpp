/*
 * Drives the profile commands through the dispatch and checks the stores behind them. A switch
 * changes the live strategies and rules, and the profile left behind is kept in its own document,
 * from which a later switch brings it back. The tests also cover what counts as a modification,
 * when a document is written, and how the pool strategy follows the node list. The fixture reads
 * that pool and adds rules; the checks of one test build on the state its earlier commands left.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/node_commands_fixture.hpp"
#include "core/templates/profile_store/profile_store.hpp"
#include "control/profiles/profiles.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"

namespace zephlin::test {
namespace {

class ProfileCommandsTest : public NodeCommandsTest {
 protected:
  // The pool's members as (type, ref) pairs in stored order, since the tests check the order too;
  // empty when the strategy is absent.
  std::vector<std::pair<std::string, std::string>> pool() {
    std::vector<std::pair<std::string, std::string>> out;
    auto p = st().strategy_store->get(profiles::kPoolId);
    if (p)
      for (const auto& m : p->members) out.emplace_back(m.type, m.ref);
    return out;
  }
  void add_rule(const std::string& id) {
    EXPECT_TRUE(st().rule_store->upsert_rule(UserRule{.id = id, .type = "域名", .value = id + ".example"}).ok());
  }
};

TEST_F(ProfileCommandsTest, FreshInstallationAndSwitching) {
  // Added before the first listing, so the custom profile counts one rule while the recommended
  // one counts none.
  add_rule("mine");
  Json list = ok("get_profiles");
  EXPECT_EQ(list["active"], "custom");
  const Json& rec = list["profiles"][0];
  EXPECT_EQ(rec["id"], "recommended");
  EXPECT_EQ(rec["strategies"], 8);
  EXPECT_EQ(rec["ruleSets"], 7);
  EXPECT_EQ(rec["rules"], 0);
  EXPECT_EQ(rec["modified"], false);
  EXPECT_TRUE(rec["updatedAt"].is_null());
  EXPECT_EQ(list["profiles"][1]["rules"], 1);

  // Ids are matched with their case. The refusal comes as an inner ok of false within an answer
  // that ok() accepts.
  EXPECT_EQ(ok("switch_profile", {{"id", "Recommended"}}),
            Json::parse(R"({"ok":false,"reloaded":false,"error":"未知方案"})"));
  EXPECT_EQ(ok("switch_profile", {{"id", "custom"}}), Json::parse(R"({"ok":true,"reloaded":false})"));

  // Leaving custom writes its document, and the live stores then hold the recommended content: 8
  // strategies and no rules.
  EXPECT_EQ(ok("switch_profile", {{"id", "recommended"}}), Json::parse(R"({"ok":true,"reloaded":false})"));
  EXPECT_TRUE(st().rule_store->list_rules().empty());
  EXPECT_EQ(st().strategy_store->list().size(), 8u);
  EXPECT_EQ(st().profile_store->active_id(), "recommended");
  ASSERT_TRUE(st().profile_store->load_profile("custom"));

  // Nodes only move the exit pool: the profile still counts as unmodified.
  ok("import_nodes", {{"nodes", {node("a", "A"), node("b", "B")}}});
  EXPECT_EQ(pool(), (decltype(pool()){{"special", "direct"}, {"exit", "a"}, {"exit", "b"}}));
  EXPECT_EQ(ok("get_profiles")["profiles"][0]["modified"], false);
  // A copy is edited and put back; a changed note is enough to turn modified to true.
  auto s = *st().strategy_store->get("zpl_ai");
  s.note = "edited";
  EXPECT_TRUE(st().strategy_store->upsert(s).ok());
  EXPECT_EQ(ok("get_profiles")["profiles"][0]["modified"], true);

  ok("switch_profile", {{"id", "custom"}});
  ASSERT_EQ(st().rule_store->list_rules().size(), 1u);
  EXPECT_EQ(st().rule_store->list_rules()[0].id, "mine");
  // Leaving the recommended profile kept the edited note in its document, and coming back restores
  // it rather than the built-in text.
  ok("switch_profile", {{"id", "recommended"}});
  EXPECT_EQ(st().strategy_store->get("zpl_ai")->note, "edited");

  // Resetting while active rebuilds it from the built-in content.
  ok("reset_recommended");
  EXPECT_NE(st().strategy_store->get("zpl_ai")->note, "edited");
  // The reset also leaves no stored document with the old edits.
  EXPECT_FALSE(st().profile_store->load_profile("recommended"));
}

TEST_F(ProfileCommandsTest, InstallKeepsTheRoutingItReplaces) {
  // Nothing worth keeping: no custom document is written.
  ok("install_profile", {{"id", "recommended"}});
  EXPECT_FALSE(st().profile_store->load_profile("custom"));
  EXPECT_EQ(st().profile_store->active_id(), "recommended");
  // Installing it again while active keeps the live content in its own document, not in custom.
  add_rule("r1");
  ok("install_profile", {{"id", "recommended"}});
  EXPECT_FALSE(st().profile_store->load_profile("custom"));
  auto rec = st().profile_store->load_profile("recommended");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->rules.size(), 1u);
  ok("install_profile", {{"id", "custom"}});
  EXPECT_EQ(st().profile_store->active_id(), "custom");
  // No custom document exists at this point, and the 8 strategies are still there after the
  // change.
  EXPECT_EQ(st().strategy_store->list().size(), 8u);
}

TEST_F(ProfileCommandsTest, ExitPoolFollowsTheNodeList) {
  ok("import_nodes", {{"nodes", {node("a", "A"), node("b", "B"), node("c", "C")}}});
  auto built = profiles::builtin_strategies({}, "t");
  auto p = built.front();
  // A stored order that differs from the node list, with a node that does not exist and a nested
  // strategy. The sync keeps c and block in place, drops x and s, then adds the missing a and b
  // and, at the end, direct.
  p.members = {{"exit", "c"}, {"special", "block"}, {"exit", "x"}, {"strategy", "s"}};
  EXPECT_TRUE(st().strategy_store->upsert(p).ok());
  EXPECT_TRUE(profiles::sync_builtin_pool(st()).ok());
  EXPECT_EQ(pool(), (decltype(pool()){{"exit", "c"}, {"special", "block"}, {"exit", "a"}, {"exit", "b"},
                                      {"special", "direct"}}));
  const auto stamp = st().strategy_store->get(profiles::kPoolId)->updatedAt;
  ok("delete_node", {{"id", "a"}});
  EXPECT_EQ(pool(), (decltype(pool()){{"exit", "c"}, {"special", "block"}, {"exit", "b"}, {"special", "direct"}}));
  // Following the node list does not move the time stamp, so it does not look like an edit.
  EXPECT_EQ(st().strategy_store->get(profiles::kPoolId)->updatedAt, stamp);
  // p was a copy, so the built-in list still shows what it gives for no nodes: direct alone.
  ASSERT_EQ(built.front().members, (std::vector<StrategyMember>{{"special", "direct"}}));
  EXPECT_EQ(built[3].target, "默认节点");
  EXPECT_FALSE(built[1].target);
}

}  // namespace
}  // namespace zephlin::test
