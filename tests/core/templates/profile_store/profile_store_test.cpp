/*
 * Checks how profile documents and the active-profile index are parsed from JSON text, and how
 * ProfileStore keeps them on disk. The two table tests hand text straight to the record reader and
 * compare either the value or the error message. The fixture tests drive a store over a fresh
 * temporary directory and then look at what it left there: the index, one JSON file per profile
 * id, and the entries in a fake credential backend. Several of them open a second store on the
 * same directory, so that the answer has to come from storage and not from the first store's
 * memory.
 */
#include "core/templates/profile_store/profile_store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "util/rec.hpp"

namespace zephlin {
namespace {
namespace fs = std::filesystem;
using util::Json;

// Json::parse throws on malformed text, so a typo in a test literal ends the test with an
// exception instead of a confusing mismatch.
util::JsonValue jv(const char* text) { return util::JsonValue(Json::parse(text)); }

std::string strip_position(const std::string& e) { return e.substr(0, e.find(" at line ")); }

TEST(ProfileSnapshotRead, Cases) {
  ProfileSnapshot full;
  full.strategies = {jv(R"({"id":"s1"})")};
  // The second element is an array on purpose: the reader takes list elements as raw JSON and does
  // not insist that they are objects.
  full.ruleSets = {jv(R"({"id":"rs1"})"), jv("[]")};
  full.rules = {jv(R"({"id":"r1","name":"R"})")};
  full.settings = {{"strategyMode", jv("null")}, {"routingMode", jv(R"("whitelist")")}};
  full.defaultPresetId = "preset_1";
  full.savedAt = "2024-05-01T10:00:00+08:00";
  // Expected by three inputs: the plain object, the one with an unknown member that is skipped,
  // and the positional array.
  ProfileSnapshot saved_only;
  saved_only.savedAt = "t";
  // An empty string is a present preset id, while null and a missing member both read as no id.
  // This value keeps the two apart.
  ProfileSnapshot empty_preset;
  empty_preset.defaultPresetId = "";

  struct Case {
    const char* input;
    std::variant<ProfileSnapshot, std::string> want;  // errors compared without their position
  };
  // A profile may also arrive as an array in member order: strategies, ruleSets, rules, settings,
  // defaultPresetId, savedAt. Six elements are accepted and a seventh gives "trailing characters".
  // Null is allowed for defaultPresetId, but ruleSets, settings and savedAt refuse it. A repeated
  // member is an error, not a case of the last one winning.
  const Case cases[] = {
      {R"({})", ProfileSnapshot{}},
      {R"({"savedAt":"t"})", saved_only},
      {R"({"defaultPresetId":null})", ProfileSnapshot{}},
      {R"({"defaultPresetId":""})", empty_preset},
      {R"({"strategies":[{"id":"s1"}],"ruleSets":[{"id":"rs1"},[]],"rules":[{"name":"R","id":"r1"}],)"
       R"("settings":{"strategyMode":null,"routingMode":"whitelist"},"defaultPresetId":"preset_1",)"
       R"("savedAt":"2024-05-01T10:00:00+08:00"})",
       full},
      {R"({"other":[1,{"x":2}],"savedAt":"t"})", saved_only},
      {R"([[],[],[],{},null,"t"])", saved_only},
      {R"({"rules":[],"rules":[]})", "duplicate field `rules`"},
      {R"({"strategies":{}})", "invalid type: map, expected a sequence"},
      {R"({"ruleSets":null})", "invalid type: null, expected a sequence"},
      {R"({"settings":[]})", "invalid type: sequence, expected a map"},
      {R"({"settings":null})", "invalid type: null, expected a map"},
      {R"({"savedAt":null})", "invalid type: null, expected a string"},
      {R"({"savedAt":5})", "invalid type: integer `5`, expected a string"},
      {R"({"defaultPresetId":false})", "invalid type: boolean `false`, expected a string"},
      {R"({} {})", "trailing characters"},
      {R"([[],[],[],{},null,"t",1])", "trailing characters"},
      {R"("x")", "invalid type: string \"x\", expected struct ProfileSnapshot"},
  };
  for (const auto& c : cases) {
    auto r = util::rec::read_text<ProfileSnapshot>(c.input);
    if (auto* want = std::get_if<ProfileSnapshot>(&c.want)) {
      // The streamed message is evaluated on failure alone, so error() is not called on a
      // successful result. A failed ASSERT leaves the whole test, and the remaining cases do not
      // run.
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
      // Both sides are compared in written form, so a mismatch prints as readable JSON.
      EXPECT_EQ(util::dump_pretty(util::rec::write(*r)), util::dump_pretty(util::rec::write(*want))) << c.input;
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(strip_position(r.error()), std::get<std::string>(c.want)) << c.input;
    }
  }
}

// The index follows the same reading rules with a single member: missing and null both mean that
// no profile is active, "" is kept as an id, and unknown members are skipped.
TEST(ProfileIndexRead, Cases) {
  struct Case {
    const char* input;
    std::variant<ProfileIndex, std::string> want;
  };
  const Case cases[] = {
      {R"({"active":"custom"})", ProfileIndex{"custom"}},
      {R"({"active":null})", ProfileIndex{}},
      {R"({})", ProfileIndex{}},
      {R"({"active":""})", ProfileIndex{""}},
      {R"({"x":[1],"active":"custom"})", ProfileIndex{"custom"}},
      {R"({"active":"a","active":"b"})", "duplicate field `active`"},
      {R"({"active":"custom"} {"active":"x"})", "trailing characters"},
      {R"({"active":5})", "invalid type: integer `5`, expected a string"},
      {R"("custom")", "invalid type: string \"custom\", expected struct ProfileIndex"},
  };
  for (const auto& c : cases) {
    auto r = util::rec::read_text<ProfileIndex>(c.input);
    if (auto* want = std::get_if<ProfileIndex>(&c.want)) {
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
      EXPECT_EQ(*r, *want) << c.input;
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(strip_position(r.error()), std::get<std::string>(c.want)) << c.input;
    }
  }
}

// GoogleTest builds a new fixture object for each test, so no files or log lines carry over from
// one test to the next.
class ProfileStoreTest : public ::testing::Test {
 protected:
  // Computes the path without creating anything, which lets a test assert that the folder does not
  // exist.
  fs::path folder() const { return dir / "profiles"; }
  test::TempDir dir;
  test::RecordingLogger log;
};

// Reading and deleting must not create the folder as a side effect. Deleting a document that was
// never there counts as success, and a missing file is a normal state that leaves no log line.
TEST_F(ProfileStoreTest, NoFolderMeansNoActiveIdAndNoDocuments) {
  ProfileStore store(dir.path(), log);
  EXPECT_FALSE(store.active_id().has_value());
  EXPECT_FALSE(store.load_profile("custom").has_value());
  EXPECT_FALSE(store.load_profile("recommended").has_value());
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(store.delete_profile("custom").ok());
  EXPECT_TRUE(log.lines.empty());
}

// A rule set's tokened url is held in the credential store, never in the document; entries the
// document stops naming go after it is written, and only the document's own references are followed.
TEST_F(ProfileStoreTest, TokenedRuleSetUrlsAreKeptAsReferences) {
  auto secrets = std::make_shared<test::FakeSecretBackend>();
  // An entry owned by someone else. It has to survive every save, delete and sweep below, and is
  // the single entry left when the count is checked.
  secrets->entries["settings:webdavPassword"] = "not yours";
  ProfileStore store(dir.path(), log, secrets);
  const std::string tokened = "https://rules.example/ads.srs?token=s3cr3t";
  ProfileSnapshot p;
  // Three kinds of url: one with a token that must be moved out, a plain one that stays in the
  // document, and one that already looks like a reference but points outside this profile's
  // entries.
  p.ruleSets = {util::JsonValue(Json{{"id", "rs1"}, {"url", tokened}}),
                util::JsonValue(Json{{"id", "rs2"}, {"url", "https://rules.example/plain.srs"}}),
                util::JsonValue(Json{{"id", "rs3"}, {"url", "secret:settings:webdavPassword"}})};
  ASSERT_TRUE(store.save_profile("custom", p).ok());
  const std::string text = test::read_file(folder() / "custom.json");
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_NE(text.find("secret:profile:custom:url:"), std::string::npos) << text;
  EXPECT_NE(text.find("https://rules.example/plain.srs"), std::string::npos) << "a plain url stays as it is";
  std::size_t own = 0;
  // The bool adds 0 or 1, so own counts the entries under this profile's prefix that hold the full
  // tokened url.
  for (const auto& [account, value] : secrets->entries) own += account.starts_with("profile:custom:") && value == tokened;
  EXPECT_EQ(own, 1u);

  // A new store on the same folder and backend has to rebuild the url from the reference in the
  // document and the stored entry.
  auto loaded = ProfileStore(dir.path(), log, secrets).load_profile("custom");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->ruleSets[0].get()["url"], tokened);
  EXPECT_EQ(loaded->ruleSets[2].get()["url"], "secret:settings:webdavPassword") << "another store's secret is not read";

