// Node secrets through the credential store in batches: the real file backend, secrets inside raw,
// extra and headers, subscription URLs, entries without nodes, and what a failing store leaves.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <memory>

#include "core/nodes/node_secrets/node_secrets.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "util/json.hpp"
#include "util/rec.hpp"
#include "platform/secret_backend.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/keyring_items.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "platform/linux/secret_backends.hpp"

namespace zephlin {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Each value derives from the index, so a mixed-up secret shows at once: node 7 has "pass-7" and
// "uuid-7". Raw repeats the password on purpose. Such a copy shares the entry of the member, so a
// node costs two entries in the store, not three, and the counts in the tests below rest on that.
ProxyNode node_n(int i) {
  ProxyNode n;
  n.id = "id-" + std::to_string(i);
  n.name = "node " + std::to_string(i);
  n.type = i % 2 ? "vless" : "trojan";
  n.server = "s" + std::to_string(i) + ".example";
  n.port = 443;
  n.uuid = "uuid-" + std::to_string(i);
  n.password = "pass-" + std::to_string(i);
  n.region = "其他";
  n.raw = util::JsonValue(Json{{"password", *n.password}, {"server", n.server}});
  return n;
}

// Covers from up to, but not including, from + count, so nodes_n(0, 200) and nodes_n(200, 200)
// share no id.
std::vector<ProxyNode> nodes_n(int from, int count) {
  std::vector<ProxyNode> out;
  for (int i = from; i < from + count; ++i) out.push_back(node_n(i));
  return out;
}

class FileBackendNodeStoreTest : public ::testing::Test {
 protected:
  // Each call reads the directory anew, which stands for a restart of the program. The backend
  // object is shared between calls, so tests that count parses or writes make their own.
  std::unique_ptr<NodeStore> open() { return node_store::load(dir.path(), backend, log); }
  std::string nodes_text() const { return test::read_file(dir / "nodes.json"); }

  test::TempDir dir;
  test::RecordingLogger log;
  std::shared_ptr<platform::FileSecretBackend> backend = std::make_shared<platform::FileSecretBackend>(dir.path(), &log);
};

TEST_F(FileBackendNodeStoreTest, LoadReadsTheCredentialFileOnceWhateverTheListsLength) {
  for (int count : {1, 30, 300}) {
    SCOPED_TRACE(count);
    // Both files go together: a list without its credentials, or the reverse, would carry the last
    // round's state into this one.
    fs::remove(dir / "nodes.json");
    fs::remove(dir / "secrets.json");
    open()->replace_all_nodes(nodes_n(0, count)).value();
    // A new backend starts with its counters at zero and nothing read, so the work of filling the
    // store is not counted.
    auto fresh = std::make_shared<platform::FileSecretBackend>(dir.path(), &log);
    auto store = node_store::load(dir.path(), fresh, log);
    EXPECT_EQ(fresh->parses(), 1u) << "one parse of secrets.json per load, not one per secret";
    EXPECT_EQ(fresh->writes(), 0u);
    EXPECT_EQ(store->list_nodes(), nodes_n(0, count)) << "every secret round-trips";

    // An unchanged save writes no secret.
    ASSERT_TRUE(store->save().ok());
    // The counters still stand where the load left them: saving compared the secrets with what is
    // stored and neither wrote nor read the file again.
    EXPECT_EQ(fresh->writes(), 0u);
    EXPECT_EQ(fresh->parses(), 1u);
  }
  // The files of the last round, with 300 nodes, are still there. Neither kind of secret may show
  // in the list, and that includes the password copied into raw.
  EXPECT_EQ(nodes_text().find("pass-"), std::string::npos);
  EXPECT_EQ(nodes_text().find("uuid-"), std::string::npos);
}

TEST_F(FileBackendNodeStoreTest, AnImportIntoALongListWritesTheCredentialFileOnce) {
  open()->replace_all_nodes(nodes_n(0, 200)).value();
  auto fresh = std::make_shared<platform::FileSecretBackend>(dir.path(), &log);
  auto store = node_store::load(dir.path(), fresh, log);
  // The new ids run from id-200 to id-399 and meet none already in the list, so the id generator
  // has nothing to do. It could not serve a clash anyway, since it gives the same id each time.
  ASSERT_TRUE(store->append_nodes_with_own_ids(nodes_n(200, 200), [] { return std::string("unused"); }).ok());
  EXPECT_EQ(fresh->writes(), 1u);
  EXPECT_EQ(node_store::load(dir.path(), fresh, log)->list_nodes().size(), 400u);

  // Removing half: one write of the list, one of the credential file, and the entries go.
  std::set<std::string> ids;
  // Takes the even ids, id-0 to id-398, which makes 200 of the 400 nodes.
  for (int i = 0; i < 400; i += 2) ids.insert("id-" + std::to_string(i));
  EXPECT_EQ(store->remove_nodes(ids).value(), 200u);
  EXPECT_EQ(fresh->writes(), 2u);
  auto all = fresh->load_all();
  ASSERT_TRUE(all.ok());
  // 200 nodes are left, each with a password and a uuid entry: 200 * 2 = 400.
  EXPECT_EQ(all->size(), 400u) << "two entries per node left";
  EXPECT_EQ(all->count("node:id-0:password"), 0u);
  EXPECT_EQ(all->at("node:id-1:password"), "pass-1");
}

// A long list finds its references in parts cut by the first byte of the id; what the files hold must
// not tell that it did.
TEST_F(FileBackendNodeStoreTest, ALongListSavedInPartsKeepsEverySecret) {
  const std::vector<std::string> firsts = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b",
                                           "c", "d", "e", "f", "A", "Z", "_", "-", "~", "é"};
  std::vector<ProxyNode> nodes;
  for (int i = 0; i < 12000; ++i) {
    // The step of 7 has no factor in common with the 22 prefixes, so the index passes through all
    // of them before it repeats. For i = 1 it is 7 and the id is "7-1"; for i = 4 it is 28 % 22 =
    // 6 and the id is "6-4".
    ProxyNode n = node_n(i);
    // Ids of every first byte, most of them shared with many others.
    n.id = firsts[static_cast<std::size_t>(i * 7) % firsts.size()] + "-" + std::to_string(i);
    // Every third node carries one of five URLs, chosen by i % 5, so nodes far apart in the list
    // and with different first bytes share one source entry.
    if (i % 3 == 0) n.source = "https://sub" + std::to_string(i % 5) + ".example/token?k=" + std::to_string(i % 5);
    nodes.push_back(std::move(n));
  }
  // 9000 * 7 % 22 is 14, so both nodes now have the id "e-9000". They share a first byte as well,
  // and the order between them still has to hold.
  nodes[7].id = nodes[9000].id;  // one id twice: one pair of entries, the later node's values
  open()->replace_all_nodes(nodes).value();

