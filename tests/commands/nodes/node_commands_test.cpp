/*
 * Runs node commands by name against a headless program and checks both the JSON answer and what
 * the call leaves behind: the node list, nodes.json, the credential entries and the snapshots. A
 * test usually fills the list through import_nodes, runs the command it is about, then reads the
 * stores through st(). A failed call answers "err", but delete_node refuses an unknown id inside
 * an "ok" answer that holds "ok":false, so the two need different helpers. Snapshots are listed
 * newest first, and each holds the list as it stood before the change it is named after. Calling
 * start() in the middle of a test shows what survives in the folder and the credential store.
 */
#include <algorithm>
#include <regex>

#include "control/node_list/node_list.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "commands/node_commands_fixture.hpp"
#include "commands/nodes/node_answers.hpp"
#include "util/rec.hpp"

namespace zephlin::test {
namespace {
using Json = util::Json;

// Works on its own copy of the node and sets the password last, so it replaces one already given
// through the extra members of node().
Json with_password(Json n, const std::string& pw) {
  n["password"] = pw;
  return n;
}

TEST_F(NodeCommandsTest, ImportSnapshotsTheListBeforeAndKeepsSecretsInTheStore) {
  EXPECT_EQ(ok("get_nodes"), Json::parse(R"({"nodes":[],"count":0})"));
  EXPECT_EQ(ok("import_nodes", {{"nodes", Json::array()}}), Json::parse(R"({"ok":true,"count":0,"warnings":[]})"));
  // Even an import of no nodes records a snapshot, which is why two are expected after the next
  // import.
  EXPECT_EQ(labels(), std::vector<std::string>{"导入节点 · +0 个出口"});

  Json a = with_password(node("a", "🇭🇰 香港 01"), "pa");
  Json b = with_password(node("b", "Tokyo"), "pb");
  EXPECT_EQ(ok("import_nodes", {{"nodes", {a, b}}}), Json::parse(R"({"ok":true,"count":2,"warnings":[]})"));
  auto snaps = st().snapshot_store->list();
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0].by, "导入节点 · +2 个出口");
  EXPECT_EQ(snaps[0].nodeCount, 0u) << "the list as it was before the import";
  // The body is empty because the snapshot was taken before a and b were stored.
  EXPECT_TRUE(st().snapshot_store->load_body(snaps[0].id).empty());

  // Credentials are filed under "node:<id>:<field>". Looking up a missing entry with [] would
  // create an empty one, so a secret that was never stored shows as a mismatch here.
  EXPECT_EQ(secrets->entries["node:a:password"], "pa");
  EXPECT_EQ(secrets->entries["node:b:password"], "pb");
  const std::string file = read_file(dir / "nodes.json");
  // The file holds a reference, "secret:" followed by the entry's key, where the password would
  // be.
  EXPECT_NE(file.find("secret:node:a:password"), std::string::npos);
  // The quotes belong to the search: a bare pa would also be found inside the word password.
  EXPECT_EQ(file.find("\"pa\""), std::string::npos) << "no secret in the clear";

  Json got = ok("get_node", {{"id", "a"}});
  EXPECT_EQ(got["password"], "pa");
  // node() sends no region, so this one was worked out by the program.
  EXPECT_EQ(got["region"], "香港");
  EXPECT_EQ(ok("get_nodes")["count"], 2);
  EXPECT_EQ(err("get_node", {{"id", "zz"}}), "节点不存在: zz");

  // A third import: the snapshot body now holds both nodes with their secrets.
  ok("import_nodes", {{"nodes", {node("c", "c")}}});
  // Index 0 is the snapshot of the import just made, so its body holds a and b but not yet c.
  auto body = st().snapshot_store->load_body(st().snapshot_store->list()[0].id);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[1].password, "pb");
}

