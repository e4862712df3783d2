/*
 * Checks the tools that work on the node list as a whole or turn nodes into text: dedupe_nodes,
 * share_node, export_nodes and generate_qr_code. The dedupe test follows one list through a scan,
 * the applied change, a rollback and a restart, comparing nodes, credentials, presets and settings
 * along the way. The others import one node and compare exact output. Struct inputs are sent both
 * as objects and as arrays, where position takes the place of the field name.
 */
#include "core/nodes/node_tools/share_link.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "commands/node_commands_fixture.hpp"
#include "util/text/base64.hpp"

namespace zephlin::test {
namespace {
using Json = util::Json;

// Fingerprint duplicates (b of a, d of c) and name duplicates (e of a's name).
Json fixture_nodes() {
  // The matches are loose on purpose: b's server differs from a's only in letter case, and e's
  // name from a's only in case and separator. c and d have different names, so only server, port
  // and password pair them.
  return Json::array({
      node("a", "HK-01", "vless", "hk.example", {{"uuid", "u1"}}),
      node("b", "HK 备用", "vless", "HK.example", {{"uuid", "u1"}}),
      node("c", "日本 01", "trojan", "jp.example", {{"password", "p"}}),
      node("d", "日本 02", "trojan", "jp.example", {{"password", "p"}}),
      node("e", "hk_01", "vless", "hk2.example", {{"uuid", "u2"}}),
      node("f", "US", "vless", "us.example", {{"uuid", "u3"}}),
  });
}

// The time differs on every run, so it is checked for its kind and then removed from this copy,
// leaving a report that can be compared whole.
Json without_time(Json report) {
  EXPECT_TRUE(report["ranAt"].is_string());
  report.erase("ranAt");
  return report;
}

TEST_F(NodeCommandsTest, DedupeScanThenApplyThenRollBack) {
  ok("import_nodes", {{"nodes", fixture_nodes()}});
  // Holds b, which will be removed, and f, which stays; the selected node below is e, which goes
  // too.
  OutboundPresetEntry preset{"p", "p", "select", {"b", "f"}, "b"};
  EXPECT_TRUE(st().ruleset_store->upsert_preset(preset).ok());
  st().selected_node_id.set("e");
  const auto before = st().node_store->list_nodes();
  const std::string file_before = read_file(dir / "nodes.json");
  const std::size_t snaps_before = st().snapshot_store->list().size();

  Json scan = ok("dedupe_nodes", {{"input", {{"method", "auto"}}}});
  EXPECT_EQ(scan["applied"], false);
  // Of 6 nodes, a takes in b and e, and c takes in d: 3 duplicates in 2 rows, leaving a, c and f.
  // e has another uuid and joins by name alone, though its row gives the fingerprint reason. The
  // groups count the kept nodes by region.
  const Json want = Json::parse(R"({"imported":6,"duplicated":3,"merged":2,"grouped":3,"kept":3,
      "rows":[{"keep":"HK-01","keepId":"a","dupes":["HK 备用","hk_01"],"reason":"服务器 + 端口 + 凭据完全一致"},
              {"keep":"日本 01","keepId":"c","dupes":["日本 02"],"reason":"服务器 + 端口 + 凭据完全一致"}],
      "groups":[{"region":"香港","n":1},{"region":"日本","n":1},{"region":"美国","n":1}],
      "method":"指纹 + 同名","priority":"延迟最低"})");
  EXPECT_EQ(without_time(scan["report"]), want);
  EXPECT_EQ(read_file(dir / "nodes.json"), file_before) << "a scan writes nothing";
  EXPECT_EQ(st().snapshot_store->list().size(), snaps_before);
  EXPECT_EQ(st().settings_store->get()["dedupeMethod"], "auto");

