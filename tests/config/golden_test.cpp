// Whole configurations against fixtures: inputs and their exact expected document in one file each.
// ZEPHLIN_UPDATE_GOLDEN=1 rewrites them from what generation gives now.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "config/config_fixture.hpp"
#include "config/kernel_check.hpp"
#include "config/node_test_config.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "core/rules/rule_store/user_rule.hpp"
#include "support/temp_dir.hpp"
#include "util/rec.hpp"

namespace zephlin::config {
namespace {
using nlohmann::json;

const std::string kHere = std::string(ZEPHLIN_SOURCE_DIR) + "/tests/config/fixtures/golden/";

template <class T, class F>
std::vector<T> read_list(const json& j, const char* key, F read) {
  std::vector<T> out;
  if (!j.contains(key)) return out;
  auto r = read(j[key]);
  EXPECT_TRUE(r.ok()) << key << ": " << (r.ok() ? "" : r.error());
  if (r.ok()) out = *r;
  return out;
}

ConfigInputs inputs_of(const json& j) {
  ConfigInputs in;
  in.settings = test::settings_of(j.value("settings", json::object()));
  in.nodes = read_list<ProxyNode>(j, "nodes", &util::rec::read_value<std::vector<ProxyNode>>);
  in.strategies = read_list<Strategy>(j, "strategies", &util::rec::read_value<std::vector<Strategy>>);
  in.user_rules = read_list<UserRule>(j, "user_rules", &util::rec::read_value<std::vector<UserRule>>);
  for (const auto& p : j.value("outbound_presets", json::array())) in.outbound_presets.push_back(test::make_preset(p));
  in.service_policies = in.settings.servicePolicies;
  in.data_dir = j.value("data_dir", "");
  in.clash_api_secret = j.value("clash_api_secret", "");
  return in;
}

const char* const kGoldens[] = {"node_plan.json", "strategy_plan.json", "direct_fallback.json", "node_test.json"};

// A refused generation has no document: null, and its refusal beside the warnings.
json produce(const json& fixture, std::vector<std::string>& warnings, std::optional<std::string>* refusal = nullptr) {
  if (fixture.contains("node_test")) {
    auto node = util::rec::read_value<ProxyNode>(fixture["node_test"]["node"]);
    auto settings = util::rec::read_value<NodeTestSettings>(fixture["node_test"]["settings"]);
    EXPECT_TRUE(node.ok() && settings.ok());
    auto built = build_node_test_config(*node, *settings);
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    warnings = built->warnings;
    return built->config;
  }
  config::ConfigInputs in = inputs_of(fixture["inputs"]);
  in.machine.elevated = fixture.value("elevated", false);
  auto out = generate(test::with_folder_read(in));
  if (!out.refusal) {
    EXPECT_EQ(out.mode, fixture["mode"]);
    EXPECT_EQ(out.label, fixture["label"]);
  }
  warnings = out.warnings;
  if (refusal) *refusal = out.refusal;
  if (out.refusal) return nullptr;
  return *out.config;
}

TEST(GoldenConfig, ExactStableAndAcceptedByTheKernel) {
  const bool update = std::getenv("ZEPHLIN_UPDATE_GOLDEN") != nullptr;
  for (const char* g : kGoldens) {
    SCOPED_TRACE(g);
    json fixture = json::parse(test::read_file(kHere + g));
    std::vector<std::string> warnings, again_warnings;
    std::optional<std::string> refusal;
    const json doc = produce(fixture, warnings, &refusal);
    const json again = produce(fixture, again_warnings);
    EXPECT_EQ(doc.dump(2), again.dump(2)) << "the same inputs give the same bytes";
    if (update) {
      fixture["expected"] = doc;
      fixture["warnings"] = warnings;
      if (refusal) fixture["refusal"] = *refusal;
      test::write_file(kHere + g, fixture.dump(2) + "\n");
    }
    EXPECT_EQ(doc.dump(2), fixture["expected"].dump(2));
    EXPECT_EQ(json(warnings).dump(), fixture.value("warnings", json::array()).dump());
    EXPECT_EQ(refusal ? json(*refusal) : json(), fixture.value("refusal", json()));
    if (doc.is_null()) continue;
    // The kernel is handed the document without the host's own rule labels.
    EXPECT_EQ(test::kernel_check(kernel_manager::sanitize_config(doc)), "");
  }
}

}  // namespace
}  // namespace zephlin::config
