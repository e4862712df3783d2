// The old single-file document: its reader, where it is looked for, the skip rules and each step
// that carries it over into the stores.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/aggregate/migration/migration.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin::migration {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(LegacyState, ReaderAcceptsBothFormsAndRejectsWholeDocuments) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A document is an object or a list of values by position. A null is accepted for members such
  // as settings but not for a list; a repeated member, trailing text or a value too many refuses
  // the document. Member names must match exactly: "Subscriptions" is an unknown key and its null
  // is skipped.
  const Case cases[] = {
      {"{}", true},
      {" [] ", true},
      {R"({"subscriptions": null})", false},
      {"[null, null]", false},
      {R"({"settings": null, "lastMigration": null})", true},
      {R"({"jobs": [], "jobs": []})", false},
      {R"({"x": 1, "x": 2})", true},  // repeated keys that name no member are only skipped
      {R"({"version": 3, "nodes": [1, 2]})", true},
      {"{}{}", false},
      {"[null,[],[],[],null,[],[],[],[],[],[],[],[],[],[],null,[],null]", true},
      {"[null,[],[],[],null,[],[],[],[],[],[],[],[],[],[],null,[],null,1]", false},
      {"null", false},
      {"", false},
      {R"({"snapshots": {}})", false},
      {R"({"Subscriptions": null, "user_rules": 5})", true},
      {R"({"subscriptions": [1,)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_legacy_state(c.text).ok(), c.ok) << c.text;

  // The two rule lists are read into separate members and stay apart until the migration. A null
  // template and an absent nodeTests are both accepted, the one as no value, the other as JSON
  // null.
  auto d = read_legacy_state(R"({"userRules": ["A"], "rules": ["B"], "settings": {"a": 1}, "routingTemplate": null})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->userRules, std::vector<Json>{"A"});
  EXPECT_EQ(d->rules, std::vector<Json>{"B"});
  EXPECT_EQ(d->settings, (Json{{"a", 1}}));
  EXPECT_FALSE(d->routingTemplate);
  EXPECT_TRUE(d->nodeTests.is_null());
  // In the list form the second position holds the subscriptions. A list that ends early is
  // accepted, and the members it does not reach stay empty.
  auto a = read_legacy_state(R"([{"s": 1}, [{"n": 1}]])");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->subscriptions.size(), 1u);
  EXPECT_TRUE(a->snapshots.empty());
}

TEST(LegacyState, LookedForOnlyInTheDataFolderAndBesideTheProgram) {
  // The second path is that of the program file; its last part is dropped and the folder it lies
  // in is searched.
  auto c = candidate_documents("/data", fs::path("/opt/z/zephlin"));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], fs::path("/data/.zephlin/state.json"));
  EXPECT_EQ(c[1], fs::path("/opt/z/.zephlin/state.json"));
  EXPECT_EQ(candidate_documents("/data", std::nullopt).size(), 1u);
}

Json node(const std::string& id, const std::string& server = "h.example") {
  return {{"id", id}, {"name", "n-" + id}, {"type", "socks"}, {"server", server}, {"port", 1080}};
}

// Two separate folders: one holds the data, the other plays the folder the program lies in. The
// second has no document unless a test writes one.
struct MigrationFixture : ::testing::Test {
  test::TempDir dir;
  test::TempDir beside;
  std::unique_ptr<AppState> state;

  fs::path data() { return dir.path() / "data"; }
  void write_doc(const fs::path& folder, const std::string& text) {
    fs::create_directories(folder / ".zephlin");
    std::ofstream(folder / ".zephlin" / "state.json", std::ios::binary) << text;
  }
  // Settings go to disk before the state is built, since they are loaded at its start. Without an
  // argument no settings file is written and one already there stays in force. The program file
  // named to candidate_documents does not exist; only its folder counts.
  std::optional<MigrationSummary> migrate(const Json& settings = Json::object()) {
    fs::create_directories(data());
    if (!settings.empty()) std::ofstream(data() / "settings.json") << settings.dump();
    state = std::make_unique<AppState>(test::test_services(data()));
    return run(*state, candidate_documents(data(), beside.path() / "zephlin"));
  }
  // Both parts of the stamp are needed: the marker "node" and a time as text. The check for the
  // key comes first, so a run that wrote nothing gives false.
  bool stamped() {
    auto s = state->settings_store->get();
    return s.contains("_migratedFrom") && s["_migratedFrom"] == "node" && s["_migratedAt"].is_string();
  }
};

