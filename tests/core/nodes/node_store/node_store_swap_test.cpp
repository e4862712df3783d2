/*
 * Checks the two ways of changing a node list that must cope with what is already in it: appending
 * nodes whose ids may clash, and replacing the list only while it still equals the one the caller
 * saw. Each test fills a store over a temporary directory and a fake credential store, makes the
 * change, then looks at the list and at the entries. Both have to agree, since an entry is found
 * by the id of its node.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/nodes/node_store/node_store.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"

namespace zephlin {
namespace {

// Holds a single secret and no raw block, so each node has exactly one entry, its password.
ProxyNode secret_node(std::string id, std::string password) {
  ProxyNode n;
  n.id = std::move(id);
  n.name = n.id;
  n.type = "trojan";
  n.server = "192.0.2.1";
  n.port = 443;
  n.password = std::move(password);
  return n;
}

class NodeStoreSwapTest : public ::testing::Test {
 protected:
  std::unique_ptr<NodeStore> open() { return node_store::load(dir.path(), secrets, log); }
  test::TempDir dir;
  std::shared_ptr<test::FakeSecretBackend> secrets = std::make_shared<test::FakeSecretBackend>();
  test::RecordingLogger log;
};

TEST_F(NodeStoreSwapTest, AppendKeepsIdsApart) {
  auto store = open();
  store->append_nodes({secret_node("a", "p1")}).value();
  int n = 0;
  // The first call gives "a", the second "new-2" and the third "new-3", since n is raised before
  // it is put into the text.
  auto fresh = [&] { return n++ == 0 ? std::string("a") : "new-" + std::to_string(n); };
  // "a" is taken; the first fresh id offered is "a" again and is passed over too.
  EXPECT_EQ(store->append_nodes_with_own_ids({secret_node("a", "p2"), secret_node("b", "p3"), secret_node("b", "p4")},
                                             fresh)
                .value(),
            2u);
  std::vector<std::string> ids;
  for (const auto& x : store->list_nodes()) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "new-2", "b", "new-3"}));
  EXPECT_EQ(secrets->entries["node:a:password"], "p1");
  EXPECT_EQ(secrets->entries["node:new-2:password"], "p2");
  EXPECT_EQ(secrets->entries["node:new-3:password"], "p4");
  EXPECT_TRUE(store->list_nodes()[1].region) << "regions are filled as by append_nodes";
}

TEST_F(NodeStoreSwapTest, ReplaceOnlyWhenUnchanged) {
  auto store = open();
  store->append_nodes({secret_node("a", "pa"), secret_node("b", "pb"), secret_node("c", "pc"), secret_node("c", "pc")}).value();
  const auto seen = store->list_nodes();

  struct Case {
    const char* what;
    std::vector<ProxyNode> expected;
    std::vector<ProxyNode> next;
    // The ids that left the list, or nothing when the swap was refused.
    std::optional<std::set<std::string>> gone;
  };
  auto changed_a = secret_node("a", "pa2");
  const std::vector<Case> cases = {
      {"the list changed meanwhile", {seen[0]}, {}, std::nullopt},
      // Only the first "c" goes: its id is still carried, so its entries stay.
      {"unchanged", seen, {changed_a, seen[2], seen[3]}, std::set<std::string>{"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken per case, so that removals of an earlier case do not count.
    const int removes = secrets->remove_calls;
    auto before = store->list_nodes();
    auto gone = store->replace_nodes_if(c.expected, c.next);
    EXPECT_EQ(gone, c.gone);
    if (!gone) {
      EXPECT_EQ(store->list_nodes(), before);
      EXPECT_EQ(secrets->remove_calls, removes);
      continue;
    }
    EXPECT_EQ(store->list_nodes().size(), c.next.size());
    EXPECT_EQ(secrets->remove_calls - removes, 1) << "the one entry of b only";
  }
  EXPECT_EQ(secrets->entries.count("node:b:password"), 0u);
  EXPECT_EQ(secrets->entries["node:a:password"], "pa2") << "a changed secret is written again";
  EXPECT_EQ(secrets->entries["node:c:password"], "pc");
  auto reopened = open();
  // Compares with a fresh load, so the swap must have reached the file and not just the list in
  // memory.
  EXPECT_EQ(reopened->list_nodes(), store->list_nodes());
}

}  // namespace
}  // namespace zephlin
