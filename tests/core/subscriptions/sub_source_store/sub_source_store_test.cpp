/*
 * Reads and writes subscription source records and keeps them in a store backed by one JSON file.
 * The first tests cover parsing a SubSource from an object or an array, with the exact error
 * texts. The store tests then change a store and read the file, or open a second store on it, to
 * see what was really saved. When a secret backend is given, the urls go there and the file holds
 * references to them. The fixture supplies the directory, file name, clock and log that the stores
 * share.
 */
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/fake_secret_backend.hpp"
#include "support/fixed_clock.hpp"
#include "support/store_fixture.hpp"
#include "util/time_util.hpp"
#include "util/rec.hpp"

namespace zephlin {
namespace {

namespace fs = std::filesystem;
using util::Json;

// The leading "=" marks a success, so that a written record cannot be mistaken for an error text
// in the tables.
std::string shown(const util::Result<SubSource>& r) {
  return r.ok() ? "=" + util::dump_compact(util::rec::write(*r)) : r.error();
}

// What a record with only id, name and url looks like when written: missing texts are empty, the
// count is 0, and lastStatus, lastUpdate and planInfo are null.
const char* kBareOut =
    R"(={"id":"s","name":"n","url":"u","sourceType":"","lastStatus":null,"lastUpdate":null,"autoUpdate":"",)"
    R"("updateChannel":"","createdAt":"","nodeCount":0,"planInfo":null})";

// Fields can be given by name or by position. The array form may stop after the third value, and
// the rest then take the same defaults as missing keys.
TEST(SubSourceReading, ObjectAndArrayForms) {
  struct Case {
    std::string value;
    std::string result;
  };
  // One value more than the 11 fields, which is refused and not cut off.
  std::string twelve = R"(["s","n","u","",null,null,"","","",0,null,1])";
  // Only id, name and url are required, and the first one missing is the one named. An explicit
  // null is accepted for lastStatus, lastUpdate and planInfo but not for autoUpdate or nodeCount,
  // although both may be left out. nodeCount takes whole numbers from 0 to 18446744073709551615,
  // so 3.0 is refused. Unknown keys such as "node_count" are ignored. planInfo may be any of
  // several JSON kinds, and its object keys come out sorted.
  const std::vector<Case> cases = {
      {R"({"id":"s","name":"n","url":"u"})", kBareOut},
      {R"(["s","n","u"])", kBareOut},
      {R"({})", "missing field `id`"},
      {R"({"id":"s"})", "missing field `name`"},
      {R"({"id":"s","name":"n"})", "missing field `url`"},
      {R"({"id":"s","name":"n","url":"u","lastStatus":null,"lastUpdate":null,"planInfo":null})", kBareOut},
      {R"({"id":"s","name":"n","url":"u","autoUpdate":null})", "invalid type: null, expected a string"},
      {R"({"id":"s","name":"n","url":"u","sourceType":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"s","name":"n","url":"u","lastStatus":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"id":"s","name":"n","url":"u","nodeCount":3.0})", "invalid type: floating point `3.0`, expected u64"},
      {R"({"id":"s","name":"n","url":"u","nodeCount":"3"})", "invalid type: string \"3\", expected u64"},
      {R"({"id":"s","name":"n","url":"u","nodeCount":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"s","name":"n","url":"u","nodeCount":null})", "invalid type: null, expected u64"},
      {R"({"id":"s","name":"n","url":"u","node_count":7,"Url":"x"})", kBareOut},
      {R"({"id":"s","name":"n","url":"u","nodeCount":18446744073709551615,"planInfo":[1,"x"]})",
       R"(={"id":"s","name":"n","url":"u","sourceType":"","lastStatus":null,"lastUpdate":null,"autoUpdate":"",)"
       R"("updateChannel":"","createdAt":"","nodeCount":18446744073709551615,"planInfo":[1,"x"]})"},
      {R"({"id":"s","name":"n","url":"u","planInfo":"text"})",
       R"(={"id":"s","name":"n","url":"u","sourceType":"","lastStatus":null,"lastUpdate":null,"autoUpdate":"",)"
       R"("updateChannel":"","createdAt":"","nodeCount":0,"planInfo":"text"})"},
      {R"(["s","n","u","subscription","ok","2024-01-01T00:00:00+08:00","6h","proxy","2023-12-31T00:00:00+08:00",4,{"b":1,"a":2}])",
       R"(={"id":"s","name":"n","url":"u","sourceType":"subscription","lastStatus":"ok",)"
       R"("lastUpdate":"2024-01-01T00:00:00+08:00","autoUpdate":"6h","updateChannel":"proxy",)"
       R"("createdAt":"2023-12-31T00:00:00+08:00","nodeCount":4,"planInfo":{"a":2,"b":1}})"},
      {R"(["s","n"])", "invalid length 2, expected struct SubSource with 11 elements"},
      {R"([])", "invalid length 0, expected struct SubSource with 11 elements"},
      {twelve, "invalid length 12, expected fewer elements in array"},
      {R"("s")", "invalid type: string \"s\", expected struct SubSource"},
      {"null", "invalid type: null, expected struct SubSource"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(util::rec::read_value<SubSource>(Json::parse(c.value))), c.result) << c.value;

  // One bad element fails the whole list: the second lacks its url, and the two good ones around
  // it are not returned.
  auto list = util::rec::read_value<std::vector<SubSource>>(
      Json::parse(R"([{"id":"a","name":"a","url":"1"},{"id":"b","name":"b"},{"id":"c","name":"c","url":"3"}])"));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "missing field `url`");
  EXPECT_EQ(util::rec::read_value<std::vector<SubSource>>(Json::parse("{}")).error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(util::rec::read_value<std::vector<SubSource>>(Json::parse(R"([["a","b","c"]])"))->size(), 1u);
}


// Fills only the three required fields, so a record made here equals one read from a minimal
// object.
SubSource source(std::string id, std::string name, std::string url) {
  SubSource s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.url = std::move(url);
  return s;
}

// Each test works on its own fixture object, and the stores it opens share that fixture's file,
// clock and log.
class SubSourceStoreTest : public test::StoreFileTest {
 protected:
  SubSourceStoreTest() : StoreFileTest("subscription_sources.json") {}
  // Every call loads from the directory again, which is how the tests tell saved state from state
  // held only in memory.
  std::unique_ptr<SubSourceStore> open() { return sub_source_store::load(dir.path(), clock, log); }

  // Held still so that the time stamped by set_status can be compared exactly.
  test::FixedClock clock{std::chrono::system_clock::from_time_t(1704067200)};
};

// Follows one url through its life: saved as a reference, read back whole by a second store, and
// dropped from the backend when its source is removed.
TEST_F(SubSourceStoreTest, UrlsLiveInTheCredentialStoreAndTheFileHoldsTheirReferences) {
  // Shared by both stores below, so the entries outlive the first store just as a real credential
  // store outlives the program.
  auto secrets = std::make_shared<test::FakeSecretBackend>();
  const std::string token_url = "https://provider.example/api/subscribe?token=SUBTOKEN";
  // A file from before, with its url in the clear: the next save moves it over.
  test::write_file(file(), util::dump_pretty(util::rec::write(std::map<std::string, SubSource>{
                               {"sub_old", source("sub_old", "Old", "https://old.example/s?token=OLD")}})));
  {
    SubSourceStore store(file(), clock, log, secrets);
    // A url still written in the clear is handed out as it stands, without having been moved
    // first.
    EXPECT_EQ(store.get_source("sub_old")->url, "https://old.example/s?token=OLD");
    // Saving one source writes the whole file, and this is what moves the url of sub_old as well.
    store.upsert_source(source("sub_a", "A", token_url));
  }
  const std::string text = test::read_file(file());
  EXPECT_EQ(text.find("SUBTOKEN"), std::string::npos) << text;
  EXPECT_EQ(text.find("token=OLD"), std::string::npos) << text;
  // The reference is "secret:" followed by the key of the backend entry, and that key contains the
  // source id: "subsource:sub_a:url" for sub_a.
  EXPECT_NE(text.find("\"url\": \"secret:subsource:sub_a:url\""), std::string::npos) << text;
  EXPECT_EQ(secrets->entries.at("subsource:sub_a:url"), token_url);

  // The next start hands out the url itself; finding by url still works; removal takes the entry.
  SubSourceStore again(file(), clock, log, secrets);
  EXPECT_EQ(again.get_source("sub_a")->url, token_url);
  // Callers search by the real url, never by the reference, so the lookup has to work on resolved
  // values.
  EXPECT_EQ(again.find_by_url(token_url)->id, "sub_a");
  EXPECT_TRUE(again.remove_source("sub_a"));
  EXPECT_FALSE(secrets->entries.contains("subsource:sub_a:url"));
  // Removing one source must leave the entries of the others alone.
  EXPECT_TRUE(secrets->entries.contains("subsource:sub_old:url"));

  // A credential store that refuses the url: nothing is written in the clear.
  secrets->fail_set = "locked";
  again.upsert_source(source("sub_b", "B", "https://b.example/s?token=BTOKEN"));
  // Checks only that the token is not in the file; it says nothing about what the store returns
  // for sub_b afterwards.
  EXPECT_EQ(test::read_file(file()).find("BTOKEN"), std::string::npos);
}

// Loading from a directory without the file gives an empty store and creates nothing. The file
// first appears with an upsert.
TEST_F(SubSourceStoreTest, SavedFileHoldsEveryKeyInOrder) {
  auto store = open();
  EXPECT_TRUE(store->list_sources().empty());
  EXPECT_FALSE(fs::exists(file()));

  SubSource a = source("sub_b", "Provider", "https://example.com/s?token=1");
  a.sourceType = "subscription";
  a.autoUpdate = "24h";
  a.updateChannel = "direct";
  a.createdAt = "2024-01-01T08:00:00+08:00";
  a.nodeCount = 12;
  a.planInfo = util::JsonValue(Json::parse(R"({"total":"10.0 GB","expire":null})"));
  EXPECT_EQ(store->upsert_source(a), a);
  // Added second but expected first in the file: members are ordered by id, while the fields
  // inside keep the order of the record. The keys of planInfo are sorted as well.
  store->upsert_source(source("sub_a", "Other", "https://example.org/"));
  EXPECT_EQ(test::read_file(file()), R"({
  "sub_a": {
    "id": "sub_a",
    "name": "Other",
    "url": "https://example.org/",
    "sourceType": "",
    "lastStatus": null,
    "lastUpdate": null,
    "autoUpdate": "",
    "updateChannel": "",
    "createdAt": "",
    "nodeCount": 0,
    "planInfo": null
  },
  "sub_b": {
    "id": "sub_b",
    "name": "Provider",
    "url": "https://example.com/s?token=1",
    "sourceType": "subscription",
    "lastStatus": null,
    "lastUpdate": null,
    "autoUpdate": "24h",
    "updateChannel": "direct",
    "createdAt": "2024-01-01T08:00:00+08:00",
    "nodeCount": 12,
    "planInfo": {
      "expire": null,
      "total": "10.0 GB"
    }
  }
})");
  // The temporary name must not be left behind once a save has finished.
  EXPECT_FALSE(fs::exists(dir / "subscription_sources.json.tmp"));

  auto reopened = open();
  // Compares the whole record, so a field that was written but not read back would show up here.
  EXPECT_EQ(reopened->get_source("sub_b"), a);

  // An upsert replaces the whole record, plan information included.
  SubSource bare = source("sub_b", "Provider", "https://example.com/s?token=1");
  reopened->upsert_source(bare);
  EXPECT_EQ(reopened->get_source("sub_b"), bare);
  // Loaded afresh from disk: a planInfo written as null comes back as no value at all.
  EXPECT_FALSE(open()->get_source("sub_b")->planInfo.has_value());
}

// Sources are listed by name and not in the order they were added, which was b, A, a, ab.
TEST_F(SubSourceStoreTest, ListingFindingAndStatus) {
  auto store = open();
  store->upsert_source(source("1", "b", "https://x/1"));
  store->upsert_source(source("2", "A", "https://x/2"));
  store->upsert_source(source("3", "a", "https://x/3"));
  store->upsert_source(source("4", "ab", "https://x/3"));
  std::vector<std::string> names;
  for (const auto& s : store->list_sources()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "ab", "b"}));

