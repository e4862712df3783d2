/*
 * Runs the snapshot store against a real temporary folder and a fake secret backend. A snapshot is
 * made in two steps: a body of nodes is written under a fresh id, with its credentials moved to
 * backend entries, and a record naming that body is then put into snapshots.json. The tests check
 * that record, body and entries appear and vanish together, through rotation, failed writes,
 * damaged files and clearing. The fixture's stores share one folder and one backend, so opening
 * another store stands for a restart.
 */
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/templates/snapshot_store/snapshot_copies.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/fixed_clock.hpp"
#include "util/ids.hpp"
#include "util/store_file.hpp"
#include "util/time_util.hpp"
#include "util/rec.hpp"

namespace zephlin {
namespace {
namespace fs = std::filesystem;
using util::Json;


// Fails the n-th set and every later one.
class FailingFromNthSet final : public platform::SecretBackend {
 public:
  explicit FailingFromNthSet(int n) : n_(n) {}
  util::Result<std::optional<std::string>> get(const std::string& a) override { return inner.get(a); }
  util::Status set(const std::string& a, const std::string& v) override {
    // The counter rises before the comparison: n = 3 lets two sets through and refuses the third,
    // and n = 1 refuses them all. A refused value never reaches the inner backend, so its entries
    // hold just what was accepted.
    if (++sets_ >= n_) return util::err("store is locked");
    return inner.set(a, v);
  }
  util::Status remove(const std::string& a) override { return inner.remove(a); }
  // Public so a test can look at what is left after a failure. Reads and removals pass straight
  // through, which lets the store take back earlier entries even while sets are refused.
  test::FakeSecretBackend inner;

 private:
  int n_;
  int sets_ = 0;
};

ProxyNode node(std::string id, std::optional<std::string> password = std::nullopt,
               std::optional<std::string> uuid = std::nullopt) {
  ProxyNode n;
  n.id = std::move(id);
  // Reads n.id because the parameter was moved from on the line before.
  n.name = "N-" + n.id;
  n.type = "vless";
  n.server = "198.51.100.7";
  n.port = 443;
  n.password = std::move(password);
  n.uuid = std::move(uuid);
  return n;
}

// Keeps the order of the list, so one comparison checks both the numbers and their places, newest
// first.
std::vector<std::uint64_t> versions(const std::vector<Snapshot>& list) {
  std::vector<std::uint64_t> out;
  for (const auto& s : list) out.push_back(s.v);
  return out;
}

// The version equals i, which lets a test work out the next version from the greatest i that was
// kept.
Snapshot legacy(int i) {
  Snapshot s;
  s.id = "old_" + std::to_string(i);
  s.v = static_cast<std::uint64_t>(i);
  s.at = "2023-01-01T00:00:00+08:00";
  s.nodeCount = 1;
  s.by = "old";
  s.includes = {"nodes"};
  return s;
}

// Records as the program takes them: the body written ahead under a fresh id, then listed.
Snapshot take(SnapshotStore& store, const std::vector<ProxyNode>& nodes, std::string label, bool manual = false) {
  // The object returned by write_ahead is a temporary that lives until the end of this statement,
  // so list() runs before its destructor, which would otherwise take the unlisted body away.
  return store.write_ahead(store.new_id(), nodes, std::nullopt, std::nullopt, 0).list(std::move(label), manual);
}
// Records the nodes alone: the record's includes then holds just "nodes", and settings and rules
// are not written to the file.
Snapshot take_nodes(SnapshotStore& store, const std::vector<ProxyNode>& nodes, std::string label) {
  return store.write_nodes_ahead(store.new_id(), nodes).list(std::move(label));
}

class SnapshotStoreTest : public ::testing::Test {
 protected:
  // Each call reads the folder anew, so what it returns reflects the disk and not the memory of a
  // store opened earlier.
  std::unique_ptr<SnapshotStore> open() {
    return std::make_unique<SnapshotStore>(dir.path(), secrets, log, clock, ids);
  }
  fs::path file() const { return dir / "snapshots.json"; }
  fs::path body(const std::string& id) const { return dir / "snapshots" / (id + ".json"); }
  // The text depends on the time zone of the machine, so the expected value is computed with the
  // same formatting function instead of being spelled out.
  std::string at() const { return time_util::to_rfc3339_local(clock.now()); }

