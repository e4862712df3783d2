/*
 * Drives the node store against a scratch directory and an in-process secret backend, checking
 * what lands in nodes.json, in the backend and in the list held in memory. Most tests open a
 * store, change it, then open a second one on the same directory, so the result is judged by what
 * a restart would read as well as by memory. Credentials travel as plain values in memory and as
 * "secret:node:<id>:<field>" references on disk, with the value itself in the backend under the
 * account named after "secret:". The later tests cover identity keys, the text form and the set
 * built on it, since merging relies on them to tell new nodes from repeats.
 */
#include "core/nodes/node_store/node_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <malloc.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/store_write_faults.hpp"
#include "support/temp_dir.hpp"

namespace zephlin {
namespace {

namespace fs = std::filesystem;
using util::Json;

ProxyNode node(std::string id, std::string name, std::string server = "192.0.2.1", std::uint16_t port = 443) {
  ProxyNode n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.type = "vless";
  n.server = std::move(server);
  n.port = port;
  return n;
}

// Lists the copies set aside in the directory. Directory order is unspecified, so the result may
// be indexed only after its size has been checked to be one.
std::vector<std::string> corrupt_copies(const fs::path& dir) {
  std::vector<std::string> out;
  // rfind with start position 0 can match only at the front of the name, which makes this a prefix
  // test that does not search the rest.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("nodes.json.corrupt-", 0) == 0) out.push_back(e.path().string());
  return out;
}

// Each test gets its own instance, hence a fresh directory, an empty backend and an empty log.
// Stores opened within one test share all three, which is what lets a second open() stand for a
// restart.
class NodeStoreTest : public ::testing::Test {
 protected:
  // Hands over the backend that the member points to at the time of the call, so a test that swaps
  // the pointer affects later opens and not stores it already has.
  std::unique_ptr<NodeStore> open() { return node_store::load(dir.path(), secrets, log); }
  fs::path file() const { return dir / "nodes.json"; }
  std::string file_text() const { return test::read_file(file()); }

  test::TempDir dir;
  // Shared so that a test can go on inspecting entries and counters, or switch failures on and
  // off, while a store is using the same object.
  std::shared_ptr<test::FakeSecretBackend> secrets = std::make_shared<test::FakeSecretBackend>();
  test::RecordingLogger log;
};

// Pins the exact bytes of a first save: two-space indentation, absent members left out, and the
// region filled in for n1 from its name while the one given for n2 stays.
TEST_F(NodeStoreTest, FirstChangeWritesTheFileWithReferences) {
  auto store = open();
  EXPECT_TRUE(store->list_nodes().empty());
  EXPECT_FALSE(fs::exists(file())) << "loading an absent file writes nothing";

  ProxyNode a = node("n1", "HK 01", "h.example");
  a.uuid = "u-1";
  // Empty but present: it must come out as "" in the file and get no backend entry, unlike an
  // absent password, which writes no line at all.
  a.password = "";
  // Strings inside raw that equal a credential as a whole are replaced by its reference at any
  // depth. "u-1" inside the array becomes "secret:node:n1:uuid", while "u-1x" merely contains the
  // value and stays as it is.
  a.raw = util::JsonValue(Json::parse(R"({"uuid":"u-1","nested":["u-1",{"k":"u-1x"}]})"));
  ProxyNode b = node("n2", "plain", "192.0.2.9", 8388);
  b.type = "shadowsocks";
  b.password = "pw";
  b.method = "aes-128-gcm";
  b.region = "日本";
  EXPECT_EQ(store->append_nodes({a, b}).value(), 2u);

  EXPECT_EQ(file_text(), R"([
  {
    "id": "n1",
    "name": "HK 01",
    "type": "vless",
    "server": "h.example",
    "port": 443,
    "uuid": "secret:node:n1:uuid",
    "password": "",
    "raw": {
      "nested": [
        "secret:node:n1:uuid",
        {
          "k": "u-1x"
        }
      ],
      "uuid": "secret:node:n1:uuid"
    },
    "region": "香港"
  },
  {
    "id": "n2",
    "name": "plain",
    "type": "shadowsocks",
    "server": "192.0.2.9",
    "port": 8388,
    "password": "secret:node:n2:password",
    "method": "aes-128-gcm",
    "region": "日本"
  }
])");
  // Comparing the whole map also proves that the copies of "u-1" inside raw share the account of
  // the uuid member and get no entries of their own.
  EXPECT_EQ(secrets->entries,
            (std::map<std::string, std::string>{{"node:n1:uuid", "u-1"}, {"node:n2:password", "pw"}}));
  // A leftover temporary file would mean that the save did not finish by moving it into place.
  EXPECT_FALSE(fs::exists(dir / "nodes.json.tmp"));

  // In memory the values stay plain, the region is filled and the raw entry is untouched.
  auto listed = store->list_nodes();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].uuid, "u-1");
  EXPECT_EQ(listed[0].region, "香港");
  EXPECT_EQ(util::dump_compact(listed[0].raw->get()), R"({"nested":["u-1",{"k":"u-1x"}],"uuid":"u-1"})");

  // The next start reads the plain values back, in the members and inside raw.
  auto reopened = open();
  // Compares whole nodes, so anything lost or altered on the way through the file and the backend
  // shows up here, including the region and the strings nested in raw.
  EXPECT_EQ(reopened->list_nodes(), listed);
}

