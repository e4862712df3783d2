/*
 * Checks how StrategyStore changes its in-memory list and when those changes reach
 * strategies.json. The tests fill a store through replace_all or upsert, then compare compact
 * id/name labels and, where persistence matters, the file itself or a second store opened on the
 * same directory. Mutating calls report through ok() whether the save worked, and several also
 * carry a value() that says what changed. Some tests remove or overwrite the file behind the
 * store's back, so that a later write, or its absence, becomes visible.
 */
#include "core/strategies/strategy_store/strategy_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/store_write_faults.hpp"
#include "support/store_fixture.hpp"

namespace zephlin {
namespace {
namespace fs = std::filesystem;

Strategy strategy(std::string id, std::string name = "n") {
  Strategy s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.kind = "selector";
  return s;
}

std::vector<std::string> labels(const std::vector<Strategy>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id + "/" + s.name);
  return out;
}

// Inverse of labels: it splits at the first slash, so "A/1" gives id A and name 1. Without a slash
// the whole text would become both id and name, because npos + 1 wraps to 0.
std::vector<Strategy> from_labels(const std::vector<std::string>& ls) {
  std::vector<Strategy> out;
  for (const auto& l : ls) out.push_back(strategy(l.substr(0, l.find('/')), l.substr(l.find('/') + 1)));
  return out;
}

class StrategyStoreTest : public test::StoreFileTest {
 protected:
  StrategyStoreTest() : StoreFileTest("strategies.json") {}
  // A second call in the same test builds a fresh store from the same directory, so it sees only
  // what has reached the disk.
  std::unique_ptr<StrategyStore> open() { return strategy_store::load(dir.path(), log); }
};

TEST_F(StrategyStoreTest, FileBytesAfterSave) {
  // The test creates neither directory, so the save has to make both.
  auto nested = dir / "new" / "folder";
  StrategyStore store(nested, log);
  auto s = strategy("s1", "默认节点");
  s.members = {{"exit", "n1"}, {"special", "direct"}};
  s.priority = 100;
  // b comes before a here, but the file lists them sorted. The strategy's own members keep a fixed
  // order that is not alphabetical.
  s.routeOptions = util::JsonValue(util::Json::parse(R"({"b":true,"a":1})"));
  EXPECT_TRUE(store.upsert(s).ok());
  // The comparison is byte for byte: two-space indent, unescaped UTF-8 and no final newline. Unset
  // optionals such as note are left out, while empty timestamps are still written.
  EXPECT_EQ(test::read_file(nested / "strategies.json"),
            "[\n"
            "  {\n"
            "    \"id\": \"s1\",\n"
            "    \"name\": \"默认节点\",\n"
            "    \"kind\": \"selector\",\n"
            "    \"members\": [\n"
            "      {\n"
            "        \"type\": \"exit\",\n"
            "        \"ref\": \"n1\"\n"
            "      },\n"
            "      {\n"
            "        \"type\": \"special\",\n"
            "        \"ref\": \"direct\"\n"
            "      }\n"
            "    ],\n"
            "    \"routeOptions\": {\n"
            "      \"a\": 1,\n"
            "      \"b\": true\n"
            "    },\n"
            "    \"priority\": 100,\n"
            "    \"createdAt\": \"\",\n"
            "    \"updatedAt\": \"\"\n"
            "  }\n"
            "]");
  EXPECT_FALSE(fs::exists(nested / "strategies.json.tmp"));
  EXPECT_EQ(StrategyStore(nested, log).list(), std::vector<Strategy>{s});
  EXPECT_TRUE(store.clear().ok());
  EXPECT_EQ(test::read_file(nested / "strategies.json"), "[]");
}

TEST_F(StrategyStoreTest, ReorderIsAllOrNothing) {
  struct Case {
    std::vector<std::string> stored;
    std::vector<std::string> ids;
    bool result;
    std::vector<std::string> after;
  };
  // Unknown ids and repeats are ignored, so C, X, A, C, B gives C, A, B. Leaving out B refuses the
  // whole request. Two entries sharing id A can't be ordered by id, so even A, A is refused. An
  // empty store accepts any of these lists and still writes the file.
  const Case cases[] = {
      {{"A/1", "B/2", "C/3"}, {"C", "X", "A", "C", "B"}, true, {"C/3", "A/1", "B/2"}},
      {{"A/1", "B/2", "C/3"}, {"C", "A"}, false, {"A/1", "B/2", "C/3"}},
      {{"A/1", "B/2", "C/3"}, {}, false, {"A/1", "B/2", "C/3"}},
      {{"A/1", "A/2"}, {"A"}, false, {"A/1", "A/2"}},
      {{"A/1", "A/2"}, {"A", "A"}, false, {"A/1", "A/2"}},
      {{}, {}, true, {}},
      {{}, {"X", "Y"}, true, {}},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    StrategyStore store(d.path(), log);
    EXPECT_TRUE(store.replace_all(from_labels(c.stored)).ok());
    // replace_all has just written the file; with it gone, its existence afterwards shows whether
    // reorder wrote.
    fs::remove(d / "strategies.json");
    EXPECT_EQ(store.reorder(c.ids).value(), c.result);
    EXPECT_EQ(labels(store.list()), c.after);
    // Written only on success.
    EXPECT_EQ(fs::exists(d / "strategies.json"), c.result);
    if (c.result) {
      EXPECT_EQ(labels(StrategyStore(d.path(), log).list()), c.after);
    }
  }
}

// Ids aren't forced to be unique: get and upsert act on the first match, while delete_strategy
// removes every match.
TEST_F(StrategyStoreTest, DuplicateIds) {
  auto store = open();
  EXPECT_TRUE(store->replace_all(from_labels({"A/first", "B/b", "A/second"})).ok());
  EXPECT_EQ(store->get("A")->name, "first");
  auto replacement = strategy("A", "new");
  EXPECT_FALSE(store->upsert(replacement).value());
  EXPECT_EQ(labels(store->list()), (std::vector<std::string>{"A/new", "B/b", "A/second"}));
  EXPECT_TRUE(store->delete_strategy("A").value());
  EXPECT_EQ(labels(open()->list()), (std::vector<std::string>{"B/b"}));
}

TEST_F(StrategyStoreTest, UpsertReplacesWhole) {
  auto store = open();
  auto s = strategy("s", "a");
  s.note = "kept?";
  s.nodeIds = std::vector<std::string>{"x"};
  // The value is true for an insert and false when an existing entry was replaced.
  EXPECT_TRUE(store->upsert(s).value());
  EXPECT_TRUE(store->upsert(strategy("t", "b")).value());
  EXPECT_FALSE(store->upsert(strategy("s", "c")).value());
  auto got = store->get("s");
  ASSERT_TRUE(got.has_value());
  // The replacement had no note or nodeIds, so the old ones must not survive a merge. The entry
  // does keep its place ahead of t.
  EXPECT_FALSE(got->note.has_value());
  EXPECT_FALSE(got->nodeIds.has_value());
  EXPECT_EQ(labels(store->list()), (std::vector<std::string>{"s/c", "t/b"}));
  EXPECT_FALSE(store->get("S").has_value());
}

TEST_F(StrategyStoreTest, RemoveBySource) {
  auto with = [](std::string id, std::optional<std::string> sub, std::optional<std::string> tpl) {
    auto s = strategy(std::move(id));
    s.sourceSubscriptionId = std::move(sub);
    s.sourceTemplateId = std::move(tpl);
    return s;
  };
  struct Case {
    std::string subscription;
    std::vector<std::string> templates;
    std::size_t removed;
    std::vector<std::string> left;
  };
  // An empty subscription matches a source that is set but empty, never one that is unset, so
  // plain survives every case. With "" and t1, both empty and tpl go, which makes 2.
  const Case cases[] = {
      {"s1", {}, 1, {"empty/n", "plain/n", "tpl/n"}},
      {"", {}, 1, {"sub/n", "plain/n", "tpl/n"}},
      {"", {"t1"}, 2, {"sub/n", "plain/n"}},
      {"none", {"none"}, 0, {"sub/n", "empty/n", "plain/n", "tpl/n"}},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    StrategyStore store(d.path(), log);
    EXPECT_TRUE(store.replace_all({with("sub", "s1", std::nullopt), with("empty", "", std::nullopt),
                       with("plain", std::nullopt, std::nullopt), with("tpl", std::nullopt, "t1")}).ok());
    // The store keeps working from memory, so this text survives exactly when remove_by_source
    // writes nothing.
    test::write_file(d / "strategies.json", "[ ]");  // a layout the store never writes
    EXPECT_EQ(store.remove_by_source(c.subscription, c.templates).value(), c.removed);
    EXPECT_EQ(labels(store.list()), c.left);
    EXPECT_EQ(test::read_file(d / "strategies.json") == "[ ]", c.removed == 0);
  }
}

TEST_F(StrategyStoreTest, DeleteUnknownWritesNothingClearAlwaysWrites) {
  auto store = open();
  EXPECT_FALSE(store->delete_strategy("x").value());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(store->clear().ok());
  EXPECT_EQ(test::read_file(file()), "[]");
}

TEST_F(StrategyStoreTest, AFailedSaveIsAnsweredAndNotKept) {
  auto store = open();
  ASSERT_TRUE(store->upsert(strategy("a")).ok());
  const std::string before = test::read_file(file());
  // Stays in scope to the end of the test, so every later call meets the failure.
  test::FailStoreWrites fail;  // the temporary file cannot be created
  EXPECT_FALSE(store->upsert(strategy("b")).ok());
  EXPECT_FALSE(store->delete_strategy("a").ok());
  // Both changes were rolled back in memory: b was not added and a was not removed.
  EXPECT_EQ(labels(store->list()), (std::vector<std::string>{"a/n"}));
  EXPECT_FALSE(store->get("b").has_value());
  EXPECT_EQ(test::read_file(file()), before);
  EXPECT_FALSE(store->save().ok());
  // back() on an empty vector is undefined, hence the ASSERT.
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back().level, util::LogLevel::warn);
}

}  // namespace
}  // namespace zephlin
