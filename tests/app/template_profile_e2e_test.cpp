// A Clash document with groups, providers and rules becomes the active template: its generated
// configuration carries the groups and rules and passes the kernel's check, and a template package
// carries it into a fresh data folder through the development invoker.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "app/invoke_support.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "commands/node_commands_fixture.hpp"
#include "config/kernel_check.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/templates/template_import/template_parse.hpp"
#include "core/templates/template_store/template_store.hpp"

namespace zephlin::test {
namespace {
using nlohmann::json;


// Checks one template twice with the same two helpers: in the configuration generated from the
// fixture's state, and in the one the invoker generates after importing the exported text into an
// empty folder. The helpers reduce a configuration to its template group tags and to the outbound
// chosen for a domain suffix, so both sides can be compared without matching whole documents.
// Nodes are imported and the template is stored and activated before the configuration is read,
// since it is built from them.
std::set<std::string> group_tags(const json& config) {
  std::set<std::string> tags;
  // rfind with position 0 matches only at the start, so this is a prefix test. An outbound without
  // a tag counts as an empty text and is skipped.
  for (const auto& o : config["outbounds"])
    if (o.value("tag", "").rfind("tplgrp_", 0) == 0) tags.insert(o["tag"].get<std::string>());
  return tags;
}

// The outbound of the first route rule whose domain_suffix list holds the domain.
std::string outbound_for_suffix(const json& config, const std::string& suffix) {
  for (const auto& r : config["route"]["rules"]) {
    if (!r.contains("domain_suffix")) continue;
    // A matching rule without an outbound gives its action instead; one with neither gives an
    // empty text, the same as no match.
    for (const auto& s : r["domain_suffix"])
      if (s == suffix) return r.value("outbound", r.value("action", ""));
  }
  return "";
}

class TemplateProfileEndToEnd : public NodeCommandsTest {};

TEST_F(TemplateProfileEndToEnd, ClashDocumentToActiveTemplateAndThroughAPackage) {
  ok("import_nodes", {{"nodes", {node("hk", "HK 01", "socks", "127.0.0.1"), node("jp", "JP 01", "socks", "127.0.0.2")}}});
  // Proxy lists Auto before Auto is defined, so the document also covers a forward reference. The
  // groups' positions, 0 and 1, end the tags expected below.
  const json doc = json::parse(R"({
    "proxy-groups": [
      {"name": "Proxy", "type": "select", "proxies": ["Auto", "HK 01", "JP 01"]},
      {"name": "Auto", "type": "url-test", "proxies": ["HK 01", "JP 01"]}
    ],
    "rule-providers": {"ads": {"type": "http", "behavior": "domain", "url": "https://rules.example/ads.yaml"}},
    "rules": ["DOMAIN-SUFFIX,google.com,Proxy", "DOMAIN-SUFFIX,example.org,Auto", "RULE-SET,ads,REJECT",
              "MATCH,DIRECT"]
  })");
  auto parsed = template_import::parse_template(doc, "Mine", std::nullopt, std::nullopt, st().clock(), st().ids());
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  TemplateRecord rec = parsed.value();
  // A fixed id makes the tags predictable: tpl_mine and position 0 give tplgrp_tpl_mine_0.
  rec.id = "tpl_mine";
  ASSERT_TRUE(st().template_store->upsert(rec).ok());
  ASSERT_EQ(ok("activate_template", {{"input", {{"id", "tpl_mine"}}}})["ok"], true);

  const json raw = ok("get_config_raw");
  ASSERT_EQ(raw["source"], "generated") << raw.dump();
  const json& config = raw["config"];
  EXPECT_EQ(group_tags(config), (std::set<std::string>{"tplgrp_tpl_mine_0", "tplgrp_tpl_mine_1"}));
  EXPECT_EQ(outbound_for_suffix(config, "google.com"), "tplgrp_tpl_mine_0") << config["route"].dump();
  EXPECT_EQ(outbound_for_suffix(config, "example.org"), "tplgrp_tpl_mine_1") << config["route"].dump();
  EXPECT_EQ(kernel_check(config), "");

  const json exported = ok("export_profile", {{"input", {{"includeNodes", true}}}});
  ASSERT_TRUE(exported.contains("text")) << exported.dump();
  TempDir fresh;
  // Both commands run on the fresh folder in this order. No activation is sent, so the groups
  // found afterwards show that the import itself leaves the template active.
  auto answers = invoke(fresh, {json{{"cmd", "import_profile"}, {"args", {{"input", {{"text", exported["text"]}}}}}}.dump(),
                                json{{"cmd", "get_config_raw"}}.dump()});
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
  EXPECT_EQ(answers[0]["ok"]["templates"], 1);
  EXPECT_EQ(answers[0]["ok"]["nodes"], 2);
  const json& carried = answers[1]["ok"]["config"];
  // The tags contain the template's id, so equal sets also show that the id survived the package.
  EXPECT_EQ(group_tags(carried), group_tags(config));
  EXPECT_EQ(outbound_for_suffix(carried, "google.com"), "tplgrp_tpl_mine_0");
  EXPECT_EQ(kernel_check(carried), "");
}

}  // namespace
}  // namespace zephlin::test