// Runs one stored file against backends in different states. What must hold in each is that
// loading costs neither the reference nor the file's bytes.
TEST_F(NodeStoreTest, LoadingResolvesDropsOrKeepsReferences) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> entries;
    bool backend_fails;
    const char* password_in_memory;  // nullptr: absent
    bool file_rewritten;
  };
  const Case cases[] = {
      {"entry present", {{"node:n1:password", "pw"}}, false, "pw", false},
      // A missing entry keeps its reference too: a credential file set aside must not cost every
      // reference at the next save.
      {"entry missing", {}, false, "secret:node:n1:password", false},
      // An unavailable keyring must not cost the secret: the reference stays, the file is kept.
      {"backend failing", {{"node:n1:password", "pw"}}, true, "secret:node:n1:password", false},
  };
  // Written just as the store would print it, with a region already set. Otherwise loading would
  // fill the region or a later save would reformat the text, and the byte comparisons below would
  // fail for reasons unrelated to secrets.
  const std::string original = R"([
  {
    "id": "n1",
    "name": "a",
    "type": "trojan",
    "server": "h",
    "port": 1,
    "password": "secret:node:n1:password",
    "raw": {
      "password": "secret:node:n1:password"
    },
    "region": "其他"
  }
])";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(file(), original);
    // A new backend for each case keeps entries, the failure switch and set_calls from carrying
    // over; the file needs no such care because it has just been overwritten.
    secrets = std::make_shared<test::FakeSecretBackend>();
    secrets->entries = c.entries;
    // The entry is still there and reading it fails, which differs from the missing entry although
    // both leave the reference in memory.
    if (c.backend_fails) secrets->fail_get = "Couldn't access platform secure storage: locked";
    auto store = open();
    auto n = store->get_node("n1");
    ASSERT_TRUE(n.has_value());
    if (c.password_in_memory) {
      EXPECT_EQ(n->password, c.password_in_memory);
      // raw must agree with the member: both show the resolved value, or both show the reference.
      EXPECT_EQ(util::dump_compact(n->raw->get()), std::string(R"({"password":")") + c.password_in_memory + "\"}");
    } else {
      EXPECT_FALSE(n->password.has_value());
      // A reference in raw whose account holds nothing is left as it was.
      EXPECT_EQ(util::dump_compact(n->raw->get()), R"({"password":"secret:node:n1:password"})");
    }
    if (c.file_rewritten) {
      EXPECT_EQ(file_text(), R"([
  {
    "id": "n1",
    "name": "a",
    "type": "trojan",
    "server": "h",
    "port": 1,
    "raw": {
      "password": "secret:node:n1:password"
    },
    "region": "其他"
  }
])");
    } else {
      EXPECT_EQ(file_text(), original);
    }
    EXPECT_EQ(secrets->set_calls, 0) << "loading writes no secret";

    // A later save keeps the reference of an entry that could not be read, and the secret survives.
    store->append_nodes({}).value();
    if (c.backend_fails) {
      EXPECT_EQ(file_text(), original);
      EXPECT_EQ(secrets->entries.at("node:n1:password"), "pw");
      ASSERT_FALSE(log.lines.empty());
      // The member and raw hold the same reference, and the expected count is 1: it is counted
      // once, not once per place.
      EXPECT_NE(log.lines.back().message.find("1 secret references kept unresolved"), std::string::npos)
          << log.lines.back().message;
      // With the backend readable again a new load must resolve the reference, which works only
      // because the save in between put back the reference and left the entry alone.
      secrets->fail_get.reset();
      EXPECT_EQ(open()->get_node("n1")->password, "pw");
    }
  }
}

// Follows one running counter of backend writes through the life of a list, so the expected
// numbers build on each other and a new step in the middle shifts all that follow.
TEST_F(NodeStoreTest, SavesWriteOnlySecretsThatChanged) {
  auto store = open();
  std::vector<ProxyNode> batch;
  for (int i = 0; i < 3; ++i) {
    ProxyNode n = node("n" + std::to_string(i), "node " + std::to_string(i));
    n.uuid = "u" + std::to_string(i);
    n.password = "p" + std::to_string(i);
    n.region = "其他";
    batch.push_back(n);
  }
  store->append_nodes(batch).value();
  // Three nodes with a uuid and a password each: 3 * 2 = 6.
  EXPECT_EQ(secrets->set_calls, 6);

  ProxyNode extra = node("n9", "nine");
  extra.password = "p9";
  store->append_nodes({extra}).value();
  EXPECT_EQ(secrets->set_calls, 7) << "only the new node's secret is written";

  // A changed value is written again; the others are not.
  auto nodes = store->list_nodes();
  nodes[0].password = "changed";
  // The whole list is handed in again, yet only n0's password differs from what the store knows,
  // so the counter goes from 7 to 8.
  store->replace_all_nodes(nodes).value();
  EXPECT_EQ(secrets->set_calls, 8);
  EXPECT_EQ(secrets->entries.at("node:n0:password"), "changed");

  // What a load reads counts as known too.
  auto reopened = open();
  reopened->append_nodes({}).value();
  // Without remembering what it read, the reopened store would write all seven secrets here and
  // the counter would reach 15.
  EXPECT_EQ(secrets->set_calls, 8);
  EXPECT_EQ(reopened->get_node("n0")->password, "changed");

  // Changed behind the store's back: told so, the store writes it again.
  secrets->entries["node:n1:uuid"] = "tampered";
  // The store compares against what it believes the backend holds, not against the backend itself.
  // Until told to forget the account it would take "u1" as already stored and leave the foreign
  // value in place.
  reopened->forget_secret("node:n1:uuid");
  reopened->append_nodes({}).value();
  EXPECT_EQ(secrets->set_calls, 9);
  EXPECT_EQ(secrets->entries.at("node:n1:uuid"), "u1");

  // After a deletion the entry is gone; the same id and value come back with a new write.
  ASSERT_TRUE(reopened->delete_node("n2").ok());
  ProxyNode back = batch[2];
  reopened->append_nodes({back}).value();
  // n2 has two secrets, so 9 + 2 = 11. If the store still remembered them after the deletion, it
  // would skip both writes and the file would refer to entries that no longer exist.
  EXPECT_EQ(secrets->set_calls, 11);
}

