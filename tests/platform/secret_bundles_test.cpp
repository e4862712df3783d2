// The Secret Service backend's bundle items, against the throw-away keyring of scripts/test: each
// test has a service attribute of its own, so it sees exactly the items it made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/secret_backends.hpp"
#include "platform/secret_backend.hpp"
#include "support/keyring_items.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets a new fixture object, and so its own service attribute, lock file and backend
// with a fresh write counter. The tests reach the keyring in two ways: through the backend, and
// directly with the test::item helpers, which show or plant the raw items behind its back.
class KeyringBundles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but gtest still calls TearDown, which is
    // why TearDown asks the same question again.
    if (!test::private_keyring()) GTEST_SKIP() << test::kNoPrivateKeyring;
  }
  // Some tests also call this halfway through to start again from an empty keyring. It deletes
  // through the backend, so it removes nothing while load_all fails, for instance on a damaged
  // bundle.
  void TearDown() override {
    if (!test::private_keyring()) return;
    // Leaves the shared test keyring as it found it.
    auto all = backend.load_all();
    if (!all.ok()) return;
    SecretChanges gone;
    // Removing an entry is enough: a bundle whose last entry goes is deleted with it.
    for (const auto& [k, v] : *all) gone.remove.push_back(k);
    (void)backend.apply(gone);
  }

  std::size_t bundle_items() const {
    auto accounts = test::item_accounts(service);
    return static_cast<std::size_t>(
        std::count_if(accounts.begin(), accounts.end(), [](const std::string& a) { return a.starts_with("bundle:"); }));
  }

  // The order of these three fields matters: the backend's initialiser reads service and tmp, and
  // on destruction the backend goes before the folder holding its lock file.
  test::TempDir tmp;
  std::string service = test::private_service_name();
  LibsecretBackend backend{service, tmp.path() / "keyring.lock"};
};

// Makes two entries for each index, so a count of 300 gives 600. Index 7 gives
// "node:id-7:password" = "pass-7" and a uuid ending in 100000000007; the large offset keeps that
// last group at twelve digits.
SecretMap node_entries(int from, int count, const std::string& tag = "") {
  SecretMap out;
  for (int i = from; i < from + count; ++i) {
    const std::string id = "id-" + std::to_string(i);
    out["node:" + id + ":password"] = "pass-" + std::to_string(i) + tag;
    out["node:" + id + ":raw/users/0/uuid"] = "b831381d-6324-4d53-ad4f-" + std::to_string(100000000000LL + i) + tag;
  }
  return out;
}

TEST_F(KeyringBundles, ManyEntriesLiveInAFewItemsAndOnlyChangedBundlesAreWritten) {
  SecretChanges put;
  put.set = node_entries(0, 300);
  // This key and the snapshot one below have other prefixes but are bundled too, which makes 600 +
  // 2 = 602 bundled entries. The settings key is not bundled.
  put.set["node-source:0123456789abcdef"] = "https://sub.example/api?token=密钥";
  put.set["snapshot:snap_1:0:id-0:password"] = "pass-0";
  put.set["settings:clashApiSecret"] = "api secret";
  ASSERT_TRUE(backend.apply(put).ok());

  const auto accounts = test::item_accounts(service);
  EXPECT_LE(accounts.size(), 33u) << "602 entries of the stores, in bundles, and one item of its own";
  EXPECT_EQ(std::count(accounts.begin(), accounts.end(), "settings:clashApiSecret"), 1);
  EXPECT_EQ(test::item_value(service, "settings:clashApiSecret"), "api secret") << "other accounts stay items of their own";

  auto all = backend.load_all();
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, put.set) << "every entry round-trips";
  // Two of these four exist. Index 999 is beyond the 300 made, and "bundle:00" names an item, not
  // an entry. get_many drops such a name silently, whereas get reports an error for it.
  std::vector<std::string> wanted = {"node:id-7:password", "settings:clashApiSecret", "node:id-999:password", "bundle:00"};
  auto some = backend.get_many(wanted);
  ASSERT_TRUE(some.ok()) << some.error();
  EXPECT_EQ(*some, (SecretMap{{"node:id-7:password", "pass-7"}, {"settings:clashApiSecret", "api secret"}}))
      << "what is missing, and a bundle's own name, are left out";

  // The counter runs on for the backend's lifetime, so the checks below compare against this
  // starting value.
  const std::size_t before = backend.item_writes();
  ASSERT_TRUE(backend.apply(put).ok());
  EXPECT_EQ(backend.item_writes() - before, 1u) << "the same entries again: only the item of its own is stored again";

  SecretChanges one;
  one.set["node:id-3:password"] = "changed";
  ASSERT_TRUE(backend.apply(one).ok());
  // Still measured from the same start: one write for the repeated apply plus one for this bundle
  // makes 2.
  EXPECT_EQ(backend.item_writes() - before, 2u) << "one entry changed: one bundle rewritten";
  // The result has two layers: the outer one says whether the read worked, the inner optional
  // whether the entry exists.
  EXPECT_EQ(*backend.get("node:id-3:password"), std::optional<std::string>("changed"));

  SecretChanges gone;
  // Removes all but the settings entry, so the item list afterwards shows both that the emptied
  // bundles went and that the unbundled item stayed.
  for (const auto& [k, v] : put.set)
    if (k != "settings:clashApiSecret") gone.remove.push_back(k);
  ASSERT_TRUE(backend.apply(gone).ok());
  EXPECT_EQ(test::item_accounts(service), std::vector<std::string>{"settings:clashApiSecret"})
      << "bundles left empty are deleted";
}