  // The same input by position: the method comes first and "apply" third.
  Json applied = ok("dedupe_nodes", {{"input", Json::array({"auto", "", true})}});
  EXPECT_EQ(applied["applied"], true);
  EXPECT_EQ(without_time(applied["report"]), want) << "the same counts as the scan";
  EXPECT_EQ(node_ids(), (std::vector<std::string>{"a", "c", "f"}));
  auto snap = st().snapshot_store->list()[0];
  EXPECT_EQ(snap.by, "去重清理：去除 3 个重复节点，保留 3 个");
  EXPECT_EQ(snap.includes, (std::vector<std::string>{"nodes", "settings", "rules", "dnsLogs", "strategies"}));
  EXPECT_EQ(snap.nodeCount, 6u);
  EXPECT_EQ(st().snapshot_store->load_body(snap.id), before) << "the body holds the list before the change";
  // Both kinds of entry are summed, so one check fits b and e, which had a uuid, and d, which had
  // a password.
  for (const char* gone : {"b", "d", "e"}) {
    EXPECT_EQ(secrets->entries.count(std::string("node:") + gone + ":uuid") +
                  secrets->entries.count(std::string("node:") + gone + ":password"),
              0u)
        << gone;
  }
  EXPECT_EQ(secrets->entries["node:a:uuid"], "u1");
  EXPECT_EQ(secrets->entries["node:c:password"], "p");
  Json settings = st().settings_store->get();
  // After the scan this read "auto"; applying stores the label shown in the report.
  EXPECT_EQ(settings["dedupeMethod"], "指纹 + 同名");
  EXPECT_EQ(settings["keepPriority"], "延迟最低");
  auto presets = st().ruleset_store->list_presets();
  ASSERT_EQ(presets.size(), 1u);
  // Only b is taken out. The preset survives because f remains, but its selection pointed at b and
  // is cleared.
  EXPECT_EQ(presets[0].nodeIds, std::vector<std::string>{"f"});
  EXPECT_FALSE(presets[0].selectedNodeId);
  EXPECT_FALSE(st().selected_node_id.copy());