TEST_F(NodeCommandsTest, NodeRowsCarryWhatAListShowsAndNoSecret) {
  // Rows are plain arrays, and this order gives each position its meaning. Other checks rely on
  // it: r[0] is the id and r[7] the kernel warning.
  const Json fields = Json::array({"id", "name", "type", "server", "port", "region", "reality", "kernelWarning"});
  EXPECT_EQ(ok("get_node_rows"), (Json{{"fields", fields}, {"count", 0}, {"rows", Json::array()}}));
  ok("import_nodes",
     {{"nodes", {with_password(node("a", "🇭🇰 香港 01", "vless", "", {{"importId", "imp"}, {"uuid", "u-secret"},
                                                                   {"reality", {{"publicKey", "k"}}}}),
                               "pa"),
                 node("b", "Tokyo", "trojan", "t.example", {{"source", "Pasted"}}),
                 node("c", "C", "trojan", "", {{"importId", "imp"}})}}});
  const Json all = ok("get_node_rows");
  EXPECT_EQ(all["fields"], fields);
  EXPECT_EQ(all["count"], 3);
  // An absent mark is null, not false: only a was sent with a reality block. Regions are filled in
  // for names without a flag too, "Tokyo" giving 日本, and 其他 stands where none was recognised.
  EXPECT_EQ(all["rows"], Json::parse(R"([["a","🇭🇰 香港 01","vless","a.example",443,"香港",true,null],
                                          ["b","Tokyo","trojan","t.example",443,"日本",null,null],
                                          ["c","C","trojan","c.example",443,"其他",null,null]])"));
  // The word to look for is part of a's uuid, "u-secret", so this covers the uuid and the next
  // line the password.
  EXPECT_EQ(all.dump().find("secret"), std::string::npos);
  EXPECT_EQ(all.dump().find("pa\""), std::string::npos);

  // Narrowed to one import group, "legacy" being the nodes without one.
  struct Case {
    const char* import_id;
    std::vector<std::string> ids;
  };
  // An import id that no node carries gives an empty list with count 0, not an error.
  for (const Case& c : {Case{"imp", {"a", "c"}}, Case{"legacy", {"b"}}, Case{"gone", {}}}) {
    const Json got = ok("get_node_rows", {{"importId", c.import_id}});
    std::vector<std::string> ids;
    for (const auto& r : got["rows"]) ids.push_back(r[0]);
    EXPECT_EQ(ids, c.ids) << c.import_id;
    EXPECT_EQ(got["count"], c.ids.size()) << c.import_id;
  }

  // A few rows first: the count stays the whole list's, "offset" says where the rows start.
  struct Page {
    Json args;
    std::vector<std::string> ids;
    std::size_t count;
  };
  // The import filter runs before the paging: "imp" leaves a and c, offset 1 with limit 1 then
  // picks c, and the count is 2, the size of the group. An offset past the end, 7 of 3, gives no
  // rows but still the full count.
  for (const Page& p : {Page{{{"offset", 0}, {"limit", 2}}, {"a", "b"}, 3}, Page{{{"offset", 1}, {"limit", 5}}, {"b", "c"}, 3},
                        Page{{{"offset", 7}}, {}, 3}, Page{{{"limit", 0}}, {}, 3},
                        Page{{{"importId", "imp"}, {"offset", 1}, {"limit", 1}}, {"c"}, 2}}) {
    const Json got = ok("get_node_rows", p.args);
    std::vector<std::string> ids;
    for (const auto& r : got["rows"]) ids.push_back(r[0]);
    EXPECT_EQ(ids, p.ids) << p.args;
    EXPECT_EQ(got["count"], p.count) << p.args;
    // A call with only a limit still reports an offset, which is then 0.
    EXPECT_EQ(got["offset"], p.args.value("offset", 0)) << p.args;
  }
  EXPECT_EQ(ok("get_node_rows", {{"offset", 1}, {"limit", 1}})["rows"][0], all["rows"][1]);
  // Without offset or limit the key is left out altogether, so a caller can tell a page from a
  // whole list.
  EXPECT_FALSE(ok("get_node_rows").contains("offset"));
  EXPECT_NE(err("get_node_rows", {{"limit", -1}}), "");
}