  test::TempDir dir;
  // Held by pointer because the stores share it: a test can read, plant or erase entries between
  // two calls and the store sees the change.
  std::shared_ptr<test::FakeSecretBackend> secrets = std::make_shared<test::FakeSecretBackend>();
  test::RecordingLogger log;
  test::FixedClock clock{std::chrono::system_clock::from_time_t(1714528800)};
  test::SequenceIds ids;
};

TEST_F(SnapshotStoreTest, SaveWritesTheExactFile) {
  auto store = open();
  // The settings go in with unsorted keys, a null and a plain credential. In the file the keys
  // come out sorted, the null stays, and deviceSecret is replaced by a reference to its entry.
  Snapshot full = store
                      ->write_ahead(store->new_id(), {node("n1"), node("n2"), node("n3")},
                                    util::JsonValue(Json::parse(R"({"b":1,"deviceSecret":"hunter2","a":null})")),
                                    util::JsonValue(Json::parse(R"([{"id":"r1","name":"R"}])")), 4)
                      .list("导入节点 · +2 个出口");
  Snapshot nodes_only = take_nodes(*store, {node("n1")}, "删除节点");
  EXPECT_EQ(full.id, "snap_00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(nodes_only.v, 2u);
  // Compared as one string, so key order, two-space indent, newest-first order and the missing
  // final newline are all fixed. The nodes-only record has no settings or rules keys at all, while
  // its zero dnsLogCount is still written.
  EXPECT_EQ(test::read_file(file()),
            "[\n"
            "  {\n"
            "    \"id\": \"snap_00000000-0000-4000-8000-000000000002\",\n"
            "    \"v\": 2,\n"
            "    \"at\": \"" + at() + "\",\n"
            "    \"nodeCount\": 1,\n"
            "    \"by\": \"删除节点\",\n"
            "    \"diff\": \"删除节点\",\n"
            "    \"includes\": [\n"
            "      \"nodes\"\n"
            "    ],\n"
            "    \"dnsLogCount\": 0\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"snap_00000000-0000-4000-8000-000000000001\",\n"
            "    \"v\": 1,\n"
            "    \"at\": \"" + at() + "\",\n"
            "    \"nodeCount\": 3,\n"
            "    \"by\": \"导入节点 · +2 个出口\",\n"
            "    \"diff\": \"导入节点 · +2 个出口\",\n"
            "    \"includes\": [\n"
            "      \"nodes\",\n"
            "      \"settings\",\n"
            "      \"rules\",\n"
            "      \"dnsLogs\"\n"
            "    ],\n"
            "    \"settings\": {\n"
            "      \"a\": null,\n"
            "      \"b\": 1,\n"
            "      \"deviceSecret\": \"secret:settings:deviceSecret\"\n"
            "    },\n"
            "    \"rules\": [\n"
            "      {\n"
            "        \"id\": \"r1\",\n"
            "        \"name\": \"R\"\n"
            "      }\n"
            "    ],\n"
            "    \"dnsLogCount\": 4\n"
            "  }\n"
            "]");
  EXPECT_FALSE(fs::exists(dir / "snapshots.json.tmp"));
  // Equality with the list in memory shows that the file loses nothing, and that the store in
  // memory also holds the reference in place of the plain credential.
  EXPECT_EQ(open()->list(), store->list());
}

TEST_F(SnapshotStoreTest, CopiesOfTheWrongKindAreNotKept) {
  auto store = open();
  // The kinds are swapped on purpose: settings has to be an object and gets an array, rules has to
  // be an array and gets an object. The settings become absent, whereas the rules stay present
  // with a null value.
  Snapshot s = store->write_ahead(store->new_id(), {}, util::JsonValue(Json::parse("[1]")),
                                  util::JsonValue(Json::parse("{}")), 0)
                   .list("x");
  EXPECT_FALSE(s.settings.has_value());
  ASSERT_TRUE(s.rules.has_value());
  EXPECT_TRUE(s.rules->get().is_null());
  // Written as null, read back as absent: the file stays readable.
  auto again = open()->list();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(again[0].rules.has_value());
}

TEST_F(SnapshotStoreTest, VersionIsOneMoreThanTheGreatestInTheList) {
  auto store = open();
  EXPECT_EQ(take_nodes(*store, {}, "a").v, 1u);
  // Here a record is an array whose values fill the fields by position: id, version, time, node
  // count, label. The greatest version, 7, stands in the middle, so taking the first or last
  // record's version plus one would give a wrong number.
  test::write_file(file(), R"([["s1",3,"t",0,"b"],["s2",7,"t",0,"b"],["s3",2,"t",0,"b"]])");
  store = open();
  Snapshot s = take_nodes(*store, {}, "next");
  EXPECT_EQ(s.v, 8u);
  // The new record goes to the front and the others keep the order of the file; the list is not
  // sorted by version.
  EXPECT_EQ(versions(store->list()), (std::vector<std::uint64_t>{8, 3, 7, 2}));
}

TEST_F(SnapshotStoreTest, SixthPushDropsTheOldestRecordWithItsBodyAndEntries) {
  auto store = open();
  std::vector<Snapshot> taken;
  for (int i = 1; i <= 6; ++i) {
    taken.push_back(take(*store, {node("n1", "pw" + std::to_string(i))}, "s" + std::to_string(i)));
    // Each snapshot owns one entry, its node's password, so the count grows to five and stays
    // there: the sixth push adds one and removes the oldest record's.
    EXPECT_EQ(secrets->entries.size(), static_cast<std::size_t>(std::min(i, 5)));
  }
  EXPECT_EQ(versions(store->list()), (std::vector<std::uint64_t>{6, 5, 4, 3, 2}));
  EXPECT_FALSE(fs::exists(body(taken[0].id)));
  EXPECT_TRUE(store->load_body(taken[0].id).empty());
  EXPECT_EQ(secrets->entries.size(), 5u);
  // An account is made of the snapshot id, the node's place in the body, the node id and the field
  // name.
  EXPECT_FALSE(secrets->entries.contains(snapshot_store::body_account(taken[0].id, 0, "n1", "password")));
  for (int i = 1; i < 6; ++i) {
    auto nodes = store->load_body(taken[i].id);
    ASSERT_EQ(nodes.size(), 1u);
    // The index starts at zero and the passwords at one: taken[1] is the second snapshot and holds
    // "pw2".
    EXPECT_EQ(nodes[0].password, "pw" + std::to_string(i + 1));
  }
}

TEST_F(SnapshotStoreTest, ARecordPushedOutInsideAChangeKeepsItsBodyUntilTheCommit) {
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    // Each pass gets its own folder, because the committed pass changes what the file lists. The
    // secret backend is shared, which does no harm as the checks look up accounts by snapshot id.
    test::TempDir folder;
    auto store = std::make_unique<SnapshotStore>(folder.path(), secrets, log, clock, ids);
    std::vector<Snapshot> taken;
    for (int i = 1; i <= 5; ++i) taken.push_back(take(*store, {node("n1", "pw" + std::to_string(i))}, "s"));
    const auto oldest_body = folder / "snapshots" / (taken[0].id + ".json");
    {
      // Both the body and the list are written through this batch. If the scope ends without a
      // commit, the change is dropped and the file on disk still lists the first five.
      util::store_file::Batch change(folder.path());
      auto sixth = store->write_ahead(store->new_id(), {node("n1", "pw6")}, std::nullopt, std::nullopt, 0, &change)
                       .list_saved("s6", false, &change);
      ASSERT_TRUE(sixth.ok()) << sixth.error();
      // Until the commit the file still lists the oldest record: its body and entries stay.
      EXPECT_TRUE(fs::exists(oldest_body));
      EXPECT_TRUE(secrets->entries.contains(snapshot_store::body_account(taken[0].id, 0, "n1", "password")));
      if (commit) ASSERT_TRUE(change.commit().ok());
    }
    // A fresh store reads the file, which is what decides here: the first store's list in memory
    // says nothing about what was committed.
    auto again = std::make_unique<SnapshotStore>(folder.path(), secrets, log, clock, ids);
    const auto listed = again->list();
    const bool oldest_listed =
        std::any_of(listed.begin(), listed.end(), [&](const Snapshot& x) { return x.id == taken[0].id; });
    EXPECT_EQ(oldest_listed, !commit);
    // Record and body have to agree in both passes. Deleting the body at the push would leave a
    // listed record without nodes when the batch is dropped; not deleting it after a commit would
    // leave a body nobody lists.
    EXPECT_EQ(fs::exists(oldest_body), !commit);
    if (!commit) EXPECT_EQ(again->load_body(taken[0].id).size(), 1u) << "a listed record lost its body";
  }
}

TEST_F(SnapshotStoreTest, AutomaticSnapshotsNeverPushOutTheUsersOwn) {
  auto store = open();
  Snapshot mine = take(*store, {node("n1", "mine")}, "before my edit", true);
  EXPECT_EQ(mine.manual, std::optional<bool>(true));
  // Seven automatic pushes are two more than their limit of five. With one shared limit the manual
  // record would be gone by now; with separate ones the list holds 5 + 1 = 6.
  for (int i = 0; i < 7; ++i) take(*store, {node("n1", "auto")}, "删除节点");
  // Each kind keeps its own five, the oldest of a kind going first, and the mark survives a restart.
  auto listed = open()->list();
  ASSERT_EQ(listed.size(), 6u);
  // It was taken first and the list runs newest first, so the manual record is the last one.
  EXPECT_EQ(listed.back().id, mine.id);
  EXPECT_EQ(listed.back().manual, std::optional<bool>(true));
  EXPECT_EQ(store->load_body(mine.id).at(0).password, "mine");
  // The bound i + 1 < size leaves out the last record, the manual one. On automatic records the
  // mark is absent, not false.
  for (std::size_t i = 0; i + 1 < listed.size(); ++i) EXPECT_FALSE(listed[i].manual.has_value());

  // Together with the earlier one this makes six manual records, so the oldest manual one goes,
  // while the five automatic ones stay: ten in all.
  for (int i = 0; i < 5; ++i) take(*store, {node("n1", "m")}, "m", true);
  listed = store->list();
  EXPECT_EQ(listed.size(), 10u);
  for (const auto& s : listed) EXPECT_NE(s.id, mine.id) << "the oldest manual one goes at the sixth";
  EXPECT_FALSE(fs::exists(body(mine.id)));
}

TEST_F(SnapshotStoreTest, ADamagedBodyIsSetAsideAtStartAndKeepsItsEntries) {
  auto store = open();
  Snapshot s = take(*store, {node("n1", "pw")}, "s");
  Snapshot whole = take(*store, {node("n2", "pw2")}, "t");
  const std::string text = test::read_file(body(s.id));
  // Half of the text is no longer valid JSON, as a write cut short would leave it.
  test::write_file(body(s.id), text.substr(0, text.size() / 2));
  const auto entries = secrets->entries;
  // The damaged file is renamed, not deleted, and the sweep has to spare its entries: they are the
  // only copy of the credentials its references point to.
  open()->sweep_entries();
  EXPECT_FALSE(fs::exists(body(s.id)));
  std::size_t aside = 0;
  // Adds one for each file name with the expected prefix. What follows the prefix is left open, so
  // the test does not depend on how the store makes the name unique.
  for (const auto& e : fs::directory_iterator(dir / "snapshots"))
    aside += e.path().filename().string().starts_with(s.id + ".json.corrupt-");
  EXPECT_EQ(aside, 1u);
  EXPECT_EQ(secrets->entries, entries) << "the set-aside body still names its entries";
  EXPECT_EQ(open()->load_body(whole.id).size(), 1u);
}

TEST_F(SnapshotStoreTest, EntriesThatCannotBeDeletedAreSweptAtTheNextStart) {
  auto store = open();
  Snapshot first = take(*store, {node("n1", "pw")}, "s");
  // From here on the backend refuses removals, so the push that drops the first record cannot
  // delete its password.
  secrets->fail_delete = "locked";
  // The body goes first, its entries after: a body never outlives its entries.
  for (int i = 0; i < 5; ++i) take_nodes(*store, {}, "n");
  EXPECT_FALSE(fs::exists(body(first.id)));
  // The entry left over is the first snapshot's password; the five later snapshots have no nodes
  // and so no entries. No body names it any more, which is how the sweep can tell that it is
  // unused.
  EXPECT_EQ(secrets->entries.size(), 1u);
  secrets->fail_delete.reset();
  open()->sweep_entries();
  EXPECT_TRUE(secrets->entries.empty());

  // A listed snapshot whose body a kill cut off has entries nobody reads; a body left behind by a
  // record that went is purged with its entries.
  Snapshot kept = take(*store, {node("n2", "pw2")}, "k");
  // Place 7 lies outside the one-node body, so no reference in it names this account. The next one
  // belongs to a snapshot that has neither record nor body.
  secrets->entries[snapshot_store::body_account(kept.id, 7, "x", "password")] = "stray";
  secrets->entries["snapshot:snap_gone:0:x:password"] = "stray";
  // A readable body without a record, naming one entry of its own. The sweep has to remove both
  // the file and that entry.
  test::write_file(dir / "snapshots" / "snap_unlisted.json", R"([{"id":"u","name":"u","type":"t","server":"s","port":1,
      "password":"secret:snapshot:snap_unlisted:0:u:password"}])");
  secrets->entries["snapshot:snap_unlisted:0:u:password"] = "stray";
  // Without its body the listed record no longer leads to any entry, so the password of n2 becomes
  // a stray as well and the backend ends up empty.
  fs::remove(body(kept.id));
  open()->sweep_entries();
  EXPECT_TRUE(secrets->entries.empty());
  EXPECT_FALSE(fs::exists(dir / "snapshots" / "snap_unlisted.json"));

