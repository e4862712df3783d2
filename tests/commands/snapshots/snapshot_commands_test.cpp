/*
 * Runs the snapshot commands through the command fixture and checks their JSON answers against the
 * stores behind them. A typical test sets up nodes by command, takes a snapshot, changes the nodes
 * and then compares or rolls back, so the order of calls decides each expected diff. A rollback
 * takes a snapshot of the list it replaces, and a later rollback to that one undoes it. Records
 * without a node list, and records written to disk before a start, cover the older forms.
 */
#include <regex>

#include "commands/node_commands_fixture.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/state/settings_store/settings_store.hpp"

namespace zephlin::test {
namespace {
using Json = util::Json;

// A nodes-only record carried over from before snapshots had bodies.
std::string legacy_snapshot(SnapshotStore& store, std::uint64_t node_count) {
  // Only the record is added, with a count but no node list behind it: a comparison takes it as
  // empty and a rollback refuses it. The id is fixed, so call this once per store.
  Snapshot s;
  s.id = "snap_bodiless";
  s.nodeCount = node_count;
  s.by = "nodes only";
  s.includes = {"nodes"};
  store.append_legacy(s);
  return s.id;
}

TEST_F(NodeCommandsTest, CreateAndListSnapshots) {
  EXPECT_EQ(ok("get_snapshots"), Json::parse(R"({"snapshots":[]})"));
  // The version numbers below start at 1, so the import must leave no snapshot behind; it runs
  // with this setting off.
  set_setting("coreSnapshot", false);
  ok("import_nodes", {{"nodes", {node("a", "A", "trojan", "", {{"password", "pa"}})}}});
  EXPECT_TRUE(labels().empty());

  // The one label fills both by and diff.
  Json s = ok("create_snapshot", {{"label", "手动"}});
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(s["v"], 1);
  EXPECT_EQ(s["by"], "手动");
  EXPECT_EQ(s["diff"], "手动");
  EXPECT_EQ(s["nodeCount"], 1);
  EXPECT_EQ(s["includes"], Json::parse(R"(["nodes","settings","rules","dnsLogs","strategies"])"));
  EXPECT_TRUE(s["settings"].is_object());
  EXPECT_TRUE(s["rules"].is_array());
  EXPECT_TRUE(s["strategies"].is_array());
  EXPECT_TRUE(std::regex_match(s["id"].get<std::string>(), std::regex("snap_[0-9a-f-]{36}")));
  // The node list is read back through the store, and its password must come out as the plain
  // value, not as a reference to a credential entry.
  auto body = st().snapshot_store->load_body(s["id"].get<std::string>());
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0].password, "pa");
  // An empty label is accepted and kept as it is; only a missing one is refused, at the end of the
  // test.
  EXPECT_EQ(ok("create_snapshot", {{"label", ""}})["by"], "");

  // Two snapshots exist already, so these four make six. The list holds five, newest first: v1 has
  // dropped out and 6 to 2 remain.
  for (int i = 0; i < 4; ++i) ok("create_snapshot", {{"label", "x"}});
  std::vector<int> vs;
  const Json listed = ok("get_snapshots");
  for (const auto& r : listed["snapshots"]) vs.push_back(r["v"]);
  EXPECT_EQ(vs, (std::vector<int>{6, 5, 4, 3, 2}));
  EXPECT_EQ(err("create_snapshot"),
            "invalid args `label` for command `create_snapshot`: command create_snapshot missing required key label");
}