TEST_F(MigrationFixture, SkipRules) {
  write_doc(data(), Json{{"subscriptions", {node("a")}}}.dump());
  EXPECT_FALSE(migrate({{"_migratedFrom", "node"}}));
  EXPECT_EQ(state->node_store->node_count(), 0u);
  // Only the value "node" counts as the stamp; the same key with another value lets the run go on.
  auto s = migrate({{"_migratedFrom", "other"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->nodes, 1u);
  // The stamp stops every later run; a node list of its own too.
  EXPECT_FALSE(run(*state, candidate_documents(data(), std::nullopt)));
  // Replaces the stamp by a number, which is no stamp, so that only the node already in the list
  // can stop the next run.
  ASSERT_TRUE(state->settings_store->update_json({{"_migratedFrom", 3}}).ok());
  EXPECT_FALSE(run(*state, candidate_documents(data(), std::nullopt)));
  EXPECT_EQ(state->node_store->node_count(), 1u);
}

TEST_F(MigrationFixture, TheDataFolderComesBeforeTheProgramsFolder) {
  write_doc(data(), Json{{"subscriptions", {node("a")}}}.dump());
  write_doc(beside.path(), Json{{"subscriptions", {node("b"), node("c")}}}.dump());
  auto s = migrate();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->source, data() / ".zephlin" / "state.json");
  // One node and not three: the first document found is used alone, and the two are not merged.
  EXPECT_EQ(s->nodes, 1u);
}

TEST_F(MigrationFixture, UnreadableDocumentsChangeNothing) {
  // (A byte-order mark is skipped like in every store file: it makes no document unreadable.)
  const char* texts[] = {"", "null", "{}{}", R"({"subscriptions": {}})"};
  for (const char* t : texts) {
    // Removes the whole folder, so that neither the document nor settings of the previous round
    // can explain the result.
    fs::remove_all(dir.path());
    write_doc(data(), t);
    EXPECT_FALSE(migrate()) << t;
    EXPECT_FALSE(stamped()) << t;
  }
  // A folder named state.json is the first candidate: the one beside the program is not tried.
  fs::remove_all(dir.path());
  fs::create_directories(data() / ".zephlin" / "state.json");
  write_doc(beside.path(), Json{{"subscriptions", {node("b")}}}.dump());
  EXPECT_FALSE(migrate());
  EXPECT_EQ(state->node_store->node_count(), 0u);
}

TEST_F(MigrationFixture, AnEmptyDocumentOnlyStamps) {
  write_doc(data(), "{}");
  auto s = migrate();
  ASSERT_TRUE(s);
  // An empty document is still a successful run with a summary, unlike an unreadable one; its
  // stamp keeps it from being read again at the next start.
  EXPECT_EQ(s->nodes + s->rules + s->strategies + s->ruleSets + s->profiles, 0u);
  EXPECT_TRUE(stamped());
  EXPECT_EQ(summary_line(*s), "[zephlin] 已从 " + s->source.string() + " 迁移 0 节点 / 0 规则 / 0 策略 / 0 规则集 / 0 Profile");
}

TEST_F(MigrationFixture, EachStepCarriesItsRecords) {
  // Most of the lists mix records that read with ones that do not, such as a string among the
  // nodes or a 7 among the rules. Each bad entry must be skipped alone, without costing its
  // neighbours.
  Json doc = {
      {"subscriptions", {node("a", "same"), node("b", "same"), "not a node"}},
      {"userRules", {{{"id", "r1"}, {"type", "domain"}, {"value", "a.com"}, {"outbound", "direct"}, {"createdAt", ""}, {"updatedAt", ""}},
                     {{"id", "r2"}, {"type", "domain"}, {"value", "b.com"}, {"outbound", "proxy"}, {"createdAt", ""}, {"updatedAt", ""}}}},
      {"rules", {{{"id", "r3"}, {"type", "domain"}, {"value", "c.com"}, {"outbound", "block"}, {"createdAt", ""}, {"updatedAt", ""}}, 7}},
      {"snapshots", {{{"id", "s1"}, {"v", 2}, {"at", "t"}, {"nodeCount", -1}, {"by", 5}},
                     {{"id", ""}}, {{"id", 4}}}},
      {"routingTemplate", {{"id", "tpl"}, {"name", "T"}, {"mode", "rule"}, {"layers", Json::array()}}},
      {"settings", {{"autoConnect", true}, {"servicePolicies", {"inner"}}, {"mixedPort", "bad"}}},
      {"lastMigration", {{"at", "x"}}},
      {"nodeTests", {{"a", 1}}},
  };
  write_doc(data(), doc.dump());
  auto s = migrate();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->nodes, 2u);  // no de-duplication; the string is skipped
  EXPECT_EQ(state->node_store->node_count(), 2u);
  auto rules = state->rule_store->list_rules();
  // The user's rules come first and the others after them, each list in its own order: r1, r2,
  // then r3. The 7 is not counted.
  EXPECT_EQ(s->rules, rules.size());
  ASSERT_EQ(rules.size(), 3u) << "the rule records of this test must read";
  EXPECT_EQ(rules[0].id, "r1");
  EXPECT_EQ(rules[2].id, "r3");
  auto snaps = state->snapshot_store->list();
  // Only s1 stays: one id is empty and the other is a number. Its own bad fields do not refuse it
  // but fall back: a count of -1 becomes 0, a numeric "by" becomes empty text, and the missing
  // includes become "nodes".
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].id, "s1");
  EXPECT_EQ(snaps[0].v, 2u);
  EXPECT_EQ(snaps[0].nodeCount, 0u);
  EXPECT_EQ(snaps[0].by, "");
  EXPECT_EQ(snaps[0].includes, std::vector<std::string>{"nodes"});
  auto templates = state->template_store->list();
  ASSERT_EQ(templates.size(), 1u);
  EXPECT_EQ(templates[0].id, "tpl");
  // The old document had a single template in use, so its copy in the store is marked active.
  EXPECT_TRUE(templates[0].active);
  auto settings = state->settings_store->get();
  EXPECT_EQ(settings["autoConnect"], true);
  EXPECT_EQ(settings["servicePolicies"], Json::array({"inner"}));  // the document's own list is empty
  // The last report and the node tests stood beside the settings in the old document; here they
  // become keys within them.
  EXPECT_EQ(settings["lastMigration"], (Json{{"at", "x"}}));
  EXPECT_EQ(settings["nodeTests"], (Json{{"a", 1}}));
  EXPECT_NE(settings["mixedPort"], "bad");  // a value the settings refuse is left out, the rest stays
  EXPECT_TRUE(stamped());
}