// The kernel verdict is the list's own: one sent with a node is never taken, the list's answers and
// exports never show it, and it survives a restart in the list's file.
TEST_F(NodeCommandsTest, AVerdictSentFromOutsideIsNeverTakenNorShown) {
  // Claims that the node runs, for a node whose flow must be marked all the same.
  const Json forged = {{"rules", 1}, {"runs", true}};
  ok("import_nodes", {{"nodes", {node("a", "A", "vless", "", {{"uuid", "u-1"}, {"flow", "xtls-rprx-direct"},
                                                              {"kernelVerdict", forged}}),
                                 node("b", "B", "trojan", "", {{"password", "pb"}, {"kernelVerdict", {{"rules", 1}}}})}}});
  auto marks = [&] {
    std::vector<bool> marked;
    // The answer is kept in a variable because looping straight over ok(...)["rows"] would walk a
    // part of a temporary that may already be destroyed.
    const Json rows = ok("get_node_rows");
    for (const auto& r : rows["rows"]) marked.push_back(!r[7].is_null());
    return marked;
  };
  EXPECT_EQ(marks(), (std::vector<bool>{true, false})) << "the old XTLS flow is marked whatever the node said";
  // The verdict does belong in the list's own file; the checks after this one make sure it goes no
  // further.
  const std::string file = read_file(dir / "nodes.json");
  EXPECT_NE(file.find("\"kernelVerdict\""), std::string::npos) << file;
  for (const char* answer : {"get_nodes", "get_node_rows"})
    EXPECT_EQ(ok(answer).dump().find("kernelVerdict"), std::string::npos) << answer;
  // Every format gets its own check, since a member dropped from one kind of text could still slip
  // into another.
  for (const char* format : {"uri", "singbox", "clash", "json"})
    EXPECT_EQ(ok("export_nodes", {{"input", {{"format", format}}}}).dump().find("kernelVerdict"), std::string::npos)
        << format;
  EXPECT_EQ(ok("export_profile", {{"input", {{"includeNodes", true}}}}).dump().find("kernelVerdict"), std::string::npos);

  start();
  EXPECT_EQ(marks(), (std::vector<bool>{true, false})) << "read back after a restart";
}

// get_nodes and get_node_rows write their answers as text themselves: what they write must be the
// records they declare to the page, no key more, none of another kind.
TEST_F(NodeCommandsTest, TextAnswersAreTheRecordsTheyDeclare) {
  ok("import_nodes", {{"nodes", {with_password(node("a", "🇭🇰 香港 01", "vless", "", {{"uuid", "u-1"}, {"reality", {{"publicKey", "k"}}}}), "pa"),
                                 node("b", "B", "vless", "", {{"uuid", "u-2"}, {"flow", "xtls-rprx-direct"}})}}});
  const Json nodes = ok("get_nodes");
  // Must stop the test when the key is missing: nodes is const, and reading an absent key of a
  // const Json, as done further down, is undefined.
  ASSERT_TRUE(nodes["nodes"][1].contains("kernelWarning")) << "the old XTLS flow is marked";
  // Reading into the declared record and writing it back has to give the same JSON, so a key the
  // record does not know cannot pass unnoticed.
  auto list = util::rec::read_value<commands::nodes::NodeList>(nodes);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(Json::parse(util::dump_compact(util::rec::write(*list))), nodes);

  // An offset is passed, though it is 0, so that the answer carries the optional "offset" member
  // and the record is tested with it.
  const Json rows = ok("get_node_rows", {{"offset", 0}});
  auto read = util::rec::read_value<commands::nodes::NodeRows>(rows);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->rows.size(), 2u);
  EXPECT_EQ(read->rows[0].reality, true);
  EXPECT_EQ(read->rows[0].region, "香港");
  // Both answers must give the same warning text for the same node.
  EXPECT_EQ(read->rows[1].kernelWarning, nodes["nodes"][1]["kernelWarning"].get<std::string>());
  EXPECT_EQ(read->offset, 0u);
}