TEST_F(KeyringBundles, SingleGetSetAndRemoveOfBundledAccounts) {
  SecretChanges neighbours;
  // 120 entries spread over the bundles, so the cases below are added to and taken from bundles
  // that already hold others.
  neighbours.set = node_entries(0, 60);
  ASSERT_TRUE(backend.apply(neighbours).ok());

  // Values that could be lost on the way through a JSON bundle: spaces, text outside ASCII, quotes
  // and a backslash that need escaping, and an empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"node:abc:password", "p@ss w0rd"},
      {"node:abc:raw/headers/Authorization", "Bearer 密码🔑"},
      {"node-source:ffff0000ffff0000", "https://example.com/sub?token=a\"b\\c"},
      {"snapshot:snap_2:3:abc:uuid", ""},
  };
  for (const auto& [account, value] : cases) {
    SCOPED_TRACE(account);
    EXPECT_FALSE(backend.get(account)->has_value());
    ASSERT_TRUE(backend.set(account, value).ok());
    // For the last case this must be a present but empty string; an empty optional would mean the
    // entry is missing.
    EXPECT_EQ(*backend.get(account), std::optional<std::string>(value));
    ASSERT_TRUE(backend.set(account, value + "2").ok());
    EXPECT_EQ(*backend.get(account), std::optional<std::string>(value + "2"));
    ASSERT_TRUE(backend.remove(account).ok());
    EXPECT_FALSE(backend.get(account)->has_value());
    EXPECT_TRUE(backend.remove(account).ok()) << "removing a missing entry succeeds";
  }
  auto all = backend.load_all();
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, neighbours.set) << "entries sharing a bundle are untouched";
}

TEST_F(KeyringBundles, BundleNamesAreNotAccounts) {
  // The whole prefix is refused, not just names in use: 31 lies outside the current bundles, and
  // the third is not a number at all.
  for (const std::string account : {"bundle:00", "bundle:31", "bundle:anything"}) {
    SCOPED_TRACE(account);
    // "{}" would be a well-formed bundle, so the refusal can only come from the name.
    EXPECT_FALSE(backend.set(account, "{}").ok());
    EXPECT_FALSE(backend.get(account).ok());
    EXPECT_FALSE(backend.remove(account).ok());
  }
  EXPECT_TRUE(test::item_accounts(service).empty()) << "nothing was written";
}