  auto fresh = std::make_shared<platform::FileSecretBackend>(dir.path(), &log);
  auto reread = node_store::load(dir.path(), fresh, log)->list_nodes();
  ASSERT_EQ(reread.size(), nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Node 7 reads back with the secrets of node 9000, because both refer to the same entries, so
    // it cannot equal what was handed in.
    if (i == 7) continue;
    ASSERT_EQ(reread[i], nodes[i]) << i;
  }
  auto all = fresh->load_all();
  ASSERT_TRUE(all.ok());
  std::set<std::string> expected;
  // The set takes the doubled id once: 11999 ids with two accounts each, and five URLs, make 24003
  // accounts. Comparing whole sets finds a stray entry as well as a lost one.
  for (const ProxyNode& n : nodes)
    for (const char* where : {"password", "uuid"}) expected.insert("node:" + n.id + ":" + where);
  for (int k = 0; k < 5; ++k)
    expected.insert(node_secrets::source_account("node-", "https://sub" + std::to_string(k) +
                                                              ".example/token?k=" + std::to_string(k)));
  std::set<std::string> accounts;
  for (const auto& [account, value] : *all) accounts.insert(account);
  EXPECT_EQ(accounts, expected);
  EXPECT_EQ(all->at("node:" + nodes[9000].id + ":password"), "pass-9000");
  EXPECT_EQ(nodes_text().find("pass-"), std::string::npos);
  EXPECT_EQ(nodes_text().find("token"), std::string::npos);
  // Written in stretches side by side, the file is laid out as the list written whole.
  auto stored = util::rec::read_text<std::vector<ProxyNode>>(nodes_text());
  ASSERT_TRUE(stored.ok()) << stored.error();
  // Reading the file and dumping it in one go must give the same bytes, so a missing comma or a
  // wrong indent where two stretches meet would show here.
  EXPECT_EQ(nodes_text(), util::dump_pretty(util::rec::write(*stored)));

  // Of two nodes whose secrets cannot be kept, in different parts, the one first in the list is named.
  nodes[11000].password = std::string(3000, 'p');
  // Both passwords are over the size limit. Node 11000 is spoiled first in the code but comes
  // later in the list, so the error must follow list order and not the order in which the parts
  // finish.
  nodes[4000].password = std::string(3000, 'q');
  nodes[4000].name = "first bad";
  const std::string before = nodes_text();
  // The failing change runs on a store that loaded the good list, so there is a known state in the
  // file and in memory to compare with afterwards.
  auto store = open();
  auto st = store->replace_all_nodes(nodes);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("first bad"), std::string::npos) << st.error();
  EXPECT_EQ(nodes_text(), before);
  EXPECT_EQ(store->list_nodes().at(4000).name, "node 4000") << "the list is taken back";
}

