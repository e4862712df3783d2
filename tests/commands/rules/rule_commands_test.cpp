/*
 * Drives the rule and service-policy commands through the ok() and err() helpers of the fixture,
 * then reads the rule store, the settings or a later reply to see what the calls left behind.
 * Rules go in through upsert_rule or update_rules and are read back with list_rules(), so stamps,
 * ids and order are checked on stored data. Steps within a test build on each other: the ids and
 * positions expected later come from earlier calls.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/node_commands_fixture.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {
namespace {

using RuleCommandsTest = NodeCommandsTest;

// Keys in `extra` are assigned last, so they add to the three base fields or replace them; this is
// how a test supplies its own createdAt or updatedAt.
util::Json rule(const std::string& id, const std::string& value, util::Json extra = util::Json::object()) {
  util::Json r = {{"id", id}, {"type", "domain"}, {"value", value}};
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

TEST_F(RuleCommandsTest, UpsertFillsIdAndStampsAndKeepsPlace) {
  // An empty id asks the command to make one, 36 characters long.
  auto a = ok("upsert_rule", {{"rule", rule("", "a.com")}});
  ASSERT_TRUE(a.is_object()) << a.dump();
  const std::string id = a["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(a["reloaded"], false);
  auto stored = st().rule_store->get_rule(id);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->createdAt.empty());
  EXPECT_EQ(stored->createdAt, stored->updatedAt);

  // The second rule makes position visible: after the next upsert of the first id, that rule must
  // still be at index 0 and r2 at index 1. It also shows that a createdAt sent by the caller is
  // kept.
  ok("upsert_rule", {{"rule", rule("r2", "b.com", {{"createdAt", "2020-01-01T00:00:00+00:00"}})}});
  // A stored id with an empty createdAt keeps the stored one and its place; updatedAt is always new.
  ok("upsert_rule", {{"rule", rule(id, "c.com", {{"updatedAt", "1999-01-01T00:00:00+00:00"}})}});
  auto list = st().rule_store->list_rules();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, id);
  EXPECT_EQ(list[0].value, "c.com");
  EXPECT_EQ(list[0].createdAt, stored->createdAt);
  EXPECT_NE(list[0].updatedAt, "1999-01-01T00:00:00+00:00");
  EXPECT_EQ(list[1].createdAt, "2020-01-01T00:00:00+00:00");

  // A stored rule whose createdAt is empty gets the command's time.
  ASSERT_TRUE(st().rule_store->replace_all({UserRule{.id = "e", .type = "domain", .value = "e.com"}}).ok());
  ok("upsert_rule", {{"rule", rule("e", "e.com")}});
  auto e = st().rule_store->get_rule("e");
  EXPECT_FALSE(e->createdAt.empty());
  EXPECT_EQ(e->createdAt, e->updatedAt);
}

TEST_F(RuleCommandsTest, DeleteUpdateAndReorder) {
  auto none = ok("delete_rule", {{"id", "missing"}});
  EXPECT_EQ(none, (util::Json{{"ok", false}, {"reloaded", false}, {"error", "规则不存在: missing"}}));

  // Two empty ids must become two different ones, while the repeated "x" is stored twice. Unlike
  // upsert_rule, this command keeps an updatedAt that was sent ("old") and stamps only where it is
  // missing.
  auto upd = ok("update_rules", {{"rules", util::Json::array({rule("", "a"), rule("", "b"), rule("x", "c"),
                                                               rule("x", "d", {{"updatedAt", "old"}})})}});
  EXPECT_EQ(upd, (util::Json{{"ok", true}, {"reloaded", false}}));
  auto list = st().rule_store->list_rules();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_NE(list[0].id, list[1].id);
  EXPECT_EQ(list[3].updatedAt, "old");
  EXPECT_FALSE(list[2].updatedAt.empty());

  // Both rules with id "x" go in one call, so four rules become two.
  EXPECT_EQ(ok("delete_rule", {{"id", "x"}}), (util::Json{{"ok", true}, {"reloaded", false}}));
  EXPECT_EQ(st().rule_store->list_rules().size(), 2u);

  const std::string first = list[0].id, second = list[1].id;
  // Unknown ids are skipped and rules not named follow the named ones: [first, second] with
  // {second, "nope"} gives [second, first].
  ok("reorder_rules", {{"ids", {second, "nope"}}});
  list = st().rule_store->list_rules();
  EXPECT_EQ(list[0].id, second);
  EXPECT_EQ(list[1].id, first);

  ok("update_rules", {{"rules", util::Json::array()}});
  EXPECT_EQ(read_file(st().rule_store->path()), "[]");
}

TEST_F(RuleCommandsTest, MalformedRuleIsRefusedBeforeTheBody) {
  // With no value field the argument cannot be read as a rule, so the error names the argument and
  // nothing is stored.
  auto e = err("upsert_rule", {{"rule", {{"id", "x"}, {"type", "domain"}}}});
  EXPECT_NE(e.find("`rule`"), std::string::npos) << e;
  EXPECT_TRUE(st().rule_store->list_rules().empty());
}

TEST_F(RuleCommandsTest, ServicePolicies) {
  EXPECT_EQ(ok("get_service_policies"), (util::Json{{"ok", true}, {"policies", util::Json::array()}}));
  // The last character is a full-width space, so trimming must cover more than ASCII blanks for
  // this name to count as empty.
  EXPECT_EQ(err("upsert_service_policy", {{"service", " \t　"}}), "服务名称不能为空");

  auto p = ok("upsert_service_policy", {{"service", "  Netflix "}});
  ASSERT_TRUE(p.is_object()) << p.dump();
  const auto& pol = p["policy"];
  EXPECT_EQ(pol["service"], "Netflix");
  EXPECT_EQ(pol["mode"], "urltest");
  EXPECT_EQ(pol["enabled"], true);
  EXPECT_TRUE(pol["country"].is_null());
  EXPECT_TRUE(pol["strategyId"].is_null());
  // The prefix takes 3 characters and the generated part 36, hence 39.
  EXPECT_EQ(pol["id"].get<std::string>().substr(0, 3), "sp_");
  EXPECT_EQ(pol["id"].get<std::string>().size(), 39u);

  // A foreign element survives; the same name again moves to the end with a new id.
  auto settings = st().settings_store->get();
  auto list = settings["servicePolicies"];
  list.insert(list.begin(), util::Json{{"note", "kept"}});
  set_setting("servicePolicies", list);
  // Names are compared with case, so "netflix" does not replace "Netflix". The list goes from
  // [note, Netflix] to [note, Netflix, netflix], and the next call drops the old Netflix and
  // appends the new one, leaving three elements.
  ok("upsert_service_policy", {{"service", "netflix"}, {"mode", "select"}, {"strategyId", ""}});
  auto again = ok("upsert_service_policy", {{"service", "Netflix"}, {"enabled", false}, {"country", "JP"}});
  auto all = ok("get_service_policies")["policies"];
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (util::Json{{"note", "kept"}}));
  EXPECT_EQ(all[1]["service"], "netflix");
  EXPECT_EQ(all[1]["mode"], "select");
  EXPECT_EQ(all[1]["strategyId"], "");
  EXPECT_EQ(all[2]["service"], "Netflix");
  EXPECT_EQ(all[2]["enabled"], false);
  EXPECT_EQ(all[2]["country"], "JP");
  EXPECT_NE(all[2]["id"], pol["id"]);

}

}  // namespace
}  // namespace zephlin::test