  store->clear();
  EXPECT_FALSE(fs::exists(dir / "snapshots"));
}

TEST_F(SnapshotStoreTest, LegacySnapshotsKeepTwentyAndTheNextPushKeepsFive) {
  auto store = open();
  // Legacy records are added at the end, and once twenty are listed further ones are ignored: 21
  // to 25 leave no trace and old_20 stays last.
  for (int i = 1; i <= 25; ++i) store->append_legacy(legacy(i));
  auto list = store->list();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front().id, "old_1");
  EXPECT_EQ(list.back().id, "old_20");
  EXPECT_EQ(open()->list().size(), 20u);  // loading keeps whatever length the file has

  Snapshot s = take_nodes(*store, {}, "new");
  // The greatest version kept is 20, so the new record gets 21.
  EXPECT_EQ(s.v, 21u);
  std::vector<std::string> kept;
  for (const auto& x : store->list()) kept.push_back(x.id);
  // The cut goes by place and not by version: the new record and the four behind it stay, although
  // old_5 to old_20 carry higher versions than those four.
  EXPECT_EQ(kept, (std::vector<std::string>{s.id, "old_1", "old_2", "old_3", "old_4"}));
}

TEST_F(SnapshotStoreTest, BodiesHoldOnlyReferencesToTheirOwnEntries) {
  auto store = open();
  // Four cases in one body: two plain credentials, an empty password, a second node with the id
  // n1, and a password that is already a reference to the node store's entry.
  std::vector<ProxyNode> nodes = {node("n1", "pw-1", "uuid-1"), node("n2", "", std::nullopt),
                                  node("n1", "pw-dup"), node("n3", "secret:node:n3:password")};
  SnapshotAhead ahead = store->write_ahead(store->new_id(), nodes, std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(ahead.written().ok()) << ahead.written().error();
  Snapshot s = ahead.list("manual");

  const std::string text = test::read_file(body(s.id));
  for (const char* plain : {"pw-1", "uuid-1", "pw-dup"}) EXPECT_EQ(text.find(plain), std::string::npos) << plain;
  auto stored = util::rec::read_text<std::vector<ProxyNode>>(text);
  ASSERT_TRUE(stored.ok()) << stored.error();
  const std::string a0 = "snapshot:" + s.id + ":0:n1:password";
  // A stored reference is "secret:" followed by the account under which the backend keeps the
  // value.
  EXPECT_EQ((*stored)[0].password, "secret:" + a0);
  EXPECT_EQ((*stored)[0].uuid, "secret:snapshot:" + s.id + ":0:n1:uuid");
  EXPECT_EQ((*stored)[1].password, "");  // empty is no secret
  EXPECT_FALSE((*stored)[1].uuid.has_value());
  EXPECT_EQ((*stored)[2].password, "secret:snapshot:" + s.id + ":2:n1:password");  // same id, own entry
  // A value that is already a reference is kept as it stands and gets no entry, so the total is
  // three: pw-1, uuid-1 and pw-dup.
  EXPECT_EQ((*stored)[3].password, "secret:node:n3:password");
  // Parsing the file and dumping it again gives the same text, so it is in the pretty form and
  // holds nothing the node type would not read back.
  EXPECT_EQ(text, util::dump_pretty(util::rec::write(*stored)));
  EXPECT_EQ(secrets->entries.size(), 3u);
  EXPECT_EQ(secrets->entries[a0], "pw-1");

  // Reading resolves every reference; one that cannot be resolved leaves the field absent.
  secrets->entries["node:n3:password"] = "pw-3";
  // One entry is taken away on purpose, to show that the loss costs that field alone and not the
  // node or the whole body.
  secrets->entries.erase("snapshot:" + s.id + ":0:n1:uuid");
  auto back = store->load_body(s.id);
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0].password, "pw-1");
  EXPECT_FALSE(back[0].uuid.has_value());
  // The empty password comes back as empty and not as absent, so the two states stay distinct.
  EXPECT_EQ(back[1], nodes[1]);
  EXPECT_EQ(back[2], nodes[2]);
  EXPECT_EQ(back[3].password, "pw-3");

  // Clearing deletes the snapshot's own entries and leaves the node store's.
  store->clear();
  // The body refers to node:n3:password but does not own it. Deleting everything a body refers to
  // would destroy a credential the node store still uses.
  EXPECT_EQ(secrets->entries, (std::map<std::string, std::string>{{"node:n3:password", "pw-3"}}));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(dir / "snapshots"));
  EXPECT_TRUE(store->list().empty());
}