// When the backend refuses a secret the whole append must fail: there is no falling back to plain
// text in the file, and no half-kept node in memory.
TEST_F(NodeStoreTest, RefusedSecretsAreNeverWrittenPlainAndAreTriedAgain) {
  auto store = open();
  secrets->fail_set = "Platform secure storage failure: no keyring";
  ProxyNode a = node("n1", "a");
  a.password = "pw";
  a.region = "其他";
  // The same value inside raw must be held back as well, since a plain copy there would reach the
  // file just as surely as one in the member.
  a.raw = util::JsonValue(Json::parse(R"({"password":"pw"})"));
  auto st = store->append_nodes({a});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("no keyring"), std::string::npos) << st.error();
  EXPECT_FALSE(fs::exists(file())) << "no list is written while its secrets cannot be kept";
  EXPECT_TRUE(store->list_nodes().empty()) << "the change is taken back";

  secrets->fail_set.reset();
  store->append_nodes({a}).value();
  // One write serves both places that hold "pw", and the refused attempt before it is not part of
  // the count.
  EXPECT_EQ(secrets->set_calls, 1);
  // Searches for the quoted value, so the word "password" and the reference text cannot match by
  // accident.
  EXPECT_EQ(file_text().find("\"pw\""), std::string::npos);
  EXPECT_EQ(secrets->entries.at("node:n1:password"), "pw");
}

// What a long list's load parsed is freed in one piece the heap can give back: records that kept
// pieces of the parse (their longer texts, their raws built beside it) would sit between what was
// freed, one hole per node, and a 25,000-node list held some 50 MB more than its records for it.
TEST_F(NodeStoreTest, ALoadedListLeavesNoHolesOfItsParseBetweenItsNodes) {
  constexpr int kNodes = 4000;
  {
    std::vector<ProxyNode> nodes;
    for (int i = 0; i < kNodes; ++i) {
      // The texts are long on purpose: short strings would sit inside the string object and cause
      // no heap blocks that could be left between freed ones.
      ProxyNode n = node("node-id-with-a-long-text-" + std::to_string(i), "节点 " + std::to_string(i),
                         "host-" + std::to_string(i) + ".example.net");
      n.importId = "sub_f2ea074d-1244-4e0b-b86c-22f857d19038";
      n.raw = util::JsonValue(Json{{"name", n.name}, {"server", n.server}, {"port", 443}, {"type", "vless"},
                                   {"ws-opts", {{"path", "/a-path-longer-than-sixteen/" + std::to_string(i)}}}});
      nodes.push_back(std::move(n));
    }
    ASSERT_TRUE(open()->append_nodes(std::move(nodes)).ok());
  }
  ::malloc_trim(0);
  // ordblks is the number of free chunks in the heap. Trimming first merges small freed pieces and
  // returns what can be returned, so both readings are taken from a comparable state.
  const std::size_t holes_before = ::mallinfo2().ordblks;
  auto store = open();
  ASSERT_EQ(store->node_count(), static_cast<std::size_t>(kNodes));
  ::malloc_trim(0);
  const std::size_t holes = ::mallinfo2().ordblks;
  // The allowance is 4000 / 20 = 200 extra pieces, far below the 4000 or so that one hole per node
  // would give, yet enough to absorb ordinary noise from the allocator.
  EXPECT_LT(holes, holes_before + kNodes / 20) << "free pieces of the heap after the load: " << holes << ", "
                                                 << holes_before << " before it";
}

// One damaged byte (a control character where a closing quote was) throws the bracket scan out of
// step for the rest of the file; every other record is still read, the file is kept aside whole.
TEST_F(NodeStoreTest, ADamagedByteCostsOnlyTheRecordItIsIn) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"closing quote",
       [](std::string& t) { t[t.find("\"B\"") + 2] = '\x01'; },
       {"A", "C", "D", "E"}},
      {"opening brace",
       [](std::string& t) { t[t.rfind("\n  {\n", t.find("\"B\"")) + 3] = 'x'; },
       {"A", "C", "D", "E"}},
      {"the first record's closing brace",
       [](std::string& t) { t[t.find("\n  },\n") + 1] = '\x7f'; },
       {"B", "C", "D", "E"}},
      // Not UTF-8: the whole file fails the text check, the records around the byte do not.
      {"a byte that is not UTF-8", [](std::string& t) { t[t.find("\"C\"") + 1] = '\xff'; }, {"A", "B", "D", "E"}},
      {"a cut UTF-8 sequence", [](std::string& t) { t.replace(t.find("\"D\"") + 1, 1, "\xe6\x97"); }, {"A", "B", "C", "E"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per case, because the number of copies set aside is checked and one from an
    // earlier case would spoil it.
    test::TempDir d;
    {
      auto store = node_store::load(d.path(), secrets, log);
      // All five share one identity key, so the names read back also show that neither append nor
      // a load drops nodes for having equal keys.
      store->append_nodes({node("a", "A"), node("b", "B"), node("c", "C"), node("d", "D"), node("e", "E")}).value();
    }
    std::string text = test::read_file(d / "nodes.json");
    c.damage(text);
    test::write_file(d / "nodes.json", text);
    // A logger of its own makes the first line belong to the load of the damaged file rather than
    // to the setup.
    test::RecordingLogger l;
    auto store = node_store::load(d.path(), secrets, l);
    std::vector<std::string> names;
    for (const auto& n : store->list_nodes()) names.push_back(n.name);
    // Order matters as well as content: the surviving records must keep their places relative to
    // each other.
    EXPECT_EQ(names, c.kept);
    auto aside = corrupt_copies(d.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::read_file(aside[0]), text) << "the damaged file is kept byte for byte";
    ASSERT_FALSE(l.lines.empty());
    EXPECT_EQ(l.lines[0].level, util::LogLevel::warn);
    // The salvaged list is written back and reads whole after a restart.
    auto again = node_store::load(d.path(), secrets, l);
    EXPECT_EQ(again->list_nodes().size(), c.kept.size());
    // Still one copy: the second load found a sound file and had no reason to put another aside.
    EXPECT_EQ(corrupt_copies(d.path()).size(), 1u);
  }
}