TEST_F(KeyringBundles, ItemsOfTheirOwnFromEarlierVersionsAreReadThenMoved) {
  // 80 entries, which plant() stores as one item each, beside the settings item that stays one.
  const SecretMap old = node_entries(0, 40);
  SecretMap expected = old;
  expected["settings:clashApiSecret"] = "api secret";
  // Stores the items without the backend, so its write counter does not move.
  auto plant = [&] {
    for (const auto& [k, v] : old) test::store_item(service, k, v);
    test::store_item(service, "settings:clashApiSecret", "api secret");
  };
  auto only_bundles_left = [&] {
    for (const auto& a : test::item_accounts(service))
      EXPECT_TRUE(a.starts_with("bundle:") || a == "settings:clashApiSecret") << a << " is still an item of its own";
  };

  // Single reads and get_many only read.
  plant();
  EXPECT_EQ(*backend.get("node:id-5:password"), std::optional<std::string>("pass-5"));
  auto some = backend.get_many({"node:id-6:password", "settings:clashApiSecret"});
  ASSERT_TRUE(some.ok()) << some.error();
  EXPECT_EQ(*some, (SecretMap{{"node:id-6:password", "pass-6"}, {"settings:clashApiSecret", "api secret"}}));
  // Planting is not counted, so any write here would have come from the reads above.
  EXPECT_EQ(backend.item_writes(), 0u);

  // The start-up read moves them, so the next start reads a few items.
  auto all = backend.load_all();
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, expected);
  // Checked before the second load, so the move is known to be the work of the first.
  only_bundles_left();
  all = backend.load_all();
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, expected) << "every entry is in its bundle now";

  // So does any write, whatever bundles it falls in: from old items only again.
  TearDown();
  // Without this, bundles left from the first half could supply the entries and hide a write that
  // failed to move the old items.
  ASSERT_TRUE(test::item_accounts(service).empty());
  plant();
  SecretChanges unrelated;
  unrelated.set["node:new:password"] = "new";
  // This entry exists only as an old item at this point, so the write must drop it rather than
  // carry it into a bundle.
  unrelated.remove.push_back("node:id-9:password");
  ASSERT_TRUE(backend.apply(unrelated).ok());
  only_bundles_left();
  all = backend.load_all();
  ASSERT_TRUE(all.ok()) << all.error();
  expected.erase("node:id-9:password");
  expected["node:new:password"] = "new";
  EXPECT_EQ(*all, expected) << "every old entry moved into its bundle, the removed one gone for good";
}

TEST_F(KeyringBundles, AMoveCutOffBetweenBundleAndOldItemLeavesBothAndTheBundleWins) {
  // The state a kill leaves: the bundle written, the old item not deleted yet.
  ASSERT_TRUE(backend.set("node:x:password", "new").ok());
  ASSERT_TRUE(backend.set("node:y:password", "kept").ok());
  // The planted values differ from the bundled ones, so each read below shows which copy it came
  // from.
  test::store_item(service, "node:x:password", "old");
  test::store_item(service, "node:y:password", "old too");

  EXPECT_EQ(*backend.get("node:x:password"), std::optional<std::string>("new"));
  auto some = backend.get_many({"node:x:password", "node:y:password"});
  ASSERT_TRUE(some.ok()) << some.error();
  EXPECT_EQ(*some, (SecretMap{{"node:x:password", "new"}, {"node:y:password", "kept"}}));

  // The next write finishes the move; a removed entry does not come back from its old item.
  ASSERT_TRUE(backend.remove("node:x:password").ok());
  EXPECT_FALSE(backend.get("node:x:password")->has_value());
  EXPECT_FALSE(test::item_value(service, "node:x:password").has_value());
  // Removing x also clears the leftover item of y, which the call never named; the value in y's
  // bundle is untouched.
  EXPECT_FALSE(test::item_value(service, "node:y:password").has_value());
  EXPECT_EQ(*backend.get("node:y:password"), std::optional<std::string>("kept"));

  // As does the start-up read.
  test::store_item(service, "node:y:password", "old too");
  auto all = backend.load_all();
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, (SecretMap{{"node:y:password", "kept"}}));
  EXPECT_FALSE(test::item_value(service, "node:y:password").has_value());
}

