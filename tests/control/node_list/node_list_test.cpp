// Node list changes across the stores: the snapshot before, the list put in place only when nobody
// changed it meanwhile, and every record that named a removed node pruned after.
#include "control/node_list/node_list.hpp"
#include "util/rec.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "control/profiles/profiles.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin {
namespace {

using util::Json;

// Equal arguments give equal nodes, so lists built separately can be compared whole. A password
// adds a credential that snapshots have to bring back.
ProxyNode node(std::string id, std::optional<std::string> password = std::nullopt) {
  ProxyNode n;
  n.id = id;
  n.name = "node " + id;
  n.type = "trojan";
  n.server = id + ".example";
  n.port = 443;
  n.password = std::move(password);
  return n;
}

// Keeps order and duplicates, so comparing the result also checks the order of the list.
std::vector<std::string> ids(const std::vector<ProxyNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

// Runs the node list functions on a full AppState over a temporary directory. The state is
// declared last and so destroyed first, while the directory and the logger it points to still
// exist.
class NodeListTest : public ::testing::Test {
 protected:
  NodeListTest() {
    AppServices s = test::test_services(dir.path(), &log);
    // The backend is shared with the fixture, so a test can make credential writes fail after the
    // state has been built.
    s.secrets = secrets;
    state = std::make_unique<AppState>(std::move(s));
  }
  AppState& st() { return *state; }
  std::vector<std::string> stored() { return ids(st().node_store->list_nodes()); }
  // Labels come newest first, in the order the snapshot store lists them.
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& s : st().snapshot_store->list()) out.push_back(s.by);
    return out;
  }

  test::TempDir dir;
  test::RecordingLogger log;
  std::shared_ptr<test::FakeSecretBackend> secrets = std::make_shared<test::FakeSecretBackend>();
  std::unique_ptr<AppState> state;
};

// A plan that returns an empty optional is a success without effect: planned is false and the
// snapshot id is empty, but before still carries the list the plan saw.
TEST_F(NodeListTest, APlanThatAsksNothingTakesNoSnapshot) {
  st().node_store->append_nodes({node("a")}).value();
  auto r = node_list::change_nodes_after_snapshot(st(), [](const std::vector<ProxyNode>&) {
    return std::optional<node_list::NodeListChange>();
  });
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->planned);
  EXPECT_EQ(ids(r->before), std::vector<std::string>{"a"});
  EXPECT_TRUE(r->snapshot_id.empty());
  EXPECT_TRUE(labels().empty());
}