  // Nodes that kept their id still count as changed when their record differs from the snapshot's,
  // as a, c and f do after the dedupe.
  Json back = ok("rollback_snapshot", {{"id", snap.id}});
  EXPECT_EQ(back["restored"], 6);
  EXPECT_EQ(back["diff"], Json::parse(R"({"added":["b","d","e"],"removed":[],"changed":["a","c","f"]})"));
  EXPECT_EQ(st().node_store->list_nodes(), before) << "exactly the previous list";
  // A rollback records a snapshot first, named after the version it returns to, so it can itself
  // be undone.
  EXPECT_EQ(st().snapshot_store->list()[0].by, "回滚到 v" + std::to_string(snap.v) + " 之前");
  start();
  EXPECT_EQ(st().node_store->list_nodes(), before) << "secrets and all, after a restart";
}

TEST_F(NodeCommandsTest, DedupeOfAnEmptyListAndItsInputs) {
  Json r = ok("dedupe_nodes", {{"input", {{"method", "仅指纹"}, {"apply", true}}}});
  EXPECT_EQ(without_time(r["report"]), Json::parse(R"({"imported":0,"duplicated":0,"merged":0,"grouped":0,"kept":0,
      "rows":[],"groups":[],"method":"仅指纹","priority":"延迟最低"})"));
  // Applying to an empty list is not an error and still records a snapshot, with zeros in its
  // label.
  EXPECT_EQ(labels(), std::vector<std::string>{"去重清理：去除 0 个重复节点，保留 0 个"});

  struct Case {
    Json args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {Json::object(), "invalid args `input` for command `dedupe_nodes`: command dedupe_nodes missing required key input"},
      {{{"input", {{"apply", true}}}}, "invalid args `input` for command `dedupe_nodes`: missing field `method`"},
      {{{"input", Json::array()}},
       "invalid args `input` for command `dedupe_nodes`: invalid length 0, expected struct DedupeInput with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(err("dedupe_nodes", c.args), c.error);
}

TEST_F(NodeCommandsTest, ShareNode) {
  ok("import_nodes", {{"nodes", {node("v", "V 1", "vless", "edge.example", {{"uuid", "u"}})}}});
  struct Case {
    Json input;
    const char* answer;
  };
  // "masked" replaces the server with *** and leaves the rest of the link alone. It may be left
  // out, in an object or an array. An unknown node is an "ok" answer with "ok":false, whereas a
  // missing node_id, tested below, is an "err".
  const std::vector<Case> cases = {
      {{{"node_id", "v"}}, R"({"ok":true,"uri":"vless://u@edge.example:443?name=V%201"})"},
      {{{"node_id", "v"}, {"masked", true}}, R"({"ok":true,"uri":"vless://u@***:443?name=V%201"})"},
      {Json::array({"v"}), R"({"ok":true,"uri":"vless://u@edge.example:443?name=V%201"})"},
      {{{"node_id", "zz"}, {"masked", true}}, R"({"ok":false,"uri":"","error":"节点不存在: zz"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ok("share_node", {{"input", c.input}}), Json::parse(c.answer)) << c.input;
  EXPECT_EQ(err("share_node", {{"input", Json::object()}}),
            "invalid args `input` for command `share_node`: missing field `node_id`");
  EXPECT_EQ(err("share_node", {{"input", Json::array()}}),
            "invalid args `input` for command `share_node`: invalid length 0, expected struct ShareNodeInput with 2 "
            "elements");
}

TEST_F(NodeCommandsTest, ExportAndQrCode) {
  ok("import_nodes", {{"nodes", {node("a", "A", "trojan", "t.example", {{"password", "pw"}})}}});
  Json uri = ok("export_nodes", {{"input", {{"format", "uri"}}}});
  EXPECT_EQ(uri, Json::parse(R"({"text":"trojan://pw@t.example:443?name=A","mime":"text/plain","ext":"txt","nodeCount":1})"));
  // The format name is accepted in capitals too.
  Json json = ok("export_nodes", {{"input", Json::array({"JSON"})}});
  EXPECT_EQ(json["mime"], "text/plain");
  // The exported text is itself JSON inside a string, so it has to be parsed a second time.
  EXPECT_EQ(Json::parse(json["text"].get<std::string>())[0]["password"], "pw") << "secrets in the clear";
  Json singbox = ok("export_nodes", {{"input", {{"format", "singbox"}}}});
  EXPECT_EQ(singbox["ext"], "json");
  EXPECT_EQ(singbox["mime"], "application/json");
  EXPECT_EQ(Json::parse(singbox["text"].get<std::string>())["outbounds"][0],
            Json::parse(R"({"password":"pw","server":"t.example","server_port":443,"tag":"A","tls":{"enabled":true,"server_name":"t.example"},"type":"trojan"})"))
      << "trojan is TLS unless its source says otherwise";
  EXPECT_EQ(err("export_nodes", {{"input", Json::object()}}),
            "invalid args `input` for command `export_nodes`: missing field `format`");

  Json qr = ok("generate_qr_code", {{"text", ""}});
  const std::string url = qr["data_url"];
  const std::string prefix = "data:image/svg+xml;base64,";
  // A search from the end limited to position 0 tests for a prefix. It must hold before the prefix
  // is cut off below.
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  EXPECT_EQ(*util::text::base64_decode(url.substr(prefix.size())), node_tools::qr_svg("")->svg);
  // Text too long for a symbol gives an empty plain-text data URL, not an error. Small letters
  // take 8 bits each, so 3000 need 24000 bits, while three digits take 10, so the 5596 digits
  // below need only 18654.
  EXPECT_EQ(ok("generate_qr_code", {{"text", std::string(3000, 'a')}}), Json::parse(R"({"data_url":"data:text/plain;base64,"})"));
  // Past what any symbol holds the text is not encoded at all (the encoder would take minutes).
  for (std::size_t size : {std::size_t(5597), std::size_t(8) << 20})
    EXPECT_EQ(ok("generate_qr_code", {{"text", std::string(size, '7')}}),
              Json::parse(R"({"data_url":"data:text/plain;base64,"})"))
        << size;
  // Digits alone fit far more than letters: the longest that fits is still encoded.
  EXPECT_EQ(ok("generate_qr_code", {{"text", std::string(5596, '7')}})["data_url"].get<std::string>().rfind(
                "data:image/svg+xml;base64,", 0),
            0u);
}

}  // namespace
}  // namespace zephlin::test