// The layout before this one: 32 bundles, an entry in bundle FNV-1a(account) % 32. `from`: the first
// bundle planted (bundles 0 to 3 are also current ones).
void plant_32_bundles(const std::string& service, const SecretMap& entries, std::size_t from = 0) {
  // Groups the entries by bundle number first, since each bundle is stored as one JSON object from
  // account to value.
  std::map<std::size_t, nlohmann::json> bundles;
  for (const auto& [account, value] : entries) {
    std::uint32_t h = 2166136261u;
    // Bytes are taken as unsigned, so those above 127 are not sign-extended before the XOR. The
    // multiplication is meant to wrap at 32 bits.
    for (unsigned char c : account) {
      h ^= c;
      h *= 16777619u;
    }
    bundles[h % 32][account] = value;
  }
  // The number always has two digits: 7 becomes "bundle:07" and 31 "bundle:31".
  for (const auto& [i, doc] : bundles)
    if (i >= from) test::store_item(service, std::string("bundle:") + char('0' + i / 10) + char('0' + i % 10), doc.dump());
}

TEST_F(KeyringBundles, TheEarlierThirtyTwoBundlesAreReadThenMovedIntoTheFewCurrentOnes) {
  const SecretMap old = node_entries(0, 40);
  SecretMap expected = old;
  expected["settings:clashApiSecret"] = "api secret";
  auto plant = [&] {
    plant_32_bundles(service, old);
    test::store_item(service, "settings:clashApiSecret", "api secret");
    // Makes sure the wide layout is really there, as the later limit of 4 bundles would otherwise
    // prove little.
    ASSERT_GT(bundle_items(), 20u) << "80 entries spread over most of the 32";
  };
  auto moved = [&] {
    EXPECT_LE(bundle_items(), 4u);
    for (const auto& a : test::item_accounts(service))
      EXPECT_TRUE(a == "settings:clashApiSecret" || a < std::string("bundle:04")) << a << " is left over";
  };

  plant();
  // Reads every entry singly, so each earlier bundle that holds one has to be found, including
  // those whose names are also current ones.
  for (const auto& [account, value] : old) {
    SCOPED_TRACE(account);
    EXPECT_EQ(*backend.get(account), std::optional<std::string>(value));
  }
  auto some = backend.get_many({"node:id-6:password", "node:id-39:password", "settings:clashApiSecret"});
  ASSERT_TRUE(some.ok()) << some.error();
  EXPECT_EQ(*some, (SecretMap{{"node:id-6:password", "pass-6"},
                              {"node:id-39:password", "pass-39"},
                              {"settings:clashApiSecret", "api secret"}}));
  EXPECT_EQ(backend.item_writes(), 0u) << "reads only read";

  auto all = backend.load_all();
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, expected);
  // Comes before the second load, to show that one load both moves the entries and deletes the
  // earlier bundles.
  moved();
  all = backend.load_all();
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, expected) << "every entry is in a current bundle now";

  // Any write moves them too, wherever it falls; a removed entry does not come back.
  TearDown();
  ASSERT_TRUE(test::item_accounts(service).empty());
  plant();
  SecretChanges unrelated;
  unrelated.set["node:new:password"] = "new";
  unrelated.remove.push_back("node:id-9:password");
  ASSERT_TRUE(backend.apply(unrelated).ok());
  moved();
  all = backend.load_all();
  ASSERT_TRUE(all.ok()) << all.error();
  expected.erase("node:id-9:password");
  expected["node:new:password"] = "new";
  EXPECT_EQ(*all, expected);

  // A move cut off after the current bundles were written, before the earlier ones were deleted:
  // the current copies win everywhere.
  SecretChanges changed;
  // Built from the full old map, so it also brings back the password of id-9 removed above.
  for (const auto& [k, v] : old) changed.set[k] = v + " changed";
  ASSERT_TRUE(backend.apply(changed).ok());
  // Starting at 4 leaves the current bundles alone; planting 0 to 3 would overwrite the values
  // just written.
  plant_32_bundles(service, old, 4);
  ASSERT_GT(bundle_items(), 20u);
  for (const std::string account : {"node:id-3:password", "node:id-17:raw/users/0/uuid"}) {
    SCOPED_TRACE(account);
    // The earlier bundles still hold "pass-3" where the current one holds "pass-3 changed", so a
    // stale read would show.
    EXPECT_EQ(*backend.get(account), std::optional<std::string>(changed.set[account]));
    some = backend.get_many({account});
    ASSERT_TRUE(some.ok()) << some.error();
    EXPECT_EQ(*some, (SecretMap{{account, changed.set[account]}}));
  }
  all = backend.load_all();
  ASSERT_TRUE(all.ok()) << all.error();
  // Compared key by key because the keyring also holds the settings item and "node:new:password",
  // which are not in this map.
  for (const auto& [k, v] : changed.set) EXPECT_EQ(all->at(k), v) << k;
  moved();
}