TEST_F(NodeCommandsTest, DeleteAndClear) {
  ok("import_nodes", {{"nodes", {with_password(node("a", "A"), "pa"), with_password(node("b", "B"), "pb"),
                                 with_password(node("c", "C"), "pc")}}});
  struct Step {
    const char* what;
    const char* cmd;
    Json args;
    const char* answer;
    std::vector<std::string> ids;
    const char* snapshot;  // label of the snapshot the step records, "" for none
  };
  // The steps run in order on one list, each starting from what the last one left. Only the
  // successful delete records a snapshot; clear_nodes records none, whether or not there were
  // nodes to remove.
  const std::vector<Step> steps = {
      {"unknown id", "delete_node", {{"id", "zz"}}, R"({"ok":false,"error":"节点不存在: zz"})", {"a", "b", "c"}, ""},
      {"delete", "delete_node", {{"id", "a"}}, R"({"ok":true})", {"b", "c"}, "删除节点"},
      {"clear", "clear_nodes", Json::object(), R"({"ok":true})", {}, ""},
      {"clear an empty list", "clear_nodes", Json::object(), R"({"ok":true})", {}, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const std::size_t before = st().snapshot_store->list().size();
    // Remembers the newest snapshot by id. The size of the list would not do as a sign of a new
    // one, because the number kept is limited.
    const std::string first = before ? st().snapshot_store->list()[0].id : "";
    EXPECT_EQ(ok(s.cmd, s.args), Json::parse(s.answer));
    EXPECT_EQ(node_ids(), s.ids);
    auto snaps = st().snapshot_store->list();
    // Tests the first character, so "" means that no snapshot is expected.
    if (*s.snapshot) {
      ASSERT_FALSE(snaps.empty());
      EXPECT_NE(snaps[0].id, first);
      EXPECT_EQ(snaps[0].by, s.snapshot);
    } else {
      EXPECT_EQ(snaps.empty() ? "" : snaps[0].id, first);
    }
    for (const char* id : {"a", "b", "c"}) {
      // A password entry must exist exactly as long as its node is listed. After the delete of a,
      // the ids are b and c, so a's entry counts 0 and the others 1.
      const bool stored = std::find(s.ids.begin(), s.ids.end(), id) != s.ids.end();
      EXPECT_EQ(secrets->entries.count(std::string("node:") + id + ":password"), stored ? 1u : 0u) << id;
    }
  }
}

// Deletes that remove nothing leave every restore point in place, the labelled ones included.
TEST_F(NodeCommandsTest, FailedDeletesTakeNoSnapshot) {
  ok("import_nodes", {{"nodes", {node("a", "A")}}});
  const auto before = st().snapshot_store->list();
  // Six attempts are one more than the five automatic snapshots that are kept, so if each recorded
  // one, the import's own snapshot would be pushed out.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ok("delete_node", {{"id", "zz"}}), Json::parse(R"({"ok":false,"error":"节点不存在: zz"})"));
  const auto after = st().snapshot_store->list();
  ASSERT_EQ(after.size(), before.size());
  // Ids are compared one by one, since equal sizes alone would not show that an old snapshot had
  // been replaced.
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, before[i].id);
}

// Import and delete each record one snapshot while "coreSnapshot" is true and none while it is
// false.
TEST_F(NodeCommandsTest, AutomaticSnapshotsFollowTheSetting) {
  struct Case {
    Json value;
    bool records;
  };
  const std::vector<Case> cases = {{true, true}, {false, false}};
  // A value of another kind is refused and the setting stays as it was.
  for (const Json& wrong : {Json("true"), Json(nullptr)})
    EXPECT_FALSE(st().settings_store->update_json(Json{{"coreSnapshot", wrong}}).ok()) << wrong.dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    set_setting("coreSnapshot", c.value);
    const std::size_t before = st().snapshot_store->list().size();
    ok("import_nodes", {{"nodes", {node("x", "X")}}});
    ok("delete_node", {{"id", "x"}});
    // With the setting on, the count goes from 0 to 2; with it off, it stays at 2. The bound of 5
    // is the most the list keeps and is not reached by these two cases.
    EXPECT_EQ(st().snapshot_store->list().size(), std::min<std::size_t>(5, before + (c.records ? 2 : 0)));
  }
}

