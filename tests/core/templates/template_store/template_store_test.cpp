#include "core/templates/template_store/template_store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/store_fixture.hpp"

namespace zephlin {
namespace {
namespace fs = std::filesystem;
using util::Json;

TemplateRecord tpl(std::string id, std::string name = "T", bool active = false) {
  return TemplateRecord{std::move(id), std::move(name), "rule", util::JsonValue(), "", active};
}

std::vector<std::string> ids(const std::vector<TemplateRecord>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.id + (t.active ? "*" : ""));
  return out;
}

class TemplateStoreTest : public test::StoreFileTest {
 protected:
  TemplateStoreTest() : StoreFileTest("templates.json") {}
};

TEST_F(TemplateStoreTest, MissingFileGivesAnEmptyStoreAndCreatesNothing) {
  TemplateStore store(dir.path(), log);
  EXPECT_TRUE(store.list().empty());
  EXPECT_FALSE(store.get_active().has_value());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(TemplateStoreTest, SaveWritesTheExactFile) {
  TemplateStore store(dir.path(), log);
  TemplateRecord t{"tpl_a", "甲", "whitelist", util::JsonValue(Json::parse(R"({"b":[true],"a":1})")),
                   "2024-05-01T10:00:00+08:00", false};
  ASSERT_TRUE(store.upsert(t).ok());
  ASSERT_TRUE(store.upsert(tpl("tpl_b")).ok());
  ASSERT_TRUE(store.activate("tpl_b").ok());
  EXPECT_EQ(test::read_file(file()),
            "[\n"
            "  {\n"
            "    \"id\": \"tpl_a\",\n"
            "    \"name\": \"甲\",\n"
            "    \"mode\": \"whitelist\",\n"
            "    \"ruleLayers\": {\n"
            "      \"a\": 1,\n"
            "      \"b\": [\n"
            "        true\n"
            "      ]\n"
            "    },\n"
            "    \"importedAt\": \"2024-05-01T10:00:00+08:00\",\n"
            "    \"active\": false\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"tpl_b\",\n"
            "    \"name\": \"T\",\n"
            "    \"mode\": \"rule\",\n"
            "    \"ruleLayers\": null,\n"
            "    \"importedAt\": \"\",\n"
            "    \"active\": true\n"
            "  }\n"
            "]");
  EXPECT_FALSE(fs::exists(dir / "templates.json.tmp"));

  TemplateStore again(dir.path(), log);
  EXPECT_EQ(again.list(), store.list());
  EXPECT_EQ(again.get_active()->id, "tpl_b");
}

TEST_F(TemplateStoreTest, ActivateMarksExactlyTheRecordsWithTheId) {
  seed(R"([["a","A","m",null,"",true],["b","B","m"],["a","A2","m"],["c","C","m",null,"",true]])");
  TemplateStore store(dir.path(), log);
  EXPECT_EQ(store.get_active()->name, "A");  // the first active one in store order

  ASSERT_TRUE(store.activate("b").ok());
  EXPECT_EQ(ids(store.list()), (std::vector<std::string>{"a", "b*", "a", "c"}));
  ASSERT_TRUE(store.activate("a").ok());
  EXPECT_EQ(ids(store.list()), (std::vector<std::string>{"a*", "b", "a*", "c"}));
  EXPECT_EQ(ids(TemplateStore(dir.path(), log).list()), ids(store.list()));

  // Ids are compared exactly; an unknown id changes nothing, in memory or on disk.
  const std::string before = test::read_file(file());
  for (const char* unknown : {"A", "a ", "", "zzz"}) {
    auto s = store.activate(unknown);
    ASSERT_FALSE(s.ok()) << unknown;
    EXPECT_EQ(s.error(), "模板不存在");
  }
  EXPECT_EQ(ids(store.list()), (std::vector<std::string>{"a*", "b", "a*", "c"}));
  EXPECT_EQ(store.get_active()->name, "A");
  EXPECT_EQ(test::read_file(file()), before);

  ASSERT_TRUE(store.deactivate_all().ok());
  EXPECT_FALSE(store.get_active().has_value());
  EXPECT_FALSE(TemplateStore(dir.path(), log).get_active().has_value());
}

TEST_F(TemplateStoreTest, DeactivateAllOnAnEmptyStoreWritesAnEmptyArray) {
  TemplateStore store(dir.path(), log);
  ASSERT_TRUE(store.deactivate_all().ok());
  EXPECT_EQ(test::read_file(file()), "[]");
}

TEST_F(TemplateStoreTest, UpsertReplacesInPlaceOrAppends) {
  TemplateStore store(dir.path(), log);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store.upsert(tpl(id)).ok());
  ASSERT_TRUE(store.upsert(tpl("b", "B2", true)).ok());
  ASSERT_TRUE(store.upsert(tpl("d")).ok());
  EXPECT_EQ(ids(store.list()), (std::vector<std::string>{"a", "b*", "c", "d"}));
  EXPECT_EQ(store.get("b")->name, "B2");
  EXPECT_FALSE(store.get("B").has_value());
  EXPECT_EQ(ids(TemplateStore(dir.path(), log).list()), ids(store.list()));
}

TEST_F(TemplateStoreTest, RemoveTakesEveryRecordWithTheIdAndWritesOnlyOnChange) {
  seed(R"([["a","A","m"],["b","B","m"],["a","A2","m"]])");
  TemplateStore store(dir.path(), log);
  const std::string before = test::read_file(file());
  EXPECT_FALSE(store.remove("zzz").value());
  EXPECT_EQ(test::read_file(file()), before);
  EXPECT_TRUE(store.remove("a").value());
  EXPECT_EQ(ids(store.list()), (std::vector<std::string>{"b"}));
  EXPECT_EQ(ids(TemplateStore(dir.path(), log).list()), (std::vector<std::string>{"b"}));
}

TEST_F(TemplateStoreTest, IdsThatCannotNameAFileAreRefused) {
  TemplateStore store(dir.path(), log);
  const char* unsafe[] = {"", ".", "..", "a/b", "..\\x", "a..b", "tpl 1", "tpl_ü", "/abs", "a\nb"};
  for (const char* id : unsafe) {
    auto s = store.upsert(tpl(id));
    ASSERT_FALSE(s.ok()) << id;
    EXPECT_EQ(s.error(), std::string("模板 ID 不能用作文件名: ") + id);
  }
  EXPECT_TRUE(store.list().empty());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(store.upsert(tpl("tpl_0b9e-4c.v2")).ok());
}

TEST_F(TemplateStoreTest, AFailedSaveIsAnsweredLoggedAndNotKept) {
  test::write_file(dir / "blocker", "");  // a file where the data folder should be
  TemplateStore store(dir / "blocker" / "data", log);
  EXPECT_FALSE(store.upsert(tpl("a")).ok());
  EXPECT_TRUE(store.list().empty());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].message.starts_with("templates.json: ")) << log.lines[0].message;
  EXPECT_FALSE(store.activate("a").ok());
  EXPECT_FALSE(store.deactivate_all().ok());
}

TEST(TemplateStoreWithoutFolder, AcceptsChangesAndNeverWrites) {
  test::RecordingLogger log;
  TemplateStore store({}, log);
  EXPECT_TRUE(store.path().empty());
  EXPECT_TRUE(store.upsert(tpl("a")).ok());
  EXPECT_TRUE(store.activate("a").ok());
  EXPECT_TRUE(store.save().ok());
  EXPECT_TRUE(store.remove("a").value());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(fs::exists("templates.json"));
}

}  // namespace
}  // namespace zephlin