// The cases build on each other, each starting from the list the one before left: a b c, then a c,
// again a c, then d c a, then nothing. Reordering the table changes what gone must hold.
TEST_F(NodeListTest, TheListChangesAfterASnapshotWithTheBodyOfTheListBefore) {
  st().node_store->append_nodes({node("a", "pa"), node("b"), node("c")}).value();
  struct Case {
    const char* name;
    std::vector<std::string> next;
    bool full;
    std::set<std::string> gone;
  };
  const Case cases[] = {
      {"drop one", {"a", "c"}, false, {"b"}},
      {"same list", {"a", "c"}, true, {}},  // snapshot taken, nothing replaced
      {"reorder and add", {"d", "c", "a"}, true, {}},
      {"empty", {}, false, {"a", "c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = st().node_store->list_nodes();
    auto r = node_list::change_nodes_after_snapshot(st(), [&](const std::vector<ProxyNode>& current) {
      EXPECT_EQ(current, before);
      std::vector<ProxyNode> next;
      for (const auto& id : c.next) {
        auto it = std::find_if(current.begin(), current.end(), [&](const ProxyNode& n) { return n.id == id; });
        // Nodes already in the list are copied from it, so a keeps its password; only unknown ids
        // such as d are built new.
        next.push_back(it != current.end() ? *it : node(id));
      }
      // The second field becomes the snapshot's label, and the third decides whether the snapshot
      // also holds the settings.
      return std::optional<node_list::NodeListChange>({std::move(next), c.name, c.full});
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->planned);
    EXPECT_EQ(r->gone, c.gone);
    EXPECT_EQ(stored(), c.next);
    ASSERT_FALSE(labels().empty());
    // The newest snapshot is at the front, so this is the one the call above has just taken.
    const Snapshot snap = st().snapshot_store->list().front();
    EXPECT_EQ(snap.id, r->snapshot_id);
    EXPECT_EQ(snap.by, c.name);
    EXPECT_EQ(snap.settings.has_value(), c.full);
    // The body brings back the list as it was, its credentials with it.
    EXPECT_EQ(st().snapshot_store->load_body(snap.id), before);
  }
}

TEST_F(NodeListTest, AListChangedMeanwhileIsPlannedAgainAndAtLastRefused) {
  st().node_store->append_nodes({node("a"), node("b")}).value();
  // The first plan is overtaken by a change of the list: the second sees that change.
  std::vector<std::vector<std::string>> seen;
  auto r = node_list::change_nodes_after_snapshot(st(), [&](const std::vector<ProxyNode>& current) {
    seen.push_back(ids(current));
    // The append runs inside the plan, after current was read, so the list no longer matches when
    // the change is to be put in place. It happens on the first round only, which lets the second
    // succeed.
    if (seen.size() == 1) st().node_store->append_nodes({node("late")}).value();
    // The second round drops the first of a, b and late, so the late node survives. Putting the
    // first round's result in place would have lost it.
    std::vector<ProxyNode> next(current.begin() + 1, current.end());
    return std::optional<node_list::NodeListChange>({std::move(next), "drop first", false});
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"a", "b"}, {"a", "b", "late"}}));
  EXPECT_EQ(stored(), (std::vector<std::string>{"b", "late"}));
  EXPECT_EQ(r->gone, std::set<std::string>{"a"});

  // Overtaken every time: nothing of the plan lands.
  int planned = 0;
  // Every round adds a node with a new id, so the list differs each time. After the third plan the
  // call gives up with kListBusy; x1 to x3 stay because they were added directly, and the planned
  // clearing never happens.
  auto busy = node_list::change_nodes_after_snapshot(st(), [&](const std::vector<ProxyNode>&) {
    st().node_store->append_nodes({node("x" + std::to_string(++planned))}).value();
    return std::optional<node_list::NodeListChange>({{}, "clear", false});
  });
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), node_list::kListBusy);
  EXPECT_EQ(planned, 3);
  EXPECT_EQ(stored(), (std::vector<std::string>{"b", "late", "x1", "x2", "x3"}));
}