// The list is checked along with the credential file. The mask 0777 keeps the permission bits and
// drops the file type, so the comparison is with owner read and write alone.
TEST_F(FileBackendNodeStoreTest, EveryFileIsOwnerOnly) {
  open()->append_nodes(nodes_n(0, 3)).value();
  for (const char* name : {"nodes.json", "secrets.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(FileBackendNodeStoreTest, ADamagedCredentialFileCostsNoReference) {
  open()->append_nodes(nodes_n(0, 5)).value();
  const std::string list = nodes_text();
  // The text is cut off inside an object, so it cannot be parsed. The load must then tell "no
  // secrets readable" from "no secrets stored", or it would drop the references as dangling.
  test::write_file(dir / "secrets.json", "{ damaged");
  ::chmod((dir / "secrets.json").c_str(), 0600);

  auto store = open();
  ASSERT_TRUE(store->credential_warning().has_value());
  auto n = store->get_node("id-1");
  ASSERT_TRUE(n);
  // The unresolved reference stays in the member as text. Code that passes a node on has to go
  // through without_references, or the reference would be used as if it were the password.
  EXPECT_EQ(n->password, "secret:node:id-1:password") << "kept inside the store";
  EXPECT_FALSE(node_secrets::without_references(*n).password.has_value()) << "never handed out as the secret";
  bool aside = false;
  for (const auto& e : fs::directory_iterator(dir.path()))
    aside = aside || e.path().filename().string().starts_with("secrets.json.corrupt-");
  EXPECT_TRUE(aside) << "set aside like any store file";

  // A new secret is written, the list saved; the old references stay for the file kept aside.
  ProxyNode extra = node_n(9);
  // This save happens while five nodes have references that nothing resolves. It must carry those
  // through unchanged and write a new credential file with the entries of id-9.
  store->append_nodes({extra}).value();
  auto again = open();
  EXPECT_EQ(again->get_node("id-9")->password, "pass-9");
  EXPECT_EQ(again->get_node("id-1")->password, "secret:node:id-1:password");
  // The quotes around the reference show that it is the whole stored value, for the uuid as for
  // the password checked above.
  EXPECT_NE(nodes_text().find("\"secret:node:id-1:uuid\""), std::string::npos);
  EXPECT_TRUE(again->credential_warning().has_value());
  (void)list;
}

// ---- Through a real Secret Service -----------------------------------------------------------

// Counts what reaches the real backend.
class CountingBackend final : public platform::SecretBackend {
 public:
  // Passed on without being counted, as is remove: the tests look at listings and at values
  // written, and a zero in those counters says nothing about single reads or removals.
  util::Result<std::optional<std::string>> get(const std::string& a) override { return real.get(a); }
  util::Status set(const std::string& a, const std::string& v) override {
    ++written;
    return real.set(a, v);
  }
  util::Status remove(const std::string& a) override { return real.remove(a); }
  // A batch read and a full listing go into the same counter, so a load that did both would show
  // as 2.
  util::Result<platform::SecretMap> get_many(const std::vector<std::string>& a) override {
    ++reads;
    return real.get_many(a);
  }
  util::Result<platform::SecretMap> load_all() override {
    ++reads;
    return real.load_all();
  }
  util::Status apply(const platform::SecretChanges& c) override {
    // Counts the values to be set, not the calls, and leaves removals out. One batch for 150 nodes
    // with two secrets each adds 300.
    written += c.set.size();
    return real.apply(c);
  }
  platform::LibsecretBackend real;
  std::size_t reads = 0, written = 0;
};

TEST(SecretServiceNodeStore, LoadAndSaveAFewHundredNodesInTestKeyring) {
  // The test uses the backend's default service and empties the list at the end, so it runs only
  // where the caller has said that the keyring may be written to.
  const char* flag = std::getenv("ZEPHLIN_TEST_KEYRING");
  if (!flag || std::string(flag) != "1")
    GTEST_SKIP() << "set ZEPHLIN_TEST_KEYRING=1 inside a private dbus-run-session with a throw-away "
                    "gnome-keyring (scripts/test does this) to run against a real Secret Service";
  test::TempDir dir;
  test::RecordingLogger log;
  auto backend = std::make_shared<CountingBackend>();
  const auto nodes = nodes_n(0, 150);
  node_store::load(dir.path(), backend, log)->append_nodes(nodes).value();
  // 150 nodes with two entries each. The password copies in raw add none.
  EXPECT_EQ(backend->written, 300u);

  // Forgets the writes of the append, so that the numbers below belong to the reload and the save
  // alone.
  backend->reads = backend->written = 0;
  auto store = node_store::load(dir.path(), backend, log);
  EXPECT_EQ(backend->reads, 1u) << "one listing of the service per load";
  EXPECT_EQ(store->list_nodes(), nodes) << "every secret round-trips";
  EXPECT_FALSE(store->credential_warning().has_value());
  // Written values and keyring items are counted apart, since a save could hand over no value and
  // still rewrite an item. This count is compared before and after and not reset.
  const std::size_t items_before = backend->real.item_writes();
  ASSERT_TRUE(store->save().ok());
  EXPECT_EQ(backend->written, 0u) << "an unchanged save writes no secret";
  EXPECT_EQ(backend->real.item_writes(), items_before) << "nor any keyring item";

  ProxyNode changed = nodes[7];
  changed.password = "changed-7";
  // Raw has to follow the new password. With the old text left in it the copy would no longer
  // match the member and would need an entry of its own, which would make two writes below instead
  // of one.
  changed.raw = util::JsonValue(Json{{"password", "changed-7"}, {"server", changed.server}});
  store->replace_all_nodes({changed}).value();
  EXPECT_EQ(backend->written, 1u) << "only the changed secret is stored";
  EXPECT_EQ(node_store::load(dir.path(), backend, log)->list_nodes(), std::vector<ProxyNode>{changed});
  // Asks the real backend directly, past the counters.
  auto left = backend->real.load_all();
  ASSERT_TRUE(left.ok()) << left.error();
  std::size_t ours = 0;
  // The default service may hold accounts of other kinds, so only those with the node prefix are
  // counted: the password and the uuid of id-7.
  for (const auto& [account, value] : *left) ours += account.starts_with("node:") ? 1 : 0;
  EXPECT_EQ(ours, 2u) << "the entries of the nodes replaced are gone";
  // Leaves no node entries behind in the keyring, which outlives the temporary directory.
  store->replace_all_nodes({}).value();
}

// A bundle whose text no longer reads stops every write that falls in it, before any item is
// written: the save fails as a whole.
TEST(SecretServiceNodeStore, AFailingBundleWriteLeavesTheListAndItsReferencesInTestKeyring) {
  if (!test::private_keyring()) GTEST_SKIP() << test::kNoPrivateKeyring;
  test::TempDir dir;
  test::RecordingLogger log;
  // A service name of its own keeps the items apart from those of other tests, so the keyring
  // items can be listed, damaged and counted as a whole. The lock file lies in the temporary
  // directory for the same reason.
  const std::string service = test::private_service_name();
  auto backend = std::make_shared<platform::LibsecretBackend>(service, dir.path() / "keyring.lock");
  const auto nodes = nodes_n(0, 200);
  node_store::load(dir.path(), backend, log)->append_nodes(nodes).value();
  auto store = node_store::load(dir.path(), backend, log);
  ASSERT_EQ(store->list_nodes(), nodes);
  const std::string list_before = test::read_file(dir / "nodes.json");

  std::map<std::string, std::string> bundles;
  // Keeps the raw text of each item, both to prove later that the intact ones were not touched and
  // to repair the damaged one.
  for (const auto& a : test::item_accounts(service)) bundles[a] = *test::item_value(service, a);
  // With a single bundle there would be no intact neighbour, and the check for half-done writes
  // would pass without testing anything.
  ASSERT_GT(bundles.size(), 1u);
  const std::string damaged = bundles.begin()->first;
  // The store has already loaded its list at this point, so the damage is met during the write and
  // not during the load.
  test::store_item(service, damaged, "damaged");

  auto changed = nodes;
  // Every password changes, so the new values spread over the bundles and the damaged one is among
  // those to be written.
  for (auto& n : changed) n.password = *n.password + "-new";
  auto failed = store->replace_all_nodes(changed);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("is damaged"), std::string::npos) << failed.error();
  EXPECT_EQ(test::read_file(dir / "nodes.json"), list_before) << "nothing half-written";
  EXPECT_EQ(store->list_nodes(), nodes) << "the change is taken back";
  for (const auto& [account, text] : bundles)
    if (account != damaged) { EXPECT_EQ(test::item_value(service, account), text) << account << " was rewritten"; }

  // Putting the saved text back repairs the bundle. The reload after it proves that the failed
  // change left nothing in the other bundles either.
  test::store_item(service, damaged, bundles[damaged]);
  EXPECT_EQ(node_store::load(dir.path(), backend, log)->list_nodes(), nodes)
      << "a restart finds the list and every secret as they were";
  // The same store takes the same change once the bundle reads again, so a failure does not leave
  // it stuck.
  store->replace_all_nodes(changed).value();
  EXPECT_EQ(node_store::load(dir.path(), backend, log)->list_nodes(), changed);
  store->replace_all_nodes({}).value();
  // Emptying the list must remove the items themselves, not leave empty bundles behind.
  EXPECT_TRUE(test::item_accounts(service).empty());
}

// ---- With the fake, to count and to fail on request ----------------------------------------

class NodeSecretsTest : public ::testing::Test {
 protected:
  std::unique_ptr<NodeStore> open() { return node_store::load(dir.path(), secrets, log); }
  std::string nodes_text() const { return test::read_file(dir / "nodes.json"); }

  test::TempDir dir;
  // One fake serves each open(), so its entries outlive a store object just as a credential store
  // outlives a restart.
  std::shared_ptr<test::FakeSecretBackend> secrets = std::make_shared<test::FakeSecretBackend>();
  test::RecordingLogger log;
};

TEST_F(NodeSecretsTest, ABatchWriteThatFailsLeavesTheListAndItsReferences) {
  auto store = open();
  store->append_nodes(nodes_n(0, 10)).value();
  const std::string before = nodes_text();
  // A copy of the whole map, so that a single entry added, removed or altered by the failing calls
  // is found.
  const auto entries_before = secrets->entries;

  // Writes fail with this text until it is reset; reads still work, which is what lets the reopen
  // below resolve every secret.
  secrets->fail_set = "Platform secure storage failure: disk full";
  auto changed = store->list_nodes();
  for (auto& n : changed) n.password = *n.password + "-new";
  // Both ways of changing the list are tried: one rewrites secrets that exist, the other brings
  // new ones.
  EXPECT_FALSE(store->replace_all_nodes(changed).ok());
  EXPECT_FALSE(store->append_nodes(nodes_n(10, 5)).ok());
  EXPECT_EQ(nodes_text(), before) << "nothing half-written";
  EXPECT_EQ(secrets->entries, entries_before);
  EXPECT_EQ(store->list_nodes(), nodes_n(0, 10)) << "each change is taken back";
  EXPECT_EQ(open()->list_nodes(), nodes_n(0, 10)) << "a restart finds the list and every secret as they were";

  // The failed calls must not have left the store believing that the new secrets are already
  // written. Otherwise this second try would skip them and the reopened list would lack them.
  secrets->fail_set.reset();
  store->replace_all_nodes(changed).value();
  store->append_nodes(nodes_n(10, 5)).value();
  EXPECT_EQ(open()->list_nodes().size(), 15u);
  EXPECT_EQ(open()->get_node("id-3")->password, "pass-3-new");
}

TEST_F(NodeSecretsTest, LoadAsksTheStoreOnceAndNeverPerSecret) {
  open()->append_nodes(nodes_n(0, 50)).value();
  for (int round = 0; round < 2; ++round) {
    // Only the difference is looked at, because filling the store has used the same counters.
    const int reads = secrets->batch_reads, gets = secrets->get_calls;
    open();
    EXPECT_EQ(secrets->batch_reads - reads, 1);
    EXPECT_EQ(secrets->get_calls - gets, 0);
  }
  // Without a listing the referenced entries are asked for in one batch as well.
  secrets->fail_get = "locked";
  const int reads = secrets->batch_reads;
  auto store = open();
  EXPECT_EQ(secrets->batch_reads - reads, 1) << "a store that can list is asked once, also when it fails";
  EXPECT_EQ(store->list_nodes().size(), 50u);
}

// Secrets in each place a node holds them: members, raw, extra, headers, hysteria, a URL source.
std::vector<ProxyNode> nodes_with_secrets_everywhere() {
  ProxyNode ss;
  ss.id = "ss1";
  ss.name = "ss";
  ss.type = "shadowsocks";
  ss.server = "ss.example";
  ss.port = 8388;
  ss.method = "aes-256-gcm";
  ss.password = "ss-pw-1";
  ss.region = "其他";
  // The first password repeats the member; the one below plugin-opts is found nowhere else. The
  // first should share an entry, the second needs its own.
  ss.raw = util::JsonValue(Json::parse(R"({"name":"ss","type":"ss","password":"ss-pw-1","cipher":"aes-256-gcm",
      "plugin":"shadow-tls","plugin-opts":{"host":"cdn.example","password":"plugin-pw-1","version":3}})"));
  ProxyNode hy;
  hy.id = "hy1";
  hy.name = "hy";
  hy.type = "hysteria2";
  hy.server = "hy.example";
  hy.port = 443;
  hy.password = "hy-auth-1";
  hy.region = "其他";
  hy.hysteria = HysteriaConfig{std::nullopt, std::nullopt, std::string("salamander"), std::string("hy-obfs-1")};
  // The two credentials repeat the password and the obfs password under other key names, so a copy
  // is known by its value and not by its key.
  hy.raw = util::JsonValue(Json::parse(R"({"auth-str":"hy-auth-1","obfs-password":"hy-obfs-1","up":"10 Mbps"})"));
  hy.source = "https://provider.example/api/v1/client/subscribe?token=tok-secret-1";
  ProxyNode wg;
  wg.id = "wg1";
  wg.name = "wg";
  wg.type = "wireguard";
  wg.server = "wg.example";
  wg.port = 51820;
  wg.region = "其他";
  // The pre-shared key sits inside an array element, so the search has to go through arrays as
  // well. The public key beside it has to stay readable.
  wg.extra = util::JsonValue(Json::parse(R"({"private_key":"wg-key-1","peers":[{"pre_shared_key":"wg-psk-1","public_key":"pub"}]})"));
  wg.headers = util::JsonValue(Json::parse(R"({"Host":"a.example","Proxy-Authorization":"Basic hdr-secret-1"})"));
  // The same URL as the node before it, so that two nodes share one source entry and its removal
  // can be tested.
  wg.source = hy.source;
  return {ss, hy, wg};
}

TEST_F(NodeSecretsTest, CredentialsInsideRawExtraAndHeadersBecomeReferences) {
  auto store = open();
  store->append_nodes(nodes_with_secrets_everywhere()).value();
  const std::string text = nodes_text();
  for (const char* secret : {"ss-pw-1", "plugin-pw-1", "hy-auth-1", "hy-obfs-1", "tok-secret-1", "wg-key-1",
                             "wg-psk-1", "hdr-secret-1"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  // Neighbours of the secrets that are no credentials. They must stay in plain text, or the file
  // would lose settings to the credential store for no gain.
  for (const char* kept : {"cdn.example", "\"pub\"", "a.example", "salamander", "10 Mbps"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept;
  // A copy of the node's own secret points at that entry; one entry per subscription URL.
  EXPECT_EQ(Json::parse(text)[0]["raw"]["password"], "secret:node:ss1:password");
  // The account of a secret inside a block is the block's name and the path of keys down to it,
  // joined by "/".
  EXPECT_EQ(secrets->entries.at("node:ss1:raw/plugin-opts/password"), "plugin-pw-1");
  EXPECT_EQ(secrets->entries.at("node:hy1:obfsPassword"), "hy-obfs-1");
  // Equal references in both nodes show that the account comes from the URL and not from the id of
  // the node.
  EXPECT_EQ(Json::parse(text)[1]["source"], Json::parse(text)[2]["source"]);
  std::size_t sources = 0;
  for (const auto& [k, v] : secrets->entries) sources += k.starts_with("node-source:");
  EXPECT_EQ(sources, 1u);

  // A restart reads every value back where it was.
  auto reopened = open();
  EXPECT_EQ(reopened->list_nodes(), store->list_nodes());
  EXPECT_EQ(reopened->get_node("hy1")->hysteria->obfsPassword, "hy-obfs-1");
  EXPECT_EQ(reopened->get_node("wg1")->headers->get()["Proxy-Authorization"], "Basic hdr-secret-1");

  // The entries leave with their node; the shared URL's entry with its last node.
  ASSERT_TRUE(reopened->delete_node("hy1").ok());
  EXPECT_EQ(secrets->entries.count("node:hy1:obfsPassword"), 0u);
  EXPECT_EQ(secrets->entries.count("node:hy1:raw/auth-str"), 0u);
  ASSERT_TRUE(reopened->delete_node("wg1").ok());
  // With wg1 gone nothing refers to the URL. A source entry left over would fail here, because its
  // account does not start with the prefix of ss1.
  for (const auto& [k, v] : secrets->entries) EXPECT_TRUE(k.starts_with("node:ss1:")) << k;
}

// The stored text, references laid over the nodes as they are written, is the text of the nodes
// turned into references, whole or handed out in pieces.
TEST(NodeSecretsText, StoredListIsTheDumpOfTheReferencedNodes) {
  std::vector<ProxyNode> nodes = nodes_with_secrets_everywhere();
  nodes.push_back(node_n(7));
  ProxyNode bare;  // nothing to replace, nothing optional
  bare.id = "bare";
  nodes.push_back(bare);
  ProxyNode ref = node_n(8);  // already a reference: it stays
  ref.password = "secret:node:id-8:password";
  // The quote and the line break would need escaping in JSON. The value must be replaced whole by
  // its reference, with no piece of it left in the text, while the two numbers stay.
  ref.hysteria = HysteriaConfig{1, 2, std::nullopt, std::string("o\"bfs\n")};
  nodes.push_back(ref);
  // Ignores the node, so nodes share account names. That does no harm here: both maps are filled
  // in the same order, and only their equality and the written text matter.
  auto account = [](std::string_view where, const std::string&) { return "node:x:" + std::string(where); };

  std::vector<node_secrets::References> refs;
  platform::SecretMap laid, copied;
  std::vector<ProxyNode> copies = nodes;
  // Does the same work twice: once keeping the references beside untouched nodes, once applying
  // them to copies. The two maps and the two texts then have to agree.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    refs.push_back(node_secrets::references_for(nodes[i], account, laid).value());
    auto own = node_secrets::references_for(copies[i], account, copied);
    ASSERT_TRUE(own.ok()) << own.error();
    node_secrets::apply(copies[i], std::move(*own));
  }
  EXPECT_EQ(laid, copied);
  std::string pieces, rest;
  // Takes over the text gathered so far and empties it, so no piece is added twice. What is left
  // after the last call stays in rest, and the full text is pieces followed by rest.
  ASSERT_TRUE(node_secrets::write_stored_list(nodes, refs, rest, [&](std::string& t) {
    pieces += t;
    t.clear();
  }).ok());
  EXPECT_EQ(pieces + rest, util::dump_pretty(util::rec::write(copies)));
  for (const char* secret : {"ss-pw-1", "hy-obfs-1", "tok-secret-1", "wg-psk-1", "pass-7"})
    EXPECT_EQ((pieces + rest).find(secret), std::string::npos) << secret;
}

// Which keys of a block hold credentials: spelled in any case, with "-" and "_" anywhere.
TEST(NodeSecretsText, CredentialKeysAreToldFromTheirNeighbours) {
  // The false entries lie close to the true ones: "psk2" and "tokens" add a character and
  // "authority" only begins like "auth", so a match on part of a key would fail.
  const std::vector<std::pair<std::string, bool>> keys = {
      {"password", true},       {"Passwd", true},         {"uuid", true},          {"auth", true},
      {"auth-str", true},       {"AUTH_STR", true},       {"obfs-password", true}, {"private_key", true},
      {"pre-shared-key", true}, {"psk", true},            {"token", true},         {"Authorization", true},
      {"Proxy-Authorization", true}, {"_password_", true},
      {"port", false},          {"path", false},          {"type", false},         {"tokens", false},
      {"public_key", false},    {"psk2", false},          {"user", false},         {"obfs", false},
      {"authority", false},     {"-", false},             {"", false},
  };
  ProxyNode n;
  n.id = "k";
  Json raw = Json::object();
  // Each key gets a different value and the node has no secret members, so no text is taken for a
  // copy and each credential key must produce its own entry.
  for (std::size_t i = 0; i < keys.size(); ++i) raw[keys[i].first] = "value-" + std::to_string(i);
  n.raw = util::JsonValue(raw);
  platform::SecretMap out;
  auto account = [](std::string_view where, const std::string&) { return "node:k:" + std::string(where); };
  ASSERT_TRUE(node_secrets::references_for(n, account, out).ok());
  for (const auto& [key, credential] : keys) {
    SCOPED_TRACE(key);
    std::string pointer;
    // Escapes as JSON Pointer does, "~" as "~0" and "/" as "~1", because the account holds the
    // path in that form. Keys without either character come through unchanged.
    for (char c : key) pointer += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
    EXPECT_EQ(out.count("node:k:raw/" + pointer), credential ? 1u : 0u);
  }
}

TEST_F(NodeSecretsTest, EntriesWithoutANodeAreSweptAtTheNextLoad) {
  open()->append_nodes(nodes_n(0, 3)).value();
  // Left by an import cut off after its secrets were written.
  secrets->entries["node:gone:password"] = "x";
  secrets->entries["node-source:0123"] = "https://x/?token=y";
  // This account and the next belong to other parts of the program that share the credential
  // store. The sweep may only go by the two node prefixes.
  secrets->entries["snapshot:snap_1:0:a:password"] = "not ours";
  secrets->entries["settings:deviceSecret"] = "not ours";
  open();
  EXPECT_EQ(secrets->entries.count("node:gone:password"), 0u);
  EXPECT_EQ(secrets->entries.count("node-source:0123"), 0u);
  EXPECT_EQ(secrets->entries.count("snapshot:snap_1:0:a:password"), 1u);
  EXPECT_EQ(secrets->entries.count("settings:deviceSecret"), 1u);
  EXPECT_EQ(secrets->entries.count("node:id-0:password"), 1u);

  // A list that did not read whole sweeps nothing: its lost records still need their entries.
  std::string text = nodes_text();
  // Puts a record whose name is a number directly after the opening bracket. The text stays valid
  // JSON, so one record fails to read and the three others do not.
  text.insert(text.find('[') + 1, R"({"id":"broken","name":1},)");
  test::write_file(dir / "nodes.json", text);
  secrets->entries["node:broken:password"] = "kept";
  auto salvaged = open();
  EXPECT_EQ(salvaged->list_nodes().size(), 3u) << "one bad record costs that record only";
  EXPECT_EQ(secrets->entries.count("node:broken:password"), 1u);
}

TEST_F(NodeSecretsTest, ASecretTooLongForTheStoreIsNeverKept) {
  ProxyNode ok = node_n(1);
  ProxyNode long_pw = node_n(2);
  // 3000 bytes against the limit of 2560 that the message below names.
  long_pw.password = std::string(3000, 'p');
  ProxyNode long_id = node_n(3);
  // The id is part of each account name, so an id this long leaves no valid name for any of the
  // node's secrets, however short they are.
  long_id.id = std::string(480, 'i');
  ProxyNode deep = node_n(4);
  // A place too long for an account name gets a shorter derived one instead.
  Json raw = Json::object();
  Json* at = &raw;
  // Each step adds an empty object inside the last one and moves the pointer to it. Thirty names
  // of more than 26 characters make a path of over 800.
  for (int i = 0; i < 30; ++i) at = &((*at)["a-rather-long-member-name-" + std::to_string(i)] = Json::object());
  (*at)["password"] = "deep-secret";
  deep.raw = util::JsonValue(raw);

  EXPECT_NE(node_secrets::unstorable(long_pw).value_or("").find("2560"), std::string::npos);
  EXPECT_NE(node_secrets::unstorable(long_id).value_or("").find("ID"), std::string::npos);
  EXPECT_FALSE(node_secrets::unstorable(ok).has_value());
  EXPECT_FALSE(node_secrets::unstorable(deep).has_value());

  auto store = open();
  // The call succeeds although two of the four nodes cannot be kept: they are left out of the list
  // and the others are saved.
  store->append_nodes({ok, long_pw, long_id, deep}).value();
  std::vector<std::string> ids;
  for (const auto& n : store->list_nodes()) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"id-1", "id-4"}));
  EXPECT_EQ(nodes_text().find("ppppp"), std::string::npos);
  EXPECT_EQ(nodes_text().find("deep-secret"), std::string::npos);
  // Reading back through the shorter name gives the same block, so that name has to come out the
  // same when the store is opened again.
  EXPECT_EQ(open()->get_node("id-4")->raw, deep.raw);
  // Nodes left out without an error must at least be told in the log.
  ASSERT_FALSE(log.lines.empty());
}

}  // namespace
}  // namespace zephlin