// A long body finds its references in parts side by side; each node still gets the entries of its own
// place, and the body reads back whole.
TEST_F(SnapshotStoreTest, ALongBodyReadsBackWhole) {
  auto store = open();
  std::vector<ProxyNode> nodes;
  // The ids repeat after 3000 while the passwords are all different, so a mix-up of places between
  // the parts would show up as a wrong password.
  for (int i = 0; i < 7000; ++i) nodes.push_back(node("n" + std::to_string(i % 3000), "pw-" + std::to_string(i)));
  // The source address counts as a credential too and gets an entry of its own, hence the one
  // added to the 7000 passwords.
  nodes[6999].source = "https://sub.example/token";
  SnapshotAhead ahead = store->write_ahead(store->new_id(), nodes, std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(ahead.written().ok()) << ahead.written().error();
  Snapshot s = ahead.list("manual");
  EXPECT_EQ(secrets->entries.size(), nodes.size() + 1);
  // Place 4321 holds the id n1321, since 4321 - 3000 = 1321. The place in the account is counted
  // over the whole body, not within a part.
  EXPECT_EQ(secrets->entries["snapshot:" + s.id + ":4321:n1321:password"], "pw-4321");
  EXPECT_EQ(store->load_body(s.id), nodes);
}

// A body written ahead of its record: listed, it is a full record of its nodes; never listed, it
// leaves nothing behind; one that cannot be written is never listed.
TEST_F(SnapshotStoreTest, BodiesWrittenAheadOfTheirRecord) {
  auto store = open();
  const std::vector<ProxyNode> nodes = {node("n1", "pw-1", "uuid-1"), node("n2", "pw-2")};
  {
    // The inner scope ends the object's life after listing, so the check behind it proves that the
    // destructor leaves a listed body alone.
    SnapshotAhead ahead = store->write_ahead(store->new_id(), nodes, std::nullopt, std::nullopt, 0);
    EXPECT_TRUE(store->list().empty()) << "nothing is listed before the label is known";
    const Snapshot s = ahead.list("订阅更新 · +2 出口 · x");
    ASSERT_EQ(store->list().size(), 1u);
    EXPECT_EQ(store->list()[0].id, s.id);
    EXPECT_EQ(s.nodeCount, 2u);
    EXPECT_EQ(s.by, "订阅更新 · +2 出口 · x");
    EXPECT_EQ(s.includes, (std::vector<std::string>{"nodes", "settings", "rules", "dnsLogs"}));
    EXPECT_EQ(store->load_body(s.id), nodes);
  }
  EXPECT_EQ(open()->load_body(store->list()[0].id), nodes) << "a listed body stays when the object goes";
  const auto entries = secrets->entries;

  {
    SnapshotAhead ahead = store->write_ahead(store->new_id(), {node("n3", "pw-3")}, std::nullopt, std::nullopt, 0);
    // A move hands over the duty to drop the body. The moved-from object must not drop it as well,
    // and the entry is still there while the new owner lives.
    SnapshotAhead moved = std::move(ahead);
    EXPECT_EQ(secrets->entries.size(), entries.size() + 1);
  }
  EXPECT_EQ(secrets->entries, entries) << "a body never listed takes its entries along";
  // One file remains, the body of the listed snapshot; the dropped one has left no body behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "snapshots"), fs::directory_iterator{}), 1);

  SnapshotAhead unsafe = store->write_ahead("../x", nodes, std::nullopt, std::nullopt, 0);
  // This is where "../x" would have landed, one level above the bodies.
  EXPECT_FALSE(fs::exists(dir / "x.json"));
  // Writing ahead reports no failure by itself; the object carries the error, and list_saved
  // returns it and adds no record.
  auto refused = unsafe.list_saved("x");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("../x"), std::string::npos) << refused.error();
  EXPECT_EQ(store->list().size(), 1u) << "a record without its body is never listed";
  EXPECT_EQ(secrets->entries, entries);
}