  struct Find {
    const char* url;
    const char* id;  // nullptr: none
  };
  // The url must match character for character, so a trailing slash, an upper-case scheme or a
  // leading space finds nothing. Sources 3 and 4 share one url, and 3 is the one returned.
  const Find finds[] = {
      {"https://x/2", "2"}, {"https://x/2/", nullptr}, {"HTTPS://x/2", nullptr}, {" https://x/2", nullptr},
      {"https://x/3", "3"},
  };
  for (const auto& f : finds) {
    auto s = store->find_by_url(f.url);
    EXPECT_EQ(s ? s->id : "none", f.id ? f.id : "none") << f.url;
  }

  // With the file deleted, any write would bring it back, so its absence shows that calls for an
  // unknown id wrote nothing.
  fs::remove(file());
  EXPECT_FALSE(store->set_status("nope", "ok"));
  EXPECT_FALSE(store->remove_source("nope"));
  EXPECT_FALSE(fs::exists(file())) << "nothing changed, nothing written";

  EXPECT_TRUE(store->set_status("1", "error: HTTP 404"));
  auto s = store->get_source("1");
  EXPECT_EQ(s->lastStatus, "error: HTTP 404");
  // Formats the same instant with the same function, so the check holds in any time zone.
  EXPECT_EQ(s->lastUpdate, time_util::to_rfc3339_local(clock.now()));
  EXPECT_TRUE(fs::exists(file()));