namespace zephlin {
namespace {

// Every secret place of each node type that has it: the stored text holds a reference instead (the
// entry the plain text), the accounts the stored node holds are exactly those entries, resolving
// gives back the node as it was, and a copy handed out without its entries keeps no reference.
TEST(NodeSecretsTable, EverySecretPlaceIsStoredAndRestored) {
  struct Case {
    const char* type;
    const char* members;                                // beside id, name, type, server, port
    std::vector<std::pair<std::string, std::string>> secrets;  // account → plain text
  };
  const std::string url = "https://sub.example/t?token=tok-1";
  const std::string other_url = "https://sub.example/other?token=tok-2";
  // The account is computed from the URL itself, so the table takes it from the same function and
  // does not spell it out.
  const std::string url_entry = node_secrets::source_account("node-", url);
  const std::vector<Case> cases = {
      {"shadowsocks", R"("method":"aes-128-gcm","password":"ss-pw")", {{"node:n:password", "ss-pw"}}},
      {"vmess", R"("uuid":"vm-uuid")", {{"node:n:uuid", "vm-uuid"}}},
      {"vless", R"("uuid":"vl-uuid","reality":{"publicKey":"pub","shortId":"ab"})", {{"node:n:uuid", "vl-uuid"}}},
      {"trojan", R"("password":"tr-pw","sni":"s.example")", {{"node:n:password", "tr-pw"}}},
      {"tuic", R"("uuid":"tu-uuid","password":"tu-pw")", {{"node:n:uuid", "tu-uuid"}, {"node:n:password", "tu-pw"}}},
      {"hysteria2", R"("password":"hy-pw","hysteria":{"upMbps":10,"obfs":"salamander","obfsPassword":"hy-obfs"})",
       {{"node:n:password", "hy-pw"}, {"node:n:obfsPassword", "hy-obfs"}}},
      // The subscription URL, also as the kind of source: one entry for both.
      {"vmess", R"("source":"https://sub.example/t?token=tok-1","sourceType":"https://sub.example/t?token=tok-1")",
       {{url_entry, url}}},
      {"vmess", R"("source":"https://sub.example/t?token=tok-1","sourceType":"https://sub.example/other?token=tok-2")",
       {{url_entry, url}, {node_secrets::source_account("node-", other_url), other_url}}},
      // Blocks: texts under credential keys, and copies of the node's own secrets.
      {"shadowsocks", R"("password":"ss-pw","raw":{"password":"ss-pw","plugin-opts":{"password":"plug-pw"}})",
       {{"node:n:password", "ss-pw"}, {"node:n:raw/plugin-opts/password", "plug-pw"}}},
      {"wireguard", R"("extra":{"private_key":"wg-key","peers":[{"pre_shared_key":"wg-psk","public_key":"pub"}]})",
       {{"node:n:extra/private_key", "wg-key"}, {"node:n:extra/peers/0/pre_shared_key", "wg-psk"}}},
      {"http", R"("headers":{"Host":"h.example","Proxy-Authorization":"Basic hdr"})",
       {{"node:n:headers/Proxy-Authorization", "Basic hdr"}}},
  };
  // A URL is filed under its own text and other places under the node, so source and sourceType
  // with the same URL fall on one entry. Both are asked for as "source"; under another name the
  // URL in sourceType would get an account that the table does not expect.
  auto account = [](std::string_view where, const std::string& value) {
    if (where == "source") return node_secrets::source_account("node-", value);
    return "node:n:" + std::string(where);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.members);
    // The node is read from JSON as a store file would be, so the members of a row may be any that
    // the record format knows, nested blocks included.
    auto read = util::rec::read_text<ProxyNode>(R"({"id":"n","name":"N","type":")" + std::string(c.type) +
                                                R"(","server":"s.example","port":443,)" + c.members + "}");
    ASSERT_TRUE(read.ok()) << read.error();
    const ProxyNode node = *read;