// The other stores of a snapshot of everything: urls that name credentials go to the snapshot's own
// entries, which live exactly as long as its record, and read back in the clear.
TEST_F(SnapshotStoreTest, StoreCopiesKeepTheirSecretsInEntriesOfTheirOwn) {
  snapshot_store::StoreCopies copies;
  RuleSetEntry remote;
  remote.id = "rs_r";
  remote.name = "R";
  remote.type = "REMOTE";
  remote.url = "https://rules.example/r.srs?token=tk";
  // Copies the first entry and changes just the id and address. The address has no query or login,
  // so it stays readable in the record and gets no entry.
  RuleSetEntry plain = remote;
  plain.id = "rs_p";
  plain.url = "https://rules.example/p.srs";
  copies.rule_sets = {remote, plain};
  OutboundPresetEntry preset;
  preset.id = "p1";
  preset.name = "P";
  preset.mode = "select";
  preset.nodeIds = {"n1"};
  copies.presets = {preset};
  SubSource source;
  source.id = "sub_1";
  source.name = "S";
  source.url = "https://sub.example/s?token=st";
  // Puts the same address into a second field. The search of the file below then also proves that
  // this copy does not leak, and the comparison after reading that it is restored.
  source.sourceType = source.url;
  copies.sub_sources = {source};
  TemplateRecord tpl;
  tpl.id = "tpl_1";
  tpl.name = "T";
  copies.templates = {tpl};

  auto store = open();
  const std::string id = store->new_id();
  SnapshotAhead ahead = store->write_ahead(id, {node("n1", "pw")}, std::nullopt, std::nullopt, 0);
  // Has to come before the listing, since the store copies become part of the record that list()
  // writes.
  ASSERT_TRUE(ahead.include_stores(copies).ok());
  const Snapshot s = ahead.list("云端恢复前");
  EXPECT_EQ(s.includes, (std::vector<std::string>{"nodes", "settings", "rules", "dnsLogs", "ruleSets", "presets",
                                                  "subSources", "templates"}));
  EXPECT_FALSE(s.defaultPresetId.has_value());
  // The local variable hides the fixture's method of the same name, already in its own
  // initializer, so the call needs this->.
  const std::string file = test::read_file(this->file());
  for (const char* secret : {"token=tk", "token=st", "\"pw\""}) EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  EXPECT_NE(file.find("https://rules.example/p.srs"), std::string::npos) << "an url without a login or query stays";
  // Store copies are told apart by kind and entry id, where the nodes of a body go by their place.
  const std::string set_account = "snapshot:" + id + ":ruleset:rs_r:url";
  const std::string source_account = "snapshot:" + id + ":subsource:sub_1:url";
  EXPECT_EQ(secrets->entries[set_account], "https://rules.example/r.srs?token=tk");
  EXPECT_EQ(secrets->entries[source_account], "https://sub.example/s?token=st");
  // Lists the rule set's account before the source's. The addresses without credentials and the
  // body's password do not appear.
  EXPECT_EQ(snapshot_store::record_accounts(s), (std::vector<std::string>{set_account, source_account}));

  // Back in the clear after a restart; a start's sweep keeps what a listed record names.
  auto again = open();
  again->sweep_entries();
  auto read = again->read_copies(again->list().at(0));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->rule_sets, copies.rule_sets);
  EXPECT_EQ(read->presets, copies.presets);
  EXPECT_EQ(read->default_preset_id, std::nullopt);
  EXPECT_EQ(read->sub_sources, copies.sub_sources);
  EXPECT_EQ(read->templates, copies.templates);
  EXPECT_FALSE(read->rules.has_value()) << "not recorded";

  // An entry that is gone is said to, rather than rolled back as a reference to nothing.
  const std::string kept = secrets->entries[source_account];
  // Unlike a body, where a lost entry leaves one field absent, the copies fail as a whole and the
  // error names the account.
  secrets->entries.erase(source_account);
  auto missing = again->read_copies(again->list().at(0));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "快照保存的凭据已不存在: " + source_account);
  // Put back so that the check after the next pushes proves a removal by the store and not the
  // erase made here.
  secrets->entries[source_account] = kept;

  // The record's entries go with it when it leaves the list.
  for (int i = 0; i < 5; ++i) take(*again, {node("n1", "pw")}, "x");
  // Five automatic pushes are enough to move the record out of the list, and its two entries go
  // with it.
  EXPECT_FALSE(secrets->entries.contains(set_account));
  EXPECT_FALSE(secrets->entries.contains(source_account));

  // Never listed, or its entries refused: nothing of it stays behind.
  const auto before = secrets->entries;
  {
    SnapshotAhead dropped = again->write_ahead(again->new_id(), {node("n1", "pw")}, std::nullopt, std::nullopt, 0);
    ASSERT_TRUE(dropped.include_stores(copies).ok());
  }
  EXPECT_EQ(secrets->entries, before);
  // Counted before the refused attempt, to compare with the number of files after it.
  const auto bodies = std::distance(fs::directory_iterator(dir / "snapshots"), fs::directory_iterator{});
  const std::string refused_id = again->new_id();
  SnapshotAhead refused = again->write_ahead(refused_id, {node("n1", "pw")}, std::nullopt, std::nullopt, 0);
  // Set only after write_ahead has stored the body and its password, so the failure hits
  // include_stores alone and it has to undo work that had already succeeded.
  secrets->fail_set = "locked";
  EXPECT_FALSE(refused.include_stores(copies).ok());
  secrets->fail_set.reset();
  EXPECT_FALSE(refused.written().ok()) << "the body went with them";
  EXPECT_FALSE(fs::exists(body(refused_id)));
  EXPECT_EQ(secrets->entries, before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "snapshots"), fs::directory_iterator{}), bodies);

  // Clearing takes every record's entries along.
  SnapshotAhead last = again->write_ahead(again->new_id(), {}, std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(last.include_stores(copies).ok());
  (void)last.list("y");
  again->clear();
  EXPECT_TRUE(secrets->entries.empty());
}