// A region is derived from the name when it is missing. replace_all_nodes takes the list as given,
// so a gap left by it lasts until the next load.
TEST_F(NodeStoreTest, RegionsAreFilledOnLoadAppendAndMergeButNotOnReplace) {
  test::write_file(file(), R"([{"id":"a","name":"🇯🇵 Tokyo","type":"t","server":"s","port":1},
    {"id":"b","name":"x","type":"t","server":"s","port":2,"region":"自定义"}])");
  auto store = open();
  auto nodes = store->list_nodes();
  // The load fills the gap in memory and also saves it, which is why the file text is checked
  // right after without any change having been made.
  EXPECT_EQ(nodes[0].region, "日本");
  EXPECT_EQ(nodes[1].region, "自定义") << "a stored region is never replaced";
  EXPECT_NE(file_text().find("\"region\": \"日本\""), std::string::npos) << "rewritten at start-up";

  store->merge_nodes({node("c", "Seoul 1", "10.0.0.1")}).value();
  EXPECT_EQ(store->get_node("c")->region, "韩国");

  store->replace_all_nodes({node("d", "Hong Kong")}).value();
  EXPECT_FALSE(store->get_node("d")->region.has_value());
  // This load writes the filled region back, which sets up the next check: from here on the file
  // has no gaps left.
  EXPECT_EQ(open()->get_node("d")->region, "香港");

  // A file whose nodes all have regions is not rewritten by loading.
  const std::string before = file_text();
  // Moves the time an hour back so that a rewrite would change it visibly even where file times
  // are coarse. The stamp is then read back rather than reused, as the file system may round what
  // it was given.
  fs::last_write_time(file(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto stamp = fs::last_write_time(file());
  open();
  EXPECT_EQ(fs::last_write_time(file()), stamp);
  EXPECT_EQ(file_text(), before);
}

TEST_F(NodeStoreTest, ALongMergeLeavesOutRefusedNodesInListOrderAndFillsEveryRegion) {
  // Long enough to be made ready in stretches side by side; the refused nodes lie in different ones.
  std::vector<ProxyNode> nodes;
  for (int i = 0; i < 9000; ++i)
    nodes.push_back(node("n" + std::to_string(i), "Tokyo " + std::to_string(i), "tokyo" + std::to_string(i) + ".example"));
  const int refused[] = {7, 4500, 8999};
  // A password of 3000 characters gets a node refused. The merge as a whole still succeeds and
  // leaves those nodes out, with one log line for each.
  for (int i : refused) nodes[static_cast<std::size_t>(i)].password = std::string(3000, 'p');
  auto store = open();
  const MergeCount count = store->merge_nodes(std::move(nodes)).value();
  EXPECT_EQ(count.added, 8997u);

  std::vector<std::string> named;
  for (const auto& line : log.lines)
    for (int i : refused)
      if (line.message.find("Tokyo " + std::to_string(i) + " ") != std::string::npos) named.push_back(line.message);
  // Log lines are visited in the order they were written, so named shows whether the messages
  // follow the list. The space after the number keeps "Tokyo 7 " from matching "Tokyo 70 ".
  ASSERT_EQ(named.size(), 3u);
  EXPECT_NE(named[0].find("Tokyo 7 "), std::string::npos);
  EXPECT_NE(named[2].find("Tokyo 8999 "), std::string::npos);
  const auto kept = store->list_nodes();
  ASSERT_EQ(kept.size(), 8997u);
  // n7 was refused, so everything after it moves up by one place.
  EXPECT_EQ(kept[7].id, "n8");
  for (const auto& n : kept) ASSERT_EQ(n.region, "日本") << n.id;
  EXPECT_EQ(file_text().find("ppppp"), std::string::npos);

  // A second long merge goes after the list as it was, in its own order, its repeats left out (the
  // node refused before is new now).
  std::vector<ProxyNode> more;
  for (int i = 8990; i < 12000; ++i)
    more.push_back(node("m" + std::to_string(i), "Tokyo " + std::to_string(i), "tokyo" + std::to_string(i) + ".example"));
  // 8990 to 11999 are 3010 nodes. The servers of 8990 to 8998 are stored already, which makes 9
  // repeats; 8999 was refused earlier and counts as new, leaving 3001 added.
  EXPECT_EQ(store->merge_nodes(std::move(more)).value(), (MergeCount{3001, 9}));
  const auto grown = store->list_nodes();
  ASSERT_EQ(grown.size(), 8997u + 3001u);
  // Index 8996 is the last place of the old list: 8998 less the two refused nodes before it, 7 and
  // 4500. The new nodes begin right after it.
  EXPECT_EQ(grown[8996].id, "n8998");
  EXPECT_EQ(grown[8997].id, "m8999");
  EXPECT_EQ(grown.back().id, "m11999");
  EXPECT_EQ(open()->list_nodes().size(), grown.size());

  // The same again brings nothing: the list stays as it is.
  std::vector<ProxyNode> again;
  for (int i = 8990; i < 12000; ++i)
    again.push_back(node("r" + std::to_string(i), "Tokyo " + std::to_string(i), "tokyo" + std::to_string(i) + ".example"));
  EXPECT_EQ(store->merge_nodes(std::move(again)).value(), (MergeCount{0, 3010}));
  EXPECT_EQ(store->list_nodes(), grown);
}

// Nodes whose block has room for the list too (as a parse for a merge leaves it) give the same list as
// nodes without: the stored ones first, then the new ones in their order, repeats left out.
TEST_F(NodeStoreTest, ALongMergeGivesTheSameListWhetherItsNodesLeaveRoomOrNot) {
  auto listed = [](int from, int to, const std::string& prefix, std::size_t room) {
    std::vector<ProxyNode> nodes;
    // Room is spare capacity beyond the nodes themselves, and it travels with the vector when it
    // is moved into the merge.
    nodes.reserve(static_cast<std::size_t>(to - from) + room);
    for (int i = from; i < to; ++i) {
      nodes.push_back(node(prefix + std::to_string(i), "Seoul " + std::to_string(i), "s" + std::to_string(i) + ".example"));
      nodes.back().password = "pw" + std::to_string(i);
    }
    return nodes;
  };
  std::vector<std::vector<ProxyNode>> results;
  // The incoming 3000 nodes get capacity for at least 3000, 6000 and 12000, while the merged list
  // has 6000. That covers a block that is too small, one that just fits and one with plenty to
  // spare.
  for (std::size_t room : {std::size_t{0}, std::size_t{3000}, std::size_t{9000}}) {
    SCOPED_TRACE(room);
    const test::TempDir own;
    const auto own_secrets = std::make_shared<test::FakeSecretBackend>();
    auto store = node_store::load(own.path(), own_secrets, log);
    EXPECT_EQ(store->merge_nodes(listed(0, 4000, "a", 0)).value().added, 4000u);
    // Every third one repeats a stored node.
    std::vector<ProxyNode> more = listed(4000, 7000, "b", room);
    // Indexes 0, 3, ... 2997 are 1000 nodes, each taking the server and password of the stored
    // node with the same number. Both are needed, since the password is part of the key when there
    // is no uuid.
    for (std::size_t i = 0; i < more.size(); i += 3) {
      more[i].server = "s" + std::to_string(i) + ".example";
      more[i].password = "pw" + std::to_string(i);
    }
    EXPECT_EQ(store->merge_nodes(std::move(more)).value(), (MergeCount{2000, 1000}));
    results.push_back(store->list_nodes());
    EXPECT_EQ(node_store::load(own.path(), own_secrets, log)->list_nodes(), results.back());
  }
  ASSERT_EQ(results[0].size(), 6000u);
  EXPECT_EQ(results[0][3999].id, "a3999");
  // b4000 sits at index 0 and repeats a0, so b4001 is the first of the new nodes to follow the
  // stored ones.
  EXPECT_EQ(results[0][4000].id, "b4001");
  EXPECT_EQ(results[0][4000].password, "pw4001");
  EXPECT_EQ(results[0].back().id, "b6999");
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
}

TEST_F(NodeStoreTest, AMergeShowsTheMergedListBesideItsSave) {
  auto store = open();
  store->append_nodes({node("a", "A", "a.example")}).value();
  std::vector<std::string> seen;
  // Clears before it records, so seen holds the list from the latest call and not a sum of
  // several.
  auto see = [&](const std::vector<ProxyNode>& list) {
    seen.clear();
    for (const auto& n : list) seen.push_back(n.id);
  };
  EXPECT_EQ(store->merge_nodes({node("b", "B", "b.example"), node("a2", "A again", "a.example")}, see).value(),
            (MergeCount{1, 1}));
  // The viewer gets the full list after merging, the stored node first, and not just what was
  // added; a2 is missing because it has the key of a.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(open()->list_nodes().size(), 2u);
  // Nothing new: no save, and the list is still shown.
  seen.clear();
  EXPECT_EQ(store->merge_nodes({node("b2", "B again", "b.example")}, see).value(), (MergeCount{0, 1}));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // What the viewer throws reaches the caller; the merge is saved and the store stays usable.
  auto fail = [](const std::vector<ProxyNode>&) { throw std::runtime_error("viewer failed"); };
  EXPECT_THROW(store->merge_nodes({node("c", "C", "c.example")}, fail).value(), std::runtime_error);
  // c is stored by now, so this takes the way where nothing is added; an exception must come
  // through there too.
  EXPECT_THROW(store->merge_nodes({node("c2", "C again", "c.example")}, fail).value(), std::runtime_error);
  EXPECT_EQ(store->node_count(), 3u);
  EXPECT_EQ(open()->list_nodes().size(), 3u);
}

// The key is type, server, port and credential joined by '|'. The server is lower-cased, also
// beyond ASCII, while the type is taken as written. The credential is the first of uuid, password
// and method that is present, and empty if none is.
TEST(NodeIdentityKey, Parts) {
  struct Case {
    const char* type;
    const char* server;
    std::optional<std::string> uuid, password, method;
    const char* key;
  };
  const Case cases[] = {
      {"shadowsocks", "192.0.2.1", {}, {}, "aes-256-gcm", "shadowsocks|192.0.2.1|8388|aes-256-gcm"},
      {"shadowsocks", "192.0.2.1", {}, {}, {}, "shadowsocks|192.0.2.1|8388|"},
      {"vless", "EXAMPLE.com", "u", "p", "m", "vless|example.com|8388|u"},
      {"VLESS", "example.com", "u", {}, {}, "VLESS|example.com|8388|u"},
      {"trojan", "h", {}, "p", "m", "trojan|h|8388|p"},
      // Presence decides, not content.
      {"trojan", "h", "", "p", {}, "trojan|h|8388|"},
      {"vmess", "ÄBC.Example", {}, {}, {}, "vmess|äbc.example|8388|"},
  };
  for (const auto& c : cases) {
    ProxyNode n = node("i", "n", c.server, 8388);
    n.type = c.type;
    n.uuid = c.uuid;
    n.password = c.password;
    n.method = c.method;
    EXPECT_EQ(node_store::node_identity_key(n), c.key);
  }
}

// The set compares keys without building them: it must agree with the key text on every pair,
// also where the texts of two keys part differently ('|' inside a type or a server).
TEST(NodeIdentityKeys, AgreeWithTheKeyText) {
  struct Side {
    const char* type;
    const char* server;
    std::uint16_t port;
    std::optional<std::string> uuid, password, method;
  };
  struct Case {
    const char* name;
    Side a, b;
  };
  const Case cases[] = {
      {"equal", {"vless", "h.example", 443, "u", {}, {}}, {"vless", "h.example", 443, "u", {}, {}}},
      {"server case", {"vless", "H.Example", 443, "u", {}, {}}, {"vless", "h.example", 443, "u", {}, {}}},
      {"server case beyond ASCII", {"vmess", "ÄBC.Example", 1, {}, {}, {}}, {"vmess", "äbc.example", 1, {}, {}, {}}},
      {"type case counts", {"VLESS", "h", 443, "u", {}, {}}, {"vless", "h", 443, "u", {}, {}}},
      {"port", {"vless", "h", 443, "u", {}, {}}, {"vless", "h", 8443, "u", {}, {}}},
      {"uuid before password", {"vless", "h", 1, "u", "p", {}}, {"vless", "h", 1, "u", "other", {}}},
      {"password before method", {"ss", "h", 1, {}, "p", "m"}, {"ss", "h", 1, {}, "p", "n"}},
      {"empty uuid hides the password", {"trojan", "h", 1, "", "p", {}}, {"trojan", "h", 1, {}, {}, {}}},
      {"credential differs", {"trojan", "h", 1, {}, "p", {}}, {"trojan", "h", 1, {}, "q", {}}},
      {"bar moves from type to server", {"a|b", "c", 1, {}, {}, {}}, {"a", "b|c", 1, {}, {}, {}}},
      {"bar in the server against a plain key", {"a", "b|1|x", 2, {}, {}, {}}, {"a", "b", 1, "x|2|", {}, {}}},
      {"bar in the credential", {"a", "b", 1, "x|y", {}, {}}, {"a", "b", 1, "x", {}, {}}},
  };
  auto make = [](const Side& s, const char* id) {
    ProxyNode n = node(id, id, s.server, s.port);
    n.type = s.type;
    n.uuid = s.uuid;
    n.password = s.password;
    n.method = s.method;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyNode a = make(c.a, "a"), b = make(c.b, "b");
    // The expectation is taken from the key text instead of being spelled out per case, so the set
    // is held to whatever node_identity_key says.
    const bool same = node_store::node_identity_key(a) == node_store::node_identity_key(b);
    node_store::IdentityKeys keys;
    EXPECT_EQ(keys.try_emplace(a, 7), std::make_pair(std::size_t{7}, true));
    // try_emplace returns the value kept under the key and whether it was added. With equal keys
    // the first value, 7, stays and nothing is added; otherwise 9 goes in.
    EXPECT_EQ(keys.try_emplace(b, 9), std::make_pair(std::size_t{same ? 7u : 9u}, !same));
    EXPECT_FALSE(keys.insert(a));
  }
}

TEST(NodeIdentityKeys, ManyKeysAcrossGrowth) {
  std::vector<ProxyNode> nodes;
  // Integer division pairs neighbours: nodes 4 and 5 both get the server "h2", so 2000 nodes have
  // 1000 different keys.
  for (int i = 0; i < 2000; ++i) nodes.push_back(node(std::to_string(i), "n", "h" + std::to_string(i / 2), 443));
  // Every second pair has a capital in its first server name, so finding its twin depends on the
  // set ignoring case in its hashing as well as in its comparison.
  for (std::size_t i = 0; i < nodes.size(); i += 4) nodes[i].server[0] = 'H';
  // Starts with a size far below the 1000 keys to come, so that lookups are also made after the
  // set has had to grow.
  node_store::IdentityKeys keys(3);
  std::size_t fresh = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto [first, added] = keys.try_emplace(nodes[i], i);
    fresh += added;
    // Clearing the lowest bit gives the even index of the pair, so node 5 must find 4, the value
    // stored by its twin, however often the set has grown since.
    EXPECT_EQ(first, i & ~std::size_t{1});
  }
  EXPECT_EQ(fresh, 1000u);
}