TEST_F(KeyringBundles, ADamagedBundleIsReportedAndNeverReplaced) {
  ASSERT_TRUE(backend.set("node:x:password", "secret").ok());
  const auto accounts = test::item_accounts(service);
  ASSERT_EQ(accounts.size(), 1u);
  // With a single entry stored, the only item is its bundle, so the name is read from the keyring
  // instead of being worked out here.
  const std::string bundle = accounts[0];
  // Three kinds of damage: text that does not parse, JSON that is not an object, and an object
  // whose value is not a string.
  for (const std::string text : {"not json", "[\"a\"]", "{\"node:x:password\": 5}"}) {
    SCOPED_TRACE(text);
    test::store_item(service, bundle, text);
    auto all = backend.load_all();
    ASSERT_FALSE(all.ok());
    EXPECT_NE(all.error().find("\"" + bundle + "\" is damaged"), std::string::npos) << all.error();
    EXPECT_FALSE(backend.get("node:x:password").ok());
    // A write has to merge into what the bundle holds. Going ahead without being able to read it
    // would replace its other entries for good.
    EXPECT_FALSE(backend.set("node:x:password", "other").ok());
    EXPECT_EQ(test::item_value(service, bundle), text) << "kept for recovery by hand";
  }
  // Repairing the item is enough for the same backend to read it again, and it lets TearDown load
  // and clear the keyring.
  test::store_item(service, bundle, "{\"node:x:password\":\"secret\"}");
  EXPECT_EQ(*backend.get("node:x:password"), std::optional<std::string>("secret"));
}

TEST_F(KeyringBundles, ThreadsWritingAtOnceLoseNothing) {
  // Each write reads its bundle again and changes only its own entry.
  LibsecretBackend other{service, tmp.path() / "keyring.lock"};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      // The two threads use separate backends on one service and one lock file, so the exclusion
      // cannot come from a mutex inside a single object.
      LibsecretBackend& b = w ? other : backend;
      for (int i = 0; i < 15; ++i)
        EXPECT_TRUE(b.set("node:w" + std::to_string(w) + "-" + std::to_string(i) + ":password", "v").ok());
    });
  for (auto& t : writers) t.join();
  auto all = backend.load_all();
  ASSERT_TRUE(all.ok()) << all.error();
  // Two writers of 15 entries each. An overlapping read and rewrite of a shared bundle would drop
  // an entry and leave fewer than 30.
  EXPECT_EQ(all->size(), 30u);
}

TEST_F(KeyringBundles, AnotherProcessHoldingTheLockFileHoldsBundleWritesBack) {
  // An flock of our own on the lock file, as another process's write would hold it.
  const fs::path lock = tmp.path() / "keyring.lock";
  // O_CREAT because no backend write has happened yet that could have made the file.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so a lock taken through this descriptor also
  // blocks one the backend opens in the same process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Atomic because the main thread reads it while the writer may be setting it.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(backend.set("node:x:password", "v").ok());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load()) << "the write went on while the lock was held";
  EXPECT_TRUE(test::item_accounts(service).empty());
  ::close(fd);
  // Closing the descriptor dropped the lock, which lets the writer finish; joining before that
  // would wait forever.
  writer.join();
  EXPECT_EQ(*backend.get("node:x:password"), std::optional<std::string>("v"));
}

}  // namespace
}  // namespace zephlin::platform
