/*
 * Exports templates and nodes as one text, imports such texts again, and checks what an import
 * keeps, renames or refuses. The tests call the commands by name and then read the stores
 * directly, so an answer is held against what was really saved. Templates for the export are
 * written straight into the store, while broken, clashing or refused packages are written out as
 * JSON by hand. The round trip swaps the folder and the credential store between export and
 * import, so whatever arrives must have travelled in the text.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/node_commands_fixture.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/templates/template_import/template_parse.hpp"
#include "core/templates/template_store/template_store.hpp"

namespace zephlin::test {
namespace {

// Adds template seeding to the node fixture, which supplies the app, its stores and the command
// helpers.
class TemplatePackageTest : public NodeCommandsTest {
 protected:
  // Writes a record past the commands: an active one is only flagged as such, and none of its
  // rules are installed. Tests that look for installed routing rely on this difference.
  void add_template(const std::string& id, bool active) {
    auto rec = template_import::parse_template(
        Json::parse(R"({"proxy-groups":[{"name":"P","type":"select","proxies":["A"]}],
                        "rules":["DOMAIN-SUFFIX,example.com,P","MATCH,DIRECT"]})"),
        id, std::nullopt, std::nullopt, st().clock(), st().ids());
    // The parser's result is copied so that the id can be replaced by a fixed one the test can
    // name later.
    TemplateRecord r = rec.value();
    r.id = id;
    r.active = active;
    ASSERT_TRUE(st().template_store->upsert(r).ok());
  }
};

TEST_F(TemplatePackageTest, ExportThenImportIntoAFreshFolder) {
  ok("import_nodes", {{"nodes", {node("a", "A", "trojan", "a.example", {{"password", "pw-a"}})}}});
  add_template("tpl_one", false);
  add_template("tpl_two", true);

  // An empty input leaves the nodes out altogether: the key is missing, not an empty list, and the
  // count is 0.
  Json bare = ok("export_profile", {{"input", Json::object()}});
  Json bare_pkg = Json::parse(bare["text"].get<std::string>());
  EXPECT_FALSE(bare_pkg.contains("nodes"));
  EXPECT_EQ(bare["nodeCount"], 0);
  // Input given as an array is read by position; the single true asks for the nodes too.
  Json full = ok("export_profile", {{"input", Json::array({true})}});
  EXPECT_EQ(full["templateCount"], 2);
  EXPECT_EQ(full["nodeCount"], 1);
  Json pkg = Json::parse(full["text"].get<std::string>());
  EXPECT_EQ(pkg["kind"], "zephlin-template-bundle");
  // The password travels as its value, not as a reference, since a reference would mean nothing to
  // another installation's credential store.
  EXPECT_EQ(pkg["nodes"][0]["password"], "pw-a");

  // Another installation: an empty folder and credential store.
  h.reset();
  // The old app is already gone, so it cannot write to the folder while it is emptied. The new
  // credential store is put in place before the start for the new app to use.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(e.path());
  secrets = std::make_shared<FakeSecretBackend>();
  start();
  Json first = ok("import_profile", {{"input", {{"text", full["text"]}}}});
  EXPECT_EQ(first, Json::parse(R"({"ok":true,"templates":2,"nodes":1,"error":null})"));
  // The same text a second time adds no node, so repeating an import does not duplicate the list.
  Json again = ok("import_profile", {{"input", {{"text", full["text"]}}}});
  EXPECT_EQ(again["nodes"], 0);
  auto active = st().template_store->get_active();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, "tpl_two");
  // A rule that names the template shows that the import applied the active one and did not merely
  // store its record.
  bool has_rule = false;
  for (const auto& r : st().rule_store->list_rules()) has_rule |= r.sourceTemplateId == "tpl_two";
  EXPECT_TRUE(has_rule);
  EXPECT_EQ(st().node_store->list_nodes().at(0).password, "pw-a");
  // Compared only up to the plus sign, so what the label says after it is left open.
  EXPECT_EQ(labels().front().rfind("导入配置包 · 2 模板 +", 0), 0u) << labels().front();
}

TEST_F(TemplatePackageTest, MalformedPackagesChangeNothing) {
  // Each row pairs a package with the start of its expected error. The template with nothing but
  // an id does not count as one, so its package fails like an empty one. In the last row the
  // template is complete and only the path step in its id is wrong.
  const std::pair<std::string, std::string> rows[] = {
      {"{", "配置包解析失败: "},
      {R"({"kind":"zephlin-template","templates":[]})", "不是 Zephlin 配置包文件"},
      {R"([{"kind":"zephlin-template-bundle"}])", "不是 Zephlin 配置包文件"},
      {R"({"kind":"zephlin-template-bundle","templates":[]})", "配置包中没有路由模板"},
      {R"({"kind":"zephlin-template-bundle","templates":[{"id":"tpl_x"}],
           "nodes":[{"id":"n","name":"N","type":"trojan","server":"s","port":1}]})",
       "配置包中没有路由模板"},
      {R"({"kind":"zephlin-template-bundle","nodes":[{"id":"n","name":"N","type":"trojan","server":"s","port":1}],
           "templates":[{"id":"../x","name":"x","mode":"custom","ruleLayers":{},"importedAt":"","active":true}]})",
       "配置包中的模板 ID 无效: ../x"},
  };
  // Only the start is compared, because a parse failure adds its own detail after the prefix.
  for (const auto& [text, want] : rows) {
    std::string e = err("import_profile", {{"input", {{"text", text}}}});
    EXPECT_EQ(e.rfind(want, 0), 0u) << text << " → " << e;
  }
  // Two of the rows hold a perfectly readable node beside the bad template. An import that saved
  // nodes before checking templates would leave one here.
  EXPECT_TRUE(st().node_store->list_nodes().empty());
  EXPECT_TRUE(st().template_store->list().empty());
  EXPECT_TRUE(labels().empty());

  // Unreadable nodes are skipped; the templates still come in.
  Json ok_pkg = ok("import_profile", {{"input", {{"text", R"({"kind":"zephlin-template-bundle","nodes":"x",
      "templates":[{"id":"tpl_y","name":"y","mode":"custom","ruleLayers":{},"importedAt":"","active":false}]})"}}}});
  EXPECT_EQ(ok_pkg["templates"], 1);
  // The template came in with its flag off, so importing does not activate it.
  EXPECT_FALSE(st().template_store->get_active());
}

// A package's node reusing the id of a node here, with that node's own credential reference as its
// password, and a source reusing the id of one here: each comes in under an id of its own, takes no
// credential entry of another record, and a delete by the old id touches only the node that was here.
TEST_F(TemplatePackageTest, APackageReusingAnExistingIdGetsIdsOfItsOwn) {
  ok("import_nodes", {{"nodes", {node("a", "A", "trojan", "a.example", {{"password", "pw-a"}})}}});
  SubSource mine;
  mine.id = "sub_mine";
  mine.name = "mine";
  mine.url = "https://mine.example/sub";
  st().sub_source_store->upsert_source(mine);
  // The first node and the first source clash with local ids, while the second pair uses ids that
  // are free here. Each node points at the source listed in the same position.
  Json pkg = {{"kind", "zephlin-template-bundle"},
              {"templates", Json::array({{{"id", "tpl_q"}, {"name", "q"}, {"mode", "custom"}, {"ruleLayers", Json::object()},
                                          {"importedAt", ""}, {"active", false}}})},
              {"nodes", Json::array({node("a", "Theirs", "trojan", "theirs.example",
                                          {{"password", "secret:node:a:password"}, {"importId", "sub_mine"}}),
                                     node("b", "Sourced", "trojan", "b.example",
                                          {{"password", "pw-b"}, {"importId", "sub_theirs"}})})},
              {"sources", Json::array({{{"id", "sub_mine"}, {"name", "theirs"}, {"url", "https://theirs.example/sub"}},
                                       {{"id", "sub_theirs"}, {"name", "theirs 2"}, {"url", "https://theirs.example/2"}}})}};
  Json a = ok("import_profile", {{"input", {{"text", pkg.dump()}}}});
  // Both count as new: the clashing one is neither skipped as a duplicate nor merged into the
  // local node.
  EXPECT_EQ(a["nodes"], 2) << a.dump();

  const auto nodes = st().node_store->list_nodes();
  ASSERT_EQ(nodes.size(), 3u);
  // The local node keeps its place at the front, its id and its password.
  EXPECT_EQ(nodes[0].id, "a");
  EXPECT_EQ(nodes[0].password, "pw-a");
  // The new ids are not known in advance, so the imported nodes are found by name.
  std::map<std::string, ProxyNode> by_name;
  for (const auto& n : nodes) by_name[n.name] = n;
  const ProxyNode& theirs = by_name.at("Theirs");
  const ProxyNode& sourced = by_name.at("Sourced");
  // Even "b", which was free here, is replaced, so a package never decides the id of a node.
  for (const ProxyNode* n : {&theirs, &sourced}) EXPECT_TRUE(n->id != "a" && n->id != "b") << n->id;
  EXPECT_NE(theirs.password, "pw-a") << "another node's password";
  // The source of this machine is left as it was; the package's come in beside it.
  auto kept = st().sub_source_store->get_source("sub_mine");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->url, "https://mine.example/sub");
  // Passes whether the link was dropped or moved to a new id; what matters is that it does not
  // lead to the local source.
  EXPECT_NE(theirs.importId.value_or(""), "sub_mine");
  ASSERT_TRUE(sourced.importId);
  // The link must follow its source to the new id: looked up through the node, it has to lead to
  // the package's second address.
  auto theirs_source = st().sub_source_store->get_source(*sourced.importId);
  ASSERT_TRUE(theirs_source) << *sourced.importId;
  EXPECT_EQ(theirs_source->url, "https://theirs.example/2");

  // Three nodes become two, and both imported ones survive a delete aimed at the id the package
  // had claimed.
  ok("delete_node", {{"id", "a"}});
  const auto after = st().node_store->list_nodes();
  ASSERT_EQ(after.size(), 2u);
  for (const auto& n : after) EXPECT_NE(n.id, "a");
}

// An active template the store refuses (a provider address no credential store takes) is reported,
// and its routing is not installed: it would name a template that is not there.
TEST_F(TemplatePackageTest, ARefusedTemplateIsReportedAndBringsNoRouting) {
  const std::string url = "https://rules.example/ads.yaml?token=" + std::string(3000, 't');
  // The strategy group gives the template something to install, so finding none of it below is a
  // real result.
  Json pkg = {{"kind", "zephlin-template-bundle"},
              {"templates", Json::array({{{"id", "tpl_z"}, {"name", "z"}, {"mode", "custom"}, {"importedAt", ""},
                                          {"active", true},
                                          {"ruleLayers",
                                           {{"importedStrategies",
                                             Json::array({{{"name", "G"}, {"kind", "select"}, {"nodeNames", Json::array()}}})},
                                            {"sourceUrl", url}}}}})}};
  Json a = ok("import_profile", {{"input", {{"text", pkg.dump()}}}});
  // The null default turns a missing error into a failed check instead of an exception.
  ASSERT_TRUE(a.value("error", Json()).is_string()) << "the refusal is reported: " << a.dump();
  EXPECT_NE(a["error"].get<std::string>().find("凭据存储"), std::string::npos) << a.dump();
  EXPECT_TRUE(st().template_store->list().empty());
  // Records are judged by their template link, not by empty stores, so entries that belong to no
  // template are allowed.
  for (const auto& e : st().ruleset_store->list_rule_sets()) EXPECT_FALSE(e.sourceTemplateId.has_value()) << e.id;
  for (const auto& r : st().rule_store->list_rules()) EXPECT_FALSE(r.sourceTemplateId.has_value()) << r.id;
  for (const auto& g : st().strategy_store->list()) EXPECT_FALSE(g.sourceTemplateId.has_value()) << g.id;
}

}  // namespace
}  // namespace zephlin::test