  EXPECT_TRUE(store->remove_source("1"));
  EXPECT_FALSE(store->get_source("1").has_value());
  // Clearing writes an empty object and keeps the file. Clearing an empty store a second time must
  // give the same result.
  store->clear_sources();
  EXPECT_EQ(test::read_file(file()), "{}");
  store->clear_sources();
  EXPECT_EQ(test::read_file(file()), "{}");
}

// The outer member name, not the id inside the record, is the key for lookup and removal. A file
// where the two differ must survive a save byte for byte.
TEST_F(SubSourceStoreTest, HandEditedMemberNamesAreKept) {
  const std::string text = R"({
  "outer": {
    "id": "inner",
    "name": "n",
    "url": "u",
    "sourceType": "",
    "lastStatus": null,
    "lastUpdate": null,
    "autoUpdate": "",
    "updateChannel": "",
    "createdAt": "",
    "nodeCount": 0,
    "planInfo": null
  }
})";
  seed(text);
  auto store = open();
  EXPECT_TRUE(store->get_source("outer").has_value());
  EXPECT_FALSE(store->get_source("inner").has_value());
  EXPECT_EQ(store->list_sources().at(0).id, "inner");
  ASSERT_TRUE(store->save().ok());
  EXPECT_EQ(test::read_file(file()), text);
  EXPECT_TRUE(store->remove_source("outer"));
}

// An empty path means a store in memory only. Changes still work and save still reports success,
// but the directory stays empty.
TEST_F(SubSourceStoreTest, StoreWithoutFileNeverWrites) {
  SubSourceStore store("", clock, log);
  store.upsert_source(source("a", "n", "u"));
  EXPECT_TRUE(store.set_status("a", "ok"));
  store.clear_sources();
  EXPECT_TRUE(store.save().ok());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Changing the copy must not reach the original, above all through planInfo, whose JSON value
// could otherwise be shared.
TEST(SubSourceCopy, IsIndependent) {
  SubSource a = source("a", "n", "u");
  a.planInfo = util::JsonValue(Json::parse(R"({"used":"1 B"})"));
  SubSource b = sub_source_store::clone_source(a);
  EXPECT_EQ(a, b);
  b.planInfo = util::JsonValue(Json::parse("null"));
  b.name = "other";
  EXPECT_EQ(a.name, "n");
  EXPECT_EQ(util::dump_compact(a.planInfo->get()), R"({"used":"1 B"})");
}

}  // namespace
}  // namespace zephlin