// Two nodes with one id would share "node:<id>:password": the later import gets an id of its own.
TEST_F(NodeCommandsTest, ImportedIdsNeverCollide) {
  struct Case {
    const char* what;
    std::vector<Json> calls;  // each a "nodes" argument
  };
  const std::vector<Case> cases = {
      {"id already stored", {Json::array({with_password(node("a", "one"), "p1")}),
                             Json::array({with_password(node("a", "two"), "p2")})}},
      {"one id twice in one call",
       {Json::array({with_password(node("a", "one"), "p1"), with_password(node("a", "two"), "p2")})}},
  };
  // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the list and its credential entries, so the second case does not collide with nodes
    // of the first.
    ok("clear_nodes");
    for (const auto& nodes : c.calls) ok("import_nodes", {{"nodes", nodes}});
    auto list = st().node_store->list_nodes();
    ASSERT_EQ(list.size(), 2u);
    // The first node to arrive keeps the id it was sent with, and the later one gets the new id.
    // Its password must be filed under that new id, or p2 would overwrite p1.
    EXPECT_EQ(list[0].id, "a");
    EXPECT_TRUE(std::regex_match(list[1].id, uuid)) << list[1].id;
    EXPECT_EQ(secrets->entries["node:a:password"], "p1");
    EXPECT_EQ(secrets->entries["node:" + list[1].id + ":password"], "p2");

    start();  // both passwords come back from their own entries
    list = st().node_store->list_nodes();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].password, "p1");
    EXPECT_EQ(list[1].password, "p2");
    // Deleting a also deletes its credential entry. With a shared entry the other node would lose
    // its password here.
    EXPECT_EQ(ok("delete_node", {{"id", "a"}}), Json::parse(R"({"ok":true})"));
    ASSERT_EQ(st().node_store->list_nodes().size(), 1u);
    EXPECT_EQ(st().node_store->list_nodes()[0].password, "p2");
  }
}

TEST_F(NodeCommandsTest, RemovalForgetsTheNodeEverywhere) {
  ok("import_nodes", {{"nodes", {node("a", "A"), node("b", "B")}}});
  // The two presets show both outcomes of losing a: one is left with no nodes and goes away, the
  // other shrinks to b and loses its selected node.
  OutboundPresetEntry only_a{"p1", "only a", "select", {"a"}};
  OutboundPresetEntry both{"p2", "both", "select", {"a", "b"}, "a"};
  EXPECT_TRUE(st().ruleset_store->upsert_preset(only_a).ok());
  EXPECT_TRUE(st().ruleset_store->upsert_preset(both).ok());
  // The selection lives in two places, the running state and the saved settings, and a removal has
  // to clear both.
  st().selected_node_id.set("a");
  set_setting("selectedNodeId", "a");
  // The list holds a twice and two values that are not strings. Every "a" must go while 5, null
  // and "b" keep their order.
  set_setting("strategyGroup", Json::parse(R"(["a", 5, null, "b", "a"])"));

  EXPECT_EQ(ok("delete_node", {{"id", "zz"}}), Json::parse(R"({"ok":false,"error":"节点不存在: zz"})"));
  EXPECT_EQ(st().ruleset_store->list_presets().size(), 2u) << "nothing removed, nothing forgotten";
  EXPECT_EQ(st().selected_node_id.copy(), "a");

  EXPECT_EQ(ok("delete_node", {{"id", "a"}}), Json::parse(R"({"ok":true})"));
  auto presets = st().ruleset_store->list_presets();
  ASSERT_EQ(presets.size(), 1u);
  EXPECT_EQ(presets[0].id, "p2");
  EXPECT_EQ(presets[0].nodeIds, std::vector<std::string>{"b"});
  EXPECT_FALSE(presets[0].selectedNodeId);
  EXPECT_FALSE(st().selected_node_id.copy());
  Json settings = st().settings_store->get();
  // settings is a copy that may be changed, so [] reads a missing key as null too: either form of
  // "no selection" passes.
  EXPECT_TRUE(settings["selectedNodeId"].is_null());
  EXPECT_EQ(settings["strategyGroup"], Json::parse(R"([5, null, "b"])"));
}