TEST_F(SnapshotStoreTest, WriteAheadRefusals) {
  auto store = open();
  SnapshotAhead first = store->write_nodes_ahead(store->new_id(), {node("n1", "pw")});
  Snapshot s = first.list("x");
  ASSERT_FALSE(s.id.empty());
  // Listed once: the object names no body any more.
  auto again = first.list_saved("x");
  // The body now belongs to the listed record. Listing it a second time would let two records
  // share one body, and dropping either would break the other.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "快照不存在: " + s.id);
  struct Case {
    std::string id;
    std::string error;
  };
  // The first id has a body that must not be overwritten. The others contain a path separator or a
  // dot, or are empty, and are refused before any file is touched; "a.b" shows that a dot alone is
  // enough.
  const std::vector<Case> cases = {
      {s.id, "快照内容已存在: " + s.id},
      {"../x", "快照 ID 不能用作文件名: ../x"},
      {"a.b", "快照 ID 不能用作文件名: a.b"},
      {"a\\b", "快照 ID 不能用作文件名: a\\b"},
      {"", "快照 ID 不能用作文件名: "},
  };
  for (const auto& c : cases) {
    SnapshotAhead ahead = store->write_nodes_ahead(c.id, {node("n9", "other")});
    ASSERT_FALSE(ahead.written().ok()) << c.id;
    EXPECT_EQ(ahead.written().error(), c.error);
    auto listed = ahead.list_saved("y");
    ASSERT_FALSE(listed.ok()) << c.id;
    EXPECT_EQ(listed.error(), "快照内容未能写入: " + c.error);
  }
  // Five refused attempts later there is still one record with one entry, and its password is the
  // first one, not "other".
  EXPECT_EQ(store->list().size(), 1u);
  EXPECT_EQ(secrets->entries.size(), 1u);
  EXPECT_EQ(store->load_body(s.id)[0].password, "pw");
}