    platform::SecretMap entries;
    auto refs = node_secrets::references_for(node, account, entries);
    ASSERT_TRUE(refs.ok()) << refs.error();
    // The maps must match exactly, so a place that gives an entry too many fails like one that
    // gives none.
    EXPECT_EQ(entries, platform::SecretMap(c.secrets.begin(), c.secrets.end()));
    std::string text;
    // The callback leaves the text where it is, so the whole list ends up in this one string.
    ASSERT_TRUE(node_secrets::write_stored_list({node}, {*refs}, text, [](std::string&) {}).ok());
    for (const auto& [a, plain] : c.secrets) EXPECT_EQ(text.find(plain), std::string::npos) << plain << " in\n" << text;

    auto stored = util::rec::read_text<std::vector<ProxyNode>>(text);
    ASSERT_TRUE(stored.ok() && stored->size() == 1) << text;
    ProxyNode restored = (*stored)[0];
    std::vector<std::string> held;
    node_secrets::referenced_accounts(restored, held);
    // An account turns up more than once when a secret has copies, as the password in raw does, so
    // repeats are dropped before comparing with the keys of the map.
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    std::vector<std::string> want;
    for (const auto& [a, plain] : entries) want.push_back(a);
    EXPECT_EQ(held, want);

    // Has to come before resolve, which changes the node in place and would leave no references to
    // strip.
    const ProxyNode handed_out = node_secrets::without_references(restored);
    EXPECT_EQ(util::dump_compact(util::rec::write(handed_out)).find("secret:"), std::string::npos);
    // Puts the plain texts back where the references stand; 0 is the result when each one has its
    // entry.
    EXPECT_EQ(node_secrets::resolve(restored, entries), 0u);
    EXPECT_EQ(restored, node);
  }
}

}  // namespace
}  // namespace zephlin