TEST_F(NodeCommandsTest, CompareSnapshots) {
  ok("import_nodes", {{"nodes", {node("a", "A"), node("b", "B")}}});
  const std::string first = ok("create_snapshot", {{"label", "1"}})["id"];
  ok("delete_node", {{"id", "a"}});
  ok("import_nodes", {{"nodes", {node("c", "C"), node("c2", "C2")}}});
  // The first snapshot holds a and b, the second b, c and c2.
  const std::string second = ok("create_snapshot", {{"label", "2"}})["id"];
  const std::string bodiless = legacy_snapshot(*st().snapshot_store, 3);
  struct Case {
    std::string from, to;
    const char* diff;
  };
  // The changed list names the ids found on both sides, whether or not their content differs: b is
  // untouched between the two snapshots, and a snapshot compared with itself lists a and b. From
  // the bodiless record, whose count says 3, all of the second snapshot is added.
  const std::vector<Case> cases = {
      {first, second, R"({"added":["c","c2"],"removed":["a"],"changed":["b"]})"},
      {second, first, R"({"added":["a"],"removed":["c","c2"],"changed":["b"]})"},
      {first, first, R"({"added":[],"removed":[],"changed":["a","b"]})"},
      {bodiless, second, R"({"added":["b","c","c2"],"removed":[],"changed":[]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ok("compare_snapshots", {{"from", c.from}, {"to", c.to}}), Json::parse(c.diff)) << c.from << " " << c.to;
  // An id that names no snapshot is said to, not compared as an empty list.
  EXPECT_EQ(err("compare_snapshots", {{"from", "snap_missing"}, {"to", second}}), "快照不存在: snap_missing");
  // A path-shaped id is answered like any unknown one, with the id echoed unchanged.
  EXPECT_EQ(err("compare_snapshots", {{"from", first}, {"to", "../../etc"}}), "快照不存在: ../../etc");
}

TEST_F(NodeCommandsTest, Rollback) {
  ok("import_nodes", {{"nodes", {node("a", "A", "trojan", "", {{"password", "pa"}}), node("b", "B")}}});
  const Json target = ok("create_snapshot", {{"label", "target"}});
  // Whole records are kept, so the later comparisons cover the order and the passwords as well as
  // the ids.
  const auto at_target = st().node_store->list_nodes();
  ok("delete_node", {{"id", "a"}});
  ok("import_nodes", {{"nodes", {node("c", "C")}}});
  const auto before = st().node_store->list_nodes();

  EXPECT_EQ(err("rollback_snapshot", {{"id", "snap_unknown"}}), "快照不存在: snap_unknown");
  EXPECT_EQ(st().node_store->list_nodes(), before) << "nothing restored";
  const std::string bodiless = legacy_snapshot(*st().snapshot_store, 9);
  // Counted after the bodiless record went in, so that only a snapshot made by the refused
  // rollback could change it.
  const std::size_t count = st().snapshot_store->list().size();
  EXPECT_EQ(err("rollback_snapshot", {{"id", bodiless}}), "该快照没有保存节点列表，无法回滚");
  EXPECT_EQ(st().node_store->list_nodes(), before);
  EXPECT_EQ(st().snapshot_store->list().size(), count) << "a refused rollback records nothing";

  const std::string id = target["id"];
  // The current list is b and c, the target a and b: a returns, c goes and b is on both sides. The
  // restored count is the target's, 2.
  Json first = ok("rollback_snapshot", {{"id", id}});
  EXPECT_EQ(first, Json::parse(R"({"restored":2,"diff":{"added":["a"],"removed":["c"],"changed":["b"]}})"));
  EXPECT_EQ(st().node_store->list_nodes(), at_target);
  // The list is newest first, so index 0 is the snapshot the rollback has just taken. It is
  // copied, and its id still finds it after the next rollback.
  auto pre = st().snapshot_store->list()[0];
  EXPECT_EQ(pre.by, "回滚到 v" + std::to_string(target["v"].get<int>()) + " 之前");
  EXPECT_EQ(st().snapshot_store->load_body(pre.id), before) << "the list it replaced can be restored";

  Json second = ok("rollback_snapshot", {{"id", id}});
  EXPECT_EQ(second["diff"], Json::parse(R"({"added":[],"removed":[],"changed":["a","b"]})"));
  EXPECT_EQ(st().node_store->list_nodes(), at_target);

  // Back to the state before the first rollback, through the snapshot it took.
  ok("rollback_snapshot", {{"id", pre.id}});
  EXPECT_EQ(st().node_store->list_nodes(), before);
}

TEST_F(NodeCommandsTest, RollbackToAnEmptyList) {
  const std::string empty = ok("create_snapshot", {{"label", "empty"}})["id"];
  ok("import_nodes", {{"nodes", {node("a", "A", "trojan", "", {{"password", "pa"}})}}});
  EXPECT_EQ(ok("rollback_snapshot", {{"id", empty}}),
            Json::parse(R"({"restored":0,"diff":{"added":[],"removed":["a"],"changed":[]}})"));
  EXPECT_TRUE(node_ids().empty()) << "an empty body is a list to restore, not a missing one";
  // Removing a node has to remove its credential entry too, or the password would outlive the
  // node.
  EXPECT_EQ(secrets->entries.count("node:a:password"), 0u);
}

// Snapshots written before a snapshot could hold the other stores: the older record of ten members
// and a manual one that also copies the strategies. They load as they were written, and rolling back
// to either brings back the node list alone, as it always did.
TEST_F(NodeCommandsTest, SnapshotsOfEarlierVersionsLoadAndRollBackTheNodesAlone) {
  // Ordered as the command answers, v2 before v1, so they can be compared by index. The first has
  // no manual or strategies key and must not gain one by being read.
  const Json records = Json::parse(R"([
  {"id":"snap_old_a","v":2,"at":"2026-01-02T08:00:00+08:00","nodeCount":1,"by":"删除节点","diff":"删除节点",
   "includes":["nodes","settings","rules","dnsLogs"],"settings":{"theme":"light"},
   "rules":[{"id":"r_old","type":"domain","value":"old.example","action":"direct"}],"dnsLogCount":0},
  {"id":"snap_old_b","v":1,"at":"2026-01-01T08:00:00+08:00","nodeCount":2,"by":"手动","diff":"手动",
   "includes":["nodes","settings","rules","dnsLogs","strategies"],"settings":{"theme":"light"},"rules":[],
   "dnsLogCount":0,"manual":true,"strategies":[]}
])");
  // The records and one body per snapshot go to disk before start(), so the program finds them as
  // its own.
  test::write_file(dir / "snapshots.json", records.dump(2));
  std::filesystem::create_directories(dir / "snapshots");
  test::write_file(dir / "snapshots" / "snap_old_a.json",
                   Json::array({node("a", "A", "trojan", "", {{"password", "secret:snapshot:snap_old_a:0:a:password"}})}).dump(2));
  test::write_file(dir / "snapshots" / "snap_old_b.json", Json::array({node("b", "B"), node("c", "C")}).dump(2));
  // The body of snap_old_a holds a reference in place of the password; the text after its secret:
  // prefix is the key of this entry.
  secrets->entries["snapshot:snap_old_a:0:a:password"] = "pa-old";
  start();

  const Json listed = ok("get_snapshots")["snapshots"];
  ASSERT_EQ(listed.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(listed[i], records[i]) << "read and written back as they were";

  // Current values are made to differ from the copies in the records, dark against light and r_new
  // against r_old, so a copy put back by mistake would show.
  set_setting("theme", "dark");
  ok("upsert_rule", {{"rule", {{"id", "r_new"}, {"type", "domain"}, {"value", "new.example"}, {"action", "proxy"}}}});
  ok("import_nodes", {{"nodes", {node("z", "Z")}}});
  struct Case {
    const char* id;
    std::vector<std::string> nodes;
  } cases[] = {{"snap_old_a", {"a"}}, {"snap_old_b", {"b", "c"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Json r = ok("rollback_snapshot", {{"id", c.id}});
    EXPECT_EQ(r["restored"], c.nodes.size());
    EXPECT_EQ(node_ids(), c.nodes);
    EXPECT_EQ(st().settings_store->get()["theme"], "dark") << "the settings copy is not put back";
    std::vector<std::string> rules;
    for (const auto& rule : st().rule_store->list_rules()) rules.push_back(rule.id);
    EXPECT_EQ(rules, std::vector<std::string>{"r_new"}) << "the rules copy is not put back";
    const Snapshot pre = st().snapshot_store->list().at(0);
    EXPECT_FALSE(pre.ruleSets || pre.presets || pre.subSources || pre.templates)
        << "the snapshot before an ordinary rollback is an ordinary full one";
  }
  // The last rollback left b and c, which have no password, so the value checked next can only
  // come from going back to snap_old_a.
  EXPECT_EQ(st().node_store->list_nodes().at(0).password, std::nullopt);
  ok("rollback_snapshot", {{"id", "snap_old_a"}});
  EXPECT_EQ(st().node_store->list_nodes().at(0).password, "pa-old") << "its secret read from its own entry";
}

}  // namespace
}  // namespace zephlin::test