TEST_F(SnapshotStoreTest, FailedCredentialWriteLeavesNoBodyAndNoEntries) {
  // The two nodes need three sets: password and uuid of n1, password of n2. Each pass fails at
  // another one, with none, one or two entries already accepted and to be taken back.
  for (int nth : {1, 2, 3}) {
    test::TempDir d;
    auto backend = std::make_shared<FailingFromNthSet>(nth);
    SnapshotStore store(d.path(), backend, log, clock, ids);
    const std::string id = store.new_id();
    Snapshot s = store.write_ahead(id, {node("n1", "pw", "u1"), node("n2", "pw2")}, std::nullopt, std::nullopt, 0)
                     .list("x");
    // list() has no way to return an error, so an empty id is the sign that nothing was listed.
    EXPECT_TRUE(s.id.empty()) << nth;
    EXPECT_FALSE(fs::exists(d / "snapshots" / (id + ".json"))) << nth;
    EXPECT_TRUE(backend->inner.entries.empty()) << nth;
    EXPECT_TRUE(store.list().empty()) << "a record without its body is never listed";
    EXPECT_TRUE(store.load_body(id).empty());
  }
}

// The entries go in while the body is being written; a body file that then fails takes them back.
TEST_F(SnapshotStoreTest, FailedBodyFileLeavesNoEntriesAndNoFolder) {
  using util::store_file::Step;
  const std::pair<Step, const char*> cases[] = {
      {Step::write, "No space left on device"},  // before any entry is written
      {Step::sync_file, "Input/output error"},   // after the entries, before the rename
      {Step::rename, "Invalid cross-device link"},
  };
  for (const auto& [step, error] : cases) {
    test::TempDir d;
    auto backend = std::make_shared<test::FakeSecretBackend>();
    SnapshotStore store(d.path(), backend, log, clock, ids);
    const std::string id = store.new_id();
    // Picks the error number whose system message is the text given in the table.
    const int e = step == Step::write ? ENOSPC : step == Step::sync_file ? EIO : EXDEV;
    // Returning a nonzero number makes that step fail. The check of the parent folder limits this
    // to body files, so writes of the list itself go through. The step is copied into the lambda
    // under a name of its own.
    util::store_file::set_step_hook_for_testing([&, failing = step](const fs::path& path, Step at) {
      return path.parent_path().filename() == "snapshots" && at == failing ? e : 0;
    });
    SnapshotAhead ahead = store.write_nodes_ahead(id, {node("n1", "pw", "u1"), node("n2", "pw2")});
    // Cleared before the first assertion: a failing ASSERT leaves the test at once, and the hook
    // would stay set for the tests after it.
    util::store_file::set_step_hook_for_testing(nullptr);
    ASSERT_FALSE(ahead.written().ok()) << error;
    EXPECT_EQ(ahead.written().error(), error);
    EXPECT_TRUE(backend->entries.empty()) << error;
    // The folder was made for this first body, so it goes again together with the failed file.
    EXPECT_FALSE(fs::exists(d / "snapshots")) << error;
    EXPECT_FALSE(ahead.list_saved("x").ok()) << error;
    EXPECT_TRUE(store.list().empty()) << error;
    EXPECT_TRUE(store.load_body(id).empty());
  }
}