// The cases run against one store and in order: the first three must add nothing, and the last
// adds the single node that the checks below look for.
TEST_F(NodeStoreTest, MergeAddsOnlyNewIdentityKeys) {
  auto store = open();
  ProxyNode a = node("a", "A", "Host.example", 443);
  a.uuid = "u";
  store->append_nodes({a}).value();
  // Removed so that its presence at the end can only come from a merge that saved.
  fs::remove(file());

  struct Case {
    const char* name;
    std::vector<ProxyNode> incoming;
    MergeCount result;
  };
  ProxyNode same_other_name = a;
  same_other_name.id = "a2";
  same_other_name.name = "renamed";
  ProxyNode upper = a;
  upper.id = "a3";
  upper.server = "HOST.EXAMPLE";
  ProxyNode other_port = a;
  other_port.id = "b";
  other_port.port = 8443;
  ProxyNode twin = other_port;
  twin.id = "b2";
  twin.name = "twin";
  const Case cases[] = {
      {"equal list", {a}, {0, 1}},
      {"only the name differs", {same_other_name}, {0, 1}},
      {"server in capitals", {upper}, {0, 1}},
      {"two incoming with one key", {other_port, twin}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store->merge_nodes(c.incoming).value(), c.result);
  }
  auto ids = store->list_nodes();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1].id, "b");
  EXPECT_EQ(ids[0].name, "A") << "a stored node is never updated by a merge";
  EXPECT_TRUE(fs::exists(file())) << "written once something was added";

  fs::remove(file());
  EXPECT_EQ(store->merge_nodes({a}).value(), (MergeCount{0, 1}));
  EXPECT_FALSE(fs::exists(file())) << "nothing added, nothing written";
}