  // Saved without the tokened set: its entry goes; removed: nothing of the profile is left.
  p.ruleSets.erase(p.ruleSets.begin());
  ASSERT_TRUE(store.save_profile("custom", p).ok());
  // With rs1 gone, rs2 and rs3 remain. Neither may own an entry, so the reference to the settings
  // entry was not copied under the profile's prefix either.
  for (const auto& [account, value] : secrets->entries) EXPECT_FALSE(account.starts_with("profile:")) << account;
  p.ruleSets.push_back(util::JsonValue(Json{{"id", "rs4"}, {"url", tokened}}));
  ASSERT_TRUE(store.save_profile("custom", p).ok());
  ASSERT_TRUE(store.delete_profile("custom").ok());
  for (const auto& [account, value] : secrets->entries) EXPECT_FALSE(account.starts_with("profile:")) << account;
  EXPECT_EQ(secrets->entries.size(), 1u);

  // An entry written by a save that a kill cut off before its document goes at the next start.
  ASSERT_TRUE(store.save_profile("custom", p).ok());
  // One orphan belongs to a profile whose document exists but does not name it, the other to a
  // profile with no document at all. Both must go.
  secrets->entries["profile:custom:url:orphan"] = tokened;
  secrets->entries["profile:gone:url:orphan"] = tokened;
  // The sweep works from account names supplied by the caller. This list also holds the entry
  // still in use and the settings entry, so the sweep has to choose between them.
  std::vector<std::string> listed;
  for (const auto& [account, value] : secrets->entries) listed.push_back(account);
  store.sweep_entries(listed);
  EXPECT_FALSE(secrets->entries.count("profile:custom:url:orphan"));
  EXPECT_FALSE(secrets->entries.count("profile:gone:url:orphan"));
  EXPECT_EQ(store.load_profile("custom")->ruleSets.back().get()["url"], tokened) << "the named entry stays";
}

TEST_F(ProfileStoreTest, SetActiveWritesTheExactIndex) {
  ProfileStore store(dir.path(), log);
  ASSERT_TRUE(store.set_active("recommended").ok());
  // The match is byte for byte: two-space indent and no newline at the end.
  EXPECT_EQ(test::read_file(folder() / "index.json"), "{\n  \"active\": \"recommended\"\n}");
  EXPECT_EQ(ProfileStore(dir.path(), log).active_id(), "recommended");
  // Clearing the active id rewrites the index with null and does not remove the file.
  ASSERT_TRUE(store.set_active(std::nullopt).ok());
  EXPECT_EQ(test::read_file(folder() / "index.json"), "{\n  \"active\": null\n}");
  EXPECT_FALSE(store.active_id().has_value());
  EXPECT_FALSE(fs::exists(folder() / "index.json.tmp"));
}

// An empty profile still writes its lists as [], its settings as {} and savedAt as "". The absent
// preset id is the one member left out.
TEST_F(ProfileStoreTest, SaveProfileWritesTheExactDocument) {
  ProfileStore store(dir.path(), log);
  ASSERT_TRUE(store.save_profile("custom", ProfileSnapshot{}).ok());
  EXPECT_EQ(test::read_file(folder() / "custom.json"),
            "{\n"
            "  \"strategies\": [],\n"
            "  \"ruleSets\": [],\n"
            "  \"rules\": [],\n"
            "  \"settings\": {},\n"
            "  \"savedAt\": \"\"\n"
            "}");

  ProfileSnapshot p;
  // Top-level members keep a fixed order, but keys inside raw values and settings come out sorted:
  // "id","enabled" is written as enabled, id, and currentStrategyId goes before strategyMode.
  p.rules = {jv(R"({"id":"r1","enabled":true})")};
  p.settings = {{"strategyMode", jv("null")}, {"currentStrategyId", jv(R"("s1")")}};
  p.defaultPresetId = "preset_1";
  p.savedAt = "2024-05-01T10:00:00+08:00";
  ASSERT_TRUE(store.save_profile("recommended", p).ok());
  EXPECT_EQ(test::read_file(folder() / "recommended.json"),
            "{\n"
            "  \"strategies\": [],\n"
            "  \"ruleSets\": [],\n"
            "  \"rules\": [\n"
            "    {\n"
            "      \"enabled\": true,\n"
            "      \"id\": \"r1\"\n"
            "    }\n"
            "  ],\n"
            "  \"settings\": {\n"
            "    \"currentStrategyId\": \"s1\",\n"
            "    \"strategyMode\": null\n"
            "  },\n"
            "  \"defaultPresetId\": \"preset_1\",\n"
            "  \"savedAt\": \"2024-05-01T10:00:00+08:00\"\n"
            "}");
  EXPECT_EQ(store.load_profile("recommended"), p);
  EXPECT_FALSE(fs::exists(folder() / "recommended.json.tmp"));
}

TEST_F(ProfileStoreTest, NullPresetReadsAsAbsentAndIsLeftOutWhenWritten) {
  test::write_file(folder() / "custom.json", R"({"defaultPresetId":null,"savedAt":"t"})");
  ProfileStore store(dir.path(), log);
  auto p = store.load_profile("custom");
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->defaultPresetId.has_value());
  // Loading and saving again drops the null member. The index differs here, since it writes its
  // null out.
  ASSERT_TRUE(store.save_profile("custom", *p).ok());
  EXPECT_EQ(test::read_file(folder() / "custom.json").find("defaultPresetId"), std::string::npos);
}