// The snapshot body is written before the list is touched, so a failed write must leave every node
// in place and list no snapshot.
TEST_F(NodeListTest, NoChangeWhenTheBodyCannotBeWritten) {
  st().node_store->append_nodes({node("a", "pa"), node("b")}).value();
  // Set after the append, so that storing the nodes works and only the later write of a's password
  // fails.
  secrets->fail_set = "keyring locked";
  auto r = node_list::change_nodes_after_snapshot(st(), [](const std::vector<ProxyNode>&) {
    return std::optional<node_list::NodeListChange>({{}, "clear", true});
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::string(node_list::kSnapshotFailedPrefix) + "写入凭据失败: keyring locked");
  EXPECT_EQ(stored(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(labels().empty());
  EXPECT_FALSE(log.lines.empty());

  // The automatic snapshot of a delete fails the same way and the node stays.
  auto d = node_list::delete_node(st(), "b");
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().starts_with(node_list::kSnapshotFailedPrefix)) << d.error();
  EXPECT_EQ(stored(), (std::vector<std::string>{"a", "b"}));
}

// Node b is named in four places: the saved selection, the saved strategy group, the selection
// held in memory and the pool strategy. Deleting it has to clear all four.
TEST_F(NodeListTest, DeleteTakesItsSnapshotOnlyWhenANodeGoesAndPrunesWhatNamedIt) {
  st().node_store->append_nodes({node("a"), node("b"), node("c")}).value();
  // Only the pool strategy is stored; its members are a, b and c followed by direct.
  for (const auto& s : profiles::builtin_strategies({"a", "b", "c"}, "t"))
    if (s.id == profiles::kPoolId) {
      EXPECT_TRUE(st().strategy_store->upsert(s).ok());
    }
  // The 7 is not a node id; it checks that pruning removes only the entry that matches b and
  // leaves the rest of the array alone.
  ASSERT_TRUE(st().settings_store->update_json(Json{{"selectedNodeId", "b"}, {"strategyGroup", {"a", "b", 7}}}).ok());
  *st().selected_node_id.lock() = "b";

  // Unknown: nothing to undo, so no restore point is pushed out.
  auto none = node_list::delete_node(st(), "zz");
  // An unknown id is not an error: the call succeeds and answers false.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(labels().empty());

  auto gone = node_list::delete_node(st(), "b");
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_TRUE(*gone);
  EXPECT_EQ(stored(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(labels(), std::vector<std::string>{"删除节点"});
  // Three nodes in the body show that the snapshot was taken before b left the list.
  EXPECT_EQ(st().snapshot_store->load_body(st().snapshot_store->list().front().id).size(), 3u);
  const Json settings = st().settings_store->get();
  EXPECT_TRUE(settings["selectedNodeId"].is_null());
  EXPECT_EQ(settings["strategyGroup"], Json::parse(R"(["a",7])"));
  // The selection in memory is separate from the saved one and has to be cleared as well.
  EXPECT_FALSE(st().selected_node_id.lock()->has_value());
  std::vector<std::string> pool;
  const auto kept = st().strategy_store->get(profiles::kPoolId);
  ASSERT_TRUE(kept);
  for (const auto& m : kept->members) pool.push_back(m.ref);
  EXPECT_EQ(pool, (std::vector<std::string>{"a", "c", "direct"}));

  // The change stands after a restart.
  state.reset();
  state = std::make_unique<AppState>(test::test_services(dir.path(), &log));
  EXPECT_EQ(stored(), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(st().settings_store->get()["selectedNodeId"].is_null());

  // With automatic snapshots off a delete takes none.
  ASSERT_TRUE(st().settings_store->update_json(Json{{"coreSnapshot", false}}).ok());
  const auto before = labels();
  ASSERT_TRUE(node_list::delete_node(st(), "a").value());
  EXPECT_EQ(labels(), before);
}

// Neither an empty set nor an id that nothing refers to may alter the settings, so they are
// compared whole.
TEST_F(NodeListTest, ForgettingKeepsWhatNamesOtherNodes) {
  ASSERT_TRUE(st().settings_store->update_json(Json{{"selectedNodeId", "keep"}, {"strategyGroup", {"keep"}}}).ok());
  const Json before = st().settings_store->get();
  EXPECT_TRUE(node_list::forget_removed_nodes(st(), {}).ok());
  EXPECT_TRUE(node_list::forget_removed_nodes(st(), {"other"}).ok());
  EXPECT_EQ(st().settings_store->get(), before);
}

TEST_F(NodeListTest, SnapshotsOfTheCurrentList) {
  st().node_store->append_nodes({node("a", "pa")}).value();
  // Takes the list from the caller and adds the settings, so the body must equal the stored list,
  // password included.
  const Snapshot full = node_list::full_snapshot(st(), st().node_store->list_nodes(), "full");
  EXPECT_TRUE(full.settings.has_value());
  EXPECT_EQ(full.nodeCount, 1u);
  EXPECT_EQ(st().snapshot_store->load_body(full.id), st().node_store->list_nodes());

  // The snapshot holds the list passed in, not the stored one: x and y were never added to the
  // node store.
  auto manual = node_list::manual_snapshot(st(), {node("x"), node("y")}, "mine");
  ASSERT_TRUE(manual.ok()) << manual.error();
  EXPECT_EQ(manual->manual, true);
  EXPECT_EQ(ids(st().snapshot_store->load_body(manual->id)), (std::vector<std::string>{"x", "y"}));

  // This one is made in two steps, first prepared under an id obtained beforehand, then listed
  // under its label. It includes more than the full snapshot does.
  const Snapshot everything = node_list::everything_snapshot_ahead(st(), st().snapshot_store->new_id()).list("all");
  EXPECT_GT(everything.includes.size(), full.includes.size());
  EXPECT_EQ(labels(), (std::vector<std::string>{"all", "mine", "full"}));

  // Off, the automatic snapshot lists nothing and succeeds.
  ASSERT_TRUE(st().settings_store->update_json(Json{{"coreSnapshot", false}}).ok());
  // Being switched off counts as success, so a caller can go on with its change without treating
  // this as a failure.
  EXPECT_TRUE(node_list::auto_snapshot(st(), "auto").ok());
  EXPECT_EQ(labels().size(), 3u);
}

TEST_F(NodeListTest, OnlyTheBooleanTrueTakesAutomaticSnapshots) {
  // A value of another kind never reaches the settings: the last boolean stands.
  struct Case {
    Json value;
    bool taken;
  };
  // Only the first case takes a snapshot. The text "true", the number 1 and the array are refused
  // by the settings, so the false set at the start of the round still applies.
  const Case cases[] = {{true, true}, {false, false}, {"true", false}, {1, false}, {Json::array({true}), false}};
  for (const auto& c : cases) {
    // Starting each round from false keeps the cases independent; otherwise a refused value would
    // leave the previous case's setting in force.
    ASSERT_TRUE(st().settings_store->update_json(Json{{"coreSnapshot", false}}).ok());
    EXPECT_EQ(st().settings_store->update_json(Json{{"coreSnapshot", c.value}}).ok(), c.value.is_boolean()) << c.value.dump();
    const auto before = labels().size();
    EXPECT_TRUE(node_list::auto_snapshot(st(), "auto").ok());
    EXPECT_EQ(labels().size() > before, c.taken) << c.value.dump();
  }
}

// Compares two lists by id alone. An id found in both counts as changed even when the nodes are
// equal, as b in the second case, and a repeated id is reported once: c, a, c, a against a, a, x
// adds only c.
TEST(NodeListDiff, IdsByIdentityOnceInListOrder) {
  auto list = [](std::vector<std::string> v) {
    std::vector<ProxyNode> out;
    for (auto& id : v) out.push_back(node(id));
    return out;
  };
  struct Case {
    std::vector<std::string> older, newer;
    const char* expected;
  };
  const Case cases[] = {
      {{}, {}, R"({"added":[],"removed":[],"changed":[]})"},
      {{"a", "b"}, {"b", "c"}, R"({"added":["c"],"removed":["a"],"changed":["b"]})"},
      {{"a", "a", "x"}, {"c", "a", "c", "a"}, R"({"added":["c"],"removed":["x"],"changed":["a"]})"},
      {{"b", "a"}, {}, R"({"added":[],"removed":["b","a"],"changed":[]})"},
  };
  for (const auto& c : cases) {
    auto d = node_list::diff(list(c.older), list(c.newer));
    // Comparing the written text also fixes the order: added, then removed, then changed, with ids
    // in list order, so b comes before a in the last case.
    EXPECT_EQ(util::rec::write(d).dump(), c.expected);
  }
  // A node edited in place (same id, other fields) is changed, not added and removed.
  auto edited = list({"a"});
  edited[0].server = "elsewhere.example";
  EXPECT_EQ(util::rec::write(node_list::diff(list({"a"}), edited)).dump(), R"({"added":[],"removed":[],"changed":["a"]})");
}

}  // namespace
}  // namespace zephlin
