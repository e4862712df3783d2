// The strategy engine's groups after a sync: which sources register, under which names and members.
#include "control/strategy_sync/strategy_sync.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_engine/strategy_engine.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "support/fake_autostart.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin {
namespace {
using nlohmann::json;

// Checks which groups the strategy engine holds after strategy_sync::sync_strategy_engine has read
// the other stores. The test fills the node, strategy, template, preset and settings stores,
// plants an outdated group in the engine, syncs once and compares a JSON snapshot of the engine.
// Sources refer to nodes by id or by name, while the registered members are node names.
ProxyNode node(const std::string& id, const std::string& name, std::uint16_t port) {
  ProxyNode n;
  n.id = id;
  n.name = name;
  n.type = "socks";
  n.server = "127.0.0.1";
  n.port = port;
  return n;
}

Strategy strategy(const std::string& id, const std::string& name, const std::string& kind,
                  std::vector<StrategyMember> members) {
  Strategy s;
  s.id = id;
  s.name = name;
  s.kind = kind;
  s.members = std::move(members);
  return s;
}

TEST(StrategySync, RegistersOnlyDrivenGroupsUnderTheGeneratorsNames) {
  test::TempDir dir;
  test::RecordingLogger log;
  AppState st(test::test_services(dir.path(), &log));
  ASSERT_EQ(st.node_store->merge_nodes({node("a", "Alpha", 1080), node("b", "Beta", 1081)}).value().added, 2u);

  // The special member is dropped and the two exits keep their order, giving Alpha and Beta. The
  // Chinese kind has to come out as the Fallback type.
  st.strategy_store->upsert(strategy("s1", "Fall", "故障转移", {{"exit", "a"}, {"special", "direct"}, {"exit", "b"}}));
  // With no name of its own, this strategy is registered under its id, s2.
  st.strategy_store->upsert(strategy("s2", "", "loadbalance", {{"exit", "b"}}));
  // This kind gets no group although it has a usable node.
  st.strategy_store->upsert(strategy("s3", "Auto", "自动", {{"exit", "a"}}));
  // The kind would qualify, but a special member alone leaves no node to put in a group, so none
  // is registered.
  st.strategy_store->upsert(strategy("s4", "Empty", "fallback", {{"special", "block"}}));
  // The nested strategy's nodes come along.
  st.strategy_store->upsert(strategy("s5", "Nest", "fallback", {{"strategy", "s2"}}));

  TemplateRecord tpl;
  tpl.id = "tpl_x";
  tpl.name = "X";
  tpl.active = true;
  // The select entry gets no group but still takes up position 0, so the second entry is named
  // tplgrp_tpl_x_1.
  tpl.ruleLayers = util::JsonValue(json::parse(R"({"importedStrategies": [
      {"name": "Sel", "kind": "select", "nodeNames": ["Alpha"]},
      {"name": "FB", "kind": "Fallback", "nodeNames": ["Beta", "Alpha"]}]})"));
  ASSERT_TRUE(st.template_store->upsert(tpl).ok());
  ASSERT_TRUE(st.template_store->activate("tpl_x").ok());

  OutboundPresetEntry p;
  p.id = "pre";
  p.name = "Pool";
  p.mode = "负载均衡";
  // The id without a node is dropped and the rest keep the preset's order, Beta before Alpha.
  p.nodeIds = {"b", "gone", "a"};
  st.ruleset_store->upsert_preset(p);
  // The group mixes a known id, a number and an unknown id; just the first yields a member, Alpha.
  ASSERT_TRUE(st.settings_store
                  ->update_json(json{{"strategyMode", "fallback"}, {"strategyGroup", {"a", 3, "gone"}}, {"defaultPresetId", "pre"}})
                  .ok());

  // No store knows this group, so its absence from the names below shows that a sync also removes
  // what no longer has a source.
  st.strategy_engine->upsert_group("stale", "fallback", {"Alpha"});
  strategy_sync::sync_strategy_engine(st);
  const json groups = st.strategy_engine->snapshot_json();
  auto members = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const auto& m : groups.at(name)["members"]) out.push_back(m["tag"]);
    return out;
  };
  std::vector<std::string> names;
  for (const auto& [name, _] : groups.items()) names.push_back(name);
  // JSON objects iterate in sorted key order with capitals first, so this list follows the names
  // and not the order of registration.
  EXPECT_EQ(names, (std::vector<std::string>{"Fall", "Nest", "Pool", "default-pool", "s2", "strategy", "tplgrp_tpl_x_1"}));
  EXPECT_EQ(members("Fall"), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(groups["Fall"]["type"], "Fallback");
  EXPECT_EQ(groups["s2"]["type"], "LoadBalance");
  EXPECT_EQ(members("Nest"), (std::vector<std::string>{"Beta"}));
  EXPECT_EQ(members("tplgrp_tpl_x_1"), (std::vector<std::string>{"Beta", "Alpha"}));
  EXPECT_EQ(members("strategy"), (std::vector<std::string>{"Alpha"}));
  EXPECT_EQ(members("Pool"), (std::vector<std::string>{"Beta", "Alpha"}));
  // The default preset is registered twice, under its own name and as default-pool, with the same
  // members.
  EXPECT_EQ(members("default-pool"), members("Pool"));
}

}  // namespace
}  // namespace zephlin