TEST_F(SnapshotStoreTest, LoadBodyOfAnIdThatCannotNameAFileTouchesNothing) {
  auto store = open();
  const std::string good = util::dump_pretty(util::rec::write(std::vector<ProxyNode>{node("n1")}));
  // Both files are valid bodies at the very places the ids would lead to: "a.b" in the folder and
  // "../x" one level up. An empty result therefore means the id was refused, not that the file was
  // missing.
  test::write_file(dir / "snapshots" / "a.b.json", good);
  test::write_file(dir / "x.json", good);
  for (const char* id : {"a.b", "../x", "..\\x", "..", "", "snapshots/../../x"})
    EXPECT_TRUE(store->load_body(id).empty()) << id;
  test::write_file(body("orphan"), good);
  EXPECT_EQ(store->load_body("orphan").size(), 1u);  // a body on disk reads without its record
  // Valid JSON, but the id is a number where a string is needed, so the body as a whole reads as
  // empty.
  test::write_file(body("broken"), "[{\"id\":1}]");
  EXPECT_TRUE(store->load_body("broken").empty());
}

TEST_F(SnapshotStoreTest, ExtraKeysAreDroppedAndNullCopiesWrittenBackWithout) {
  // The record has no v, diff or includes. They get their defaults on reading, and the next save
  // writes them out as 0, an empty string and an empty list.
  test::write_file(file(), R"([{"id":"s","at":"t","nodeCount":1,"by":"b","extra":[1],"settings":null,"rules":null}])");
  auto store = open();
  ASSERT_EQ(store->list().size(), 1u);
  ASSERT_TRUE(store->save().ok());
  EXPECT_EQ(util::dump_compact(util::parse_json(test::read_file(file())).value()),
            R"([{"at":"t","by":"b","diff":"","dnsLogCount":0,"id":"s","includes":[],"nodeCount":1,"v":0}])");
}

TEST_F(SnapshotStoreTest, ConcurrentPushesNumberDistinctlyAndTheFileEndsWithTheNewestList) {
  // Uses the system clock and random ids in place of the fixture's, because eight threads call the
  // store at once.
  auto store = std::make_unique<SnapshotStore>(dir.path(), secrets, log, util::system_clock(), util::random_ids());  // random ids, shared between threads
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) take_nodes(*store, {}, "p");
    });
  for (auto& t : threads) t.join();
  // 8 threads times 10 pushes give the versions 1 to 80 if no number is used twice, so the five
  // newest are 80 down to 76. A lost update would end below 80.
  EXPECT_EQ(versions(store->list()), (std::vector<std::uint64_t>{80, 79, 78, 77, 76}));
  // A new store reads the file, so this fails if a slower thread wrote an older list over the
  // newest one.
  EXPECT_EQ(SnapshotStore(dir.path(), secrets, log, util::system_clock(), util::random_ids()).list(), store->list());
  EXPECT_TRUE(log.lines.empty());
}

TEST(SnapshotStoreWithoutFolder, WorksInMemoryOnly) {
  test::RecordingLogger log;
  auto secrets = std::make_shared<test::FakeSecretBackend>();
  // An empty folder path turns off all files. The list still works, but nothing is written,
  // neither bodies nor credentials.
  SnapshotStore store({}, secrets, log, util::system_clock(), util::random_ids());
  Snapshot s = take(store, {node("n1", "pw")}, "x");
  EXPECT_TRUE(s.id.starts_with("snap_"));
  // The prefix has five characters and a UUID in its usual hyphenated form has 36.
  EXPECT_EQ(s.id.size(), 5u + 36u);
  // Seven pushes in all, so the limit of five holds without a file too.
  for (int i = 0; i < 6; ++i) take_nodes(store, {}, "y");
  EXPECT_EQ(store.list().size(), 5u);
  // Bodies are not kept in memory, so without a folder there is nothing to load.
  EXPECT_TRUE(store.load_body(s.id).empty());
  EXPECT_TRUE(store.save().ok());
  store.clear();
  EXPECT_TRUE(store.list().empty());
  EXPECT_TRUE(secrets->entries.empty());
  // Counts the calls and not just the entries left, so storing a credential and removing it later
  // would be noticed as well.
  EXPECT_EQ(secrets->set_calls, 0);
  // Relative names, because joining an empty folder path with a file name would point into the
  // working directory.
  EXPECT_FALSE(fs::exists("snapshots.json"));
  EXPECT_FALSE(fs::exists("snapshots"));
}

}  // namespace
}  // namespace zephlin