TEST_F(NodeCommandsTest, ClearAllNodesCanBeRolledBack) {
  // Clearing nothing succeeds and reports 0 removed, without using up a place among the snapshots.
  EXPECT_EQ(ok("clear_all_nodes"), Json::parse(R"({"ok":true,"removed":0})"));
  EXPECT_TRUE(labels().empty()) << "no nodes: no snapshot";

  ok("import_nodes", {{"nodes", {with_password(node("a", "A", "trojan", "", {{"importId", "sub_1"}}), "pa"),
                                 with_password(node("b", "B"), "pb")}}});
  // Ties to node a through its importId. clear_all_nodes drops the subscription sources along with
  // the nodes.
  SubSource src;
  src.id = "sub_1";
  src.name = "s";
  st().sub_source_store->upsert_source(src);
  st().selected_node_id.set("b");
  const auto before = st().node_store->list_nodes();

  EXPECT_EQ(ok("clear_all_nodes"), Json::parse(R"({"ok":true,"removed":2})"));
  EXPECT_TRUE(node_ids().empty());
  EXPECT_TRUE(st().sub_source_store->list_sources().empty());
  EXPECT_FALSE(st().selected_node_id.copy());
  EXPECT_EQ(secrets->entries.count("node:a:password"), 0u);
  auto snap = st().snapshot_store->list()[0];
  EXPECT_EQ(snap.by, "清空订阅（手动清空全部节点）");
  EXPECT_EQ(snap.includes, std::vector<std::string>{"nodes"});
  EXPECT_EQ(snap.nodeCount, 2u) << "taken before the clearing";
  // The comparison covers the passwords, so the body must carry them itself: the nodes' own
  // entries are already gone by now.
  EXPECT_EQ(st().snapshot_store->load_body(snap.id), before);

  // "restored" counts the nodes brought back, and "added" names those that the current list, empty
  // at this point, did not have.
  Json back = ok("rollback_snapshot", {{"id", snap.id}});
  EXPECT_EQ(back["restored"], 2);
  EXPECT_EQ(back["diff"]["added"], Json::parse(R"(["a","b"])"));
  EXPECT_EQ(st().node_store->list_nodes(), before);
  // The rollback must also write the credential entry again, not just the node.
  EXPECT_EQ(secrets->entries["node:a:password"], "pa");
}