// A script of removals on one list, where each step starts from what the previous one left. It
// checks the return value, the ids left, whether a save took place and how many backend removals
// were asked for.
TEST_F(NodeStoreTest, RemovalsDeleteCredentialEntries) {
  auto store = open();
  std::vector<ProxyNode> nodes;
  // The id "a" comes twice with the same uuid, so both nodes refer to the account node:a:uuid and
  // four nodes make three entries.
  for (const char* id : {"a", "b", "c", "a"}) {
    ProxyNode n = node(id, id);
    n.uuid = std::string("u-") + id;
    n.region = "其他";
    nodes.push_back(n);
  }
  store->append_nodes(nodes).value();
  ASSERT_EQ(secrets->entries.size(), 3u);

  struct Step {
    const char* name;
    std::function<std::string(NodeStore&)> run;
    std::string result;
    std::vector<std::string> ids_left;
    bool writes;
    int entry_deletes;
  };
  const std::vector<Step> steps = {
      {"delete an unknown id", [](NodeStore& s) { return std::to_string(s.delete_node("zz").value()); }, "0",
       {"a", "b", "c", "a"}, false, 2},
      {"remove an empty set", [](NodeStore& s) { return std::to_string(s.remove_nodes({}).value()); }, "0",
       {"a", "b", "c", "a"}, false, 0},
      {"remove an unknown set", [](NodeStore& s) { return std::to_string(s.remove_nodes({"zz"}).value()); }, "0",
       {"a", "b", "c", "a"}, false, 0},
      // Only the entries that exist are deleted, after the list is saved.
      {"delete every node with an id", [](NodeStore& s) { return std::to_string(s.delete_node("a").value()); }, "1",
       {"b", "c"}, true, 1},
      {"remove a set", [](NodeStore& s) { return std::to_string(s.remove_nodes({"c", "zz"}).value()); }, "1", {"b"}, true,
       1},
      {"clear", [](NodeStore& s) { return std::string(s.clear_nodes().ok() ? "ok" : "failed"); }, "ok", {}, true, 1},
      {"clear again", [](NodeStore& s) { return std::string(s.clear_nodes().ok() ? "ok" : "failed"); }, "ok", {},
       true, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // With the file gone before each step, its existence afterwards tells whether that step saved.
    fs::remove(file());
    // The counter runs on over all steps, so each step is judged by the difference.
    const int removes_before = secrets->remove_calls;
    EXPECT_EQ(step.run(*store), step.result);
    std::vector<std::string> ids;
    for (const auto& n : store->list_nodes()) ids.push_back(n.id);
    EXPECT_EQ(ids, step.ids_left);
    EXPECT_EQ(fs::exists(file()), step.writes);
    EXPECT_EQ(secrets->remove_calls - removes_before, step.entry_deletes);
  }
  EXPECT_EQ(file_text(), "[]");
  EXPECT_TRUE(secrets->entries.empty());
}

// A reference a node still holds (its entry was missing at load, then written behind the store's
// back) keeps its entry when a save removes the entries of other nodes.
TEST_F(NodeStoreTest, EntriesOfReferencesStillHeldSurviveRemovals) {
  test::write_file(file(), R"([
  {
    "id": "n1",
    "name": "a",
    "type": "trojan",
    "server": "h",
    "port": 1,
    "password": "secret:node:n1:password",
    "raw": {
      "token": "secret:node:n1:raw/token"
    },
    "region": "其他"
  },
  {
    "id": "n2",
    "name": "b",
    "type": "trojan",
    "server": "h2",
    "port": 1,
    "password": "secret:node:n2:password",
    "region": "其他"
  }
])");
  // n1 has no entries at load time, so both of its references stay in memory as plain text values
  // and look like ordinary strings from then on.
  secrets->entries = {{"node:n2:password", "p2"}};
  auto store = open();
  ASSERT_EQ(store->get_node("n1")->password, "secret:node:n1:password");
  for (const char* account : {"node:n1:password", "node:n1:raw/token"}) {
    // forget_secret follows each write because the store is not told of changes made directly in
    // the backend.
    secrets->entries[account] = "late";
    store->forget_secret(account);
  }
  EXPECT_TRUE(store->delete_node("n2").value());
  // Deleting n2 must take its own entry and nothing else. Losing the late entries would leave n1
  // with references that nothing could resolve.
  EXPECT_EQ(secrets->entries, (std::map<std::string, std::string>{{"node:n1:password", "late"},
                                                                   {"node:n1:raw/token", "late"}}));
  EXPECT_NE(file_text().find("secret:node:n1:raw/token"), std::string::npos);
}