TEST_F(ProfileStoreTest, IdsThatCannotNameAFileAreRefused) {
  ProfileStore store(dir.path(), log);
  // A file that such an id could have reached stays untouched.
  test::write_file(folder() / "a.b.json", R"({"savedAt":"t"})");
  // Covers the empty id, spaces, both slashes, dots and non-ASCII letters. The accepted id at the
  // end shows that letters, digits, underscore and hyphen may be used.
  const char* unsafe[] = {"", "a b", "a/b", "..", ".", "a.b", "../custom", "自定义", "a\\b"};
  for (const char* id : unsafe) {
    EXPECT_FALSE(store.profile_path(id).has_value()) << id;
    EXPECT_FALSE(store.load_profile(id).has_value()) << id;
    auto s = store.save_profile(id, ProfileSnapshot{});
    ASSERT_FALSE(s.ok()) << id;
    EXPECT_EQ(s.error(), std::string("路由配置 ID 不能用作文件名: ") + id);
    // Deleting under a refused id reports success although it does nothing; the check after the
    // loop confirms that a.b.json is still there.
    EXPECT_TRUE(store.delete_profile(id).ok()) << id;
  }
  EXPECT_TRUE(fs::exists(folder() / "a.b.json"));
  EXPECT_EQ(store.profile_path("Custom_2-x"), folder() / "Custom_2-x.json");
}