TEST_F(MigrationFixture, TheDocumentsOwnServicePoliciesWin) {
  // Settings given as a list hold no keys to take over. That must not stop the run, and the
  // policies at the top level still arrive.
  write_doc(data(), Json{{"settings", Json::array({1})}, {"servicePolicies", {"outer"}}}.dump());
  ASSERT_TRUE(migrate());
  EXPECT_EQ(state->settings_store->get()["servicePolicies"], Json::array({"outer"}));
}

}  // namespace
}  // namespace zephlin::migration

namespace zephlin::migration {
namespace {

TEST_F(MigrationFixture, AutomationRecordsAreReadOneByOne) {
  const Json job = {{"id", "j"}, {"name", "n"}, {"when", "* * * * *"}, {"detail", ""}, {"enabled", true}};
  // Differs from the good job only by a null interval. Leaving the key out is fine, as the good
  // job does; a null there is refused.
  Json bad_job = job;
  bad_job["every_hours"] = nullptr;
  write_doc(data(), Json{{"profiles", {{{"id", "p"}, {"name", "P"}, {"desc", ""}, {"strategy", ""}, {"dns", ""},
                                        {"rules", 0}, {"active", false}}, "not a profile"}},
                         {"jobs", {job, bad_job}},
                         {"alertRules", {{{"id", "a"}, {"name", "n"}, {"enabled", true}}}},
                         {"alertChannels", {{{"name", "c"}, {"type", "bark"}, {"config", ""}, {"enabled", true}}}},
                         {"dailyStats", {{{"date", "Mon Jan 01 2024"}, {"proxy", 5}}}}}
                        .dump());
  auto s = migrate();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->profiles, 1u);
  // Holds the lock as long as the handle lives, so the checks below all read the same locked
  // state.
  auto a = state->automation_state.lock();
  EXPECT_EQ(a->profiles.size(), 1u);
  ASSERT_EQ(a->jobs.size(), 1u) << "the job with a null interval is skipped";
  EXPECT_TRUE(a->alert_rules.empty()) << "a rule without detail does not read";
  EXPECT_EQ(a->alert_channels.size(), 1u);
  ASSERT_EQ(a->daily.records.size(), 1u);
  // The day gives only one of its counters and is still accepted, unlike the alert rule above,
  // whose missing field refuses it.
  EXPECT_EQ(a->daily.records[0].proxy, 5u);
}

}  // namespace
}  // namespace zephlin::migration
