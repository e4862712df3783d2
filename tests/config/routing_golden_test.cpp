// Whole configurations of the node, strategy and template plans with user rules, imported rules and
// rule sets, generated over a real data folder (the built-in files installed, text sets on disk).
// The data folder's path reads "@DATA@" in the fixtures. ZEPHLIN_UPDATE_GOLDEN=1 rewrites them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "config/config_fixture.hpp"
#include "config/kernel_check.hpp"
#include "core/rulesets/builtin_rulesets/builtin_rulesets.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/rules/rule_store/user_rule.hpp"
#include "core/templates/template_store/template_record.hpp"
#include "support/temp_dir.hpp"
#include "util/rec.hpp"

namespace zephlin::config {
namespace {
using nlohmann::json;

// Each fixture is one JSON file holding both the inputs and the expected result, and the single
// test takes it along the whole path: inputs_of turns its records into ConfigInputs, generate
// builds the document, and the dump is compared as text once the temporary folder's path has been
// replaced. The same document then goes to the kernel's check and to expect_references_declared,
// so a freshly rewritten fixture still has to satisfy both. The built-in rule sets and the
// fixture's own files are put on disk before the inputs are built.
const std::string kHere = std::string(ZEPHLIN_SOURCE_DIR) + "/tests/config/fixtures/golden/";

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would be found at every position and
// the loop would not end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

ConfigInputs inputs_of(const json& j, const std::string& data_dir) {
  ConfigInputs in;
  in.settings = test::settings_of(j.value("settings", json::object()));
  // A key the fixture leaves out keeps the field's default, while one that is present has to
  // parse, because the result is dereferenced directly.
  if (j.contains("nodes")) in.nodes = *util::rec::read_value<std::vector<ProxyNode>>(j["nodes"]);
  if (j.contains("strategies")) in.strategies = *util::rec::read_value<std::vector<Strategy>>(j["strategies"]);
  if (j.contains("user_rules")) in.user_rules = *util::rec::read_value<std::vector<UserRule>>(j["user_rules"]);
  if (j.contains("rule_sets")) in.rule_sets = *util::rec::read_value<std::vector<RuleSetEntry>>(j["rule_sets"]);
  for (const auto& p : j.value("outbound_presets", json::array())) in.outbound_presets.push_back(test::make_preset(p));
  for (const auto& p : j.value("service_policies", json::array())) in.service_policies.emplace_back(p);
  if (j.contains("active_template")) in.active_template = *util::rec::read_value<TemplateRecord>(j["active_template"]);
  in.data_dir = data_dir;
  // Constant, so that two runs can be compared byte for byte.
  in.clash_api_secret = "0123456789abcdef";
  return in;
}

// Every name a rule, group or detour uses is declared in the document.
void expect_references_declared(const json& doc) {
  // All tags are collected before the first lookup, so a group may name an outbound declared
  // further down.
  std::set<std::string> outbounds, sets;
  for (const auto& o : doc["outbounds"]) outbounds.insert(o["tag"].get<std::string>());
  for (const auto& e : doc["route"].value("rule_set", json::array())) sets.insert(e["tag"].get<std::string>());
  EXPECT_TRUE(outbounds.count(doc["route"]["final"])) << doc["route"]["final"];
  for (const auto& o : doc["outbounds"]) {
    for (const auto& m : o.value("outbounds", json::array())) EXPECT_TRUE(outbounds.count(m)) << o.dump();
    if (o.contains("detour")) { EXPECT_TRUE(outbounds.count(o["detour"])) << o.dump(); }
  }
  // DNS rules share only the rule-set check; the outbound is looked up for route rules alone. A
  // rule_set given as a single text works too, since nlohmann iterates a plain value as one
  // element.
  auto check_rules = [&](const json& rules, bool route) {
    for (const auto& r : rules) {
      for (const auto& t : r.value("rule_set", json::array())) EXPECT_TRUE(sets.count(t)) << r.dump();
      if (route && r.contains("outbound")) { EXPECT_TRUE(outbounds.count(r["outbound"])) << r.dump(); }
    }
  };
  check_rules(doc["route"]["rules"], true);
  if (doc.contains("dns")) check_rules(doc["dns"].value("rules", json::array()), false);
}

const char* const kFixtures[] = {"routing_node_plan.json", "routing_strategy_plan.json", "routing_template_plan.json"};

TEST(RoutingGolden, ExactAcceptedByTheKernelAndEveryReferenceDeclared) {
  // Only the variable's presence counts, so even "0" switches the rewrite on.
  const bool update = std::getenv("ZEPHLIN_UPDATE_GOLDEN") != nullptr;
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    json fixture = json::parse(test::read_file(kHere + name));
    test::TempDir data;
    ASSERT_TRUE(builtin_rulesets::install_builtin_rulesets(data.path()).ok());
    // Kept in a named variable because items() refers to the object it walks.
    const json files = fixture.value("files", json::object());
    for (const auto& [file, text] : files.items())
      test::write_file(data / file, text.get<std::string>());

    auto out = generate(test::with_folder_read(inputs_of(fixture["inputs"], data.path().string())));
    EXPECT_EQ(out.mode, fixture["mode"]);
    EXPECT_EQ(out.label, fixture["label"]);
    const json doc = *out.config;
    std::string text = doc.dump(2);
    // Only the text copy is changed: doc keeps the real path, which the kernel's check and the
    // file lookups below need.
    replace_all(text, data.path().string(), "@DATA@");
    auto again = generate(test::with_folder_read(inputs_of(fixture["inputs"], data.path().string())));
    EXPECT_EQ(again.config->dump(2), doc.dump(2)) << "the same inputs give the same bytes";
    if (update) {
      // Written before the comparison, so an update run compares the text with itself and the
      // exact match cannot fail.
      fixture["expected"] = json::parse(text);
      fixture["warnings"] = out.warnings;
      test::write_file(kHere + name, fixture.dump(2) + "\n");
    }
    EXPECT_EQ(text, fixture["expected"].dump(2));
    EXPECT_EQ(json(out.warnings).dump(), fixture.value("warnings", json::array()).dump());
    // The kernel is handed the document without the host's own rule labels.
    EXPECT_EQ(test::kernel_check(kernel_manager::sanitize_config(doc)), "");
    expect_references_declared(doc);
    for (const auto& e : doc["route"]["rule_set"])
      if (e["type"] == "local") { EXPECT_TRUE(std::filesystem::exists(e["path"].get<std::string>())) << e.dump(); }
  }
}

}  // namespace
}  // namespace zephlin::config