// Without a path the list lives in memory alone. Regions are still filled and save() reports
// success, but neither the disk nor the backend is touched, even for a node with a password.
TEST_F(NodeStoreTest, StoreWithoutFileNeverWrites) {
  NodeStore store(std::nullopt, secrets, log);
  ProxyNode a = node("a", "us 1");
  a.password = "pw";
  store.append_nodes({a}).value();
  EXPECT_EQ(store.get_node("a")->region, "美国");
  EXPECT_TRUE(store.save().ok());
  EXPECT_EQ(secrets->set_calls, 0);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(store.get_node("zz").has_value());
}

TEST_F(NodeStoreTest, SaveFailureIsReportedAndTheChangeTakenBack) {
  // A plain file stands where the store needs a directory, so writing below it fails whatever
  // rights the test runs with.
  test::write_file(dir / "blocker", "x");
  NodeStore store(dir / "blocker" / "nodes.json", secrets, log);
  auto appended = store.append_nodes({node("a", "a")});
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().rfind("节点列表保存失败: ", 0), 0u) << appended.error();
  EXPECT_TRUE(store.list_nodes().empty());
  EXPECT_FALSE(store.save().ok());
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines.back().message.find("could not be saved"), std::string::npos);
}


// A writer whose list cannot be put on disk (a full disk) says why and takes its change back: the
// store, and a restart, hold the list as it was, and beside sees nothing of a change that did not land.
TEST_F(NodeStoreTest, EveryWriterWhoseSaveFailsSaysWhyAndTakesItsChangeBack) {
  // Sets the region in advance so that nothing is filled in later, and derives the password from
  // the id so that each node has a secret of its own to lose.
  auto own = [](ProxyNode n, const char* import_id) {
    n.importId = import_id;
    n.password = "pw-" + n.id;
    n.region = "其他";
    return n;
  };
  // The node of another source lies between those of "sub", so a change that was taken back by
  // regrouping the list by source would show as a different order.
  const std::vector<ProxyNode> start = {own(node("a", "A", "a.example"), "sub"), own(node("u", "U", "u.example"), "user"),
                                        own(node("b", "B", "b.example"), "sub"), own(node("c", "C", "c.example"), "sub")};
  struct Writer {
    const char* name;
    std::function<util::Status(NodeStore&, const NodeStore::ListSeen&)> run;
  };
  // The writers return different value types; this reduces them to success or an error text so
  // that one loop can check them all.
  auto status = [](const auto& r) { return r.ok() ? util::Status::success() : util::Status(util::err(r.error())); };
  const Writer writers[] = {
      {"append", [&](NodeStore& s, const auto&) { return status(s.append_nodes({node("n", "N", "n.example")})); }},
      {"merge", [&](NodeStore& s, const auto& see) { return status(s.merge_nodes({node("n", "N", "n.example")}, see)); }},
      // b kept under a new password, a renamed, c gone, d new.
      {"sync",
       [&](NodeStore& s, const auto& see) {
         ProxyNode b = own(node("b2", "B", "b.example"), "sub");
         b.password = "changed";
         return status(s.sync_source_nodes(
             "sub", {b, own(node("a2", "A", "a.example"), "sub"), own(node("d", "D", "d.example"), "sub")}, see));
       }},
      {"replace all", [&](NodeStore& s, const auto&) { return status(s.replace_all_nodes({node("n", "N")})); }},
      {"remove", [&](NodeStore& s, const auto&) { return status(s.remove_nodes({"a", "c"})); }},
      {"delete", [&](NodeStore& s, const auto&) { return status(s.delete_node("b")); }},
      {"clear", [&](NodeStore& s, const auto&) { return s.clear_nodes(); }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    test::TempDir d;
    auto own_secrets = std::make_shared<test::FakeSecretBackend>();
    auto store = node_store::load(d.path(), own_secrets, log);
    ASSERT_TRUE(store->replace_all_nodes(start).ok());
    const std::vector<ProxyNode> before = store->list_nodes();
    const std::string text = test::read_file(d / "nodes.json");
    bool seen = false;
    util::Status st = util::Status::success();
    {
      // Writes fail for as long as this object lives. The braces end that before the file is read
      // again and the change is repeated.
      test::FailStoreWrites fail(ENOSPC);
      st = w.run(*store, [&](const std::vector<ProxyNode>&) { seen = true; });
    }
    ASSERT_FALSE(st.ok());
    // The system's own text for the error has to reach the caller, not just a general notice that
    // saving failed.
    EXPECT_NE(st.error().find(std::strerror(ENOSPC)), std::string::npos) << st.error();
    EXPECT_TRUE(store->list_nodes() == before) << "the store holds the list as it was";
    EXPECT_FALSE(seen) << "beside is shown no list that did not land";
    EXPECT_EQ(test::read_file(d / "nodes.json"), text);
    // This also covers the secrets: had a failed removal already deleted its entries, the
    // passwords would come back as references and the lists would differ.
    EXPECT_TRUE(node_store::load(d.path(), own_secrets, log)->list_nodes() == before) << "and so does a restart";
    // The same change goes through once the disk takes it again.
    EXPECT_TRUE(w.run(*store, {}).ok());
  }
}

}  // namespace
}  // namespace zephlin
