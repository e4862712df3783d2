/*
 * Exercises a rule list that is held in memory and saved to rules.json on change. Tests start from
 * a seeded file or an empty folder, change the list through a store, then compare the list, the
 * file's text or a second store on the same folder. Ids are not unique keys here: several rules
 * may share one, and each operation has its own way of treating them. A failed save must leave
 * memory and file equal to what they were before.
 */
#include "core/rules/rule_store/rule_store.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <filesystem>

#include "support/store_write_faults.hpp"
#include "support/store_fixture.hpp"

namespace zephlin {
namespace {
namespace fs = std::filesystem;

// Optional members stay unset, so a test that depends on one, such as enabled or a source id, sets
// it itself.
UserRule rule(std::string id, std::string value = "v") {
  UserRule r;
  r.id = std::move(id);
  r.type = "域名";
  r.value = std::move(value);
  return r;
}

// Flattens each rule to id/value, so one comparison covers order, duplicates and content. A rule
// with an empty id and value 3 reads "/3".
std::vector<std::string> values(const std::vector<UserRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.id + "/" + r.value);
  return out;
}

// open() builds a new store from the disk on each call. Calling it after a change therefore checks
// what was saved, not what the first store remembers.
class RuleStoreTest : public test::StoreFileTest {
 protected:
  RuleStoreTest() : StoreFileTest("rules.json") {}
  std::unique_ptr<RuleStore> open() { return rule_store::load(dir.path(), log); }
};

TEST_F(RuleStoreTest, MissingFileLoadsEmptyAndFirstChangeCreatesFolderAndFile) {
  auto nested = dir / "a" / "b";
  // Constructing or listing a store must not touch the disk; the missing parent folders appear
  // only with the first save.
  RuleStore store(nested, log);
  EXPECT_TRUE(store.list_rules().empty());
  EXPECT_FALSE(fs::exists(nested));
  auto r = rule("r1", "example.com");
  // A false flag and an empty name are present values and must be written, whereas unset optionals
  // such as conditions are left out of the expected text.
  r.enabled = false;
  r.name = "";
  ASSERT_TRUE(store.upsert_rule(r).ok());
  EXPECT_EQ(test::read_file(nested / "rules.json"),
            "[\n"
            "  {\n"
            "    \"id\": \"r1\",\n"
            "    \"name\": \"\",\n"
            "    \"type\": \"域名\",\n"
            "    \"value\": \"example.com\",\n"
            "    \"enabled\": false,\n"
            "    \"createdAt\": \"\",\n"
            "    \"updatedAt\": \"\"\n"
            "  }\n"
            "]");
  // Saving goes through a temporary file beside the target, which must be gone once the save has
  // succeeded.
  EXPECT_FALSE(fs::exists(nested / "rules.json.tmp"));
  ASSERT_TRUE(store.clear().ok());
  EXPECT_EQ(test::read_file(nested / "rules.json"), "[]");
}

TEST_F(RuleStoreTest, WhitespaceAroundTheArrayIsAccepted) {
  // The element has no id, yet it counts as a rule; the empty log below shows that the load had
  // nothing to report.
  seed(" \n[{\"type\":\"t\",\"value\":\"v\"}]\r\n\t");
  EXPECT_EQ(open()->list_rules().size(), 1u);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(RuleStoreTest, UpsertAndDelete) {
  // Two rules share the id "a" to show the difference between the operations: an upsert replaces
  // the first match, a delete removes every match.
  seed(R"([{"id":"a","type":"t","value":"1"},{"id":"b","type":"t","value":"2"},{"id":"a","type":"t","value":"3"}])");
  auto store = open();
  // The value is true when a rule was added and false when an existing one was replaced.
  EXPECT_FALSE(store->upsert_rule(rule("a", "new")).value());  // first of the two, in place
  EXPECT_EQ(values(store->list_rules()), (std::vector<std::string>{"a/new", "b/2", "a/3"}));
  EXPECT_EQ(store->get_rule("a")->value, "new");
  // Ids are compared with regard to letter case.
  EXPECT_FALSE(store->get_rule("A").has_value());
  EXPECT_TRUE(store->upsert_rule(rule("c", "4")).value());  // appended
  EXPECT_EQ(values(store->list_rules()), (std::vector<std::string>{"a/new", "b/2", "a/3", "c/4"}));
  EXPECT_TRUE(store->delete_rule("a").value());  // both go
  EXPECT_EQ(values(store->list_rules()), (std::vector<std::string>{"b/2", "c/4"}));
  EXPECT_EQ(values(open()->list_rules()), (std::vector<std::string>{"b/2", "c/4"}));
}

TEST_F(RuleStoreTest, OperationsThatChangeNothingLeaveTheFileAlone) {
  // The store writes indented text, so any save would change these compact bytes. Equality below
  // therefore proves that no save happened, which a comparison of the parsed rules could not show.
  const std::string compact = R"([{"id":"a","type":"t","value":"1","sourceSubscriptionId":"s1"}])";
  seed(compact);
  auto store = open();
  EXPECT_FALSE(store->delete_rule("zzz").value());
  // Neither the subscription nor the template matches, so the count is zero and the file stays
  // untouched.
  EXPECT_EQ(store->remove_by_source("other", {"t9"}).value(), 0u);
  EXPECT_EQ(test::read_file(file()), compact);
  EXPECT_TRUE(store->reorder({}).ok());  // keeps the order but still rewrites
  EXPECT_NE(test::read_file(file()), compact);
}

// Rules named in the id list move to the front in the order of that list, and the rest follow in
// their stored order.
TEST_F(RuleStoreTest, Reorder) {
  struct Case {
    std::vector<std::string> stored;  // id/value
    std::vector<std::string> ids;
    std::vector<std::string> expected;
  };
  // In the first row b comes first, x matches nothing and is skipped, a comes second, and the
  // unnamed c follows. Naming "a" twice brings both rules with that id forward in stored order;
  // when only one exists, the second mention has no effect.
  const Case cases[] = {
      {{"a/1", "b/2", "c/3"}, {"b", "x", "a"}, {"b/2", "a/1", "c/3"}},
      {{"a/R1", "b/R2", "a/R3"}, {"a", "a"}, {"a/R1", "a/R3", "b/R2"}},
      {{"a/1", "b/2"}, {"a", "a"}, {"a/1", "b/2"}},
      {{"a/1", "b/2", "c/3"}, {}, {"a/1", "b/2", "c/3"}},
      {{"a/1", "b/2", "c/3"}, {"x", "y"}, {"a/1", "b/2", "c/3"}},
      {{"a/1", "b/2", "c/3"}, {"c"}, {"c/3", "a/1", "b/2"}},
      {{}, {"a"}, {}},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    RuleStore store(d.path(), log);
    std::vector<UserRule> rules;
    // Splits "a/R1" at the first slash into id "a" and value "R1".
    for (const auto& s : c.stored) rules.push_back(rule(s.substr(0, s.find('/')), s.substr(s.find('/') + 1)));
    EXPECT_TRUE(store.replace_all(rules).ok());
    // The answer is the length of the whole list, not the number of rules moved: ids x and y match
    // nothing in a list of three and still give 3.
    EXPECT_EQ(store.reorder(c.ids).value(), c.stored.size());
    EXPECT_EQ(values(store.list_rules()), c.expected);
    EXPECT_EQ(values(RuleStore(d.path(), log).list_rules()), c.expected);
  }
}

// A rule is removed when its subscription equals the given one or its template is among those
// listed; either match is enough.
TEST_F(RuleStoreTest, RemoveBySource) {
  // Takes optionals so that an absent source and a present but empty one can be told apart.
  auto with = [](std::string id, std::optional<std::string> sub, std::optional<std::string> tpl) {
    auto r = rule(std::move(id));
    r.sourceSubscriptionId = std::move(sub);
    r.sourceTemplateId = std::move(tpl);
    return r;
  };
  struct Case {
    std::string subscription;
    std::vector<std::string> templates;
    std::size_t removed;
    std::vector<std::string> left;
  };
  // The "both" rule has subscription s2 and template t1, so the first row leaves it and the second
  // takes it. There "" removes empty-sub and t1 removes tpl and both, which makes 3, while "plain"
  // has no source and survives every row.
  const Case cases[] = {
      {"s1", {}, 1, {"empty-sub/v", "plain/v", "tpl/v", "both/v"}},
      {"", {"t1"}, 3, {"sub/v", "plain/v"}},  // t1 whatever the subscription; "" matches only a present ""
      {"", {}, 1, {"sub/v", "plain/v", "tpl/v", "both/v"}},
      {"nobody", {"nothing"}, 0, {"sub/v", "empty-sub/v", "plain/v", "tpl/v", "both/v"}},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    RuleStore store(d.path(), log);
    EXPECT_TRUE(store.replace_all({with("sub", "s1", std::nullopt), with("empty-sub", "", std::nullopt),
                       with("plain", std::nullopt, std::nullopt), with("tpl", std::nullopt, "t1"),
                       with("both", "s2", "t1")}).ok());
    EXPECT_EQ(store.remove_by_source(c.subscription, c.templates).value(), c.removed) << c.subscription;
    EXPECT_EQ(values(store.list_rules()), c.left) << c.subscription;
  }
}

TEST_F(RuleStoreTest, ReplaceAllKeepsDuplicatesAndOrder) {
  auto store = open();
  // Replacing the list neither merges equal ids nor refuses an empty one.
  EXPECT_TRUE(store->replace_all({rule("x", "1"), rule("x", "2"), rule("", "3")}).ok());
  EXPECT_EQ(values(open()->list_rules()), (std::vector<std::string>{"x/1", "x/2", "/3"}));
  EXPECT_TRUE(store->replace_all({}).ok());
  EXPECT_EQ(test::read_file(file()), "[]");
}

// A change the file cannot take is answered as failed and is not kept: memory stays as the file is.
TEST_F(RuleStoreTest, AFailedSaveIsAnsweredAndLeavesTheListAsTheFileHoldsIt) {
  seed(R"([{"id":"a","type":"t","value":"1"},{"id":"c","type":"t","value":"3"}])");
  auto store = open();
  const std::string on_disk = test::read_file(file());
  const std::vector<std::string> held = {"a/1", "c/3"};
  // Wraps each operation in one signature, because their result types differ while the checks
  // after a failure are the same.
  struct Change {
    const char* name;
    std::function<bool(RuleStore&)> failed;  // true when the store answered the failure
  };
  // Each entry would alter the list if its save worked, so an unchanged list below really shows
  // that the change was undone or never applied. They share one store, so a leaked change would
  // also upset the entries after it.
  const Change changes[] = {
      {"upsert", [&](RuleStore& s) { return !s.upsert_rule(rule("b", "2")).ok(); }},
      {"replace in place", [&](RuleStore& s) { return !s.upsert_rule(rule("a", "9")).ok(); }},
      {"delete", [](RuleStore& s) { return !s.delete_rule("a").ok(); }},
      {"reorder", [](RuleStore& s) { return !s.reorder({"c", "a"}).ok(); }},
      {"replace all", [](RuleStore& s) { return !s.replace_all({}).ok(); }},
      {"remove where", [](RuleStore& s) { return !s.remove_where([](const UserRule&) { return true; }).ok(); }},
      {"update all", [](RuleStore& s) {
         return !s.update_all([](std::vector<UserRule>& l) { l.pop_back(); return true; }).ok();
       }},
      {"clear", [](RuleStore& s) { return !s.clear().ok(); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // Clearing first ties the warning checked below to this change and not to an earlier one.
    log.lines.clear();
    {
      // The temporary file cannot be created, as in a read-only folder.
      test::FailStoreWrites fail;
      EXPECT_TRUE(c.failed(*store));
    }
    // The block above has ended the write fault by now, and the list must still equal what was
    // loaded.
    EXPECT_EQ(values(store->list_rules()), held);
    EXPECT_EQ(test::read_file(file()), on_disk);
    // Stops the test here on an empty log, since back() on an empty container is undefined.
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back().level, util::LogLevel::warn);
  }
  // Once the disk takes writes again, a change lands in both.
  ASSERT_TRUE(store->delete_rule("a").value());
  EXPECT_EQ(values(open()->list_rules()), (std::vector<std::string>{"c/3"}));
}

TEST_F(RuleStoreTest, CopiesDoNotFollowLaterChanges) {
  auto store = open();
  auto r = rule("a");
  r.conditions = std::vector<RuleCondition>{{"t", "v"}};
  ASSERT_TRUE(store->upsert_rule(r).ok());
  // The list is handed out by value, so emptying the store afterwards must not reach this copy or
  // its nested conditions.
  auto copy = store->list_rules();
  EXPECT_TRUE(store->replace_all({}).ok());
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0], r);
}

}  // namespace
}  // namespace zephlin