TEST_F(ProfileStoreTest, DeleteProfileRemovesOnlyThatDocument) {
  ProfileStore store(dir.path(), log);
  ASSERT_TRUE(store.set_active("custom").ok());
  ASSERT_TRUE(store.save_profile("custom", ProfileSnapshot{}).ok());
  ASSERT_TRUE(store.save_profile("recommended", ProfileSnapshot{}).ok());
  EXPECT_TRUE(store.delete_profile("custom").ok());
  EXPECT_FALSE(store.load_profile("custom").has_value());
  EXPECT_TRUE(store.load_profile("recommended").has_value());
  // The index is not touched by a delete, so active_id() can name a profile that load_profile() no
  // longer finds. Callers have to cope with that pair.
  EXPECT_EQ(store.active_id(), "custom");
  EXPECT_TRUE(fs::exists(folder() / "index.json"));
}

TEST_F(ProfileStoreTest, AFailedIndexWriteIsReportedAndNotKept) {
  // A regular file stands where the store expects its root directory, so the profiles folder
  // cannot be created beneath it and every write fails.
  test::write_file(dir / "blocker", "");
  ProfileStore store(dir / "blocker", log);
  EXPECT_FALSE(store.set_active("custom").ok());
  // The id in memory must not run ahead of the disk: after a failed write the store still answers
  // with the old value, here none.
  EXPECT_EQ(store.active_id(), std::nullopt);
  EXPECT_FALSE(store.save_profile("custom", ProfileSnapshot{}).ok());
}

// With an empty root the store has no folder. Setting the active id works for the life of the
// object, while saving a profile reports success and keeps nothing, so a later load finds no
// document.
TEST(ProfileStoreWithoutFolder, KeepsTheActiveIdInMemoryOnly) {
  test::RecordingLogger log;
  ProfileStore store({}, log);
  EXPECT_TRUE(store.folder().empty());
  EXPECT_TRUE(store.set_active("recommended").ok());
  EXPECT_EQ(store.active_id(), "recommended");
  EXPECT_TRUE(store.save_profile("custom", ProfileSnapshot{}).ok());
  EXPECT_FALSE(store.load_profile("custom").has_value());
  // An empty root joined with "profiles" would be a relative path, so this looks for a folder
  // wrongly made in the working directory.
  EXPECT_FALSE(fs::exists("profiles"));
}

}  // namespace
}  // namespace zephlin