TEST_F(NodeCommandsTest, DeleteImportRecord) {
  ok("import_nodes", {{"nodes", {node("a", "A", "trojan", "", {{"importId", "sub_1"}}),
                                 node("b", "B", "trojan", "", {{"importId", "sub_1"}}), node("c", "C"),
                                 node("d", "D", "trojan", "", {{"importId", "sub_2"}})}}});
  // sub_1 now has both a source and nodes, sub_2 only a node, and sub_3 only a source.
  for (const char* id : {"sub_1", "sub_3"}) {
    SubSource src;
    src.id = id;
    st().sub_source_store->upsert_source(src);
  }
  struct Step {
    const char* id;
    const char* answer;
    std::vector<std::string> ids;
    const char* snapshot;  // "" for none
    std::size_t body;      // nodes in its body
  };
  // A record exists if it has a source or nodes. That is why sub_3 succeeds once with 0 removed
  // and is unknown the second time, when its source is gone. "legacy" stands for nodes without an
  // importId, here just c. The body sizes 4, 2 and 1 are the list before each step.
  const std::vector<Step> steps = {
      {"zz", R"({"ok":false,"removed":0,"deletedTemplates":[],"error":"导入记录不存在: zz"})", {"a", "b", "c", "d"}, "", 0},
      {"sub_1", R"({"ok":true,"removed":2,"deletedTemplates":[]})", {"c", "d"}, "删除导入记录（2 个节点）", 4},
      {"legacy", R"({"ok":true,"removed":1,"deletedTemplates":[]})", {"d"}, "删除导入记录（1 个节点）", 2},
      {"sub_3", R"({"ok":true,"removed":0,"deletedTemplates":[]})", {"d"}, "删除导入记录（0 个节点）", 1},
      {"sub_3", R"({"ok":false,"removed":0,"deletedTemplates":[],"error":"导入记录不存在: sub_3"})", {"d"}, "", 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.id);
    auto first = st().snapshot_store->list()[0].id;
    // A null "deleteTemplate" is accepted like one left out; a string there is an argument error.
    EXPECT_EQ(ok("delete_import_record", {{"id", s.id}, {"deleteTemplate", nullptr}}), Json::parse(s.answer));
    EXPECT_EQ(node_ids(), s.ids);
    auto snap = st().snapshot_store->list()[0];
    if (*s.snapshot) {
      EXPECT_EQ(snap.by, s.snapshot);
      EXPECT_EQ(snap.nodeCount, s.body);
      EXPECT_EQ(st().snapshot_store->load_body(snap.id).size(), s.body);
    } else {
      EXPECT_EQ(snap.id, first);
    }
  }
  // The source went with its nodes, not only the nodes.
  EXPECT_FALSE(st().sub_source_store->get_source("sub_1"));
}

// Without a body the change could not be undone, so it is not made.
TEST_F(NodeCommandsTest, NoChangeWhenTheSnapshotBodyCannotBeWritten) {
  ok("import_nodes", {{"nodes", {with_password(node("a", "A"), "pa")}}});
  const auto snapshots_before = st().snapshot_store->list().size();
  // Set only after the import, which has to store a password itself. From here on, writes to the
  // credential store fail, and the snapshot body needs one.
  secrets->fail_set = "keyring locked";
  struct Case {
    const char* cmd;
    Json args;
  };
  // Each command would succeed otherwise: "legacy" matches a, which has no importId, and dedupe
  // records a snapshot even when it finds no duplicates.
  const std::vector<Case> cases = {
      {"clear_all_nodes", Json::object()},
      {"delete_import_record", {{"id", "legacy"}}},
      {"dedupe_nodes", {{"input", {{"method", "auto"}, {"apply", true}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(err(c.cmd, c.args), std::string(node_list::kSnapshotFailedPrefix) + "写入凭据失败: keyring locked");
    EXPECT_EQ(node_ids(), std::vector<std::string>{"a"});
    EXPECT_EQ(secrets->entries["node:a:password"], "pa");
    // Nor is a record listed that names no body.
    EXPECT_EQ(st().snapshot_store->list().size(), snapshots_before);
  }
}

TEST_F(NodeCommandsTest, ArgumentErrorsChangeNothing) {
  struct Case {
    const char* cmd;
    Json args;
    const char* error;
  };
  // Bad arguments are refused as "err" before the command does anything. In the import case the
  // first node is valid, yet it is not stored, because the second lacks a name and the call is
  // taken or refused as a whole.
  const std::vector<Case> cases = {
      {"get_node", Json::object(), "invalid args `id` for command `get_node`: command get_node missing required key id"},
      {"get_node", {{"id", 5}}, "invalid args `id` for command `get_node`: invalid type: integer `5`, expected a string"},
      {"import_nodes", {{"nodes", {node("a", "A"), {{"id", "b"}}}}},
       "invalid args `nodes` for command `import_nodes`: missing field `name`"},
      {"delete_import_record", {{"id", "x"}, {"deleteTemplate", "yes"}},
       "invalid args `deleteTemplate` for command `delete_import_record`: invalid type: string \"yes\", expected a "
       "boolean"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(c.cmd, c.args), c.error);
    EXPECT_TRUE(node_ids().empty());
    // No snapshot either, so a refused call leaves no trace in the restore points.
    EXPECT_TRUE(labels().empty());
  }
}

}  // namespace
}  // namespace zephlin::test
